/*
 * Turns the DNS rule on and off from coroutines: a command gathers its input, hands the runtime a
 * blocking job that runs an elevated PowerShell script, and lets one shared helper turn the
 * outcome into a DnsChange. After a successful script that helper clears the stored error and
 * reads the state back, so the status returned comes from the machine and not from the request.
 * The jobs hold plain pointers to locals of the waiting coroutine, which must therefore await the
 * job before those locals go away.
 */
#include "src/dns/rules.h"

#include "src/dns/register.h"
#include "src/dns/text.h"
#include "src/dns/zones.h"
#include "src/http/commands.h"

namespace talvo::dns {

namespace {

// GET /zones as one blocking job; a job that fails reads as no answer.
asio::awaitable<http::ApiResponse> get_zones(framework::App& app, core::AppState& state) {
  const http::ApiContext ctx = http::api_context(state);
  const http::ApiContext* context = &ctx;
  auto job = [context] { return http::api_request(*context, "GET", "/zones", std::nullopt); };
  try {
    http::ApiResponse response = co_await app.runtime().blocking(std::move(job));
    co_return response;
  } catch (const std::exception&) {
    co_return http::ApiResponse::failure(http::kNetwork);
  }
}

// The job's outcome: runs the change and turns its result into the command's.
template <class Job>
asio::awaitable<DnsChange> change(framework::App& app, Job job, bool register_after) {
  std::optional<std::string> error;
  try {
    error = co_await app.runtime().blocking(std::move(job));
  } catch (const framework::BlockingJobFailed& e) {
    // A job that throws leaves before set_dns_error, so the cached error keeps its earlier value
    // and nothing is announced; the text reaches the caller only.
    co_return DnsChange{std::nullopt, e.what()};
  }
  if (error) {
    set_dns_error(app, error);
    co_return DnsChange{std::nullopt, *error};
  }
  // The error is cleared before the read-back, because sync_dns_status copies the cached error
  // into the status that is returned here.
  set_dns_error(app, std::nullopt);
  // The rule is already written at this point, so a refused registration does not turn the change
  // into a failure.
  if (register_after) {
    const RegisterResult ignored = co_await register_current_ip(app);
    (void)ignored;
  }
  const DnsStatus status = co_await sync_dns_status(app);
  co_return DnsChange{status, {}};
}

}  // namespace

std::optional<std::string> dns_connect_blocking(const DnsEnv& env,
                                                const std::vector<std::string>& zones,
                                                const std::string& server) {
  // The zones and the server go into a script that runs with administrator
  // rights: they are checked again here, whoever chose them.
  if (zones.empty()) return "invalid_zones";
  for (const auto& z : zones) {
    if (!is_valid_zone(z)) return "invalid_zones";
  }
  if (!is_strict_ipv4(server)) return "invalid_server";
  const PsOutcome ran = run_powershell_elevated(env.shell(), add_script(zones, server));
  return ran.error;
}

std::optional<std::string> dns_disconnect_blocking(const DnsEnv& env) {
  return run_powershell_elevated(env.shell(), off_script()).error;
}

asio::awaitable<DnsChange> dns_connect(framework::App& app, std::string argument) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  const std::shared_ptr<DnsEnv> env = dns_env(app);
  if (!state || !env) co_return DnsChange{std::nullopt, "failed:not set up"};

  std::string server = trim_unicode(argument);
  if (!is_strict_ipv4(server)) {
    const http::ApiResponse reply = co_await get_zones(app, *state);
    server.clear();
    if (reply.data.is_object()) {
      const auto it = reply.data.find("dnsIp");
      if (it != reply.data.end() && it->is_string() && is_strict_ipv4(it->get<std::string>())) {
        server = it->get<std::string>();
      }
    }
    // Giving up here leaves a running tunnel as it is, since the tunnel is stopped only further
    // down.
    if (server.empty()) co_return DnsChange{std::nullopt, "invalid_server"};
  }

  // A running tunnel ends before the rules change, whatever the change then
  // gives.
  if (state->tunnel.pipe_name.get() && env->stop_tunnel) co_await env->stop_tunnel(app);

  const http::ApiResponse reply = co_await get_zones(app, *state);
  // Any reply that zones_from_reply turns down selects the built-in list, so connecting goes on
  // without a usable list from the service.
  std::vector<std::string> zones =
      zones_from_reply(reply.status, reply.data).value_or(builtin_zones());

  const DnsEnv* e = env.get();
  const std::vector<std::string>* z = &zones;
  const std::string* s = &server;
  auto job = [e, z, s] { return dns_connect_blocking(*e, *z, *s); };
  DnsChange result = co_await change(app, std::move(job), true);
  co_return result;
}

asio::awaitable<DnsChange> disconnect_dns(framework::App& app) {
  const std::shared_ptr<DnsEnv> env = dns_env(app);
  if (!env) co_return DnsChange{std::nullopt, "failed:not set up"};
  const DnsEnv* e = env.get();
  auto job = [e] { return dns_disconnect_blocking(*e); };
  DnsChange result = co_await change(app, std::move(job), false);
  co_return result;
}

}  // namespace talvo::dns
