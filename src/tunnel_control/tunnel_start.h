#pragma once

// Starting a game tunnel: the session checked and trimmed, `starting`
// published, the device's private key read through the service's key verb,
// the service started elevated (through PowerShell's Start-Process -Verb
// RunAs) under a fresh control pipe name, the session handed over on the
// pipe, the outcome published, the DNS state re-read and the watcher
// started.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/app_state.h"
#include "src/core/command.h"
#include "src/dns/powershell.h"
#include "src/framework/app.h"
#include "src/tunnel_control/one_shot.h"
#include "src/tunnel_control/pipe_client.h"

namespace talvo::tunnel_control {

// The waits and retries of tunnel control. The program uses these values;
// tests give shorter ones in their TunnelSettings.
struct TunnelTiming {
  // How long after the launch the service may take to create its pipe.
  std::chrono::milliseconds start_deadline{45'000};
  // The pause between start attempts while the pipe does not exist yet.
  std::chrono::milliseconds start_retry{250};
  // The watcher's pause before each status poll.
  std::chrono::milliseconds watch_interval{2'000};
  // After a stop request: the pause before each status poll, and how many.
  std::chrono::milliseconds stop_poll_pause{300};
  int stop_polls = 25;
};

// The busy waits of the pipe exchanges, in whole seconds.
inline constexpr unsigned kBusyTestWait = 5;
inline constexpr unsigned kStartWait = 40;
inline constexpr unsigned kStatusWait = 5;
inline constexpr unsigned kStopWait = 5;
inline constexpr unsigned kStopPollWait = 3;

// What tunnel control runs its children, pipe exchanges and waits with.
// Default-constructed it is the program's own: the system's processes and
// URL handler, the root-owned pipe folder with a server running as root,
// and the timing above. It is handed to the commands, the tray's tasks and
// the stop hook when the program wires them (src/app); a test passes its
// own there, and nothing looks one up by itself.
struct TunnelSettings {
  ControlPlatform control = system_control_platform();
  PipeClientOptions pipe;
  TunnelTiming timing;
};

// A command task that takes the settings after its arguments, as a task of
// the command table: each call hands it a copy of its own, which the task
// keeps in its frame.
template <class Task>
core::TaskHandler with_settings(Task task, const TunnelSettings& settings) {
  return [task, settings](framework::App& app, core::Args args) {
    return task(app, std::move(args), settings);
  };
}

// Everything a start reaches beyond AppState.
struct StartEnv {
  ControlPlatform control;       // for the key verb
  const dns::PowerShell* shell;  // for the launch script
  PipeClientOptions pipe;
  TunnelTiming timing;
  pid_t own_pid = 0;
};

inline constexpr std::string_view kTunnelEvent = "talvo://tunnel";

// The checked session with only the keys the service is given (conf,
// device, game, exitGraceSec, waitForGameSec), or none when it fails a
// check: not an object; /game/processes not a list of 1 to 16 texts ending
// in ".exe" in any case; neither a device object nor a conf text.
std::optional<nlohmann::json> check_session(const nlohmann::json& session);

// \\.\pipe\talvo-tunnel- and 32 lower-case hexadecimal digits drawn from
// the system's random source.
std::string draw_pipe_name();

// The four-line launch script: the user's SID read by the unelevated
// PowerShell, then the service started elevated and hidden with run
// --pipe --parent --sid --log. The paths are quoted with dns::ps_quote.
std::string launch_script(std::string_view pipe, pid_t pid, std::string_view log_file,
                          std::string_view service_exe);

// The blocking body of a start: the status the service answered, or the
// error word or text. The private key lives only in this call, is wiped
// before it returns, and never reaches an error, a status or a log.
framework::Result<nlohmann::json> tunnel_start_blocking(core::TunnelControl& tunnel,
                                                        nlohmann::json session,
                                                        const StartEnv& env);

// The command: a status, or the error the start failed with. Every failure
// after `starting` was published publishes `off` with the error, a job that
// failed to complete included. The watcher it starts runs with the same
// settings.
asio::awaitable<framework::Answer> tunnel_start(framework::App& app, nlohmann::json session,
                                                TunnelSettings settings);

}  // namespace talvo::tunnel_control
