#include "src/tunnel_control/commands.h"

#include <exception>
#include <memory>
#include <optional>

#include "src/tunnel_control/game_launch.h"

namespace talvo::tunnel_control {

namespace {

using framework::Answer;
using nlohmann::json;

// As everywhere in the command tasks: what a blocking job reads stays in
// the awaiting task's frame and the job captures plain pointers only, and
// the job's function object is a named local moved in (a temporary with
// non-trivial captures inside co_await is mishandled by the compiler we
// build with).

// A one-shot run of the service on the runtime's pool: no answer, or a job
// that throws, is "engine".
template <typename Job>
asio::awaitable<Answer> service_run(framework::App& app, Job job) {
  try {
    std::optional<Answer> answer = co_await app.runtime().blocking(std::move(job));
    if (answer) co_return std::move(*answer);
  } catch (const std::exception&) {
  }
  co_return framework::fail("engine");
}

asio::awaitable<Answer> tunnel_key_task(framework::App& app, core::Args, TunnelSettings settings) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) co_return framework::fail("engine");
  const core::TunnelControl* tunnel = &state->tunnel;
  const ControlPlatform* p = &settings.control;
  auto job = [tunnel, p]() -> std::optional<Answer> { return tunnel_key_blocking(*tunnel, *p); };
  co_return co_await service_run(app, std::move(job));
}

asio::awaitable<Answer> tunnel_forget_key_task(framework::App& app, core::Args,
                                               TunnelSettings settings) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) co_return framework::fail("engine");
  const core::TunnelControl* tunnel = &state->tunnel;
  const ControlPlatform* p = &settings.control;
  auto job = [tunnel, p]() -> std::optional<Answer> {
    return tunnel_forget_key_blocking(*tunnel, *p);
  };
  co_return co_await service_run(app, std::move(job));
}

asio::awaitable<Answer> games_detect_task(framework::App& app, core::Args args,
                                          TunnelSettings settings) {
  // Checked before anything starts: no process for a list the service
  // would refuse.
  const json games = args.any("games");
  if (!check_games(games)) co_return framework::fail("bad_request");
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) co_return framework::fail("engine");
  const core::TunnelControl* tunnel = &state->tunnel;
  const ControlPlatform* p = &settings.control;
  const json* list = &games;
  auto job = [tunnel, p, list]() -> std::optional<Answer> {
    return games_detect_blocking(*tunnel, *list, *p);
  };
  co_return co_await service_run(app, std::move(job));
}

asio::awaitable<Answer> other_vpns_task(framework::App& app, core::Args, TunnelSettings settings) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) co_return json::array();
  const core::TunnelControl* tunnel = &state->tunnel;
  const ControlPlatform* p = &settings.control;
  try {
    auto job = [tunnel, p] { return other_vpns_blocking(*tunnel, *p); };
    co_return co_await app.runtime().blocking(std::move(job));
  } catch (const std::exception&) {
  }
  co_return json::array();
}

asio::awaitable<Answer> game_launch_task(framework::App& app, core::Args args,
                                         TunnelSettings settings) {
  const std::optional<std::string> url = args.optional_text("url");
  const std::optional<std::string> exe = args.optional_text("exe");
  const std::optional<std::string>* u = &url;
  const std::optional<std::string>* e = &exe;
  const ControlPlatform* p = &settings.control;
  std::optional<std::string> error = "launch_failed";
  try {
    auto job = [u, e, p] { return game_launch_blocking(*u, *e, *p); };
    error = co_await app.runtime().blocking(std::move(job));
  } catch (const std::exception&) {
  }
  if (error) co_return framework::fail(*error);
  co_return json(nullptr);
}

}  // namespace

std::vector<core::CommandSpec> one_shot_commands(const TunnelSettings& settings) {
  return {
      {"tunnel_key", {}, {}, with_settings(tunnel_key_task, settings)},
      {"tunnel_forget_key", {}, {}, with_settings(tunnel_forget_key_task, settings)},
      {"games_detect",
       {{"games", core::ArgType::Any}},
       {},
       with_settings(games_detect_task, settings)},
      {"game_launch",
       {{"url", core::ArgType::Text, true}, {"exe", core::ArgType::Text, true}},
       {},
       with_settings(game_launch_task, settings)},
      {"other_vpns", {}, {}, with_settings(other_vpns_task, settings)},
  };
}

}  // namespace talvo::tunnel_control
