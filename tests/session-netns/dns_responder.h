#pragma once

// DNS servers for the session tests: on a thread inside a network namespace,
// over UDP and TCP on port 53 of the given addresses, each answering the A
// queries of its own names (no records for other types of those names,
// NXDOMAIN for any other name) and counting the queries that reached it.
// One with an upstream is a local forwarder instead, as a stub resolver on
// loopback is: it sends each UDP query on to the upstream's port 53 from a
// socket of its own and passes the answer back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace session_test {

class DnsResponder {
 public:
  // names: a lower-case name ("inside.talvo.test") and its IPv4 address.
  DnsResponder(std::string netns, std::string address, std::map<std::string, std::string> names)
      : netns_(std::move(netns)), address_(std::move(address)), names_(std::move(names)) {}
  ~DnsResponder() { stop(); }
  void forwardTo(std::string upstream) { upstream_ = std::move(upstream); }

  // Binds and starts answering; false (with why()) when it cannot.
  bool start() {
    if (pipe2(wake_, O_CLOEXEC) != 0) return fail("pipe");
    std::unique_lock lock(mu_);
    thread_ = std::thread([this] { run(); });
    ready_.wait(lock, [&] { return started_; });
    return why_.empty();
  }
  void stop() {
    if (!thread_.joinable()) return;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
  }
  int queries() const { return queries_.load(); }
  std::string why() const { return why_; }

 private:
  bool fail(const std::string& what) {
    why_ = what + ": " + std::strerror(errno);
    return false;
  }

  void run() {
    int udp = -1, tcp = -1;
    {
      std::lock_guard lock(mu_);
      const std::string path = "/run/netns/" + netns_;
      int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        fail("enter " + netns_);
      } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(tcp, 8) != 0)
          fail("bind " + address_ + ":53");
      }
      if (ns >= 0) close(ns);
      started_ = true;
      ready_.notify_all();
    }
    if (why_.empty()) serve(udp, tcp);
    if (udp >= 0) close(udp);
    if (tcp >= 0) close(tcp);
  }

  void serve(int udp, int tcp) {
    for (;;) {
      pollfd p[3] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[2].revents) return;
      if (p[0].revents) {
        std::uint8_t buf[512];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          ++queries_;
          auto a = upstream_.empty() ? answer(buf, static_cast<size_t>(n))
                                     : forward(buf, static_cast<size_t>(n));
          if (!a.empty())
            (void)sendto(udp, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (p[1].revents) {
        int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++queries_;
        pollfd r{c, POLLIN, 0};
        std::uint8_t buf[514];
        ssize_t n = poll(&r, 1, 5000) == 1 ? recv(c, buf, sizeof buf, 0) : -1;
        if (n > 2) {
          auto a = answer(buf + 2, static_cast<size_t>(n - 2));
          std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(a.size() >> 8),
                                              static_cast<std::uint8_t>(a.size())};
          framed.insert(framed.end(), a.begin(), a.end());
          (void)send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
        close(c);
      }
    }
  }

  std::vector<std::uint8_t> forward(const std::uint8_t* q, size_t n) const {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_port = htons(53);
    inet_pton(AF_INET, upstream_.c_str(), &up.sin_addr);
    std::vector<std::uint8_t> a(512);
    ssize_t got = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&up), sizeof up) == 0 && send(fd, q, n, 0) > 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 3000) == 1) got = recv(fd, a.data(), a.size(), 0);
    }
    close(fd);
    a.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return a;
  }

  // The reply to one query: its header and question, and the A record when
  // the name is ours.
  std::vector<std::uint8_t> answer(const std::uint8_t* q, size_t n) const {
    if (n < 12) return {};
    std::string name;
    size_t at = 12;
    while (at < n && q[at] != 0) {
      const size_t len = q[at++];
      if (len > 63 || at + len > n) return {};
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + i])));
      at += len;
    }
    if (at + 5 > n) return {};
    const std::uint16_t type = static_cast<std::uint16_t>(q[at + 1] << 8 | q[at + 2]);
    const size_t end = at + 5;
    std::vector<std::uint8_t> a(q, q + end);
    a[2] = static_cast<std::uint8_t>(0x84 | (q[2] & 0x01));  // response, authoritative, RD kept
    a[3] = 0x80;                                             // recursion available
    a[4] = 0;
    a[5] = 1;
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    auto it = names_.find(name);
    if (it == names_.end()) {
      a[3] |= 3;  // no such name
      return a;
    }
    if (type != 1) return a;  // the name has no records of that type
    in_addr addr{};
    inet_pton(AF_INET, it->second.c_str(), &addr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&addr);
    a[7] = 1;
    a.insert(a.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, b[0], b[1], b[2], b[3]});
    return a;
  }

  std::string netns_, address_, upstream_;
  std::map<std::string, std::string> names_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ready_;
  bool started_ = false;
  std::string why_;
  std::atomic<int> queries_{0};
};

}  // namespace session_test
