/*
 * Asks the tunnel service over its control pipe how it is doing, or to stop, and passes the
 * answers on to the program. The plain functions do the blocking pipe exchanges; the coroutines
 * run them as blocking jobs and turn a thrown exception into an `off` status. The stored pipe name
 * ties them together: without one there is nothing to ask, and a failed status exchange or a
 * finished stop forgets it. Command and tray stops share one path that publishes its result, while
 * the watcher keeps polling and publishing until the session is no longer active.
 */
#include "src/tunnel_control/tunnel_status.h"

#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "src/dns/rules.h"
#include "src/dns/state.h"
#include "src/dns/tray_status.h"

namespace talvo::tunnel_control {

namespace {

using framework::Answer;
using nlohmann::json;

json off() { return json{{"state", "off"}}; }

// The object check comes first because json's value() throws on any other type. A missing "state"
// yields null, which does not equal "stopped".
bool is_stopped(const json& status) {
  return status.is_object() && status.value("state", json()) == json("stopped");
}

// What the status and stop jobs need, kept in the awaiting task's frame.
struct Ctx {
  // May be null, so users test it first. Holding it here keeps the state alive while a job works
  // on it through a plain pointer.
  std::shared_ptr<core::AppState> state;
  PipeClientOptions pipe;
  TunnelTiming timing;
};

Ctx context(framework::App& app, const TunnelSettings& settings) {
  return Ctx{app.state<core::AppState>(), settings.pipe, settings.timing};
}

// The job holds only a pointer to `ctx`, so the caller must keep it alive until this await ends;
// tunnel_status_task does so in its own frame.
asio::awaitable<json> status_job(framework::App& app, const Ctx& ctx) {
  if (!ctx.state) co_return off();
  const Ctx* c = &ctx;
  try {
    auto job = [c] { return tunnel_status_blocking(c->state->tunnel, c->pipe); };
    co_return co_await app.runtime().blocking(std::move(job));
  } catch (const std::exception&) {
  }
  co_return off();
}

asio::awaitable<Answer> tunnel_start_task(framework::App& app, core::Args args,
                                          TunnelSettings settings) {
  json session = args.any("session");
  co_return co_await tunnel_start(app, std::move(session), settings);
}

asio::awaitable<Answer> tunnel_status_task(framework::App& app, core::Args,
                                           TunnelSettings settings) {
  const Ctx ctx = context(app, settings);
  if (!ctx.state) co_return off();
  // With no pipe to ask, the last published status is the answer, so a stop reason in it is not
  // lost to a bare `off`.
  if (!current_pipe(ctx.state->tunnel)) co_return ctx.state->tunnel_state.get();
  co_return co_await status_job(app, ctx);
}

asio::awaitable<Answer> tunnel_stop_task(framework::App& app, core::Args, TunnelSettings settings) {
  co_return co_await stop_tunnel(app, settings);
}

}  // namespace

json tunnel_status_blocking(core::TunnelControl& tunnel, const PipeClientOptions& options) {
  const std::optional<std::string> name = current_pipe(tunnel);
  if (!name) return off();
  return pipe_status_blocking(tunnel, *name, options);
}

json pipe_status_blocking(core::TunnelControl& tunnel, const std::string& name,
                          const PipeClientOptions& options) {
  PipeReply reply = pipe_request(name, json{{"cmd", "status"}}, kStatusWait, options);
  if (reply.ok()) return std::move(reply.value());
  // Forgetting by name matters: a later start may have stored its own name while this exchange
  // ran.
  forget_pipe(tunnel, name);
  return json{{"state", "off"}, {"stopReason", "gone"}};
}

json tunnel_stop_blocking(core::TunnelControl& tunnel, const PipeClientOptions& options,
                          const TunnelTiming& timing) {
  // A copy, so the polls below stay with this service even if a watcher's failed poll forgets the
  // stored name meanwhile.
  const std::optional<std::string> name = current_pipe(tunnel);
  if (!name) return off();
  (void)pipe_request(*name, json{{"cmd", "stop"}}, kStopWait, options);
  json result{{"state", "stopped"}, {"stopReason", "user"}};
  // With the default timing the pauses alone add up to at most 25 x 300 ms = 7.5 s; the exchanges
  // come on top.
  for (int i = 0; i < timing.stop_polls; ++i) {
    std::this_thread::sleep_for(timing.stop_poll_pause);
    PipeReply reply = pipe_request(*name, json{{"cmd", "status"}}, kStopPollWait, options);
    // A service that no longer answers counts as ended, so the prepared "user" result stands.
    if (!reply.ok()) break;
    if (is_stopped(reply.value())) {
      result = std::move(reply.value());
      break;
    }
  }
  forget_pipe(tunnel, *name);
  return result;
}

void publish_tunnel_status(framework::App& app, const json& status) {
  if (auto state = app.state<core::AppState>()) state->tunnel_state.set(status);
  (void)app.emit(kTunnelEvent, status);
  dns::refresh_tray(app);
}

asio::awaitable<json> stop_tunnel(framework::App& app, TunnelSettings settings) {
  const Ctx ctx = context(app, settings);
  // Stays `off` when there is no AppState, and is published even then.
  json status = off();
  if (ctx.state) {
    const Ctx* c = &ctx;
    try {
      auto job = [c] { return tunnel_stop_blocking(c->state->tunnel, c->pipe, c->timing); };
      status = co_await app.runtime().blocking(std::move(job));
    } catch (const std::exception&) {
      status = off();
    }
  }
  publish_tunnel_status(app, status);
  co_return status;
}

asio::awaitable<void> watch_tunnel(framework::App& app, TunnelSettings settings,
                                   std::optional<std::string> own) {
  const Ctx ctx = context(app, settings);
  // Whether the stored name now belongs to a later start. That start's
  // service may not listen yet; a poll of it from here would find it gone
  // and forget the name, and the new session would run on unseen.
  auto taken_over = [&ctx, &own] {
    if (!ctx.state) return false;
    const std::optional<std::string> stored = current_pipe(ctx.state->tunnel);
    // No stored name is not a takeover: after a stop the watcher goes on to publish `off` and ends
    // through the inactive branch.
    return stored && stored != own;
  };
  while (true) {
    co_await app.runtime().sleep_for(ctx.timing.watch_interval);
    if (taken_over()) break;
    json status = off();
    if (ctx.state && own && current_pipe(ctx.state->tunnel) == own) {
      const Ctx* c = &ctx;
      // Points into this coroutine's frame, which outlives the job because the job is awaited
      // here.
      const std::string* name = &*own;
      try {
        auto job = [c, name] { return pipe_status_blocking(c->state->tunnel, *name, c->pipe); };
        status = co_await app.runtime().blocking(std::move(job));
      } catch (const std::exception&) {
        status = off();
      }
      // A stop and a later start while the poll ran: what it saw is stale.
      if (taken_over()) break;
    }
    const bool active = dns::tunnel_is_active(status);
    publish_tunnel_status(app, status);
    // Checked after publishing, so the final inactive status is announced too.
    if (!active) break;
  }
  (void)co_await dns::sync_dns_status(app);
}

asio::awaitable<void> tray_quit(framework::App& app, TunnelSettings settings) {
  if (auto state = app.state<core::AppState>(); state && current_pipe(state->tunnel)) {
    (void)co_await stop_tunnel(app, settings);
  }
  app.exit(0);
}

asio::awaitable<void> tray_turn_off(framework::App& app, TunnelSettings settings) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) co_return;
  // One click does one thing: with a tunnel stored, game DNS mode is left as it is, even when it
  // is on.
  if (current_pipe(state->tunnel)) {
    (void)co_await stop_tunnel(app, settings);
    co_return;
  }
  if (state->dns_state.get().active) (void)co_await dns::disconnect_dns(app);
}

std::vector<core::CommandSpec> tunnel_commands(const TunnelSettings& settings) {
  return {
      {"tunnel_start",
       {{"session", core::ArgType::Any}},
       {},
       with_settings(tunnel_start_task, settings)},
      {"tunnel_status", {}, {}, with_settings(tunnel_status_task, settings)},
      {"tunnel_stop", {}, {}, with_settings(tunnel_stop_task, settings)},
  };
}

}  // namespace talvo::tunnel_control
