/*
 * Talks to the kernel over rtnetlink to list and change links, addresses and routes, and to report
 * changes to them. A request is built in a local buffer and handed to transact, which opens a
 * socket for it alone and feeds the answers to a callback that fills the caller's list. A few IPv6
 * link settings go through files under /proc/sys instead, found by the link's name, which itself
 * comes from a link listing. The watch is separate: it holds one socket subscribed to change
 * groups, and gives only the kind of a change, so a caller lists again to learn what is new.
 */
#include "platform/netlink.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/unique_fd.h"

namespace talvo::platform {

namespace {

// The routing protocol our routes carry ("proto 122" in `ip route`), so that
// they can be told apart from the system's own.
constexpr std::uint8_t kRouteProtocol = 0x7a;
// For receiving only; requests are built in smaller buffers. One datagram of a dump carries many
// messages, and whatever does not fit the buffer is cut off by the kernel, so keep this generous.
constexpr std::size_t kBufferSize = 64 * 1024;

// Lets every early return close the socket, in openSocket as well as in transact.
struct MnlClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlClose>;

// With groups 0 the socket receives only answers to its own requests; a bit mask of RTMGRP_ values
// subscribes it to change messages as well. The kernel picks the port id, so several sockets of
// this process can be open at once.
Result<MnlSocket> openSocket(unsigned groups, const std::string& what) {
  MnlSocket s(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!s) return Error::fromErrno(errno, what + ": netlink socket");
  if (mnl_socket_bind(s.get(), groups, MNL_SOCKET_AUTOPID) < 0)
    return Error::fromErrno(errno, what + ": netlink bind");
  return s;
}

// Sends one request on a fresh socket and hands every answer to cb until
// the kernel's end of dump or acknowledgement; a refusal gives its errno.
Error transact(nlmsghdr* nlh, mnl_cb_t cb, void* data, const std::string& what) {
  // A fresh socket per request means no late answer to an earlier request can be read here, and
  // callers on different threads share nothing. The socket also belongs to the network namespace
  // the calling thread is in at this moment.
  auto sock = openSocket(0, what);
  if (!sock) return sock.error();
  // A constant is enough, as the socket carries just this one request. mnl_cb_run checks both the
  // sequence number and the port id against each answer.
  const unsigned seq = 1;
  nlh->nlmsg_seq = seq;
  if (mnl_socket_sendto(sock->get(), nlh, nlh->nlmsg_len) < 0) return Error::fromErrno(errno, what);
  const unsigned portid = mnl_socket_get_portid(sock->get());
  std::vector<char> buf(kBufferSize);
  // The request must carry NLM_F_DUMP or NLM_F_ACK: only the end of a dump, an acknowledgement or
  // an error ends this loop, and without one of them it would wait forever after the last answer.
  while (true) {
    ssize_t n = mnl_socket_recvfrom(sock->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, what);
    }
    // The callbacks return MNL_CB_OK, so a dump spread over three datagrams takes three rounds and
    // stops at the end marker in the last. A refusal by the kernel arrives as an error message,
    // which libmnl turns into a negative result with errno set.
    int r = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), seq, portid, cb, data);
    if (r < 0) return Error::fromErrno(errno, what);
    if (r == MNL_CB_STOP) return {};
  }
}

// The attributes of a message (after its fixed header) or of a nested
// attribute, by type; types past N are ignored.
template <std::size_t N>
std::array<const nlattr*, N> attrsOf(const void* start, std::size_t len) {
  // Absent types stay null, which u32, str, addr and mtuOf accept. The pointers lead into the
  // receive buffer, so they are good only within the callback that asked for them.
  std::array<const nlattr*, N> tb{};
  auto* a = static_cast<const nlattr*>(start);
  int left = static_cast<int>(len);
  while (mnl_attr_ok(a, left)) {
    const auto type = mnl_attr_get_type(a);
    // When a type occurs twice, the later one wins.
    if (type < N) tb[type] = a;
    // Attributes are padded to 4 bytes, but nla_len does not count the padding: one of length 7
    // takes up 8. The padding of the last may push left below zero, which mnl_attr_ok takes as the
    // end; hence a signed int.
    left -= static_cast<int>(MNL_ALIGN(a->nla_len));
    a = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(a) + MNL_ALIGN(a->nla_len));
  }
  return tb;
}

// header is the size of the fixed struct before the attributes, such as rtmsg. A message shorter
// than that would put start past end, and gives an empty table instead of a huge length.
template <std::size_t N>
std::array<const nlattr*, N> attrsOf(const nlmsghdr* nlh, std::size_t header) {
  const char* start = static_cast<const char*>(mnl_nlmsg_get_payload_offset(nlh, header));
  const char* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  return attrsOf<N>(start, start < end ? static_cast<std::size_t>(end - start) : 0);
}

// None for a missing attribute and for one whose size is not 4 bytes, so callers choose the
// fallback for both with value_or.
std::optional<std::uint32_t> u32(const nlattr* a) {
  if (!a || mnl_attr_validate(a, MNL_TYPE_U32) < 0) return std::nullopt;
  return mnl_attr_get_u32(a);
}

// The check for a closing NUL inside the attribute comes first, since the string is then read up
// to that NUL.
std::optional<std::string> str(const nlattr* a) {
  if (!a || mnl_attr_validate(a, MNL_TYPE_NUL_STRING) < 0) return std::nullopt;
  return std::string(mnl_attr_get_str(a));
}

// The payload must be exactly as long as the family's address, 4 or 16 bytes. This bounds the copy
// into out, and an IPv4 address under an IPv6 header gives none instead of a half-filled address.
std::optional<IpAddr> addr(const nlattr* a, int family) {
  if (!a) return std::nullopt;
  const std::size_t want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (want == 0 || mnl_attr_get_payload_len(a) != want) return std::nullopt;
  IpAddr out;
  out.family = family;
  std::memcpy(out.bytes.data(), mnl_attr_get_payload(a), want);
  return out;
}

// Anything but AF_INET is written as 16 bytes, so callers check the family with knownFamily first.
void putAddr(nlmsghdr* nlh, std::uint16_t type, const IpAddr& a) {
  mnl_attr_put(nlh, type, a.family == AF_INET ? 4 : 16, a.bytes.data());
}

// The longest prefix of a family, and so the length that means a single host. Meaningful only
// after knownFamily has passed.
int maxBits(int family) { return family == AF_INET ? 32 : 128; }

// AF_UNSPEC is not accepted here, though addresses() and routes() take it to list both families.
bool knownFamily(int family) { return family == AF_INET || family == AF_INET6; }

// --- reading ---

std::uint32_t mtuOf(const nlattr* metrics) {
  // 0 stands for a route without an MTU of its own; addRoute leaves the attribute out for the same
  // value.
  if (!metrics) return 0;
  auto nested =
      attrsOf<RTAX_MAX + 1>(mnl_attr_get_payload(metrics), mnl_attr_get_payload_len(metrics));
  return u32(nested[RTAX_MTU]).value_or(0);
}

// The one route of a lookup's answer.
struct Lookup {
  std::optional<Route> route;
};

// Unlike onRoute, this keeps a route of any table and type, because a lookup may be answered from
// any of them.
int onLookup(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (!knownFamily(rtm->rtm_family)) return MNL_CB_OK;
  auto tb = attrsOf<RTA_MAX + 1>(nlh, sizeof *rtm);
  Route r;
  // The header has only one byte for the table, so a number such as 1000 fits only in the
  // attribute, which therefore comes first.
  r.table = u32(tb[RTA_TABLE]).value_or(rtm->rtm_table);
  r.dst.addr.family = rtm->rtm_family;
  r.dst.bits = rtm->rtm_dst_len;
  // A default route carries no RTA_DST: the prefix length is 0 and the address keeps the value it
  // started with. The family is set beforehand for this case.
  if (auto dst = addr(tb[RTA_DST], rtm->rtm_family)) r.dst.addr = *dst;
  r.gateway = addr(tb[RTA_GATEWAY], rtm->rtm_family);
  r.index = static_cast<int>(u32(tb[RTA_OIF]).value_or(0));
  r.metric = u32(tb[RTA_PRIORITY]).value_or(0);
  r.mtu = mtuOf(tb[RTA_METRICS]);
  static_cast<Lookup*>(data)->route = std::move(r);
  return MNL_CB_OK;
}

// An attribute that is missing or malformed leaves the field at its default, and the link is still
// listed. The kind is nested in IFLA_LINKINFO, which plain hardware links may not have.
int onLink(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Link link;
  link.index = ifi->ifi_index;
  link.up = (ifi->ifi_flags & IFF_UP) != 0;
  link.running = (ifi->ifi_flags & IFF_RUNNING) != 0;
  link.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
  link.pointToPoint = (ifi->ifi_flags & IFF_POINTOPOINT) != 0;
  auto tb = attrsOf<IFLA_MAX + 1>(nlh, sizeof *ifi);
  if (auto name = str(tb[IFLA_IFNAME])) link.name = *name;
  if (auto mtu = u32(tb[IFLA_MTU])) link.mtu = *mtu;
  if (const nlattr* info = tb[IFLA_LINKINFO]) {
    auto nested =
        attrsOf<IFLA_INFO_MAX + 1>(mnl_attr_get_payload(info), mnl_attr_get_payload_len(info));
    if (auto kind = str(nested[IFLA_INFO_KIND])) link.kind = *kind;
  }
  static_cast<std::vector<Link>*>(data)->push_back(std::move(link));
  return MNL_CB_OK;
}

int onAddress(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  auto tb = attrsOf<IFA_MAX + 1>(nlh, sizeof *ifa);
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  auto a = addr(tb[IFA_LOCAL], ifa->ifa_family);
  // IPv6 addresses without a peer commonly carry IFA_ADDRESS alone, so the fallback is what lists
  // them.
  if (!a) a = addr(tb[IFA_ADDRESS], ifa->ifa_family);
  if (!a) return MNL_CB_OK;
  static_cast<std::vector<LinkAddress>*>(data)->push_back(
      LinkAddress{static_cast<int>(ifa->ifa_index), IpPrefix{*a, ifa->ifa_prefixlen}});
  return MNL_CB_OK;
}

int onRoute(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // Keeps ordinary forwarding routes. Local, broadcast, blackhole and similar types are dropped,
  // as are routes bound to a source prefix, which Route as filled here could not express, and
  // cloned cache entries.
  if (!knownFamily(rtm->rtm_family) || rtm->rtm_type != RTN_UNICAST || rtm->rtm_src_len != 0 ||
      (rtm->rtm_flags & RTM_F_CLONED))
    return MNL_CB_OK;
  auto tb = attrsOf<RTA_MAX + 1>(nlh, sizeof *rtm);
  Route r;
  r.table = u32(tb[RTA_TABLE]).value_or(rtm->rtm_table);
  // The test uses the table worked out above, not the header's byte. Routes that addRoute puts in
  // another table are thus not listed by routes().
  if (r.table != RT_TABLE_MAIN) return MNL_CB_OK;
  r.dst.addr.family = rtm->rtm_family;
  r.dst.bits = rtm->rtm_dst_len;
  if (auto dst = addr(tb[RTA_DST], rtm->rtm_family)) r.dst.addr = *dst;
  r.gateway = addr(tb[RTA_GATEWAY], rtm->rtm_family);
  r.index = static_cast<int>(u32(tb[RTA_OIF]).value_or(0));
  r.metric = u32(tb[RTA_PRIORITY]).value_or(0);
  r.mtu = mtuOf(tb[RTA_METRICS]);
  auto* out = static_cast<std::vector<Route>*>(data);
  const nlattr* multipath = tb[RTA_MULTIPATH];
  if (!multipath) {
    out->push_back(std::move(r));
    return MNL_CB_OK;
  }
  // One route per next hop of a multipath route.
  const char* p = static_cast<const char*>(mnl_attr_get_payload(multipath));
  int left = mnl_attr_get_payload_len(multipath);
  // Each hop is an rtnexthop followed by its own attributes, and rtnh_len covers both: 8 bytes of
  // header and 8 of an IPv4 gateway make 16. A length below the header's size or beyond what is
  // left ends the walk, so a zero length cannot loop forever.
  while (left >= static_cast<int>(sizeof(rtnexthop))) {
    const auto* nh = reinterpret_cast<const rtnexthop*>(p);
    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
    // Prefix, metric, table and MTU are common to the hops; only device and gateway differ. A
    // route over two links thus becomes two entries with the same destination.
    Route hop = r;
    hop.index = nh->rtnh_ifindex;
    auto nested = attrsOf<RTA_MAX + 1>(p + RTNH_LENGTH(0), nh->rtnh_len - RTNH_LENGTH(0));
    hop.gateway = addr(nested[RTA_GATEWAY], rtm->rtm_family);
    out->push_back(std::move(hop));
    left -= static_cast<int>(RTNH_ALIGN(nh->rtnh_len));
    p += RTNH_ALIGN(nh->rtnh_len);
  }
  return MNL_CB_OK;
}

// For changes, where the acknowledgement or error that transact handles is the whole answer.
int ignore(const nlmsghdr*, void*) { return MNL_CB_OK; }

std::string familyName(int family) {
  return family == AF_INET ? "inet" : family == AF_INET6 ? "inet6" : "all";
}

// --- the watch ---

class LinuxNetWatch : public NetWatch {
 public:
  LinuxNetWatch(MnlSocket sock, UniqueFd wake) : sock_(std::move(sock)), wake_(std::move(wake)) {}

  // Gives one event per call, in order of first arrival. None means the time ran out, the watch
  // was closed or poll failed. Only one thread may be in here at a time, as pending_ and buf_ have
  // no lock; close() may come from another.
  std::optional<NetEvent> next(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_.load()) {
      if (!pending_.empty()) {
        NetEvent e = pending_.front();
        pending_.pop_front();
        return e;
      }
      // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and end the wait
      // before the deadline.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p[2] = {{mnl_socket_get_fd(sock_.get()), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      // The eventfd is never read, so once close() has written to it, it stays readable. A close()
      // that falls between the check of closed_ and the poll is therefore still noticed.
      if (n < 0 || p[1].revents) break;
      if (n == 0) return std::nullopt;
      drain();
      // Messages of other types may have woken the poll without adding an event. The wait then
      // goes on for the rest of the time, and this check ends it when a steady stream of them
      // outlasts the deadline.
      if (pending_.empty() && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
    return std::nullopt;
  }

  // The flag stops later calls of next(), and the write wakes one that is already waiting. Events
  // still pending are not delivered after this.
  void close() override {
    closed_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  void add(NetEvent e) {
    // Each kind is queued at most once, so link, route, link becomes link, route. This bounds the
    // queue during a burst of changes.
    for (NetEvent p : pending_)
      if (p == e) return;
    pending_.push_back(e);
  }

  // Reads what has arrived without waiting.
  void drain() {
    while (true) {
      ssize_t n = recv(mnl_socket_get_fd(sock_.get()), buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Changes were lost when the queue overflowed: any kind may have
        // changed.
        if (errno == ENOBUFS) {
          add(NetEvent::Link);
          add(NetEvent::Address);
          add(NetEvent::Route);
          // The overflow is reported once, and what is still queued can be read afterwards.
          continue;
        }
        // Usually EAGAIN, the normal end: the queue is empty.
        return;
      }
      int len = static_cast<int>(n);
      auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.data());
      while (mnl_nlmsg_ok(nlh, len)) {
        switch (nlh->nlmsg_type) {
          case RTM_NEWLINK:
          case RTM_DELLINK:
            add(NetEvent::Link);
            break;
          case RTM_NEWADDR:
          case RTM_DELADDR:
            add(NetEvent::Address);
            break;
          case RTM_NEWROUTE:
          case RTM_DELROUTE:
            add(NetEvent::Route);
            break;
          default:
            break;
        }
        nlh = mnl_nlmsg_next(nlh, &len);
      }
    }
  }

  MnlSocket sock_;
  UniqueFd wake_;
  std::atomic<bool> closed_{false};
  std::deque<NetEvent> pending_;  // used by the thread in next() only
  std::vector<char> buf_ = std::vector<char>(kBufferSize);
};

// --- requests ---

class LinuxNetlink : public Netlink {
 public:
  Result<std::vector<Link>> links() override {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = header(buf, RTM_GETLINK, NLM_F_DUMP);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    std::vector<Link> out;
    if (Error e = transact(nlh, onLink, &out, "list links")) return e;
    return out;
  }

  Result<std::vector<LinkAddress>> addresses(int family) override {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = header(buf, RTM_GETADDR, NLM_F_DUMP);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<std::uint8_t>(family);
    std::vector<LinkAddress> out;
    if (Error e = transact(nlh, onAddress, &out, "list " + familyName(family) + " addresses"))
      return e;
    return out;
  }

  Result<std::vector<Route>> routes(int family) override {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = header(buf, RTM_GETROUTE, NLM_F_DUMP);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<std::uint8_t>(family);
    std::vector<Route> out;
    if (Error e = transact(nlh, onRoute, &out, "list " + familyName(family) + " routes")) return e;
    return out;
  }

  // Gives an empty optional when no route leads to dst, and an error only when the lookup itself
  // failed.
  Result<std::optional<Route>> routeTo(const IpAddr& dst) override {
    const std::string what = "look up the route to " + dst.text();
    if (!knownFamily(dst.family)) return Error::make(Errc::Invalid, what + ": no known family");
    // The lookup as a packet would meet it, for the hop it takes; then the
    // same with the route's own entry asked for (its prefix and metric).
    Lookup chosen, entry;
    for (auto [flags, out] :
         {std::pair{0u, &chosen}, std::pair{unsigned{RTM_F_FIB_MATCH}, &entry}}) {
      std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
      // A single lookup is not a dump and has no end marker, so the acknowledgement is asked for
      // to end transact's loop.
      nlmsghdr* nlh = header(buf, RTM_GETROUTE, NLM_F_ACK);
      auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
      rtm->rtm_family = static_cast<std::uint8_t>(dst.family);
      rtm->rtm_dst_len = static_cast<std::uint8_t>(maxBits(dst.family));
      rtm->rtm_flags = flags;
      putAddr(nlh, RTA_DST, dst);
      if (Error e = transact(nlh, onLookup, out, what)) {
        // What the kernel answers where no usable route leads: none at all,
        // an unreachable route, a prohibit route, a blackhole route.
        if (e.sys == ENETUNREACH || e.sys == EHOSTUNREACH || e.sys == EACCES || e.sys == EINVAL)
          return std::optional<Route>();
        return e;
      }
      if (!out->route) return Error::make(Errc::System, what + ": no answer");
    }
    Route r = *entry.route;
    // A multipath entry keeps its hops in a nested attribute that onLookup does not read, so
    // device and gateway come from the first lookup, where the kernel has already picked one hop.
    r.index = chosen.route->index;
    r.gateway = chosen.route->gateway;
    return std::optional<Route>(r);
  }

  Error setLinkUp(int index, bool up) override {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = header(buf, RTM_NEWLINK, NLM_F_ACK);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    // ifi_change is the mask of flags to alter. The zeros in the other bits of ifi_flags are thus
    // not taken as orders to clear them.
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = up ? IFF_UP : 0;
    return transact(nlh, ignore, nullptr,
                    "set link " + std::to_string(index) + (up ? " up" : " down"));
  }

  Error setMtu(int index, std::uint32_t mtu) override {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = header(buf, RTM_NEWLINK, NLM_F_ACK);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    // ifi_flags and ifi_change stay zero, so the link is not brought up or down by this.
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
    return transact(nlh, ignore, nullptr,
                    "set link " + std::to_string(index) + " mtu " + std::to_string(mtu));
  }

  // The settings are files under /proc/sys/net/ipv6/conf/<name>/, which
  // show the network namespace of the calling thread.
  Result<Ipv6LinkSettings> ipv6Settings(int index) override {
    auto dir = ipv6ConfDir(index);
    if (!dir) return dir.error();
    Ipv6LinkSettings out;
    std::uint32_t accept = 0;
    for (auto [file, value] :
         {std::pair{"accept_ra", &accept}, std::pair{"dad_transmits", &out.dadTransmits},
          std::pair{"mtu", &out.mtu}}) {
      const std::string path = *dir + file;
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) return Error::fromErrno(errno, "read " + path);
      char text[32];
      const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
      if (n <= 0) return Error::fromErrno(n < 0 ? errno : EIO, "read " + path);
      // The read left one byte free for this NUL, which strtol needs. The kernel ends the number
      // with a newline, where parsing stops: "1280\n" gives 1280.
      text[n] = '\0';
      char* end = nullptr;
      const long v = std::strtol(text, &end, 10);
      if (end == text || v < 0)
        return Error::make(Errc::Invalid, "read " + path + ": not a number");
      *value = static_cast<std::uint32_t>(v);
    }
    // accept_ra can also be 2, accept even while forwarding; it counts as accepting here.
    out.acceptRouterAdvertisements = accept != 0;
    return out;
  }

  Error setIpv6Settings(int index, const Ipv6LinkSettings& settings) override {
    auto dir = ipv6ConfDir(index);
    if (!dir) return dir.error();
    const std::string accept = settings.acceptRouterAdvertisements ? "1" : "0";
    const std::string dad = std::to_string(settings.dadTransmits);
    const std::string mtu = std::to_string(settings.mtu);
    // The files are written one after the other: when the MTU is refused, the two settings before
    // it have already taken effect.
    for (auto [file, value] : {std::pair{"accept_ra", &accept}, std::pair{"dad_transmits", &dad},
                               std::pair{"mtu", &mtu}}) {
      const std::string path = *dir + file;
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) return Error::fromErrno(errno, "write " + path);
      const ssize_t n = ::write(fd.get(), value->data(), value->size());
      // The kernel takes each write as a complete value, so a short one is an error and is not
      // continued. It sets no errno, hence EIO.
      if (n != static_cast<ssize_t>(value->size()))
        return Error::fromErrno(n < 0 ? errno : EIO, "write " + path);
    }
    return {};
  }

  Result<bool> ipv6Enabled(int index) override {
    // A kernel without IPv6 (turned off at boot) has no such folder at all.
    if (::access("/proc/sys/net/ipv6", F_OK) != 0) {
      if (errno == ENOENT) return false;
      return Error::fromErrno(errno, "read /proc/sys/net/ipv6");
    }
    auto dir = ipv6ConfDir(index);
    if (!dir) return dir.error();
    const std::string path = *dir + "disable_ipv6";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return Error::fromErrno(errno, "read " + path);
    char text[32];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return Error::fromErrno(n < 0 ? errno : EIO, "read " + path);
    // The file says whether IPv6 is disabled, so '0' means enabled.
    return text[0] == '0';
  }

  Error addAddress(int index, const IpPrefix& prefix) override {
    // With these two flags an address that is already there is refused with EEXIST instead of
    // being altered.
    return address(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, prefix, "add address ");
  }

  Error removeAddress(int index, const IpPrefix& prefix) override {
    return address(RTM_DELADDR, 0, index, prefix, "remove address ");
  }

  Error addRoute(const Route& route) override {
    return this->route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route, "add route ");
  }

  Error removeRoute(const Route& route) override {
    return this->route(RTM_DELROUTE, 0, route, "remove route ");
  }

  Result<std::unique_ptr<NetWatch>> watch() override {
    // The subscription starts when the socket is bound, and later changes queue up in it. A caller
    // that opens the watch first and lists afterwards misses nothing in between.
    const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                            RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    auto sock = openSocket(groups, "watch network changes");
    if (!sock) return sock.error();
    // Non-blocking, so that the write in close() cannot hang.
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Error::fromErrno(errno, "watch network changes: eventfd");
    return std::unique_ptr<NetWatch>(new LinuxNetWatch(std::move(sock).value(), std::move(wake)));
  }

 private:
  // The folder of the link's IPv6 settings; a kernel link name never holds
  // a slash, and one that did would not be used as a path.
  Result<std::string> ipv6ConfDir(int index) {
    auto all = links();
    if (!all) return all.error();
    for (const Link& l : *all) {
      if (l.index != index) continue;
      if (l.name.empty() || l.name == "." || l.name == ".." ||
          l.name.find('/') != std::string::npos)
        return Error::make(Errc::Invalid, "link " + std::to_string(index) + ": unusable name");
      return "/proc/sys/net/ipv6/conf/" + l.name + "/";
    }
    return Error::fromErrno(ENODEV, "link " + std::to_string(index));
  }

  // The result points into buf, which must stay alive and keep its size until the request is sent.
  // libmnl zeroes this header and the one put after it, so fields left unset are 0.
  static nlmsghdr* header(std::vector<char>& buf, std::uint16_t type, std::uint16_t flags) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    return nlh;
  }

  static Error address(std::uint16_t type, std::uint16_t flags, int index, const IpPrefix& prefix,
                       const std::string& verb) {
    const std::string what = verb + prefix.text() + " dev " + std::to_string(index);
    const int family = prefix.addr.family;
    // The upper bound also keeps the length within the header's one byte.
    if (!knownFamily(family) || prefix.bits < 0 || prefix.bits > maxBits(family))
      return Error::make(Errc::Invalid, what + ": not an address of IPv4 or IPv6");
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = header(buf, type, NLM_F_ACK | flags);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<std::uint8_t>(family);
    ifa->ifa_prefixlen = static_cast<std::uint8_t>(prefix.bits);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = static_cast<unsigned>(index);
    // A tunnel has no neighbours to detect a duplicate with: the address is
    // usable at once instead of after duplicate detection.
    if (family == AF_INET6 && type == RTM_NEWADDR) {
      ifa->ifa_flags = IFA_F_NODAD;
      mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
    }
    // Both attributes hold the same address, which means there is no peer.
    putAddr(nlh, IFA_LOCAL, prefix.addr);
    putAddr(nlh, IFA_ADDRESS, prefix.addr);
    return transact(nlh, ignore, nullptr, what);
  }

  static Error route(std::uint16_t type, std::uint16_t flags, const Route& r,
                     const std::string& verb) {
    const std::string what = verb + r.text();
    const int family = r.dst.addr.family;
    if (!knownFamily(family) || r.dst.bits < 0 || r.dst.bits > maxBits(family) ||
        (r.gateway && r.gateway->family != family))
      return Error::make(Errc::Invalid, what + ": addresses of different families");
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = header(buf, type, NLM_F_ACK | flags);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<std::uint8_t>(family);
    rtm->rtm_dst_len = static_cast<std::uint8_t>(r.dst.bits);
    // A table that does not fit the byte is left unspecified here and given by RTA_TABLE below:
    // 1000 gives 0 in the header and 1000 in the attribute.
    rtm->rtm_table = r.table < 256 ? static_cast<std::uint8_t>(r.table)
                                   : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
    rtm->rtm_type = RTN_UNICAST;
    if (type == RTM_NEWROUTE) {
      rtm->rtm_protocol = kRouteProtocol;
      // Without a gateway the destination is reached directly on the link, which is what link
      // scope tells the kernel.
      rtm->rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    } else {
      rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any
    }
    mnl_attr_put_u32(nlh, RTA_TABLE, r.table);
    putAddr(nlh, RTA_DST, r.dst.addr);
    if (r.gateway) putAddr(nlh, RTA_GATEWAY, *r.gateway);
    // When removing, what is left out matches anything: index 0 means any device and metric 0 any
    // metric. The protocol is not set either, so a removal is not limited to routes that carry
    // ours.
    if (r.index != 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(r.index));
    if (type == RTM_NEWROUTE || r.metric != 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, r.metric);
    if (type == RTM_NEWROUTE && r.mtu != 0) {
      nlattr* metrics = mnl_attr_nest_start(nlh, RTA_METRICS);
      mnl_attr_put_u32(nlh, RTAX_MTU, r.mtu);
      mnl_attr_nest_end(nlh, metrics);
    }
    return transact(nlh, ignore, nullptr, what);
  }
};

}  // namespace

// Names the route in the error messages of route(). The table appears only when it is not the main
// one and the MTU only when set: index 3, metric 50 and table 1000 end in "dev 3 metric 50 table
// 1000".
std::string Route::text() const {
  std::string out = dst.text();
  if (gateway) out += " via " + gateway->text();
  out += " dev " + std::to_string(index) + " metric " + std::to_string(metric);
  if (table != RT_TABLE_MAIN) out += " table " + std::to_string(table);
  if (mtu != 0) out += " mtu " + std::to_string(mtu);
  return out;
}

// One shared object will do: it has no fields, and each request has its own socket and buffer, so
// threads may call it at the same time.
Netlink& systemNetlink() {
  static LinuxNetlink netlink;
  return netlink;
}

}  // namespace talvo::platform
