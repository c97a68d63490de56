#pragma once

// One-shot runs of the tunnel service: the service program started once,
// as the user, with a verb (key, detect, vpns), and the one JSON value it
// prints read back. Every run is a new child; nothing is retried or cached.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "src/core/app_state.h"
#include "src/framework/result.h"

namespace talvo::tunnel_control {

// A value, or the error text: "engine" when no usable answer came, else
// the service's own error text, unchanged.
using HelperResult = framework::Result<nlohmann::json>;

// What the one-shot runs and game launch start their children with.
struct ControlPlatform {
  platform::Processes* processes = nullptr;
  // The environment of the service's runs; ours when none.
  std::optional<std::vector<std::string>> child_env;
  // The system's URL handler.
  std::string url_opener = "/usr/bin/xdg-open";
};

// The program's own: the system's processes and URL handler.
ControlPlatform system_control_platform();

// The deepest nesting of an answer that is read.
inline constexpr int kMaxAnswerDepth = 128;

// Reads the service's standard output as one JSON value: not UTF-8 counts
// as empty; white space is trimmed; exactly one value, nested at most 128
// deep. None when it is not such a value.
std::optional<nlohmann::json> parse_answer(const std::string& output);

// Runs the service with the arguments (each one argument; no shell) and,
// with a payload, writes it to the child's standard input while its output
// is read, so that neither side can stall on a full pipe.
HelperResult run_helper(const core::TunnelControl& tunnel, const std::vector<std::string>& args,
                        const std::optional<std::string>& payload, const ControlPlatform& platform);

// The blocking bodies of the commands.
HelperResult tunnel_key_blocking(const core::TunnelControl& tunnel,
                                 const ControlPlatform& platform);
HelperResult tunnel_forget_key_blocking(const core::TunnelControl& tunnel,
                                        const ControlPlatform& platform);
// games must already have passed check_games.
HelperResult games_detect_blocking(const core::TunnelControl& tunnel, const nlohmann::json& games,
                                   const ControlPlatform& platform);
nlohmann::json other_vpns_blocking(const core::TunnelControl& tunnel,
                                   const ControlPlatform& platform);

// Whether games_detect may send this list: a list of at most 200 entries.
bool check_games(const nlohmann::json& games);
inline constexpr size_t kMaxDetectGames = 200;

}  // namespace talvo::tunnel_control
