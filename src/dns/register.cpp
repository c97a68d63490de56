/*
 * Registers the connection's address with the service and repeats this from a background watcher.
 * A registration turns the HTTP response into a record, stores it in the shared AppState and then
 * emits it as an event. The watcher condenses the adapter addresses into a signature on each
 * active tick, and NetWatchState decides from it and the elapsed times whether to pause, register
 * or only sync.
 */
#include "src/dns/register.h"

#include <sys/socket.h>

#include <algorithm>

#include "src/dns/state.h"
#include "src/http/commands.h"

namespace talvo::dns {

namespace {

// A clock set before 1970 gives 0 rather than a negative time.
std::optional<std::int64_t> now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::optional<std::string> error_word(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find("error");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The order of the tests matters: 2xx, 401, 402 and 422 decide by themselves, and only then does
// the body's error word count. Status 403 with "vpn_detected" gives vpn, and 500 without a word
// gives failed with "http_500". A missing word compares unequal to both known words.
RegisterResult map_register_response(int status, const nlohmann::json& data) {
  RegisterResult r;
  const std::optional<std::string> word = error_word(data);
  if (status >= 200 && status <= 299) {
    r.result = "ok";
  } else if (status == 401) {
    r.result = "login";
  } else if (status == 402) {
    r.result = "no_plan";
  } else if (status == 422) {
    r.result = "vpn";
  } else if (word == "no_subscription") {
    r.result = "no_plan";
  } else if (word == "vpn_detected") {
    r.result = "vpn";
  } else if (status == 0) {
    r.result = "failed";
    r.reason = "network";
  } else if (word) {
    r.result = "failed";
    r.reason = *word;
  } else {
    r.result = "failed";
    r.reason = "http_" + std::to_string(status);
  }
  return r;
}

asio::awaitable<RegisterResult> register_current_ip(framework::App& app) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) co_return RegisterResult{};
  bool signed_in = false;
  {
    // The inner scope releases the mutex before the co_await below; it must not stay locked while
    // the coroutine is suspended.
    std::lock_guard lock(state->cookies.lock);
    signed_in = state->cookies.values.count("ts") != 0;
  }
  RegisterResult record;
  if (!signed_in) {
    record.result = "login";
  } else {
    const http::ApiContext ctx = http::api_context(*state);
    // ctx stays in the coroutine frame during the await, so the job's pointer to it remains valid.
    const http::ApiContext* context = &ctx;
    auto job = [context] {
      return http::api_request(*context, "POST", "/panel/ips", nlohmann::json::object());
    };
    // If the job throws, this preset network failure is what gets mapped, so a record is still
    // stored and announced.
    http::ApiResponse response = http::ApiResponse::failure(http::kNetwork);
    try {
      response = co_await app.runtime().blocking(std::move(job));
    } catch (const std::exception&) {
    }
    record = map_register_response(response.status, response.data);
  }
  record.at = now_millis();
  // Stored before the event goes out, so a listener that reads register_state finds a record at
  // least as new as the event.
  state->register_state.set(record);
  (void)app.emit(kRegisterEvent, nlohmann::ordered_json(record));
  co_return record;
}

std::string network_signature(const std::vector<AdapterAddress>& addresses) {
  std::vector<std::string> entries;
  for (const auto& a : addresses) {
    if (!a.ipv4 || a.address.rfind("127.", 0) == 0) continue;
    entries.push_back(a.adapter + "=" + a.address);
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ';';
    out += e;
  }
  return out;
}

std::optional<std::vector<AdapterAddress>> adapter_addresses(platform::Netlink& netlink) {
  auto links = netlink.links();
  if (!links) return std::nullopt;
  auto addresses = netlink.addresses(AF_INET);
  if (!addresses) return std::nullopt;
  std::vector<AdapterAddress> out;
  for (const auto& a : addresses.value()) {
    if (a.prefix.addr.family != AF_INET) continue;
    // An address whose link is not in the list keeps an empty adapter name and is still reported.
    std::string name;
    for (const auto& l : links.value()) {
      if (l.index == a.index) name = l.name;
    }
    out.push_back({name, a.prefix.addr.text(), true});
  }
  return out;
}

NetWatchState::Step NetWatchState::tick(Clock::time_point now, const std::string& signature) {
  Step step;
  const bool changed = signature != signature_;
  signature_ = signature;
  // The first tick registers because last_register_ is unset. With the default timing, exactly
  // 900,000 ms since the last registration is not yet enough. The times are not updated here; the
  // caller reports them through registered() and synced() once the work is done.
  if (!last_register_ || now - *last_register_ > timing_.reregister || changed) {
    step.pause = changed;
    step.register_ = true;
    step.sync = true;
  } else if (now - last_sync_ > timing_.resync) {
    step.sync = true;
  }
  return step;
}

asio::awaitable<void> watch_network(framework::App& app) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  const std::shared_ptr<DnsEnv> env = dns_env(app);
  if (!state || !env) co_return;
  NetWatchState watch(NetWatchState::Clock::now(), env->timing);
  for (;;) {
    co_await app.runtime().sleep_for(env->timing.tick);
    // While the mode is off, signature and times stand still, so the first tick after it returns
    // compares against the old ones.
    if (!state->dns_state.get().active) continue;

    platform::Netlink* netlink = env->netlink;
    auto job = [netlink] {
      if (!netlink) return std::string();
      const auto addresses = adapter_addresses(*netlink);
      return addresses ? network_signature(*addresses) : std::string();
    };
    std::string signature;
    try {
      signature = co_await app.runtime().blocking(std::move(job));
    } catch (const std::exception&) {
    }

    const NetWatchState::Step step = watch.tick(NetWatchState::Clock::now(), signature);
    if (step.pause) co_await app.runtime().sleep_for(env->timing.change_pause);
    if (step.register_) {
      const RegisterResult ignored = co_await register_current_ip(app);
      (void)ignored;
      // The clock is read again because the pause and the request take time. A failed registration
      // counts as well, so the next attempt waits for the interval or a changed signature.
      watch.registered(NetWatchState::Clock::now());
    }
    if (step.sync) {
      const DnsStatus ignored = co_await sync_dns_status(app);
      (void)ignored;
      watch.synced(NetWatchState::Clock::now());
    }
  }
}

}  // namespace talvo::dns
