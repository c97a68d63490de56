/*
 * Exposes game DNS mode as task-commands and starts its two background tasks. Each wrapper awaits
 * one worker function and turns the outcome into JSON. Connect and disconnect can answer with the
 * worker's error text, while a failed registration still travels inside an ordinary record and a
 * failed ping becomes null.
 */
#include "src/dns/commands.h"

#include "src/dns/probe.h"
#include "src/dns/register.h"
#include "src/dns/rules.h"
#include "src/dns/state.h"
#include "src/dns/text.h"
#include "src/dns/zones.h"

namespace talvo::dns {

namespace {

using framework::Answer;

Answer answer(const DnsChange& change) {
  if (change.status) return nlohmann::ordered_json(*change.status);
  return framework::fail(change.error);
}

asio::awaitable<Answer> dns_status_task(framework::App& app, core::Args) {
  const DnsStatus status = co_await sync_dns_status(app);
  co_return nlohmann::ordered_json(status);
}

asio::awaitable<Answer> dns_connect_task(framework::App& app, core::Args args) {
  const DnsChange result = co_await dns_connect(app, args.text("server"));
  co_return answer(result);
}

asio::awaitable<Answer> dns_disconnect_task(framework::App& app, core::Args) {
  const DnsChange result = co_await disconnect_dns(app);
  co_return answer(result);
}

asio::awaitable<Answer> register_ip_task(framework::App& app, core::Args) {
  const RegisterResult record = co_await register_current_ip(app);
  co_return nlohmann::ordered_json(record);
}

// Null stands for a failed ping, whether the text is not a strict IPv4 address, no reply came in
// time or the job threw.
asio::awaitable<Answer> dns_ping_task(framework::App& app, core::Args args) {
  const std::string server = trim_unicode(args.text("server"));
  if (!is_strict_ipv4(server)) co_return nlohmann::json(nullptr);
  const std::optional<platform::IpAddr> addr = platform::IpAddr::parse(server);
  if (!addr) co_return nlohmann::json(nullptr);
  // addr lives in this coroutine's frame, which persists while the await is suspended, so the job
  // can hold a plain pointer to it.
  const platform::IpAddr* a = &*addr;
  auto job = [a] { return dns_ping_blocking(*a); };
  try {
    const std::optional<std::int64_t> ms = co_await app.runtime().blocking(std::move(job));
    if (ms) co_return nlohmann::json(*ms);
  } catch (const std::exception&) {
  }
  co_return nlohmann::json(nullptr);
}

}  // namespace

std::vector<core::CommandSpec> dns_commands() {
  // The empty third field leaves the now-handler unset, which makes these task-commands. The key
  // "server" must match what the tasks read through args.text.
  return {
      {"dns_status", {}, {}, dns_status_task},
      {"dns_connect", {{"server", core::ArgType::Text}}, {}, dns_connect_task},
      {"dns_disconnect", {}, {}, dns_disconnect_task},
      {"register_ip", {}, {}, register_ip_task},
      {"dns_ping", {{"server", core::ArgType::Text}}, {}, dns_ping_task},
  };
}

void spawn_initial_dns_sync(framework::App& app) {
  app.runtime().spawn(initial_dns_sync(app), "initial_dns_sync");
}

void spawn_watch_network(framework::App& app) {
  app.runtime().spawn(watch_network(app), "watch_network");
}

}  // namespace talvo::dns
