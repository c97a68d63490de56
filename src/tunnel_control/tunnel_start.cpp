/*
 * Starts a tunnel session. The coroutine tunnel_start trims the request with check_session,
 * publishes a starting status and hands the slow work to a blocking job. That job makes sure no
 * stored pipe still carries a session, adds the private key when a device is given, launches the
 * service through PowerShell under a freshly drawn pipe name and sends it the request, retrying
 * while the pipe does not exist yet. The stored pipe name is shared state: it is set once the
 * launch succeeded and forgotten if the start then fails. The coroutine publishes the result and,
 * on success, spawns a watcher.
 */
#include "src/tunnel_control/tunnel_start.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "platform/current_process.h"
#include "platform/powershell_scripts.h"
#include "src/dns/env.h"
#include "src/dns/state.h"
#include "src/tunnel_control/tunnel_status.h"

namespace talvo::tunnel_control {

namespace {

using framework::Answer;
using nlohmann::json;

constexpr size_t kMaxProcesses = 16;

framework::Error word(std::string w) { return framework::fail(std::move(w)); }

bool ends_in_exe(const std::string& name) {
  // Without this, size() - 4 would wrap for a shorter name and substr would throw.
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".exe";
}

void wipe(std::string& s) {
  // clear() alone would leave the old bytes in the buffer, so they are zeroed first.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// Wipes the private key inside a request when the start is over, whichever
// way it ended.
struct KeyWipe {
  // A reference: the JSON value must outlive this guard, so declare the guard after it.
  json& request;
  ~KeyWipe() {
    auto it = request.find("privateKey");
    if (it != request.end() && it->is_string()) wipe(it->get_ref<std::string&>());
  }
};

// After a launch whose start failed: a stop, so that a service that has
// begun a session (or is only waiting for one) ends now instead of holding
// the machine's traffic unseen; its outcome does not matter. Then the name
// is forgotten.
void abandon(core::TunnelControl& tunnel, const std::string& name, const StartEnv& env) {
  (void)pipe_request(name, json{{"cmd", "stop"}}, kStopWait, env.pipe);
  forget_pipe(tunnel, name);
}

}  // namespace

std::optional<json> check_session(const json& session) {
  if (!session.is_object()) return std::nullopt;
  const json::json_pointer processes_at("/game/processes");
  // With a pointer, contains also answers false when game is missing or not an object, so the at()
  // below finds its target.
  if (!session.contains(processes_at)) return std::nullopt;
  const json& processes = session.at(processes_at);
  if (!processes.is_array() || processes.empty() || processes.size() > kMaxProcesses)
    return std::nullopt;
  for (const auto& p : processes) {
    if (!p.is_string() || !ends_in_exe(p.get_ref<const std::string&>())) return std::nullopt;
  }
  const auto device = session.find("device");
  const auto conf = session.find("conf");
  const bool has_device = device != session.end() && device->is_object();
  const bool has_conf = conf != session.end() && conf->is_string();
  if (!has_device && !has_conf) return std::nullopt;

  // Only these five keys are copied, so a caller cannot bring its own cmd or privateKey into the
  // request; the start itself adds both later.
  json trimmed = json::object();
  for (const char* key : {"conf", "device", "game", "exitGraceSec", "waitForGameSec"}) {
    if (auto it = session.find(key); it != session.end()) trimmed[key] = *it;
  }
  return trimmed;
}

std::string draw_pipe_name() {
  // Must come before the random bytes are drawn. An already initialised library returns 1, so only
  // a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("random source unavailable");
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string name(platform::kPipePrefix);
  // Two digits and the closing zero: byte 10 becomes 0a, so 16 bytes give 32 digits.
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

std::string launch_script(std::string_view pipe, pid_t pid, std::string_view log_file,
                          std::string_view service_exe) {
  std::string s;
  namespace ps_script = platform::ps_script;
  s.append(ps_script::kStop).append("\n").append(ps_script::kSid).append("\n");
  s.append(ps_script::kLaunchArgs).append("'run --pipe \"");
  s += pipe;
  // The single-quoted text closes before kLaunchArgsSid and reopens after it, so that part is
  // script and not literal text. With pid 42 this piece reads --parent 42 --sid.
  s += "\" --parent " + std::to_string(pid) + " --sid \"'";
  s.append(ps_script::kLaunchArgsSid).append("'\" --log \"");
  s += dns::ps_quote(log_file);
  s += "\"'\n";
  s.append(ps_script::kLaunch).append("'");
  s += dns::ps_quote(service_exe);
  s.append("'").append(ps_script::kLaunchEnd);
  return s;
}

framework::Result<json> tunnel_start_blocking(core::TunnelControl& tunnel, json session,
                                              const StartEnv& env) {
  // Declared before the key is added, so that each return below wipes it from this copy of the
  // session.
  KeyWipe key_wipe{session};
  if (!core::wintun_present(tunnel)) return word("engine");

  // A stored pipe whose service still carries a session keeps its place.
  if (std::optional<std::string> old = current_pipe(tunnel)) {
    PipeReply reply = pipe_request(*old, json{{"cmd", "status"}}, kBusyTestWait, env.pipe);
    // Only an explicit stopped, or a failed exchange, frees the place; an answer with no state, or
    // one that is no object, counts as a session in progress.
    const bool stopped = reply.ok() && reply.value().is_object() &&
                         reply.value().value("state", json()) == json("stopped");
    if (!reply.ok() || stopped) {
      forget_pipe(tunnel, *old);
    } else {
      return word("busy");
    }
  }

  if (session.contains("device")) {
    // Comes after the busy test, so that a start refused as busy never reads the key.
    HelperResult answer = run_helper(
        tunnel, {"key", "--file", tunnel.key_file.string(), "--reveal"}, std::nullopt, env.control);
    if (!answer.ok()) return word(answer.error().message);
    json& value = answer.value();
    KeyWipe answer_wipe{value};
    auto key = value.is_object() ? value.find("privateKey") : value.end();
    if (!value.is_object() || key == value.end() || !key->is_string()) return word("key");
    session["privateKey"] = key->get<std::string>();
  }
  session["cmd"] = "start";

  const std::string name = draw_pipe_name();
  const std::string exe = tunnel.service_exe.string();
  const std::string log = tunnel.log_file.string();
  // The pipe name and log path stand inside double quotes in the service's arguments, where a
  // double quote would end the argument early.
  for (const std::string* text : {&exe, &log, &name}) {
    if (text->find('"') != std::string::npos) return word("failed");
  }

  dns::PsOutcome launched =
      dns::run_powershell(*env.shell, launch_script(name, env.own_pid, log, exe));
  if (!launched.ok()) return word(*launched.error);

  // Stored only after the launch succeeded, so the returns above leave no name behind that no
  // service answers to.
  tunnel.pipe_name.set(name);
  // Counted from here, so the time the elevation prompt stayed open is not.
  const auto deadline = std::chrono::steady_clock::now() + env.timing.start_deadline;

  while (true) {
    PipeReply reply = pipe_request(name, session, kStartWait, env.pipe);
    if (reply.ok()) {
      const json& r = reply.value();
      if (r.is_object() && r.value("ok", json()) == json(true)) {
        return r.contains("status") ? r.at("status") : json(nullptr);
      }
      const json error = r.is_object() ? r.value("error", json()) : json();
      abandon(tunnel, name, env);
      return word(error.is_string() ? error.get<std::string>() : "failed");
    }
    const std::string& failure = reply.error().message;
    // Only not_running is retried: the new service may not have opened its pipe yet, and nothing
    // was sent. Other failures can come after the request was written, so they end the start. The
    // deadline is tested between attempts, not during one.
    if (failure == "not_running" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(env.timing.start_retry);
      continue;
    }
    abandon(tunnel, name, env);
    return word(failure == "not_running" ? "timeout" : failure);
  }
}

asio::awaitable<Answer> tunnel_start(framework::App& app, json session, TunnelSettings settings) {
  std::optional<json> trimmed = check_session(session);
  // Refused before anything is published, so a bad request leaves the published status as it was.
  if (!trimmed) co_return framework::fail("bad_request");
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  const std::shared_ptr<dns::DnsEnv> dns = dns::dns_env(app);
  if (!state || !dns || !dns->processes) co_return framework::fail("engine");

  const json& game = (*trimmed)["game"];
  // Each outcome of the job below publishes a status that replaces this one, so that starting does
  // not stay up once the job is over.
  json starting{{"state", "starting"},
                {"gameId", game.is_object() ? game.value("id", json()) : json()},
                {"gameName", game.is_object() ? game.value("name", json()) : json()}};
  publish_tunnel_status(app, starting);

  const dns::PowerShell shell = dns->shell();
  const StartEnv env{settings.control, &shell, settings.pipe, settings.timing,
                     platform::currentProcessId()};
  // The job gets raw pointers to locals of this coroutine and into state. They are held here
  // across the co_await, so do not move them into a narrower scope.
  core::TunnelControl* tunnel = &state->tunnel;
  json* sess = &*trimmed;
  const StartEnv* e = &env;
  std::optional<framework::Result<json>> outcome;
  try {
    auto job = [tunnel, sess, e]() -> std::optional<framework::Result<json>> {
      return tunnel_start_blocking(*tunnel, std::move(*sess), *e);
    };
    outcome = co_await app.runtime().blocking(std::move(job));
  } catch (const std::exception&) {
    outcome.reset();
  }
  if (!outcome) {
    // The job never finished: nothing else will say that the start is over.
    publish_tunnel_status(app, json{{"error", "failed"}, {"state", "off"}});
    co_return framework::fail("failed");
  }
  if (!outcome->ok()) {
    const std::string error = outcome->error().message;
    // The same word goes to the published status and to the caller.
    publish_tunnel_status(app, json{{"error", error}, {"state", "off"}});
    (void)co_await dns::sync_dns_status(app);
    co_return framework::fail(error);
  }
  const json status = outcome->value();
  publish_tunnel_status(app, status);
  (void)co_await dns::sync_dns_status(app);
  // The name the start stored names this session's service.
  app.runtime().spawn(watch_tunnel(app, std::move(settings), current_pipe(state->tunnel)),
                      "watch_tunnel");
  co_return status;
}

}  // namespace talvo::tunnel_control
