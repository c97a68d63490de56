/*
 * Reads the DNS rule back from the machine and keeps the cached copy in AppState in step with it.
 * The query output is parsed, the server it names is checked by a name resolution, and the result
 * replaces the cache only if something other than the error text differs. The error text has its
 * own path through set_dns_error, and read-backs carry it over from the cache. Both paths announce
 * through emit_dns_status, which sends the event first and then refreshes the tray.
 */
#include "src/dns/state.h"

#include "src/dns/text.h"
#include "src/dns/tray_status.h"
#include "src/dns/zones.h"

namespace talvo::dns {

namespace {

// Empty text, a minus sign, any other character that is not a digit, and a number too large for 64
// bits all give 0, not an error.
std::uint64_t parse_count(std::string_view text) {
  const std::string t = trim_unicode(text);
  std::string_view s = t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 still fits and gives UINT64_MAX, while a 6 returns 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool same_machine_state(const DnsStatus& a, const DnsStatus& b) {
  return a.active == b.active && a.server == b.server && a.zones == b.zones &&
         a.verified == b.verified;
}

}  // namespace

DnsStatus parse_query_output(std::string_view output) {
  DnsStatus s;
  const std::size_t bar = output.find('|');
  if (bar == std::string_view::npos) return s;
  s.active = true;
  const std::string_view left = output.substr(0, bar);
  const std::string server = trim_unicode(left.substr(0, left.find(',')));
  if (!server.empty()) s.server = server;
  s.zones = parse_count(output.substr(bar + 1)) / 2;
  return s;
}

std::optional<bool> verify_server(const DnsEnv& env, const std::optional<std::string>& server) {
  if (!server) return std::nullopt;
  if (!env.resolve) return false;
  const auto addresses = env.resolve(std::string(kVerificationHost));
  if (!addresses) return false;
  for (const auto& a : *addresses) {
    if (a == *server) return true;
  }
  return false;
}

DnsStatus dns_status_blocking(framework::App& app, const DnsEnv& env) {
  const PsOutcome ran = run_powershell(env.shell(), query_script());
  // A query that fails counts as inactive, and that state goes into the cache like any other.
  DnsStatus fresh = ran.ok() ? parse_query_output(ran.output) : DnsStatus{};
  fresh.verified = verify_server(env, fresh.server);

  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) return fresh;
  const bool changed = state->dns_state.with([&](DnsStatus& cached) {
    fresh.last_error = cached.last_error;
    if (same_machine_state(cached, fresh)) return false;
    cached = fresh;
    return true;
  });
  // Announced after with() has returned, because the tray refresh reads dns_state again.
  if (changed) emit_dns_status(app, fresh);
  return fresh;
}

asio::awaitable<DnsStatus> sync_dns_status(framework::App& app) {
  const std::shared_ptr<DnsEnv> env = dns_env(app);
  if (!env) co_return DnsStatus{};
  framework::App* a = &app;
  const DnsEnv* e = env.get();
  auto job = [a, e] { return dns_status_blocking(*a, *e); };
  try {
    DnsStatus status = co_await app.runtime().blocking(std::move(job));
    co_return status;
  } catch (const framework::BlockingJobFailed&) {
    co_return DnsStatus{};
  }
}

void emit_dns_status(framework::App& app, const DnsStatus& status) {
  (void)app.emit(kDnsEvent, nlohmann::ordered_json(status));
  refresh_tray(app);
}

void set_dns_error(framework::App& app, std::optional<std::string> error) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) return;
  const DnsStatus copy = state->dns_state.with([&](DnsStatus& cached) {
    cached.last_error = std::move(error);
    return cached;
  });
  emit_dns_status(app, copy);
}

asio::awaitable<void> initial_dns_sync(framework::App& app) {
  const DnsStatus ignored = co_await sync_dns_status(app);
  (void)ignored;
}

}  // namespace talvo::dns
