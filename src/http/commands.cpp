#include "src/http/commands.h"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/http/charset.h"
#include "src/http/upload.h"

namespace talvo::http {
namespace {

using core::ArgType;
using framework::Answer;

// Everything a blocking job reads stays in the awaiting task's frame, which
// outlives the job; the job itself captures only plain pointers. (With the
// compiler we build with, a job that owned objects with destructors of their
// own, shared pointers or strings, was found to release them twice.)

struct RequestCall {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;
};

struct UploadCall {
  std::string path;
  std::string field;
  std::string file_path;
  std::optional<std::map<std::string, std::string>> fields;
};

ApiResponse perform(const ApiContext& ctx, const RequestCall& call) {
  return api_request(ctx, call.method, call.path, call.body);
}

ApiResponse perform(const ApiContext& ctx, const UploadCall& call) {
  return api_upload(ctx, call.path, call.field, call.file_path, call.fields);
}

// Runs one API call as a blocking job. The call answers every outcome
// itself; a failure of the job (out of memory, say) answers as a request
// that got no response, never as an error of the command.
template <class Call>
asio::awaitable<Answer> run_api_call(framework::App& app, const Call& call) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) co_return ApiResponse::failure(kNetwork).to_json();
  const ApiContext ctx = api_context(*state);
  const ApiContext* context = &ctx;
  const Call* arguments = &call;
  ApiResponse response = ApiResponse::failure(kNetwork);
  try {
    response = co_await app.runtime().blocking(
        [context, arguments] { return perform(*context, *arguments); });
  } catch (const std::exception&) {
  }
  co_return response.to_json();
}

asio::awaitable<Answer> api_request_task(framework::App& app, core::Args args) {
  RequestCall call{args.text("method"), args.text("path"), std::nullopt};
  if (!args.any("body").is_null()) call.body = args.any("body");
  co_return co_await run_api_call(app, call);
}

asio::awaitable<Answer> api_upload_task(framework::App& app, core::Args args) {
  const UploadCall call{args.text("path"), args.text("field"), args.text("filePath"),
                        args.text_map("fields")};
  co_return co_await run_api_call(app, call);
}

asio::awaitable<Answer> pick_image_task(framework::App& app, core::Args) {
  auto dialogs = app.dialogs();
  if (!dialogs) co_return nlohmann::json(nullptr);
  framework::Dialogs* d = dialogs.value();
  try {
    co_return co_await app.runtime().blocking([d] { return pick_image_blocking(*d); });
  } catch (const std::exception&) {
    co_return nlohmann::json(nullptr);
  }
}

}  // namespace

ApiContext api_context(core::AppState& state) {
  const std::string& test_base = state.http->settings().test_service_base;
  return ApiContext{*state.http, state.cookies, state.session_file,
                    test_base.empty() ? std::string(SERVICE_BASE) : test_base};
}

framework::FileDialogOptions receipt_dialog_options() {
  return framework::FileDialogOptions{"عکس رسید", {{"تصویر", {"jpg", "jpeg", "png", "webp"}}}};
}

nlohmann::json pick_image_blocking(framework::Dialogs& dialogs) {
  try {
    const std::optional<std::string> chosen = dialogs.pick_file_blocking(receipt_dialog_options());
    if (!chosen || chosen->empty()) return nullptr;
    return sanitize_utf8(*chosen);
  } catch (...) {
    return nullptr;  // a failed dialog answers as a cancelled one
  }
}

std::vector<core::CommandSpec> api_commands() {
  return {
      {"api_request",
       {{"method", core::ArgType::Text},
        {"path", core::ArgType::Text},
        {"body", core::ArgType::Any, true}},
       {},
       api_request_task},
      {"api_upload",
       {{"path", core::ArgType::Text},
        {"field", core::ArgType::Text},
        {"filePath", core::ArgType::Text},
        {"fields", core::ArgType::TextMap, true}},
       {},
       api_upload_task},
      {"pick_image", {}, {}, pick_image_task},
  };
}

}  // namespace talvo::http
