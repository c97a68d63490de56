/*
 * Checks the DNS ping with real UDP datagrams on loopback. A Responder thread takes one query,
 * passes it to the test's callback and sends back the datagrams it returns, while the test thread
 * waits in dns_ping_blocking. Replies are built from the query just received, because the ping
 * picks its own id and skips answers that carry another one.
 */
#include "src/dns/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "src/dns/zones.h"
#include "tests/dns/dns_fixture.h"

namespace talvo::dns {
namespace {

using namespace std::chrono_literals;

TEST(DnsProbe, TheQueryDatagram) {
  const std::string d = probe_datagram(0xABCD, "a.test");
  // The length is given because the datagram holds zero bytes, where a plain C string would end.
  // The literal is split after \x01 since a following "a" would be read as another hex digit.
  const std::string want(
      "\xAB\xCD\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x01"
      "a"
      "\x04"
      "test"
      "\x00"
      "\x00\x01\x00\x01",
      24);
  EXPECT_EQ(d, want);
  // 12 + (L + n + 1) + 4 for the first built-in zone.
  const std::string_view first = kBuiltinZones.front();
  // Dots separate labels, so there is one label more than dots. For "a.test" that is 2 labels and
  // 5 letters: 12 + (5 + 2 + 1) + 4 = 24, the length above.
  std::size_t labels = 1;
  for (char c : first) labels += c == '.' ? 1 : 0;
  const std::size_t letters = first.size() - (labels - 1);
  EXPECT_EQ(probe_datagram(1, first).size(), 12 + (letters + labels + 1) + 4);
}

// A DNS server on loopback that answers each query as the test says.
class Responder {
 public:
  // Gets the query and the sender; answers with zero or more datagrams.
  using Answer = std::function<std::vector<std::string>(const std::string& query)>;

  explicit Responder(Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one and getsockname reads it
    // back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Bounds the wait for a query, so the join in the destructor returns even when none comes.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      // Stored before any reply goes out, so query() has its content once a ping has been
      // answered.
      query_.assign(buf, static_cast<std::size_t>(n));
      for (const auto& reply : answer_(query_)) {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Responder() {
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& query() const { return query_; }

 private:
  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string query_;
};

// Keeps the id and question and sets the response bit, with rcode in the low four bits: rcode 3
// makes the fourth byte 0x83.
std::string reply_to(const std::string& query, int rcode = 0) {
  std::string r = query;
  r[2] = static_cast<char>(0x81);
  r[3] = static_cast<char>(0x80 | rcode);
  return r;
}

const platform::IpAddr kLoopback = *platform::IpAddr::parse("127.0.0.1");

TEST(DnsProbe, TimesTheMatchingAnswer) {
  Responder r([](const std::string& q) { return std::vector<std::string>{reply_to(q)}; });
  const auto ms = dns_ping_blocking(kLoopback, r.port());
  ASSERT_TRUE(ms.has_value());
  EXPECT_GE(*ms, 0);
  EXPECT_LT(*ms, 2500);
  // The first two bytes are the id, which the test cannot predict, so both sides drop them.
  EXPECT_EQ(r.query().substr(2), probe_datagram(0, kBuiltinZones.front()).substr(2));
}

TEST(DnsProbe, IgnoresStrayDatagramsAndCountsANameError) {
  Responder r([](const std::string& q) {
    std::string other = reply_to(q);
    // Inverting the first id byte guarantees a mismatch: 0xAB becomes 0x54.
    other[0] = static_cast<char>(~other[0]);
    return std::vector<std::string>{other, std::string(1, q[0]), reply_to(q, 3)};
  });
  EXPECT_TRUE(dns_ping_blocking(kLoopback, r.port()).has_value());
}

TEST(DnsProbe, SilenceGivesNothingAfterTheWait) {
  Responder r([](const std::string& q) {
    // Only a datagram of one byte, which is not an answer.
    return std::vector<std::string>{std::string(1, q[0])};
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dns_ping_blocking(kLoopback, r.port()), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
}

using DnsPingCommand = testing::DnsApp;

TEST_F(DnsPingCommand, AnswersNullForAnythingButAnIPv4Address) {
  start();
  for (const char* arg : {"", "dns.example", "::1", "010.1.2.3", "1.2.3"}) {
    const auto a = call("dns_ping", {{"server", arg}});
    ASSERT_TRUE(a.ok()) << arg;
    EXPECT_TRUE(a.value().is_null()) << arg;
  }
}

}  // namespace
}  // namespace talvo::dns
