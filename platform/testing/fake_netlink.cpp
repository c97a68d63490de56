/*
 * Keeps links, addresses and routes in vectors behind one mutex and answers netlink calls from
 * them. An operation that can fail asks faults first, before mu_ is taken, then checks its
 * arguments against the tables, and changes them last, so an error leaves them as they were. A
 * change to those three vectors ends in emitLocked, which puts the event in the queue of each open
 * watch. The lock order is mu_, then a queue's own mutex; a watch takes only its queue's mutex, so
 * the two sides cannot deadlock.
 */
#include "platform/testing/fake_netlink.h"

#include <algorithm>
#include <cerrno>

namespace talvo::platform::testing {

namespace {

// Gives the detail that faults see for addresses and routes; AF_UNSPEC, like a family other than
// the two named, reads as "all".
std::string familyName(int family) {
  return family == AF_INET ? "inet" : family == AF_INET6 ? "inet6" : "all";
}

bool inFamily(int family, int want) { return want == AF_UNSPEC || family == want; }

// The kernel stores an IPv6 route asked for with metric 0 under the user
// default, 1024; IPv4 keeps 0.
std::uint32_t storedMetric(const Route& r) {
  return r.dst.addr.family == AF_INET6 && r.metric == 0 ? 1024 : r.metric;
}

bool validPrefix(const IpPrefix& p) {
  // Another family gets a maximum of -1, which no bit count of 0 or more can meet, so its prefixes
  // are refused.
  const int max = p.addr.family == AF_INET ? 32 : p.addr.family == AF_INET6 ? 128 : -1;
  return p.bits >= 0 && p.bits <= max;
}

// Holds the only lasting shared_ptr to its queue, while the fake keeps a weak_ptr. Dropping the
// watch therefore ends its subscription, and a watch that outlives the fake still has a valid
// queue to wait on.
class FakeNetWatch : public NetWatch {
 public:
  explicit FakeNetWatch(std::shared_ptr<FakeNetlink::WatchQueue> q) : q_(std::move(q)) {}

  std::optional<NetEvent> next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(q_->mu);
    q_->cv.wait_for(lock, timeout, [&] { return q_->closed || !q_->events.empty(); });
    // An empty result stands for both a timeout and a closed watch. Closing wins over events still
    // queued, which are then not delivered.
    if (q_->closed || q_->events.empty()) return std::nullopt;
    NetEvent e = q_->events.front();
    q_->events.pop_front();
    return e;
  }

  void close() override {
    std::lock_guard lock(q_->mu);
    q_->closed = true;
    q_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeNetlink::WatchQueue> q_;
};

}  // namespace

int FakeNetlink::addLink(Link link) {
  std::lock_guard lock(mu_);
  if (link.index == 0) link.index = nextIndex_;
  // A given index pushes the counter past itself: after a link with index 7, the next link added
  // with 0 gets 8. A lower one, say 3, leaves the counter at 8.
  nextIndex_ = std::max(nextIndex_, link.index + 1);
  links_.push_back(std::move(link));
  emitLocked(NetEvent::Link);
  // The parameter has been moved from, so the index is read from the stored copy.
  return links_.back().index;
}

// Sends all three events even when nothing matched. The index counter is not turned back, so a
// removed index is not handed out again by addLink.
void FakeNetlink::removeLink(int index) {
  std::lock_guard lock(mu_);
  std::erase_if(links_, [&](const Link& l) { return l.index == index; });
  std::erase_if(addresses_, [&](const LinkAddress& a) { return a.index == index; });
  std::erase_if(routes_, [&](const Route& r) { return r.index == index; });
  ipv6_.erase(index);
  ipv6Off_.erase(index);
  emitLocked(NetEvent::Link);
  emitLocked(NetEvent::Address);
  emitLocked(NetEvent::Route);
}

void FakeNetlink::emit(NetEvent event) {
  std::lock_guard lock(mu_);
  emitLocked(event);
}

std::vector<Link> FakeNetlink::linkTable() const {
  std::lock_guard lock(mu_);
  return links_;
}

std::vector<LinkAddress> FakeNetlink::addressTable() const {
  std::lock_guard lock(mu_);
  return addresses_;
}

std::vector<Route> FakeNetlink::routeTable() const {
  std::lock_guard lock(mu_);
  return routes_;
}

Result<std::vector<Link>> FakeNetlink::links() {
  if (Error e = faults.hit("links")) return e;
  // linkTable takes mu_ itself, and the mutex is not recursive, so it must not be held here.
  return linkTable();
}

Result<std::vector<LinkAddress>> FakeNetlink::addresses(int family) {
  if (Error e = faults.hit("addresses", familyName(family))) return e;
  std::lock_guard lock(mu_);
  std::vector<LinkAddress> out;
  for (const auto& a : addresses_)
    if (inFamily(a.prefix.addr.family, family)) out.push_back(a);
  return out;
}

Result<std::vector<Route>> FakeNetlink::routes(int family) {
  if (Error e = faults.hit("routes", familyName(family))) return e;
  std::lock_guard lock(mu_);
  std::vector<Route> out;
  // Only routes of table 254, the main one, are listed. Routes in other tables show in routeTable,
  // and in routeTo when the rules name their table.
  for (const auto& r : routes_)
    if (inFamily(r.dst.addr.family, family) && r.table == 254) out.push_back(r);
  return out;
}

void FakeNetlink::setRuleTables(std::vector<std::uint32_t> tables) {
  std::lock_guard lock(mu_);
  ruleTables_ = std::move(tables);
}

Result<std::optional<Route>> FakeNetlink::routeTo(const IpAddr& dst) {
  if (Error e = faults.hit("routeTo", dst.text())) return e;
  std::lock_guard lock(mu_);
  auto holds = [&](const IpPrefix& p) {
    if (p.addr.family != dst.family) return false;
    for (int bit = 0; bit < p.bits; ++bit) {
      const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
      if ((p.addr.bytes[bit / 8] & mask) != (dst.bytes[bit / 8] & mask)) return false;
    }
    return true;
  };
  for (std::uint32_t table : ruleTables_) {
    const Route* best = nullptr;
    for (const auto& r : routes_) {
      if (r.table != table || !holds(r.dst)) continue;
      // Length is compared before metric: a /1 at metric 100 beats a /0 at metric 0. On a full tie
      // the route added earlier stays, because both comparisons are strict.
      if (!best || r.dst.bits > best->dst.bits ||
          (r.dst.bits == best->dst.bits && r.metric < best->metric))
        best = &r;
    }
    // The first table with a match decides, even if a later one has a longer prefix.
    if (best) return std::optional<Route>(*best);
  }
  // No route is a success with an empty optional, which keeps it apart from a planted failure.
  return std::optional<Route>();
}

// The event goes out even if the link was already in the wanted state.
Error FakeNetlink::setLinkUp(int index, bool up) {
  const std::string what = "set link " + std::to_string(index) + (up ? " up" : " down");
  if (Error e = faults.hit("setLinkUp", std::to_string(index) + (up ? " up" : " down"))) return e;
  std::lock_guard lock(mu_);
  Link* link = findLink(index);
  if (!link) return Error::fromErrno(ENODEV, what);
  link->up = up;
  link->running = up;  // a fake link has its carrier whenever it is up
  emitLocked(NetEvent::Link);
  return {};
}

Error FakeNetlink::setMtu(int index, std::uint32_t mtu) {
  const std::string what = "set link " + std::to_string(index) + " mtu " + std::to_string(mtu);
  if (Error e = faults.hit("setMtu", std::to_string(index) + " " + std::to_string(mtu))) return e;
  std::lock_guard lock(mu_);
  Link* link = findLink(index);
  if (!link) return Error::fromErrno(ENODEV, what);
  if (mtu < 68 || mtu > 65535) return Error::fromErrno(EINVAL, what);
  link->mtu = mtu;
  // Written IPv6 settings follow the link's MTU, and are forgotten once it falls below 1280. Going
  // from 1500 to 1200 and back to 1500 therefore leaves ipv6Settings answering with defaults and
  // MTU 1500, not with what was written before.
  if (auto it = ipv6_.find(index); it != ipv6_.end()) {
    if (mtu < 1280) {
      ipv6_.erase(it);
    } else {
      it->second.mtu = mtu;
    }
  }
  emitLocked(NetEvent::Link);
  return {};
}

Result<Ipv6LinkSettings> FakeNetlink::ipv6Settings(int index) {
  const std::string what = "read ipv6 settings of link " + std::to_string(index);
  if (Error e = faults.hit("ipv6Settings", std::to_string(index))) return e;
  std::lock_guard lock(mu_);
  Link* link = findLink(index);
  if (!link) return Error::fromErrno(ENODEV, what);
  if (link->mtu < 1280) return Error::fromErrno(ENOENT, what);
  if (auto it = ipv6_.find(index); it != ipv6_.end()) return it->second;
  // Made up on the spot and not stored, so ipv6_ keeps holding only links whose settings were
  // written.
  return Ipv6LinkSettings{.mtu = link->mtu};
}

Error FakeNetlink::setIpv6Settings(int index, const Ipv6LinkSettings& settings) {
  const std::string detail =
      std::to_string(index) + " ra " + (settings.acceptRouterAdvertisements ? "on" : "off") +
      " dad " + std::to_string(settings.dadTransmits) + " mtu " + std::to_string(settings.mtu);
  const std::string what = "set ipv6 settings of link " + std::to_string(index);
  if (Error e = faults.hit("setIpv6Settings", detail)) return e;
  std::lock_guard lock(mu_);
  Link* link = findLink(index);
  if (!link) return Error::fromErrno(ENODEV, what);
  if (link->mtu < 1280) return Error::fromErrno(ENOENT, what);
  // The IPv6 MTU may lie from 1280 up to the link's own: on a link of 1400, 1280 and 1400 are
  // taken and 1500 is refused.
  if (settings.mtu < 1280 || settings.mtu > link->mtu) return Error::fromErrno(EINVAL, what);
  ipv6_[index] = settings;
  return {};
}

// Affects later calls only: addresses and routes already present stay, and no event is sent.
void FakeNetlink::setIpv6Off(int index, bool off) {
  std::lock_guard lock(mu_);
  if (off) {
    ipv6Off_.insert(index);
  } else {
    ipv6Off_.erase(index);
  }
}

Result<bool> FakeNetlink::ipv6Enabled(int index) {
  const std::string what = "read ipv6 state of link " + std::to_string(index);
  if (Error e = faults.hit("ipv6Enabled", std::to_string(index))) return e;
  std::lock_guard lock(mu_);
  if (!findLink(index)) return Error::fromErrno(ENODEV, what);
  // Answers from the setIpv6Off switch alone; the link's MTU plays no part.
  return ipv6Off_.count(index) == 0;
}

Error FakeNetlink::addAddress(int index, const IpPrefix& prefix) {
  const std::string detail = std::to_string(index) + " " + prefix.text();
  const std::string what = "add address " + prefix.text() + " dev " + std::to_string(index);
  if (Error e = faults.hit("addAddress", detail)) return e;
  std::lock_guard lock(mu_);
  if (!validPrefix(prefix)) return Error::fromErrno(EINVAL, what);
  const Link* link = findLink(index);
  if (!link) return Error::fromErrno(ENODEV, what);
  // Below the IPv6 minimum the kernel takes IPv6 off the link.
  if (prefix.addr.family == AF_INET6 && link->mtu != 0 && link->mtu < 1280)
    return Error::fromErrno(EINVAL, what);
  if (prefix.addr.family == AF_INET6 && ipv6Off_.count(index))
    return Error::fromErrno(EACCES, what);
  for (const auto& a : addresses_)
    if (a.index == index && a.prefix == prefix) return Error::fromErrno(EEXIST, what);
  addresses_.push_back({index, prefix});
  emitLocked(NetEvent::Address);
  return {};
}

Error FakeNetlink::removeAddress(int index, const IpPrefix& prefix) {
  const std::string detail = std::to_string(index) + " " + prefix.text();
  const std::string what = "remove address " + prefix.text() + " dev " + std::to_string(index);
  if (Error e = faults.hit("removeAddress", detail)) return e;
  std::lock_guard lock(mu_);
  auto it = std::find_if(addresses_.begin(), addresses_.end(), [&](const LinkAddress& a) {
    return a.index == index && a.prefix == prefix;
  });
  // The link itself is not looked up, so a missing link gives this same error rather than ENODEV.
  if (it == addresses_.end()) return Error::fromErrno(EADDRNOTAVAIL, what);
  addresses_.erase(it);
  emitLocked(NetEvent::Address);
  return {};
}

Error FakeNetlink::addRoute(const Route& route) {
  const std::string what = "add route " + route.text();
  if (Error e = faults.hit("addRoute", route.text())) return e;
  std::lock_guard lock(mu_);
  if (!validPrefix(route.dst) || (route.gateway && route.gateway->family != route.dst.addr.family))
    return Error::fromErrno(EINVAL, what);
  // A route may leave the interface out if it names a gateway. No link is looked up for it then,
  // so the checks for a link that is down or has IPv6 off do not apply.
  if (route.index != 0) {
    const Link* link = findLink(route.index);
    if (!link) return Error::fromErrno(ENODEV, what);
    if (!link->up) return Error::fromErrno(ENETDOWN, what);
    if (route.dst.addr.family == AF_INET6 && ipv6Off_.count(route.index))
      return Error::fromErrno(EACCES, what);
  } else if (!route.gateway) {
    return Error::fromErrno(EINVAL, what);
  }
  Route stored = route;
  // Must come before the duplicate check: an IPv6 route asked for with metric 0 then collides with
  // one already stored at 1024, instead of both getting in.
  stored.metric = storedMetric(route);
  for (const auto& r : routes_) {
    if (r.dst == stored.dst && r.table == stored.table && r.metric == stored.metric)
      return Error::fromErrno(EEXIST, what);
  }
  routes_.push_back(stored);
  emitLocked(NetEvent::Route);
  return {};
}

Error FakeNetlink::removeRoute(const Route& route) {
  const std::string what = "remove route " + route.text();
  if (Error e = faults.hit("removeRoute", route.text())) return e;
  std::lock_guard lock(mu_);
  // As in the kernel, an interface, gateway or metric left out matches any.
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) {
    // Only the first match goes, in the order of adding. An IPv6 route added with metric 0 and
    // stored at 1024 can still be removed with metric 0, since 0 matches any metric.
    return r.dst == route.dst && r.table == route.table &&
           (route.index == 0 || r.index == route.index) &&
           (!route.gateway || r.gateway == route.gateway) &&
           (route.metric == 0 || r.metric == route.metric);
  });
  if (it == routes_.end()) return Error::fromErrno(ESRCH, what);
  routes_.erase(it);
  emitLocked(NetEvent::Route);
  return {};
}

Result<std::unique_ptr<NetWatch>> FakeNetlink::watch() {
  if (Error e = faults.hit("watch")) return e;
  auto q = std::make_shared<WatchQueue>();
  std::lock_guard lock(mu_);
  // The queue starts empty, so a watch sees only events sent after this point.
  watches_.push_back(q);
  return std::unique_ptr<NetWatch>(new FakeNetWatch(std::move(q)));
}

// The caller must hold mu_. The pointer is good only until links_ next grows or shrinks.
Link* FakeNetlink::findLink(int index) {
  for (auto& l : links_)
    if (l.index == index) return &l;
  return nullptr;
}

void FakeNetlink::emitLocked(NetEvent event) {
  // Queues whose watch is gone are swept out here, so the list does not grow with dropped watches.
  std::erase_if(watches_, [](const std::weak_ptr<WatchQueue>& w) { return w.expired(); });
  for (const auto& w : watches_) {
    // A watch can be dropped by another thread after the sweep, as that does not take mu_, so
    // lock() may still give null. The guard is declared after q and so unlocks before q can free
    // the mutex.
    if (auto q = w.lock()) {
      std::lock_guard lock(q->mu);
      if (q->closed) continue;
      q->events.push_back(event);
      q->cv.notify_all();
    }
  }
}

}  // namespace talvo::platform::testing
