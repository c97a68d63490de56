#include "src/http/api.h"

#include <system_error>

#include "src/http/ascii.h"
#include "src/http/charset.h"
#include "src/http/cookies.h"
#include "src/http/url.h"

namespace talvo::http {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Deeper than any reply of the service's. The reader would take a deeper
// tree, but copying, comparing or writing it recurses once per level, and a
// few hundred kilobytes of brackets would overflow the stack.
constexpr int kMaxJsonDepth = 512;

bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

nlohmann::json parse_body(const std::string& text) {
  // A second byte-order mark would be passed over by the JSON reader; it is
  // not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return nullptr;
  if (nests_too_deep(text)) return nullptr;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

}  // namespace

ApiResponse ApiResponse::failure(std::string_view word) {
  return ApiResponse{0, nlohmann::json{{"error", std::string(word)}}};
}

nlohmann::ordered_json ApiResponse::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status;
  out["data"] = nlohmann::ordered_json(data);
  return out;
}

std::string normalize_method(std::string_view method) {
  if (method.empty()) return "GET";
  std::string out;
  out.reserve(method.size());
  for (char c : method) {
    if (!is_token_char(c)) return "GET";
    out += ascii_upper(c);
  }
  return out;
}

BuiltRequest backend_request(const ApiContext& ctx, std::string_view method,
                             std::string_view path) {
  const std::optional<ApiAddress> address = parse_api_address(ctx.base, path);
  if (!address) return {std::nullopt, kNetwork};
  // Dot segments, also percent-encoded ones or ones split by a removed tab,
  // would otherwise take the session cookie outside the API.
  if (!stays_under_api(address->path)) return {std::nullopt, kRefused};

  Request request;
  request.method = std::string(method);
  request.url = address->href;
  request.headers.push_back("Origin: " + ctx.base);
  request.headers.emplace_back("Accept: application/json");

  std::optional<std::string> cookie;
  {
    std::lock_guard lock(ctx.cookies.lock);
    cookie = cookie_header(ctx.cookies.values);
  }
  if (cookie) {
    // A hand-edited session.json could hold a CR or LF; it must not become
    // a header line of its own.
    if (!is_valid_header_value(*cookie)) return {std::nullopt, kNetwork};
    request.headers.push_back("Cookie: " + *cookie);
  }
  return {std::move(request), {}};
}

std::pair<std::uint16_t, nlohmann::json> backend_send(const ApiContext& ctx, Transfer&& response) {
  const auto status = static_cast<std::uint16_t>(response.status);
  {
    std::lock_guard lock(ctx.cookies.lock);
    bool changed = false;
    for (const auto& [name, value] : response.headers) {
      if (equals_ascii_ci(name, "set-cookie"))
        changed |= apply_set_cookie(ctx.cookies.values, value);
    }
    // A failed write is passed over: the map keeps the change and the next
    // change writes the file again.
    if (changed) write_session_file(ctx.session_file, ctx.cookies.values);
  }

  std::string content_type;
  for (const auto& [name, value] : response.headers) {
    if (equals_ascii_ci(name, "content-type")) {
      content_type = value;
      break;
    }
  }
  const std::string text = response.complete ? decode_body(response.body, content_type) : "";
  nlohmann::json value = parse_body(text);

  if (status == 401) {
    // The file goes while the lock is still held, so that a sign-in answered
    // meanwhile cannot write its cookies only to have them deleted.
    std::lock_guard lock(ctx.cookies.lock);
    ctx.cookies.values.clear();
    std::error_code ec;
    std::filesystem::remove(ctx.session_file, ec);
  }
  return {status, std::move(value)};
}

ApiResponse send_request(const ApiContext& ctx, const Request& request) {
  Transfer response = ctx.http.perform(request);
  if (!response.head) return ApiResponse::failure(kNetwork);
  auto [status, value] = backend_send(ctx, std::move(response));
  return ApiResponse{status, std::move(value)};
}

ApiResponse api_request(const ApiContext& ctx, std::string_view method, std::string_view path,
                        const std::optional<nlohmann::json>& body) {
  if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos) {
    return ApiResponse::failure(kRefused);
  }
  BuiltRequest built = backend_request(ctx, normalize_method(method), path);
  if (!built.request) return ApiResponse::failure(built.error);
  if (body && !body->is_null()) {
    built.request->body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    built.request->headers.emplace_back("Content-Type: application/json");
  }
  return send_request(ctx, *built.request);
}

}  // namespace talvo::http
