#pragma once

// The control pipe server of `run`: one pipe, one session in the life of
// the process, then a delayed quit.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "platform/process_watch.h"
#include "tunnel/config.h"
#include "tunnel/json.h"
#include "tunnel/log.h"
#include "tunnel/result.h"
#include "tunnel/session.h"
#include "tunnel/signal.h"
#include "tunnel/status.h"

namespace tunnel {

// The server's timers; tests shorten them through the C++ options, the
// shipped program always uses these.
struct ControlTimings {
  std::chrono::milliseconds connection{60000};  // bounds each connection, a start included
  std::chrono::milliseconds noStart{120000};    // no session stored by then: quit
  std::chrono::milliseconds quitDelay{4000};    // answers after a stop, then quits
  std::chrono::milliseconds closeDelay{300};    // after quit, before the listener closes
};

// The session factory the server calls (startSession with the platform in
// production; tests wrap it to see what it was given).
using SessionStarter = std::function<Result<std::shared_ptr<Session>>(
    const Config&, const GameSpec&, const LogFunc&, const std::vector<platform::IpPrefix>&,
    std::chrono::seconds grace, std::chrono::seconds wait)>;

struct ControlOptions {
  std::string pipeRoot = platform::kPipeRoot;
  ControlTimings timings;
  SessionStarter startSession;
  platform::ProcessWatcher* watcher = nullptr;
  Resolver resolve;  // empty: the system resolver
  // A request line longer than this is refused: a client cannot make the
  // service hold unbounded memory.
  size_t maxLine = 1 << 20;
  // Connections served at once; more are closed unanswered.
  int maxConnections = 64;
};

// One request line, read as the JSON rules say.
struct Request {
  std::string Cmd;
  std::string Device;  // raw JSON text
  std::string PrivateKey;
  std::string Conf;
  GameSpec Game;
  int64_t ExitGraceSec = 0;
  int64_t WaitForGameSec = 0;
  std::vector<std::string> Exclude;
};
// nullopt for a line that is not one request record.
std::optional<Request> parseRequest(std::string_view line);

// The error word of a failed start: the text before the first colon when
// that colon is not the first character, else the whole text.
std::string errorWord(const std::string& text);

// The client process of a connection, from the connection's peer
// credentials; "no handle" when it has none.
Result<uint32_t> pipeClientPID(const platform::PipeConn& conn);

class controller : public std::enable_shared_from_this<controller> {
 public:
  controller(LogFunc logf, ControlOptions opts, uid_t user);

  // One connection: one request line, at most one reply.
  void serve(platform::PipeConn conn, uint32_t parent);
  json::Out handle(const Request& req);
  MaybeError start(const Request& req);
  Status status();
  void stop(const std::string& reason);

  // What runControl runs beside the accept loop.
  void parentWatch(uint32_t parent);
  void startWatchdog();
  Signal& quit() { return quit_; }
  // Ends the watches and waits (bounded) for the tasks still running.
  void shutdown(std::chrono::milliseconds bound);
  // Runs fn on a thread of its own that keeps the controller alive.
  void spawn(std::function<void()> fn);
  // Serves conn on a task of its own, counted among the active connections.
  void spawnConnection(platform::PipeConn conn, uint32_t parent);
  int activeConnections() const { return connections_.load(); }

 private:
  LogFunc logf_;
  ControlOptions opts_;
  uid_t user_;

  std::mutex mu_;  // guards session_, last_, stopping_, stopped_, starting_
  std::shared_ptr<Session> session_;
  Status last_;
  bool stopping_ = false;
  // The stop's teardown is done: the adapter is gone.
  bool stopped_ = false;
  bool starting_ = false;

  Signal quit_;
  Signal shutdown_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
  std::atomic<int> connections_{0};
};

// The server: checks the pipe name and the user's SID, listens, serves
// until a stop and the delayed quit; an error when it cannot start.
MaybeError runControl(const std::string& pipe, uint32_t parent, const std::string& sid,
                      const LogFunc& logf, const ControlOptions& opts);

}  // namespace tunnel
