// The DNS block against the kernel, in two network namespaces of the test's
// own joined by a veth pair: the client side, where the block goes, and the
// server side with DNS responders on several addresses. Real DNS queries
// over UDP and TCP show what passes; `nft` shows what the table holds and
// that it goes away on close and on kill. Needs root.

#include "platform/nftables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nftables_linux.h"
#include "platform/unique_fd.h"

namespace talvo::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Error output is merged into the text and the exit status is dropped, so a failed command shows
// up as its message. The result is empty if the shell could not be started.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// True only for exit status 0; the command's output is thrown away.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Moves the calling thread into a namespace and back out.
class Enter {
 public:
  // Namespaces are held per thread, so the path is thread-self; /proc/self would name the main
  // thread's. The old namespace has to be opened before setns, or there would be no way back.
  explicit Enter(int nsfd) : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    ok_ = home_.valid() && setns(nsfd, CLONE_NEWNET) == 0;
  }
  // Must run on the thread that built the object. Sockets opened in between stay in the namespace
  // where they were made, which lets the tests open them on one side and use them from the other.
  ~Enter() {
    if (home_.valid()) (void)setns(home_.get(), CLONE_NEWNET);
  }
  bool ok() const { return ok_; }

 private:
  UniqueFd home_;
  bool ok_ = false;
};

struct Sock {
  int family;
  std::string addr;
  std::uint16_t port;
};

// A colon marks IPv6. The buffer is large enough for either family, so len carries the size that
// bind, connect and sendto have to be given. The address must be numeric, as names are not looked
// up.
sockaddr_storage sockaddrOf(const std::string& addr, std::uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (addr.find(':') == std::string::npos) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &s->sin_addr);
    *len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &s->sin6_addr);
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

int familyOf(const std::string& addr) {
  return addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
}

// A query for "game.test" type A with the given id.
std::vector<std::uint8_t> dnsQuery(std::uint16_t id) {
  // The twelve header bytes: the id with its high byte first (100 becomes 0, 100), the flag asking
  // for recursion, one question, and zero for the other three counts.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id),
                                 0x01,
                                 0x00,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  for (const char* label : {"game", "test"}) {
    // A name is sent as labels, each after its length: 4 "game" 4 "test".
    q.push_back(static_cast<std::uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  // The zero ends the name; type A and class IN follow, each two bytes. The whole query is 12 + 10
  // + 5 = 27 bytes.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The answer: the question with the response bit and one A record.
std::vector<std::uint8_t> dnsAnswer(const std::uint8_t* q, std::size_t n) {
  std::vector<std::uint8_t> a(q, q + n);
  // Anything shorter than a header gets an empty answer, which also keeps the writes below inside
  // the vector.
  if (a.size() < 12) return {};
  a[2] |= 0x80;
  // The low byte of the answer count.
  a[7] = 1;
  // 0xC0, 12 points back to the name at offset 12, just after the header. Then come type A, class
  // IN, 60 seconds to live, length 4 and the address 192.0.2.53. These 16 bytes make a 27-byte
  // query a 43-byte answer.
  a.insert(a.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53});
  return a;
}

bool isAnswerTo(const std::vector<std::uint8_t>& a, std::uint16_t id) {
  // Checks the id, the response bit and the answer count; the address inside the answer is not
  // compared.
  return a.size() >= 12 && a[0] == (id >> 8) && a[1] == (id & 0xFF) && (a[2] & 0x80) && a[7] == 1;
}

// DNS responders over UDP and TCP on the server side; counts the queries
// that reached each address and port.
class Responders {
 public:
  // The thread uses the members, so it has to be joined before they are destroyed.
  ~Responders() { stop(); }

  // Opens a UDP and a TCP socket in the namespace the calling thread is in, where they stay; the
  // caller enters the right one first. Call it before start only, since the loop reads fds_
  // without a lock.
  bool add(const Sock& s) {
    socklen_t len;
    auto sa = sockaddrOf(s.addr, s.port, &len);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      UniqueFd fd(socket(s.family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      int one = 1;
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return false;
      if (type == SOCK_STREAM && listen(fd.get(), 8) != 0) return false;
      std::string key =
          (type == SOCK_DGRAM ? "udp " : "tcp ") + s.addr + ":" + std::to_string(s.port);
      fds_.push_back({std::move(fd), type, key});
      counts_[key] = 0;
    }
    return true;
  }
  // The UDP socket of an address and port, to send from it.
  int udp(const std::string& addr, std::uint16_t port) const {
    // The descriptor still belongs to this object, so the caller must not close it; -1 means there
    // is no such socket.
    for (const auto& f : fds_) {
      if (f.key == "udp " + addr + ":" + std::to_string(port)) return f.fd.get();
    }
    return -1;
  }
  void start() {
    // The pipe has to exist before the thread does, because loop polls its read end from the first
    // round.
    stopFd_.reset(eventfdLike());
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    // Does nothing if start was never called or stop has already run, so the destructor can call
    // it in either case.
    if (!thread_.joinable()) return;
    // The value does not matter: loop looks only at whether the pipe has become readable.
    std::uint64_t one = 1;
    (void)!write(wakeW_.get(), &one, 1);
    thread_.join();
  }
  int count(const std::string& key) {
    // The responder thread raises the counts meanwhile. A key that was never added reads as 0.
    std::lock_guard lock(mu_);
    return counts_[key];
  }

 private:
  struct Fd {
    UniqueFd fd;
    int type;
    std::string key;
  };
  int eventfdLike() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    // The write end is kept here for stop, and the read end is returned for stopFd_.
    wakeW_.reset(p[1]);
    return p[0];
  }
  void loop() {
    for (;;) {
      // Filled in the order of fds_ with the stop pipe last, so pfds[i] always belongs to fds_[i].
      std::vector<pollfd> pfds;
      for (const auto& f : fds_) pfds.push_back({f.fd.get(), POLLIN, 0});
      pfds.push_back({stopFd_.get(), POLLIN, 0});
      // A timeout only starts another round, as no entry then has an event.
      if (poll(pfds.data(), pfds.size(), 5000) < 0) return;
      if (pfds.back().revents) return;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!pfds[i].revents) continue;
        if (fds_[i].type == SOCK_DGRAM)
          answerUdp(fds_[i]);
        else
          answerTcp(fds_[i]);
      }
    }
  }
  void answerUdp(const Fd& f) {
    std::uint8_t buf[512];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(f.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    // Counted before the answer goes out, so a client that has its answer will find the query in
    // the count.
    bump(f.key);
    auto a = dnsAnswer(buf, static_cast<std::size_t>(n));
    (void)sendto(f.fd.get(), a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  void answerTcp(const Fd& f) {
    // The accepted connection blocks, unlike the listening socket, which is why the wait below has
    // a limit. One connection is served at a time.
    UniqueFd c(accept4(f.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    // Counted once the connection is made, so even a client that never sends a query shows up.
    bump(f.key);
    pollfd p{c.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    std::uint8_t buf[514];
    ssize_t n = recv(c.get(), buf, sizeof buf, 0);
    // Two length bytes and a twelve-byte header are the least a query over TCP can have.
    if (n < 14) return;
    // Skips the length and takes one read to hold the whole query, which tcpQuery sends in one
    // piece.
    auto a = dnsAnswer(buf + 2, static_cast<std::size_t>(n - 2));
    std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(a.size() >> 8),
                                        static_cast<std::uint8_t>(a.size())};
    framed.insert(framed.end(), a.begin(), a.end());
    (void)send(c.get(), framed.data(), framed.size(), MSG_NOSIGNAL);
  }
  void bump(const std::string& key) {
    std::lock_guard lock(mu_);
    ++counts_[key];
  }

  // Not changed after start, so the thread reads it without the lock; mu_ guards counts_.
  std::vector<Fd> fds_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  UniqueFd stopFd_, wakeW_;
  std::thread thread_;
};

// How long a query that must be refused is given (refused UDP fails at once
// anyway), and how long one that must pass may take on a loaded machine.
constexpr auto kWait = std::chrono::milliseconds(400);
constexpr auto kPass = std::chrono::milliseconds(5000);

// A UDP query from the calling thread's namespace; true when answered.
bool udpQuery(const std::string& addr, std::uint16_t port, std::uint16_t id,
              std::chrono::milliseconds wait = kWait) {
  // The new socket belongs to the calling thread's namespace, so the caller's Enter decides which
  // side the query leaves from.
  UniqueFd fd(socket(familyOf(addr), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socklen_t len;
  auto sa = sockaddrOf(addr, port, &len);
  auto q = dnsQuery(id);
  if (sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), len) < 0)
    return false;  // refused on the way out (EPERM)
  pollfd p{fd.get(), POLLIN, 0};
  // A dropped query or answer ends here, as a timeout.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  std::vector<std::uint8_t> a(512);
  ssize_t n = recv(fd.get(), a.data(), a.size(), 0);
  if (n <= 0) return false;
  a.resize(static_cast<std::size_t>(n));
  return isAnswerTo(a, id);
}

bool tcpQuery(const std::string& addr, std::uint16_t port, std::uint16_t id,
              std::chrono::milliseconds wait = kWait) {
  // Non-blocking, so that the wait limits the connect and not the kernel's much longer retries.
  UniqueFd fd(socket(familyOf(addr), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  socklen_t len;
  auto sa = sockaddrOf(addr, port, &len);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS)
    return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  int err = 0;
  socklen_t el = sizeof err;
  // The socket also becomes writable when the connect fails, so the outcome has to be read from
  // SO_ERROR.
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) return false;
  auto q = dnsQuery(id);
  // Over TCP a length of two bytes comes first; the query is 27 bytes, so the high byte is 0.
  std::vector<std::uint8_t> framed = {0, static_cast<std::uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  if (send(fd.get(), framed.data(), framed.size(), MSG_NOSIGNAL) < 0) return false;
  std::vector<std::uint8_t> a(514);
  std::size_t got = 0;
  // TCP may deliver the answer in pieces. Reading goes on until the two length bytes are in, and
  // then until as many bytes as they announce: for 43 that is 45 in all.
  while (got < 2 || got < 2u + (a[0] << 8 | a[1])) {
    pollfd r{fd.get(), POLLIN, 0};
    // The wait applies to each step anew, so a slow exchange can take longer than one wait in
    // total.
    if (poll(&r, 1, static_cast<int>(wait.count())) <= 0) return false;
    ssize_t n = recv(fd.get(), a.data() + got, a.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return isAnswerTo(std::vector<std::uint8_t>(a.begin() + 2, a.begin() + static_cast<long>(got)),
                    id);
}

// A TCP connection that is refused (a reset) rather than left to time out:
// the connect ends with ECONNREFUSED well within the wait, where a dropped
// SYN would still be waiting for its first retransmission.
bool tcpRefused(const std::string& addr, std::uint16_t port,
                std::chrono::milliseconds wait = kPass) {
  UniqueFd fd(socket(familyOf(addr), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  socklen_t len;
  auto sa = sockaddrOf(addr, port, &len);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS)
    return errno == ECONNREFUSED;
  pollfd p{fd.get(), POLLOUT, 0};
  // Running out of time means the packets were dropped, which is not the refusal asked about.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  int err = 0;
  socklen_t el = sizeof err;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el);
  // Other errors, such as an unreachable host, do not count as refused.
  return err == ECONNREFUSED;
}

IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

// Two namespaces joined by a veth pair; names carry the pid, as other tests
// of the same kind may run on this machine at the same time.
class DnsBlockNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
    if (!sh("command -v ip") || !sh("command -v nft"))
      GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
    const std::string pid = std::to_string(getpid());
    // The names are set before anything is created, so TearDown can also clear away a
    // half-finished set-up. After a skip they are empty and TearDown has nothing to delete.
    client_ = "talvo-nftc-" + pid;
    server_ = "talvo-nfts-" + pid;
    // Interface names are limited to 15 characters, hence the short prefixes before the pid.
    const std::string vc = "tnc" + pid, vs = "tns" + pid;
    ASSERT_TRUE(sh("ip netns add " + client_));
    ASSERT_TRUE(sh("ip netns add " + server_));
    // No duplicate address detection: addresses are usable at once.
    for (const auto& ns : {client_, server_}) {
      // An interface takes the "default" settings when it is created, so this has to come before
      // the veth pair is added.
      for (const char* conf : {"all", "default"})
        ASSERT_TRUE(
            sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf." + conf + ".accept_dad=0"));
    }
    const std::string c = "ip -n " + client_ + " ", s = "ip -n " + server_ + " ";
    // The peer is created directly in the server namespace, so neither end ever appears in the
    // machine's own.
    ASSERT_TRUE(sh(c + "link add " + vc + " type veth peer name " + vs + " netns " + server_));
    ASSERT_TRUE(sh(c + "link set lo up") && sh(s + "link set lo up"));
    ASSERT_TRUE(sh(c + "addr add 10.53.0.1/24 dev " + vc));
    ASSERT_TRUE(sh(c + "addr add fd53::1/64 dev " + vc + " nodad"));
    for (const char* a : {"10.53.0.2/24", "10.53.0.3/24", "10.53.0.4/24"})
      ASSERT_TRUE(sh(s + "addr add " + a + " dev " + vs));
    for (const char* a : {"fd53::2/64", "fd53::3/64"})
      ASSERT_TRUE(sh(s + "addr add " + a + " dev " + vs + " nodad"));
    ASSERT_TRUE(sh(c + "link set " + vc + " up") && sh(s + "link set " + vs + " up"));
    // Enter needs descriptors; these stay open for the whole test.
    clientFd_.reset(open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC));
    serverFd_.reset(open(("/run/netns/" + server_).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(clientFd_.valid() && serverFd_.valid());
  }
  void TearDown() override {
    if (!client_.empty()) sh("ip netns del " + client_);
    if (!server_.empty()) sh("ip netns del " + server_);
  }

  std::string nft(const std::string& args) {
    return run("ip netns exec " + client_ + " nft " + args);
  }
  // Matches on the "talvo" that each test puts in its table name, so other_keep is not listed.
  std::string ourTables() {
    std::string out;
    for (const auto& line : split(nft("list tables"))) {
      if (line.find("talvo") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  // A final newline yields no empty line at the end, and a last line without one is kept: "a\nb"
  // and "a\nb\n" both give a and b.
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < s.size()) {
      auto nl = s.find('\n', at);
      if (nl == std::string::npos) nl = s.size();
      lines.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
  // Adds a table that is not ours, which the block must leave alone.
  void addOtherTable() {
    // It hooks the same output path with a rule on port 9, which no query here uses, so it does
    // not disturb the results.
    ASSERT_TRUE(sh("ip netns exec " + client_ + " nft add table inet other_keep"));
    ASSERT_TRUE(sh("ip netns exec " + client_ +
                   " nft add chain inet other_keep out '{ type filter hook output priority 5; }'"));
    ASSERT_TRUE(
        sh("ip netns exec " + client_ + " nft add rule inet other_keep out udp dport 9 drop"));
  }
  void expectOtherTable() {
    EXPECT_THAT(nft("list table inet other_keep"), HasSubstr("udp dport 9 drop"));
  }

  // The namespace is entered only for the call, while the table stays there as long as the
  // returned object lives. brokenAfter is for the test that needs a refusal; -1 leaves the block
  // whole.
  Result<std::unique_ptr<OwnedTable>> apply(const DnsBlockSpec& spec, int brokenAfter = -1) {
    Enter in(clientFd_.get());
    if (!in.ok()) return Error::make(Errc::System, "setns");
    return nft::applyDnsBlock(spec, brokenAfter);
  }

  std::string client_, server_;
  UniqueFd clientFd_, serverFd_;
};

TEST_F(DnsBlockNetns, OnlyTheAllowedServerAnswersUntilTheBlockCloses) {
  addOtherTable();
  Responders resp;
  {
    // The sockets are bound on the server side, and leaving the scope brings the thread home
    // again.
    Enter in(serverFd_.get());
    ASSERT_TRUE(in.ok());
    for (const Sock& s : {Sock{AF_INET, "10.53.0.2", 53}, Sock{AF_INET, "10.53.0.3", 53},
                          Sock{AF_INET, "10.53.0.3", 54}, Sock{AF_INET, "10.53.0.4", 53},
                          Sock{AF_INET6, "fd53::2", 53}, Sock{AF_INET6, "fd53::3", 53}})
      ASSERT_TRUE(resp.add(s)) << s.addr << ":" << s.port;
  }
  resp.start();
  // From here to the end of the test this thread is on the client side, so the block, the queries
  // and the local responder all belong there.
  Enter in(clientFd_.get());
  ASSERT_TRUE(in.ok());
  std::uint16_t id = 100;
  // Before the block every responder answers (the first queries also
  // resolve the neighbours, which may take a few tries).
  for (const char* a : {"10.53.0.2", "10.53.0.3", "10.53.0.4", "fd53::2", "fd53::3"}) {
    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i) answered = udpQuery(a, 53, ++id);
    EXPECT_TRUE(answered) << a;
    EXPECT_TRUE(tcpQuery(a, 53, ++id, kPass)) << a;
  }

  DnsBlockSpec spec;
  spec.table = "talvo_test_" + std::to_string(getpid());
  spec.comment = "talvo game tunnel (dynamic)";
  // No IPv6 server is allowed, so all IPv6 DNS is to be blocked.
  spec.allowed = {ip("10.53.0.2")};
  spec.exempt = {{ip("10.53.0.4"), 53}};
  auto block = nft::applyDnsBlock(spec);
  ASSERT_TRUE(block) << block.error().text;

  const std::string listing = nft("list table inet " + spec.table);
  for (const char* name :
       {"Allow loopback", "Allow tunnel endpoint", "Allow DNS outbound (IPv4)",
        "Allow DNS inbound (IPv4)", "Block DNS outbound (IPv4)", "Block DNS inbound (IPv4)",
        "Block DNS outbound (IPv6)", "Block DNS inbound (IPv6)"})
    EXPECT_THAT(listing, HasSubstr(std::string("comment \"") + name + "\"")) << listing;
  // There is no IPv6 server to allow, so the rule must not be there.
  EXPECT_THAT(listing, Not(HasSubstr("Allow DNS outbound (IPv6)")));
  EXPECT_THAT(listing, HasSubstr("10.53.0.2"));
  // The owner flag ties the table to the netlink socket that made it: the kernel removes the table
  // when that socket closes.
  EXPECT_THAT(listing, HasSubstr("owner"));

  // The queries before the block have already raised these counts, so they are compared with their
  // present values and not with zero.
  const int before3 = resp.count("udp 10.53.0.3:53") + resp.count("tcp 10.53.0.3:53");
  const int before6 = resp.count("udp fd53::3:53") + resp.count("tcp fd53::3:53");
  // The permitted server over both protocols.
  EXPECT_TRUE(udpQuery("10.53.0.2", 53, ++id, kPass));
  EXPECT_TRUE(tcpQuery("10.53.0.2", 53, ++id, kPass));
  // Any other server, over UDP and TCP, IPv4 and IPv6: nothing reaches it.
  EXPECT_FALSE(udpQuery("10.53.0.3", 53, ++id));
  EXPECT_FALSE(tcpQuery("10.53.0.3", 53, ++id));
  EXPECT_FALSE(udpQuery("fd53::3", 53, ++id));
  EXPECT_FALSE(tcpQuery("fd53::3", 53, ++id));
  EXPECT_FALSE(udpQuery("fd53::2", 53, ++id));
  // A blocked TCP connection fails at once, refused, over either family.
  EXPECT_TRUE(tcpRefused("10.53.0.3", 53));
  EXPECT_TRUE(tcpRefused("fd53::3", 53));
  // Unchanged counts show that the queries themselves were stopped, and not just the answers.
  EXPECT_EQ(resp.count("udp 10.53.0.3:53") + resp.count("tcp 10.53.0.3:53"), before3);
  EXPECT_EQ(resp.count("udp fd53::3:53") + resp.count("tcp fd53::3:53"), before6);
  // Other ports are not touched; the tunnel's endpoint on port 53 is exempt (UDP).
  EXPECT_TRUE(udpQuery("10.53.0.3", 54, ++id, kPass));
  EXPECT_TRUE(tcpQuery("10.53.0.3", 54, ++id, kPass));
  EXPECT_TRUE(udpQuery("10.53.0.4", 53, ++id, kPass));
  // Loopback stays open: a local resolver on 127.0.0.1:53 of this namespace.
  {
    Responders local;
    ASSERT_TRUE(local.add({AF_INET, "127.0.0.1", 53}));
    local.start();
    EXPECT_TRUE(udpQuery("127.0.0.1", 53, ++id, kPass));
    EXPECT_TRUE(tcpQuery("127.0.0.1", 53, ++id, kPass));
  }
  // Inbound: DNS arriving from a server that is not allowed is dropped.
  {
    UniqueFd rx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len;
    auto local = sockaddrOf("10.53.0.1", 5353, &len);
    ASSERT_EQ(bind(rx.get(), reinterpret_cast<sockaddr*>(&local), len), 0);
    for (const char* from : {"10.53.0.3", "10.53.0.2"}) {
      const std::uint8_t hello[] = {'h', 'i'};
      ASSERT_EQ(sendto(resp.udp(from, 53), hello, sizeof hello, 0,
                       reinterpret_cast<sockaddr*>(&local), len),
                2);
    }
    pollfd p{rx.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kPass.count())), 1);
    sockaddr_in src{};
    socklen_t sl = sizeof src;
    std::uint8_t buf[8];
    ASSERT_EQ(recvfrom(rx.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl), 2);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &src.sin_addr, text, sizeof text), "10.53.0.2");
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the datagram from 10.53.0.3 came through";
  }

  // Destroying the object has to remove the table before it returns, as the check follows without
  // a wait.
  block.value().reset();
  EXPECT_EQ(ourTables(), "");
  expectOtherTable();
  EXPECT_TRUE(udpQuery("10.53.0.3", 53, ++id, kPass));
  EXPECT_TRUE(tcpQuery("fd53::3", 53, ++id, kPass));
}

TEST_F(DnsBlockNetns, BothFamiliesAllowedAndASecondTableOfTheSameNameRefused) {
  DnsBlockSpec spec;
  spec.table = "talvo_two_" + std::to_string(getpid());
  // Two IPv4 servers and one IPv6 server, so both families get their allow rules and one rule has
  // to cover more than one address.
  spec.allowed = {ip("10.53.0.2"), ip("10.53.0.3"), ip("fd53::2")};
  auto block = apply(spec);
  ASSERT_TRUE(block) << block.error().text;
  const std::string listing = nft("list table inet " + spec.table);
  EXPECT_THAT(listing, HasSubstr("Allow DNS outbound (IPv6)"));
  EXPECT_THAT(listing, HasSubstr("Allow DNS inbound (IPv6)"));
  EXPECT_THAT(listing, HasSubstr("fd53::2"));
  EXPECT_THAT(listing, HasSubstr("10.53.0.3"));

  // The first block is still held here, so its table exists.
  auto again = apply(spec);
  ASSERT_FALSE(again);
  // The kernel refuses it: the name is taken, by a table another socket owns.
  EXPECT_TRUE(again.error().code == Errc::Exists || again.error().code == Errc::Denied)
      << again.error().text;
  EXPECT_THAT(again.error().text, HasSubstr("add table " + spec.table));
  // The refused attempt must leave the first table as it was.
  EXPECT_THAT(nft("list table inet " + spec.table), HasSubstr("Allow DNS outbound (IPv6)"));
}

TEST_F(DnsBlockNetns, ARefusalInTheMiddleLeavesNothing) {
  addOtherTable();
  DnsBlockSpec spec;
  spec.table = "talvo_broken_" + std::to_string(getpid());
  spec.allowed = {ip("10.53.0.2")};
  // Asks for a fault part way through. The kernel applies an nftables batch whole or not at all,
  // so nothing of the table may remain.
  auto block = apply(spec, 6);
  ASSERT_FALSE(block);
  EXPECT_THAT(block.error().text, HasSubstr("missing chain"));
  EXPECT_EQ(ourTables(), "");
  expectOtherTable();
}

TEST_F(DnsBlockNetns, TheKernelRemovesTheTableWhenTheProcessIsKilled) {
  addOtherTable();
  const std::string table = "talvo_kill_" + std::to_string(getpid());
  // The child reports through this pipe once its block is in place.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only what the block needs, then wait to be killed.
    if (setns(clientFd_.get(), CLONE_NEWNET) != 0) _exit(3);
    DnsBlockSpec spec;
    spec.table = table;
    spec.allowed = {ip("10.53.0.2")};
    auto block = nft::applyDnsBlock(spec);
    char ok = block ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    // Never returns, so the block stays in scope with its socket open, and the child never runs on
    // into the test framework.
    for (;;) pause();
  }
  // Without this copy open, a child that dies early gives end of file at once, and the read below
  // fails instead of waiting.
  close(ready[1]);
  // However the test ends, the child does not outlive it.
  struct Reap {
    pid_t pid;
    bool reaped = false;
    ~Reap() {
      // Once the child has been waited for, its pid may be given to another process and must not
      // be signalled.
      if (reaped) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{child};
  char ok = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_THAT(ourTables(), HasSubstr(table));
  // SIGKILL cannot be caught, so no destructor runs in the child; only the kernel can remove the
  // table.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  reap.reaped = true;
  // The socket's release removes the table as the process exits; allow the
  // kernel a moment all the same.
  std::string left = ourTables();
  // Fifty tries 20 ms apart, about a second at most.
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = ourTables();
  }
  EXPECT_EQ(left, "");
  expectOtherTable();
}

TEST_F(DnsBlockNetns, TheRedirectSendsTheMachinesDnsToOneServerUntilItCloses) {
  addOtherTable();
  Responders resp;
  {
    Enter in(serverFd_.get());
    ASSERT_TRUE(in.ok());
    for (const Sock& s : {Sock{AF_INET, "10.53.0.2", 53}, Sock{AF_INET, "10.53.0.3", 53},
                          Sock{AF_INET, "10.53.0.3", 54}, Sock{AF_INET, "10.53.0.4", 53},
                          Sock{AF_INET6, "fd53::3", 53}})
      ASSERT_TRUE(resp.add(s)) << s.addr << ":" << s.port;
  }
  resp.start();
  Enter in(clientFd_.get());
  ASSERT_TRUE(in.ok());
  std::uint16_t id = 500;
  bool answered = false;
  // Resolves the neighbour first, so the counted queries below are not lost to it.
  for (int i = 0; i < 10 && !answered; ++i) answered = udpQuery("10.53.0.3", 53, ++id);
  ASSERT_TRUE(answered);

  DnsRedirectSpec spec;
  spec.table = "talvo_dns_test_" + std::to_string(getpid());
  spec.comment = "talvo game tunnel (dynamic)";
  spec.server = ip("10.53.0.2");
  // The server's own address is kept, so queries already meant for it are not redirected.
  spec.keep = {ip("10.53.0.2")};
  // The client end named in SetUp. The lookup happens in the calling thread's namespace, so it
  // must follow the Enter above; 0 would mean there is no such interface.
  spec.interface = static_cast<int>(if_nametoindex(("tnc" + std::to_string(getpid())).c_str()));
  ASSERT_GT(spec.interface, 0);
  // The client's address on the veth link, which redirected queries are to carry as their source.
  spec.source = ip("10.53.0.1");
  spec.exempt = {{ip("10.53.0.4"), 53}};
  auto redirect = nft::applyDnsRedirect(spec);
  ASSERT_TRUE(redirect) << redirect.error().text;
  const std::string listing = nft("list table inet " + spec.table);
  for (const char* name : {"Keep loopback", "Keep tunnel endpoint", "Keep the tunnel's DNS servers",
                           "Redirect DNS (IPv4)", "Tunnel address for redirected DNS"})
    EXPECT_THAT(listing, HasSubstr(std::string("comment \"") + name + "\"")) << listing;
  EXPECT_THAT(listing, HasSubstr("owner"));

  // Queries to another server, over UDP and TCP, are answered by the one
  // server, as if from the server asked; that other server hears nothing.
  const int before2 = resp.count("udp 10.53.0.2:53") + resp.count("tcp 10.53.0.2:53");
  const int before3 = resp.count("udp 10.53.0.3:53") + resp.count("tcp 10.53.0.3:53");
  EXPECT_TRUE(udpQuery("10.53.0.3", 53, ++id, kPass));
  // A TCP connection completes only if the replies seem to come from the address asked, so this
  // also shows that the way back is translated.
  EXPECT_TRUE(tcpQuery("10.53.0.3", 53, ++id, kPass));
  EXPECT_TRUE(udpQuery("10.53.0.2", 53, ++id, kPass));
  EXPECT_EQ(resp.count("udp 10.53.0.3:53") + resp.count("tcp 10.53.0.3:53"), before3);
  EXPECT_EQ(resp.count("udp 10.53.0.2:53") + resp.count("tcp 10.53.0.2:53"), before2 + 3);
  // Other ports, the exempt endpoint, IPv6 and loopback are left alone.
  const int before4 = resp.count("udp 10.53.0.4:53");
  EXPECT_TRUE(udpQuery("10.53.0.3", 54, ++id, kPass));
  EXPECT_TRUE(udpQuery("10.53.0.4", 53, ++id, kPass));
  EXPECT_EQ(resp.count("udp 10.53.0.4:53"), before4 + 1);
  EXPECT_TRUE(udpQuery("fd53::3", 53, ++id, kPass));
  {
    Responders local;
    ASSERT_TRUE(local.add({AF_INET, "127.0.0.1", 53}));
    local.start();
    EXPECT_TRUE(udpQuery("127.0.0.1", 53, ++id, kPass));
    // The count shows that the local responder answered and not the redirect's server.
    EXPECT_EQ(local.count("udp 127.0.0.1:53"), 1);
  }

  redirect.value().reset();
  EXPECT_EQ(ourTables(), "");
  expectOtherTable();
  const int after3 = resp.count("udp 10.53.0.3:53");
  EXPECT_TRUE(udpQuery("10.53.0.3", 53, ++id, kPass));
  EXPECT_EQ(resp.count("udp 10.53.0.3:53"), after3 + 1);
}

// Needs neither root nor the namespaces, because the specs are turned down before any request
// reaches the kernel.
TEST(Nftables, BadSpecsAreRefusedBeforeTheKernel) {
  DnsBlockSpec spec;
  spec.table = "";
  auto r = nft::applyDnsBlock(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Invalid);
  spec.table = "talvo_x";
  // The table now has a name, so the address is what is wrong: its family is neither IPv4 nor
  // IPv6.
  spec.allowed = {IpAddr{AF_UNIX, {}}};
  r = nft::applyDnsBlock(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Invalid);

  // The redirect takes IPv4 addresses and an interface.
  DnsRedirectSpec redirect;
  redirect.server = ip("fd53::2");
  redirect.source = ip("10.53.0.1");
  redirect.interface = 1;
  r = nft::applyDnsRedirect(redirect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Invalid);
  // With the server corrected, the interface index of 0 is the one fault left.
  redirect.server = ip("10.53.0.2");
  redirect.interface = 0;
  r = nft::applyDnsRedirect(redirect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Invalid);
}

}  // namespace
}  // namespace talvo::platform
