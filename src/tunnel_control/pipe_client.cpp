#include "src/tunnel_control/pipe_client.h"

#include <sodium.h>

#include <chrono>
#include <thread>

#include "src/tunnel_control/one_shot.h"

namespace talvo::tunnel_control {

namespace {

using nlohmann::json;
using platform::Errc;

constexpr std::chrono::milliseconds kBusyRetry{50};
constexpr size_t kReadBuffer = 8 * 1024;

framework::Error word(const char* w) { return framework::fail(w); }

// Wipes a buffer that held a request when it goes out of scope, whichever
// way the exchange ended.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

PipeReply pipe_request(std::string_view name, const json& request, unsigned wait_secs,
                       const PipeClientOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  platform::PipeConn conn;
  while (true) {
    // A zero time-out makes each try answer at once: busy, not found, or a
    // connection to a server whose credentials have been checked.
    auto dialled = platform::dialPipe(name, std::chrono::milliseconds(0), options.dial);
    if (dialled) {
      conn = std::move(dialled.value());
      break;
    }
    const platform::Error& e = dialled.error();
    if (e.code == Errc::NotFound) return word("not_running");
    if (e.code != Errc::Busy) return word("pipe");
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    if (elapsed.count() >= static_cast<long long>(wait_secs)) return word("pipe");
    std::this_thread::sleep_for(kBusyRetry);
  }

  Wiped line;
  try {
    line.bytes = request.dump();
  } catch (const json::exception&) {
    return word("bad_request");
  }
  line.bytes.push_back('\n');
  if (conn.writeAll(line.bytes)) return word("pipe");

  auto reply = conn.readLine(kReadBuffer);
  if (!reply) return word("pipe");
  std::optional<json> value = parse_answer(reply.value());
  if (!value) return word("pipe");
  return std::move(*value);
}

std::optional<std::string> current_pipe(const core::TunnelControl& tunnel) {
  return tunnel.pipe_name.get();
}

void forget_pipe(core::TunnelControl& tunnel, const std::string& name) {
  tunnel.pipe_name.with([&](std::optional<std::string>& stored) {
    if (stored && *stored == name) stored.reset();
  });
}

}  // namespace talvo::tunnel_control
