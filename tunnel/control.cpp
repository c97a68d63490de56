/*
 * Serves the control socket of one tunnel session: it takes one-line JSON requests, starts or
 * stops the session and reports its state. runControl opens the listener, and its acceptor thread
 * hands connections to the controller, which answers them on detached threads counted by spawn. A
 * stop request, the session's own watch, the parent's exit and a start that never came all end in
 * controller::stop, which later fires quit_ and so lets runControl close down. mu_ guards the
 * session and the starting, stopping and stopped marks, while slow set-up and teardown run outside
 * it.
 */
#include "tunnel/control.h"

#include <cerrno>
#include <thread>

#include "platform/sid.h"
#include "tunnel/netaddr.h"
#include "tunnel/text.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

constexpr size_t kReadBuffer = 64 * 1024;

json::Out badRequest() { return json::sortedObject({{"error", "bad_request"}, {"ok", false}}); }

// A value out of range is replaced by the fallback, not moved to the nearest bound: with 5 to 600
// and fallback 45, a request for 3 gives 45, as does a missing value read as 0.
std::chrono::seconds pick(int64_t sec, int64_t lo, int64_t hi, int64_t fallback) {
  return std::chrono::seconds(sec >= lo && sec <= hi ? sec : fallback);
}

std::vector<platform::IpPrefix> keptExclusions(const std::vector<std::string>& list) {
  std::vector<platform::IpPrefix> out;
  for (const auto& entry : list) {
    auto p = platform::IpPrefix::parse(trimSpace(entry));
    if (!p || p->bits < 8) continue;
    out.push_back(*p);
  }
  return out;
}

}  // namespace

std::optional<Request> parseRequest(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->isObject()) return std::nullopt;
  Request r;
  const json::Value* game = nullptr;
  std::optional<std::vector<std::string>> exclude;
  json::Fields f(*v);
  f.text("cmd", r.Cmd)
      .raw("device", r.Device)
      .text("privateKey", r.PrivateKey)
      .text("conf", r.Conf)
      .object("game", game)
      .integer("exitGraceSec", r.ExitGraceSec)
      .integer("waitForGameSec", r.WaitForGameSec)
      .texts("exclude", exclude);
  if (!f.ok()) return std::nullopt;
  if (game) {
    std::optional<std::vector<std::string>> processes;
    json::Fields g(*game);
    g.text("id", r.Game.id).text("name", r.Game.name).texts("processes", processes);
    if (!g.ok()) return std::nullopt;
    if (processes) r.Game.processes = std::move(*processes);
  }
  if (exclude) r.Exclude = std::move(*exclude);
  return r;
}

// The word before the first colon is the code a client can match on: "config: bad mtu" gives
// "config". A text with no colon, or starting with one, is returned whole.
std::string errorWord(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return text;
  return text.substr(0, colon);
}

Result<uint32_t> pipeClientPID(const platform::PipeConn& conn) {
  auto peer = conn.peer();
  if (!peer) return Error{"no handle"};
  return static_cast<uint32_t>(peer->pid);
}

controller::controller(LogFunc logf, ControlOptions opts, uid_t user)
    : logf_(std::move(logf)), opts_(std::move(opts)), user_(user) {
  last_.state = "waiting";
}

// The count goes up before the thread exists, so shutdown cannot see zero while a task is about to
// start. The thread holds a shared pointer to the controller, which keeps it alive even when
// shutdown gives up waiting.
void controller::spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    ++tasks_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    {
      std::lock_guard<std::mutex> lock(self->tasks_mu_);
      --self->tasks_;
    }
    self->tasks_cv_.notify_all();
  }).detach();
}

void controller::spawnConnection(platform::PipeConn conn, uint32_t parent) {
  // Raised on the acceptor's thread, so its next limit check already counts this connection.
  // std::function needs a copyable callable, which is why the connection sits behind a shared
  // pointer.
  ++connections_;
  auto held = std::make_shared<platform::PipeConn>(std::move(conn));
  spawn([self = shared_from_this(), held, parent] {
    self->serve(std::move(*held), parent);
    --self->connections_;
  });
}

void controller::shutdown(std::chrono::milliseconds bound) {
  shutdown_.fire();
  std::unique_lock<std::mutex> lock(tasks_mu_);
  tasks_cv_.wait_for(lock, bound, [this] { return tasks_ == 0; });
}

void controller::serve(platform::PipeConn conn, uint32_t parent) {
  conn.setDeadline(platform::PipeClock::now() + opts_.timings.connection);
  // Only root and the desktop program's user reach the socket at all; the
  // check here holds even if its permissions were ever wrong.
  auto peer = conn.peer();
  if (!peer || (peer->uid != 0 && peer->uid != user_)) {
    logf_("refused pipe client pid=%d", peer ? static_cast<uint32_t>(peer->pid) : 0u);
    // Its request is read and dropped, so that closing leaves it at the
    // end of the stream rather than a reset.
    conn.discardLine(opts_.maxLine);
    return;
  }
  // A parent of 0 turns this check off; otherwise only the parent process itself is served, not
  // other programs of the same user.
  if (parent != 0) {
    auto pid = pipeClientPID(conn);
    if (!pid || *pid != parent) {
      logf_("refused pipe client pid=%d", pid ? *pid : 0u);
      conn.discardLine(opts_.maxLine);
      return;
    }
  }
  json::Out reply;
  auto line = conn.readLine(kReadBuffer, opts_.maxLine);
  if (!line) {
    // Nothing arrived, or the connection failed: no reply. A line beyond
    // the bound is refused.
    if (line.error().code != platform::Errc::TooLarge) return;
    reply = badRequest();
  } else {
    auto req = parseRequest(*line);
    reply = req ? handle(*req) : badRequest();
  }
  auto text = json::dump(reply);
  (void)conn.writeAll((text ? *text : std::string()) + "\n");
}

json::Out controller::handle(const Request& req) {
  if (req.Cmd == "start") {
    if (auto err = start(req)) {
      logf_("start failed: %s", err->text);
      return json::sortedObject(
          {{"detail", err->text}, {"error", errorWord(err->text)}, {"ok", false}});
    }
    return json::sortedObject({{"ok", true}, {"status", status().toJson()}});
  }
  if (req.Cmd == "status") return status().toJson();
  if (req.Cmd == "stop") {
    // Teardown runs as its own task, so the reply goes out at once: "ok" means that the stop was
    // accepted, not that it is finished.
    spawn([self = shared_from_this()] { self->stop("user"); });
    return json::sortedObject({{"ok", true}});
  }
  return badRequest();
}

MaybeError controller::start(const Request& req) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A start being set up holds the slot too; a failed one gives it back.
    if (session_ || stopping_ || starting_) return Error{"busy"};
    starting_ = true;
  }
  // Failures after this point have to return through release, or starting_ would stay set and
  // later starts would get "busy".
  auto release = [this](Error e) -> MaybeError {
    std::lock_guard<std::mutex> lock(mu_);
    starting_ = false;
    return e;
  };

  const Resolver& resolve = opts_.resolve ? opts_.resolve : systemResolver();
  std::optional<Result<Config>> cfg;
  if (!req.Conf.empty()) {
    cfg.emplace(ConfigFromConf(req.Conf, resolve));
  } else if (!req.Device.empty()) {
    cfg.emplace(ConfigFromDevice(req.Device, req.PrivateKey, resolve));
  } else {
    cfg.emplace(Error{"config"});
  }
  if (!*cfg) return release(errorf("config: %w", cfg->error()));

  std::vector<platform::IpPrefix> exclude = keptExclusions(req.Exclude);
  if (req.Game.id.size() > 64 || req.Game.name.size() > 100 || req.Game.processes.size() > 16) {
    return release(Error{"bad_request"});
  }
  auto grace = pick(req.ExitGraceSec, 5, 600, 45);
  auto wait = pick(req.WaitForGameSec, 30, 3600, 900);

  // Called without mu_, so status and stop still work during a slow set-up. That is why stopping_
  // has to be read again below, under the same lock that publishes the session.
  auto made = opts_.startSession(**cfg, req.Game, logf_, exclude, grace, wait);
  if (!made) return release(made.error());
  std::shared_ptr<Session> s = *made;

  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    starting_ = false;
    stopped = stopping_;
    if (!stopped) session_ = s;
  }
  if (stopped) {
    // A stop came while the session was being set up: it found no session
    // to end, and the process quits shortly. Nobody would ever tear this
    // one down, so it goes now.
    s->teardown();
    return Error{"busy: stopped during start"};
  }
  spawn([self = shared_from_this(), s] {
    std::string reason = s->watch();
    // An empty reason means the watch ended with nothing to stop for.
    if (reason.empty()) return;
    self->logf_("auto stop: %s", reason);
    self->stop(reason);
  });
  return std::nullopt;
}

Status controller::status() {
  std::shared_ptr<Session> s;
  Status last;
  bool stopping;
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = session_;
    last = last_;
    stopping = stopping_;
    stopped = stopped_;
  }
  if (!s || stopped) return last;
  Status st = s->status();
  // The session calls itself stopped once its teardown has begun; until the
  // teardown is done (the adapter gone) the service is still stopping, and a
  // client that reads "stopped" may rely on the machine being as before.
  if (stopping) st.state = "stopping";
  return st;
}

void controller::stop(const std::string& reason) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first stop wins and its reason is the one kept. stopping_ is not cleared again, so start
    // answers "busy" from here on.
    if (stopping_) return;
    stopping_ = true;
    s = session_;
  }
  if (s) {
    s->setStopReason(reason);
    s->teardown();
    // The final status and stopped_ change under one lock, so status() goes from "stopping"
    // straight to the final record.
    std::lock_guard<std::mutex> lock(mu_);
    last_ = s->status();
    stopped_ = true;
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = Status{};
    last_.state = "stopped";
    last_.stopReason = reason;
  }
  logf_("stopped: %s", reason);
  spawn([self = shared_from_this()] {
    // Leaves clients time to read the final state before runControl is woken.
    std::this_thread::sleep_for(self->opts_.timings.quitDelay);
    self->quit_.fire();
  });
}

void controller::parentWatch(uint32_t parent) {
  if (!opts_.watcher) {
    stop("parent_exited");
    return;
  }
  auto w = opts_.watcher->watch(static_cast<pid_t>(parent));
  // A parent that cannot be watched at all counts as gone.
  if (!w) {
    stop("parent_exited");
    return;
  }
  // Waits in steps of one second to notice a shutdown, which fits within the two seconds
  // runControl allows the tasks.
  while (!(*w)->wait(1s)) {
    if (shutdown_.fired()) return;
  }
  stop("parent_exited");
}

void controller::startWatchdog() {
  if (shutdown_.waitFor(opts_.timings.noStart)) return;
  bool fire;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fire = !session_ && !stopping_;
  }
  if (fire) stop("no_start");
}

MaybeError runControl(const std::string& pipe, uint32_t parent, const std::string& sid,
                      const LogFunc& logf, const ControlOptions& opts) {
  // The name and the SID are checked before anything is created, so a bad argument leaves no
  // socket behind.
  if (!platform::pipeSocketPath(pipe, opts.pipeRoot)) return Error{"bad pipe name"};
  auto canonical = platform::parseSid(sid);
  if (!canonical) return Error{"bad sid"};
  // Group and well-known SIDs name no one user to give the pipe to.
  auto uid = platform::sidUid(*canonical);
  if (!uid) return Error{"bad sid"};

  auto made = platform::PipeListener::listen(pipe, *uid, opts.pipeRoot);
  if (!made) return Error{made.error().text, made.error().sys};
  std::unique_ptr<platform::PipeListener> listener = std::move(*made);

  auto c = std::make_shared<controller>(logf, opts, *uid);
  if (parent != 0) c->spawn([c, parent] { c->parentWatch(parent); });
  c->spawn([c] { c->startWatchdog(); });
  std::thread acceptor([c, l = listener.get(), parent, max = opts.maxConnections] {
    for (;;) {
      auto conn = l->accept();
      if (!conn) return;
      if (c->activeConnections() >= max) continue;  // closed unanswered
      c->spawnConnection(std::move(*conn), parent);
    }
  });

  c->quit().wait();
  std::this_thread::sleep_for(opts.timings.closeDelay);
  // Closing the listener is what ends the acceptor's loop, so it comes before the join. The join
  // comes before shutdown, so that no new connection task is added while the remaining ones are
  // waited for.
  listener->close();
  acceptor.join();
  c->shutdown(2s);
  return std::nullopt;
}

}  // namespace tunnel
