/*
 * Runs the tunnel's self-test as a whole and judges it by the lines it reports through its
 * callback and by the error it returns, where no error means success. One helper builds the
 * options with either the real IPv6 guard or one that lets IPv6 through, and the failing tests
 * each spoil a single condition and expect the exact message. The drawing of parameters and the
 * text of durations are checked on their own.
 */
#include "tunnel/selftest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>

#include "tunnel/tests/fake_guard.h"
#include "tunnel/v6guard.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

// Each FakeGuard is given this counter's address, so it has to outlive them all, as a variable at
// namespace scope does.
std::atomic<uint64_t> unrefused{0};

SelftestOptions options(bool refuse = true) {
  SelftestOptions o;
  // The service's own guard, or one that lets IPv6 through.
  o.guard = [refuse](std::unique_ptr<engine::TunDevice> inner) -> std::unique_ptr<GuardedTun> {
    if (refuse) return std::make_unique<v6guard>(std::move(inner));
    return std::make_unique<testing::FakeGuard>(std::move(inner), &unrefused);
  };
  return o;
}

TEST(Selftest, PassesAndReportsInOrder) {
  std::vector<std::string> lines;
  auto err = selftest([&](std::string_view l) { lines.emplace_back(l); }, options());
  ASSERT_FALSE(err.has_value()) << err->text;
  // The checks below index the last line but one, and the loop skips the first line and the last
  // two, so three lines are the least that makes sense.
  ASSERT_GE(lines.size(), 3u);
  // rfind with position 0 looks at the start only, which makes it a test for a prefix.
  EXPECT_EQ(lines.front().rfind("params: map[h1:", 0), 0u) << lines.front();
  EXPECT_NE(lines.front().find(" jc:"), std::string::npos);
  // The names are printed in alphabetical order, which puts jmax before jmin.
  EXPECT_LT(lines.front().find(" jmax:"), lines.front().find(" jmin:"));
  EXPECT_EQ(lines.front().back(), '\n');
  EXPECT_EQ(lines[lines.size() - 2].rfind("handshake + 3 round trips through AmneziaWG in ", 0),
            0u);
  EXPECT_EQ(lines.back(), "IPv6 refused locally (TCP RST), nothing leaked into the tunnel\n");
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("awg: ", 0), 0u);
}

// The local addresses of the process's bound UDP sockets, as text.
std::vector<std::string> udpAddresses() {
  std::vector<std::string> out;
  // The entries are named by descriptor number. The listing's own descriptor is among them, but it
  // is no socket, so getsockopt fails and it is passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage ss{};
    // len is both input and output, and getsockopt has left the size of an int in it, so it is set
    // again before getsockname reads it.
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  return out;
}

// Both engines listen on loopback alone while the test runs: nothing of it
// can be reached from another host.
TEST(Selftest, ListensOnLoopbackOnly) {
  std::vector<std::string> seen;
  auto err = selftest(
      [&](std::string_view l) {
        // The sockets are read from inside the callback, while selftest is still running.
        if (l.rfind("handshake + ", 0) == 0) seen = udpAddresses();  // both engines are up
      },
      options());
  ASSERT_FALSE(err.has_value()) << err->text;
  // Without this an empty list, as when the handshake line never came, would pass the loop below.
  ASSERT_GE(seen.size(), 2u);
  for (const auto& a : seen) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

TEST(Selftest, ABrokenSettingFailsTheHandshake) {
  auto o = options();
  // Sets h1 to 5, or to 6 if it was 5 already, so the server's value is sure to differ from the
  // one drawn.
  o.tamperServer = [](std::map<std::string, int64_t>& p) { p["h1"] = p["h1"] == 5 ? 6 : 5; };
  auto err = selftest([](std::string_view) {}, o);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "no packet reached the server (handshake failed?)");
}

TEST(Selftest, AnUnrefusedProbeFails) {
  auto err = selftest([](std::string_view) {}, options(false));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "IPv6 was not refused");
}

TEST(Selftest, DrawnParametersStayApart) {
  for (uint64_t seed = 0; seed < 10000; ++seed) {
    auto p = drawParams(seed);
    // Exactly the nine names read below. The count is checked first because reading a map with []
    // adds a name that is absent.
    ASSERT_EQ(p.size(), 9u);
    EXPECT_NE(p["s2"], p["s1"] + 56);
    EXPECT_GE(p["jmax"] - p["jmin"], 20);
    EXPECT_LE(p["jmax"] - p["jmin"], 120);
    std::set<int64_t> h{p["h1"], p["h2"], p["h3"], p["h4"]};
    // A set drops duplicates, so four members mean that h1 to h4 all differ.
    EXPECT_EQ(h.size(), 4u);
    for (int64_t v : h) {
      EXPECT_GE(v, 5);
      EXPECT_LE(v, 2147483646);
    }
    EXPECT_GE(p["jc"], 4);
    EXPECT_LE(p["jc"], 8);
  }
}

// The value is rounded to whole milliseconds before the unit is chosen: 999.6 ms becomes 1000 and
// prints as "1s". From a second up, trailing zeros of the fraction are dropped, so 2.0004 s prints
// as "2s".
TEST(Selftest, DurationText) {
  EXPECT_EQ(durationText(87'400'000ns), "87ms");
  EXPECT_EQ(durationText(999'600'000ns), "1s");
  EXPECT_EQ(durationText(1'234'000'000ns), "1.234s");
  EXPECT_EQ(durationText(1'200'000'000ns), "1.2s");
  EXPECT_EQ(durationText(2'000'400'000ns), "2s");
  EXPECT_EQ(durationText(0ns), "0ms");
}

}  // namespace
}  // namespace tunnel
