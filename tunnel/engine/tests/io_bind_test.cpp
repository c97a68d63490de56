/*
 * Sends real UDP datagrams over loopback through two Bind implementations, with one typed suite
 * for the behaviour they share and plain tests for what only one of them offers. A test opens its
 * binds first, since the port that Open reports is where the peer must send. Payloads come from
 * Datagram, destinations from Loopback, and ReceiveN gathers what arrived so it can be compared
 * byte for byte. Receiving and waiting block the calling thread, so tests of Close use a second
 * thread to hold one side of the call.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tunnel/engine/bind_batch.h"
#include "tunnel/engine/bind_std.h"

namespace talvo::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Endpoint Loopback(int family, std::uint16_t port) {
  Endpoint ep;
  EXPECT_TRUE(
      Endpoint::Parse((family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port), &ep)
          .ok());
  return ep;
}

// Receives until `want` datagrams came (or the bind fails).
std::vector<std::pair<Bytes, Endpoint>> ReceiveN(Bind& bind, std::size_t want) {
  // The result is shorter than `want` only if Receive failed, and may be longer when the last
  // batch brings extra datagrams, so callers check the size before indexing.
  std::vector<std::pair<Bytes, Endpoint>> got;
  const int batch = bind.BatchSize();
  // A UDP length field is 16 bits, so 65536 bytes hold any datagram whole. The spans in `bufs`
  // point into `storage`, which must therefore not be resized while they are in use.
  std::vector<Bytes> storage(batch, Bytes(65536));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(batch);
  std::vector<Endpoint> from(batch);
  while (got.size() < want) {
    int n = 0;
    if (!bind.Receive(bufs, sizes, from, &n).ok()) break;
    // The next Receive reuses the same buffers, so each datagram is copied out here, cut to the
    // size reported for it.
    for (int i = 0; i < n; ++i)
      got.emplace_back(Bytes(storage[i].begin(), storage[i].begin() + sizes[i]), from[i]);
  }
  return got;
}

Bytes Datagram(std::size_t size, int tag) {
  Bytes b(size);
  // Byte k is tag * 31 + k modulo 256: tag 1 starts 31, 32, 33, and tag 9 starts at 279 - 256 =
  // 23. Tags 0 to 255 all give different first bytes, so a swapped or mixed-up datagram fails the
  // comparison.
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>(tag * 31 + k);
  return b;
}

// The fixture holds no state; it exists so that each TYPED_TEST below is built once per type in
// BindTypes, with TypeParam naming the bind under test.
template <class B>
class IoBind : public ::testing::Test {};
using BindTypes = ::testing::Types<StdBind, BatchBind>;
TYPED_TEST_SUITE(IoBind, BindTypes);

TYPED_TEST(IoBind, ExchangesOverIpv4AndIpv6OnOnePort) {
  TypeParam a, b;
  std::uint16_t pa = 0, pb = 0;
  // Port 0 lets the system pick a free port, which keeps parallel runs from colliding.
  ASSERT_TRUE(a.Open(0, &pa).ok());
  ASSERT_TRUE(b.Open(0, &pb).ok());
  ASSERT_NE(pa, 0);
  ASSERT_NE(pa, pb);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    // A run of equal sizes with a shorter tail, then mixed sizes: the GSO
    // path and the plain path; all must arrive whole and in order.
    std::vector<Bytes> sent;
    for (int k = 0; k < 40; ++k) sent.push_back(Datagram(1200, k));
    sent.push_back(Datagram(300, 40));
    // Sizes 100, 600, 1100, 1600 and 2100 bring the total to 46 datagrams. UDP GSO cuts one buffer
    // into equal segments with only the last one shorter, so these growing sizes can't share a
    // single run.
    for (int k = 0; k < 5; ++k) sent.push_back(Datagram(100 + 500 * k, 41 + k));
    std::vector<std::span<const std::uint8_t>> spans(sent.begin(), sent.end());
    ASSERT_TRUE(a.Send(spans, Loopback(family, pb)).ok());
    auto got = ReceiveN(b, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
      EXPECT_EQ(got[k].first, sent[k]) << k;
      // The source port must be `pa` for both families, which proves that the IPv4 and IPv6
      // sockets of `a` share one port number.
      EXPECT_TRUE(got[k].second == Loopback(family, pa)) << got[k].second.ToString();
    }
    // The branch is dropped at compile time for the other bind type, so gso() need only exist on
    // BatchBind.
    if constexpr (std::is_same_v<TypeParam, BatchBind>) {
      EXPECT_TRUE(a.gso()) << "loopback takes UDP GSO";
    }
    // And back to where it came from.
    std::vector<std::span<const std::uint8_t>> reply = {sent[0]};
    ASSERT_TRUE(b.Send(reply, got[0].second).ok());
    auto back = ReceiveN(a, 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].first, sent[0]);
  }
}

TYPED_TEST(IoBind, CloseUnblocksReceiveAndReopens) {
  TypeParam a;
  std::uint16_t port = 0;
  ASSERT_TRUE(a.Open(0, &port).ok());
  std::atomic<bool> returned{false};
  // Nobody sends to `a`, so Receive can end only by failing, which makes ReceiveN break out of its
  // loop and lets the thread set the flag.
  std::thread t([&] {
    ReceiveN(a, 1);
    returned = true;
  });
  // The pause gives the thread time to enter Receive; a flag already set would mean that Receive
  // returned without data.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  // Close has to come before the join, which would otherwise wait forever on the blocked receiver.
  ASSERT_TRUE(a.Close().ok());
  t.join();
  EXPECT_TRUE(returned.load());
  Bytes d = Datagram(10, 1);
  std::vector<std::span<const std::uint8_t>> spans = {d};
  EXPECT_FALSE(a.Send(spans, Loopback(AF_INET, port)).ok()) << "closed";

  // Opened again on the same port, it works as before.
  std::uint16_t again = 0;
  // Asking for the old number succeeds only if Close really released it.
  ASSERT_TRUE(a.Open(port, &again).ok());
  EXPECT_EQ(again, port);
  TypeParam b;
  ASSERT_TRUE(b.Open(0, nullptr).ok());
  ASSERT_TRUE(b.Send(spans, Loopback(AF_INET, port)).ok());
  auto got = ReceiveN(a, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, d);
}

TYPED_TEST(IoBind, TryReceiveTakesOnlyWhatWaitsOnEitherSocket) {
  TypeParam a, b;
  std::uint16_t pa = 0;
  int fds[2];
  ASSERT_TRUE(a.Descriptors(fds));
  EXPECT_EQ(fds[0], -1) << "no sockets before Open";
  ASSERT_TRUE(a.Open(0, &pa).ok());
  ASSERT_TRUE(b.Open(0, nullptr).ok());
  ASSERT_TRUE(a.Descriptors(fds));
  EXPECT_GE(fds[0], 0);
  EXPECT_TRUE(a.CanTryReceive());

  const int batch = a.BatchSize();
  std::vector<Bytes> storage(batch, Bytes(65536));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(batch);
  std::vector<Endpoint> from(batch);
  // Starting at -1 shows that TryReceive itself writes the zero.
  int n = -1;
  ASSERT_TRUE(a.TryReceive(bufs, sizes, from, &n).ok()) << "nothing waiting is no error";
  EXPECT_EQ(n, 0);

  // WaitReadable returns once a datagram waits, and leaves it to TryReceive.
  std::atomic<bool> readable{false};
  std::thread waiter([&] { readable = a.WaitReadable(); });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(readable.load());
  const Bytes d4 = Datagram(100, 4), d6 = Datagram(60, 6);
  std::vector<std::span<const std::uint8_t>> s4 = {d4}, s6 = {d6};
  ASSERT_TRUE(b.Send(s4, Loopback(AF_INET, pa)).ok());
  // Joining before the IPv6 datagram is sent proves that the IPv4 one alone ended the wait.
  waiter.join();
  EXPECT_TRUE(readable.load());
  ASSERT_TRUE(b.Send(s6, Loopback(AF_INET6, pa)).ok());
  std::vector<Bytes> got;
  // One call may bring the datagram of just one socket, so results are gathered over several
  // calls. The limit of 100 tries with 5 ms pauses turns a lost datagram into a failure after
  // about half a second instead of a hang.
  for (int tries = 0; tries < 100 && got.size() < 2; ++tries) {
    ASSERT_TRUE(a.TryReceive(bufs, sizes, from, &n).ok());
    for (int i = 0; i < n; ++i) got.emplace_back(storage[i].begin(), storage[i].begin() + sizes[i]);
    if (n == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(got.size(), 2u) << "both families, without blocking";
  // The two datagrams arrive on different sockets, so either order is valid.
  EXPECT_TRUE((got[0] == d4 && got[1] == d6) || (got[0] == d6 && got[1] == d4));
  ASSERT_TRUE(a.TryReceive(bufs, sizes, from, &n).ok());
  EXPECT_EQ(n, 0);

  // The delay lets the main thread reach WaitReadable first, so Close has to wake a wait already
  // in progress.
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    a.Close();
  });
  EXPECT_FALSE(a.WaitReadable()) << "Close ends the wait";
  closer.join();
  EXPECT_FALSE(a.TryReceive(bufs, sizes, from, &n).ok()) << "closed";
  ASSERT_TRUE(a.Descriptors(fds));
  EXPECT_EQ(fds[0], -1);
  EXPECT_EQ(fds[1], -1);
}

TYPED_TEST(IoBind, PortInUseIsAnError) {
  TypeParam a, b;
  std::uint16_t port = 0;
  ASSERT_TRUE(a.Open(0, &port).ok());
  Status s = b.Open(port, nullptr);
  EXPECT_FALSE(s.ok());
  // The message must contain the port number, so that whoever reads the error knows which port was
  // taken.
  EXPECT_NE(s.message().find(std::to_string(port)), std::string::npos) << s.message();
  Bytes d = Datagram(10, 1);
  std::vector<std::span<const std::uint8_t>> spans = {d};
  // `a` is still open here, so the failure comes from the empty endpoint and not from a closed
  // bind.
  Endpoint none;
  EXPECT_FALSE(a.Send(spans, none).ok()) << "no address family";
}

// The address each socket of a bind listens on.
std::vector<std::string> Listening(Bind& bind) {
  // Slots holding -1 have no socket and are skipped, so the result has one or two entries for an
  // open bind, in slot order.
  int fds[2] = {-1, -1};
  EXPECT_TRUE(bind.Descriptors(fds));
  std::vector<std::string> out;
  for (int fd : fds) {
    if (fd < 0) continue;
    // sockaddr_storage is large enough for either family, and the family that getsockname fills in
    // decides which cast is valid.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    out.emplace_back(text);
  }
  return out;
}

TEST(IoStdBind, ListensOnEveryAddressOrOnLoopbackAlone) {
  struct Case {
    Listen on;
    std::vector<std::string> addresses;
  } cases[] = {{Listen::kAnyAddress, {"0.0.0.0", "::"}}, {Listen::kLoopback, {"127.0.0.1", "::1"}}};
  for (const auto& c : cases) {
    StdBind a(c.on), b;
    std::uint16_t pa = 0, pb = 0;
    ASSERT_TRUE(a.Open(0, &pa).ok());
    ASSERT_TRUE(b.Open(0, &pb).ok());
    // (A host without IPv6 has the IPv4 socket alone.)
    const std::vector<std::string> listening = Listening(a);
    ASSERT_FALSE(listening.empty());
    // Comparing only as many entries as exist lets a host with IPv4 alone pass, because the IPv4
    // address stands first in both the expected list and the slots.
    for (std::size_t i = 0; i < listening.size(); ++i) EXPECT_EQ(listening[i], c.addresses[i]);
    // Either way it is reached over loopback.
    const Bytes d = Datagram(64, 1);
    std::span<const std::uint8_t> one[1] = {d};
    ASSERT_TRUE(b.Send(one, Loopback(AF_INET, pa)).ok());
    auto got = ReceiveN(a, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, d);
  }
}

TEST(IoBatchBind, FallsBackWithoutGso) {
  BatchBind a, b;
  std::uint16_t pb = 0;
  ASSERT_TRUE(a.Open(0, nullptr).ok());
  ASSERT_TRUE(b.Open(0, &pb).ok());
  // Switched off before the first send. The 200 datagrams of equal size would suit GSO, so their
  // whole and ordered arrival shows that the plain path carries a long run too.
  a.DisableGso();
  std::vector<Bytes> sent;
  for (int k = 0; k < 200; ++k) sent.push_back(Datagram(1452, k));
  std::vector<std::span<const std::uint8_t>> spans(sent.begin(), sent.end());
  ASSERT_TRUE(a.Send(spans, Loopback(AF_INET, pb)).ok());
  auto got = ReceiveN(b, sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(got[k].first, sent[k]);
  EXPECT_FALSE(a.gso());
}

TEST(IoBatchBind, SetMarkNeedsPrivilege) {
  BatchBind a;
  ASSERT_TRUE(a.Open(0, nullptr).ok());
  Status s = a.SetMark(0x51820);
  // Root is expected to succeed; for any other user the refusal must come back as an error status
  // rather than be ignored.
  if (geteuid() == 0) {
    EXPECT_TRUE(s.ok()) << s.message();
  } else {
    EXPECT_FALSE(s.ok());
  }
}

}  // namespace
}  // namespace talvo::engine
