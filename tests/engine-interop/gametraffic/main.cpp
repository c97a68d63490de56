// gametraffic: datagrams shaped like a game's, for the benchmark and the
// session tests. Both ends run on one machine (in two network namespaces),
// so one monotonic clock gives the one-way delay.
//
//   gametraffic recv ADDRESS PORT EXPECTED SECONDS
//     Listens on ADDRESS:PORT (IPv4), prints "ready" once it does, and
//     takes datagrams until EXPECTED have come or SECONDS have passed. Then
//     prints "delivered N/EXPECTED p50 A p99 B max C" (one-way delay in ms;
//     "-" without any) and exits 0. A datagram counts when it arrived
//     whole: its length is the one written into it, and it was not seen
//     before.
//   gametraffic send ADDRESS PORT COUNT SIZE REPEATS GAP_US [FIRST_SEQ]
//     Sends REPEATS groups of COUNT datagrams of SIZE bytes (at least 20)
//     back to back, the groups GAP_US microseconds apart on the clock (not
//     after each other's end). Datagrams larger than the path's MTU are
//     fragmented by IP, never refused.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::uint32_t kMagic = 0x74616c76;
constexpr std::size_t kHeader = 20;  // magic, sequence, send time, length

std::int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool Address(const char* addr, const char* port, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  return inet_pton(AF_INET, addr, &out->sin_addr) == 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: gametraffic recv ADDRESS PORT EXPECTED SECONDS\n"
               "       gametraffic send ADDRESS PORT COUNT SIZE REPEATS GAP_US [FIRST_SEQ]\n");
  return 2;
}

double Percentile(const std::vector<std::int64_t>& sorted, double q) {
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()));
  return static_cast<double>(sorted[i]) / 1e6;
}

int Receive(const sockaddr_in& at, long expected, double seconds) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::perror("socket"), 1;
  // The receiving socket must not be where datagrams are lost.
  int buf = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0)
    return std::perror("bind"), 1;
  std::printf("ready\n");
  std::fflush(stdout);
  const std::int64_t end = MonoNs() + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::uint8_t> data(70000);
  std::vector<std::int64_t> delays;
  std::unordered_set<std::uint32_t> seen;
  while (static_cast<long>(delays.size()) < expected) {
    const std::int64_t left = end - MonoNs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) continue;
    const ssize_t n = recv(fd, data.data(), data.size(), MSG_DONTWAIT);
    const std::int64_t now = MonoNs();
    if (n < static_cast<ssize_t>(kHeader)) continue;
    std::uint32_t magic, seq, len;
    std::int64_t sent;
    std::memcpy(&magic, data.data(), 4);
    std::memcpy(&seq, data.data() + 4, 4);
    std::memcpy(&sent, data.data() + 8, 8);
    std::memcpy(&len, data.data() + 16, 4);
    if (magic != kMagic || len != static_cast<std::uint32_t>(n) || !seen.insert(seq).second)
      continue;
    delays.push_back(now - sent);
  }
  std::sort(delays.begin(), delays.end());
  std::printf("delivered %zu/%ld", delays.size(), expected);
  if (delays.empty()) {
    std::printf(" p50 - p99 - max -\n");
  } else {
    std::printf(" p50 %.3f p99 %.3f max %.3f\n", Percentile(delays, 0.5), Percentile(delays, 0.99),
                static_cast<double>(delays.back()) / 1e6);
  }
  close(fd);
  return 0;
}

int Send(const sockaddr_in& to, long count, long size, long repeats, long gap_us,
         std::uint32_t seq) {
  if (size < static_cast<long>(kHeader) || size > 65507 || count < 1 || repeats < 1) return Usage();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::perror("socket"), 1;
  int dont = IP_PMTUDISC_DONT;  // let IP fragment what the path cannot carry whole
  setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof(dont));
  int buf = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
    return std::perror("connect"), 1;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size), 0x5a);
  const std::uint32_t magic = kMagic, len = static_cast<std::uint32_t>(size);
  std::memcpy(data.data(), &magic, 4);
  std::memcpy(data.data() + 16, &len, 4);
  const std::int64_t start = MonoNs();
  for (long r = 0; r < repeats; ++r) {
    const std::int64_t at = start + r * gap_us * 1000;
    timespec ts{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    for (long i = 0; i < count; ++i, ++seq) {
      const std::int64_t now = MonoNs();
      std::memcpy(data.data() + 4, &seq, 4);
      std::memcpy(data.data() + 8, &now, 8);
      if (send(fd, data.data(), data.size(), 0) < 0 && errno != ECONNREFUSED) std::perror("send");
    }
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string mode = argv[1];
  sockaddr_in addr;
  if (!Address(argv[2], argv[3], &addr)) return Usage();
  if (mode == "recv" && argc == 6) return Receive(addr, std::atol(argv[4]), std::atof(argv[5]));
  if (mode == "send" && (argc == 8 || argc == 9)) {
    return Send(addr, std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]),
                std::atol(argv[7]),
                argc == 9 ? static_cast<std::uint32_t>(std::strtoul(argv[8], nullptr, 10)) : 0);
  }
  return Usage();
}
