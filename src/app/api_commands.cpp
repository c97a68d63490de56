/*
 * Defines three commands that hand their slow work to the runtime's blocking pool and co_await its
 * JSON answer. The two API tasks first fetch the shared application state, read their arguments
 * and build the client's context from that state inside the job. The picker needs the host's
 * dialogs instead and ends with their error, before a job is made, when there are none. The table
 * at the end ties names and argument types to the tasks.
 */
#include "src/app/api_commands.h"

#include "src/app/app_state.h"
#include "src/http/api.h"
#include "src/http/upload.h"

namespace talvo::app {

namespace {

using framework::App;
using nlohmann::json;

std::shared_ptr<AppState> app_state(App& app) {
  auto state = app.state<AppState>();
  if (!state) throw std::runtime_error("the application state is not ready");
  return state;
}

http::ApiContext context(AppState& state) {
  return http::ApiContext{*state.http, state.cookies, state.session_file};
}

asio::awaitable<CommandResult> api_request_task(App& app, Args args) {
  auto state = app_state(app);
  std::optional<json> body;
  if (args.has("body")) body = args.any("body");
  // The job holds its own shared pointer, so the state that context() dereferences lives as long
  // as the call.
  auto job = [state, method = args.text("method"), path = args.text("path"),
              body = std::move(body)] {
    return http::api_request(context(*state), method, path, body).to_json();
  };
  json answer = co_await app.runtime().blocking(std::move(job));
  co_return answer;
}

asio::awaitable<CommandResult> api_upload_task(App& app, Args args) {
  auto state = app_state(app);
  json answer = co_await app.runtime().blocking(
      [state, path = args.text("path"), field = args.text("field"), file = args.text("filePath"),
       fields = args.text_map("fields")] {
        return http::api_upload(context(*state), path, field, file, fields).to_json();
      });
  co_return answer;
}

asio::awaitable<CommandResult> pick_image_task(App& app, Args) {
  auto dialogs = app.dialogs();
  if (!dialogs) co_return dialogs.error();
  // The job keeps only a bare pointer, so the dialogs object must outlive the time the user takes
  // to choose.
  framework::Dialogs* shown = dialogs.value();
  auto job = [shown] {
    return http::pick_image_blocking([shown](const http::OpenFileRequest& request) {
      framework::FileDialogOptions options{request.title, {}};
      for (const auto& f : request.filters) options.filters.push_back({f.name, f.extensions});
      return shown->pick_file_blocking(std::move(options));
    });
  };
  json answer = co_await app.runtime().blocking(std::move(job));
  co_return answer;
}

}  // namespace

std::vector<CommandSpec> api_commands() {
  // Argument names must match the strings the tasks ask for, such as filePath in api_upload.
  return {
      {"api_request",
       {{"method", ArgType::Text}, {"path", ArgType::Text}, {"body", ArgType::Any, true}},
       {},
       api_request_task},
      {"api_upload",
       {{"path", ArgType::Text},
        {"field", ArgType::Text},
        {"filePath", ArgType::Text},
        {"fields", ArgType::TextMap, true}},
       {},
       api_upload_task},
      {"pick_image", {}, {}, pick_image_task},
  };
}

}  // namespace talvo::app
