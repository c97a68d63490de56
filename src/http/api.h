#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/service_base.h"
#include "src/http/client.h"

namespace talvo::http {

// What an API call needs of the program's state: the shared client, the
// cookie session and its file, and the base address (the compiled-in one;
// tests give their loopback server's).
struct ApiContext {
  const Client& http;
  CookieJar& cookies;
  std::filesystem::path session_file;
  std::string base = std::string(SERVICE_BASE);
};

// The answer of every API call: the HTTP status (0 when no response came)
// and the body as JSON or null; with status 0, {"error": word}.
struct ApiResponse {
  std::uint16_t status = 0;
  nlohmann::json data;

  static ApiResponse failure(std::string_view word);
  // {"status":…,"data":…}, the two members in this order (the members of
  // data's objects by name).
  nlohmann::ordered_json to_json() const;
  bool operator==(const ApiResponse&) const = default;
};

// Error words that stand in for a response.
inline constexpr std::string_view kRefused = "default";
inline constexpr std::string_view kNetwork = "network";

// A request not yet sent, or the word that says why there is none:
// `default` for an address outside the API, `network` for one that cannot
// be built.
struct BuiltRequest {
  std::optional<Request> request;
  std::string_view error;
};

// The method as sent: ASCII letters upper-cased; GET for an empty text or
// one that is not an HTTP token.
std::string normalize_method(std::string_view method);

// Forms the request for `path` under the API: its parsed address, Origin,
// Accept and, when any cookie is stored, Cookie (built under the cookie lock).
BuiltRequest backend_request(const ApiContext& ctx, std::string_view method, std::string_view path);

// Turns an arrived response into (status, value): applies its Set-Cookie
// headers (rewriting session.json when the map changed), decodes and parses
// the body, and on 401 ends the session.
std::pair<std::uint16_t, nlohmann::json> backend_send(const ApiContext& ctx, Transfer&& response);

// Sends one request and waits for the answer (blocking). Never throws for
// anything the page or the service does: every outcome is an ApiResponse.
ApiResponse send_request(const ApiContext& ctx, const Request& request);

// The command api_request: refuses paths that are empty, do not begin with
// "/" or hold "..", then sends `body` (none or null: no body) as compact JSON.
ApiResponse api_request(const ApiContext& ctx, std::string_view method, std::string_view path,
                        const std::optional<nlohmann::json>& body);

}  // namespace talvo::http
