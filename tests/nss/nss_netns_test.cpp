// The name-service module as programs meet it: glibc loads it through a
// private nsswitch.conf (made by packaging/nsswitch-entry from "files dns")
// from a library path of the test's own, inside a network and mount
// namespace of the test's own. In there:
//   10.53.0.1  the rule's name server (a responder of this test),
//   10.53.0.2  the machine's DNS server of resolv.conf (answers every name
//              with 10.77.0.2, so that "resolves as before" shows),
//   10.53.0.3  a name server that never answers,
//   10.53.0.4  one that answers every name with its own address.
// The policy table's folder is a tmpfs of the namespace; the machine's
// /etc, /lib and table are never touched. Lookups run as a user that exists
// only in the namespace's private passwd file. Needs root; skips elsewhere.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nss/tests/dns_message.h"
#include "platform/nrpt_table.h"
#include "src/dns/zones.h"

namespace {

using namespace std::chrono_literals;
using namespace talvo::nss::testing;
namespace fs = std::filesystem;

constexpr const char* kRuleServer = "10.53.0.1";
constexpr const char* kMachineDns = "10.53.0.2";
constexpr const char* kSilentServer = "10.53.0.3";
constexpr const char* kOwnServer = "10.53.0.4";
constexpr const char* kRuleAnswer = "10.66.0.1";
constexpr const char* kRuleAnswer6 = "fd66::1";
constexpr const char* kMachineAnswer = "10.77.0.2";
constexpr const char* kTableDir = "/var/lib/talvo-powershell";
constexpr const char* kTable = "/var/lib/talvo-powershell/nrpt.json";
constexpr const char* kUser = "talvo-nss-test";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string find_tool(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (access(p, X_OK) == 0) return p;
  return "";
}

struct Ran {
  int code = -1;
  std::string out;
  std::chrono::milliseconds took{0};
};

// Runs argv with the environment, as uid/gid when given; its output.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::optional<uid_t> uid = std::nullopt, gid_t gid = 0) {
  Ran r;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return r;
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    if (uid) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*uid) != 0 || setuid(0) == 0) {
        _exit(125);
      }
    }
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A DNS server on port 53 of an address in the namespace: `answer` makes
// the reply to each query (none: it stays silent). Records the names asked.
class Responder {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& query)>;
  Responder(const char* address, Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, address, &a.sin_addr);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }
  bool was_asked(const std::string& name) {
    for (const auto& n : asked())
      if (n == name) return true;
    return false;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const std::string q(buf, static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        asked_.push_back(dotted(questionOf(q).name));
      }
      if (auto r = answer_(q)) {
        sendto(fd_, r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  Answer answer_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// A DNS server on TCP port 53 of an address in the namespace: one query
// per connection, answered with `answer` (two-byte length first).
class TcpResponder {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& query)>;
  TcpResponder(const char* address, Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, address, &a.sin_addr);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~TcpResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_; }

 private:
  static bool read_all(int fd, char* p, size_t n) {
    while (n > 0) {
      const ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char len[2];
      if (read_all(c, len, 2)) {
        std::string q(static_cast<size_t>((static_cast<unsigned char>(len[0]) << 8) |
                                          static_cast<unsigned char>(len[1])),
                      '\0');
        if (read_all(c, q.data(), q.size())) {
          ++queries_;
          if (auto r = answer_(q)) {
            const std::string framed = be16(static_cast<unsigned>(r->size())) + *r;
            // In two pieces, as a stream may bring it.
            const size_t half = framed.size() / 2;
            (void)!write(c, framed.data(), half);
            std::this_thread::sleep_for(5ms);
            (void)!write(c, framed.data() + half, framed.size() - half);
          }
        }
      }
      close(c);
    }
  }
  Answer answer_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Answers A and AAAA queries with the addresses; names starting with
// "gone." with a name error.
std::optional<std::string> answer_with(const std::string& q, const std::string& v4,
                                       const std::string& v6) {
  const Question question = questionOf(q);
  if (!question.ok) return std::nullopt;
  if (dotted(question.name).rfind("gone.", 0) == 0) return reply(q, 3, {});
  unsigned char a4[4], a6[16];
  inet_pton(AF_INET, v4.c_str(), a4);
  inet_pton(AF_INET6, v6.c_str(), a6);
  if (question.type == 1)
    return reply(q, 0, {{kQuestionName, 1, std::string(reinterpret_cast<char*>(a4), 4)}});
  if (question.type == 28 && !v6.empty())
    return reply(q, 0, {{kQuestionName, 28, std::string(reinterpret_cast<char*>(a6), 16)}});
  return reply(q, 0, {});
}

class NssNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
    ip_ = find_tool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    getent_ = find_tool({"/usr/bin/getent", "/bin/getent"});
    if (ip_.empty() || getent_.empty()) GTEST_SKIP() << "needs ip (iproute2) and getent";
    for (const char* f :
         {"/etc/nsswitch.conf", "/etc/resolv.conf", "/etc/hosts", "/etc/passwd", "/etc/group"}) {
      struct stat st {};
      if (stat(f, &st) != 0 || !S_ISREG(st.st_mode))
        GTEST_SKIP() << f << " is not a file to mount over";
    }
    char tmpl[] = "/tmp/nss-netns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ / "lib");
    chmod((dir_ / "lib").c_str(), 0755);
    fs::copy_file(TALVO_NSS_MODULE, dir_ / "lib" / "libnss_talvo.so.2");
    chmod((dir_ / "lib" / "libnss_talvo.so.2").c_str(), 0644);

    std::ofstream(dir_ / "nsswitch.conf")
        << "passwd:         files\ngroup:          files\nhosts:          files dns\n";
    const Ran added =
        run({"/bin/sh", TALVO_NSSWITCH_ENTRY, "add", (dir_ / "nsswitch.conf").string()},
            {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(added.code, 0) << added.out;
    ASSERT_EQ(read_file(dir_ / "nsswitch.conf"),
              "passwd:         files\ngroup:          files\n"
              "hosts:          files talvo [!UNAVAIL=return] dns\n");
    std::ofstream(dir_ / "resolv.conf")
        << "nameserver " << kMachineDns << "\noptions timeout:1 attempts:1\n";
    std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n";
    // A user of the namespace's own: a uid and gid that the machine does not use.
    for (uid_ = 61000; getpwuid(uid_) || getgrgid(uid_); ++uid_) {
    }
    std::ofstream(dir_ / "passwd") << read_file("/etc/passwd") << kUser << ":x:" << uid_ << ":"
                                   << uid_ << "::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(dir_ / "group") << read_file("/etc/group") << kUser << ":x:" << uid_ << ":\n";
    for (const char* f : {"nsswitch.conf", "resolv.conf", "hosts", "passwd", "group"})
      chmod((dir_ / f).c_str(), 0644);
    env_ = {"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=" + (dir_ / "lib").string(), "LC_ALL=C"};
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs body on a thread in new network and mount namespaces set up as
  // described at the top; the namespaces go away with the thread.
  void in_namespace(const std::function<void()>& body) {
    std::thread t([&] {
      ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << std::strerror(errno);
      // Nothing mounted here may reach the machine's mount namespace.
      ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      for (const char* f : {"nsswitch.conf", "resolv.conf", "hosts", "passwd", "group"}) {
        const std::string target = std::string("/etc/") + f;
        ASSERT_EQ(mount((dir_ / f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
            << target << ": " << std::strerror(errno);
      }
      // The machine's name-service cache daemon must not answer for the namespace.
      for (const char* d : {"/run/nscd", "/var/run/nscd"}) {
        if (fs::is_directory(d)) mount("tmpfs", d, "tmpfs", 0, "mode=0755");
      }
      // The table's folder is made on a tmpfs over all of /var/lib, never on
      // the machine's: a folder that another test makes and removes there
      // while this one runs would take a tmpfs mounted on it away with it.
      ASSERT_EQ(mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
      fs::create_directories(kTableDir);
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"link", "set", "lo", "up"},
            {"addr", "add", std::string(kRuleServer) + "/32", "dev", "lo"},
            {"addr", "add", std::string(kMachineDns) + "/32", "dev", "lo"},
            {"addr", "add", std::string(kSilentServer) + "/32", "dev", "lo"},
            {"addr", "add", std::string(kOwnServer) + "/32", "dev", "lo"},
            // An IPv6 address besides ::1, so that getaddrinfo asks for both
            // families (AI_ADDRCONFIG).
            {"addr", "add", "fd53::9/128", "dev", "lo"}}) {
        std::vector<std::string> argv{ip_};
        argv.insert(argv.end(), args.begin(), args.end());
        const Ran r = run(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        ASSERT_EQ(r.code, 0) << r.out;
      }
      Responder machine(kMachineDns,
                        [](const std::string& q) { return answer_with(q, kMachineAnswer, ""); });
      Responder rule(kRuleServer, [](const std::string& q) {
        return answer_with(q, kRuleAnswer, kRuleAnswer6);
      });
      Responder silent(kSilentServer, [](const std::string&) { return std::nullopt; });
      ASSERT_TRUE(machine.ok() && rule.ok() && silent.ok());
      machine_ = &machine;
      rule_ = &rule;
      body();
      machine_ = rule_ = nullptr;
    });
    t.join();
  }

  // getent as the namespace's unprivileged user.
  Ran getent(const std::string& db, const std::string& key) {
    return run({getent_, db, key}, env_, uid_, uid_);
  }

  // The desktop program's pieces (tests/nss/dns_probe.cpp) with the module
  // on their library path; as root, as the stand-in changes the table.
  Ran probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TALVO_DNS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env_);
  }

  void write_table(const std::string& text, mode_t mode = 0644) {
    const std::string tmp = std::string(kTable) + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    chmod(tmp.c_str(), mode);
    ASSERT_EQ(rename(tmp.c_str(), kTable), 0);
  }

  static std::string rule_table(const char* server) {
    return std::string(R"({"cacheClears":0,"rules":[{"comment":"talvo","name":"{1}",)") +
           R"("nameServers":[")" + server +
           R"("],"namespace":[".example-zone.test","example-zone.test"]}]})";
  }

  fs::path dir_;
  std::string ip_, getent_;
  uid_t uid_ = 0;
  std::vector<std::string> env_;
  Responder* machine_ = nullptr;
  Responder* rule_ = nullptr;
};

TEST_F(NssNamespace, ANameUnderTheRuleIsAskedOfItsServerAndOthersResolveAsBefore) {
  in_namespace([&] {
    // Before any rule, the machine's DNS answers.
    Ran r = getent("ahosts", "a.example-zone.test");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(kMachineAnswer), std::string::npos) << r.out;
    machine_->forget();

    // The rule as game DNS mode writes it, through the stand-in.
    r = probe({"connect", kRuleServer, "example-zone.test"});
    ASSERT_EQ(r.code, 0) << r.out;
    auto table = talvo::platform::readNrptTable(kTable);
    ASSERT_TRUE(table.ok() && table.value().rules.size() == 1u) << read_file(kTable);

    for (const char* name : {"a.example-zone.test", "example-zone.test", "A.Example-Zone.Test."}) {
      r = getent("ahosts", name);
      EXPECT_EQ(r.code, 0) << name << ": " << r.out;
      EXPECT_NE(r.out.find(kRuleAnswer), std::string::npos) << name << ": " << r.out;
      EXPECT_NE(r.out.find(kRuleAnswer6), std::string::npos) << name << ": " << r.out;
      EXPECT_EQ(r.out.find(kMachineAnswer), std::string::npos) << name << ": " << r.out;
    }
    // IPv4 only (getaddrinfo's per-family lookup) and gethostbyname2.
    r = getent("ahostsv4", "b.example-zone.test");
    EXPECT_NE(r.out.find(kRuleAnswer), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kRuleAnswer6), std::string::npos) << r.out;
    r = getent("hosts", "c.example-zone.test");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("c.example-zone.test"), std::string::npos) << r.out;
    EXPECT_FALSE(machine_->was_asked("a.example-zone.test"));
    EXPECT_TRUE(rule_->was_asked("a.example-zone.test"));

    // Names outside every namespace.
    for (const char* name : {"www.other.test", "xexample-zone.test", "example-zone.test.other"}) {
      r = getent("ahosts", name);
      EXPECT_EQ(r.code, 0) << name << ": " << r.out;
      EXPECT_NE(r.out.find(kMachineAnswer), std::string::npos) << name << ": " << r.out;
      EXPECT_FALSE(rule_->was_asked(name)) << name;
    }
    r = getent("ahosts", "localhost");
    EXPECT_NE(r.out.find("127.0.0.1"), std::string::npos) << r.out;

    // Off again: the rule's names resolve as before.
    r = probe({"disconnect"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = getent("ahosts", "a.example-zone.test");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(kMachineAnswer), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kRuleAnswer), std::string::npos) << r.out;
  });
}

TEST_F(NssNamespace, ANameErrorFromTheRuleServerEndsTheLookup) {
  in_namespace([&] {
    write_table(rule_table(kRuleServer));
    const Ran r = getent("ahosts", "gone.example-zone.test");
    EXPECT_EQ(r.code, 2) << r.out;  // getent: not found
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(rule_->was_asked("gone.example-zone.test"));
    EXPECT_FALSE(machine_->was_asked("gone.example-zone.test"));
    // Well before the time a silent server gets.
    EXPECT_LT(r.took, 2000ms);
  });
}

TEST_F(NssNamespace, AServerThatNeverAnswersFailsTheLookupWithinThreeSeconds) {
  in_namespace([&] {
    write_table(rule_table(kSilentServer));
    const Ran r = getent("ahosts", "a.example-zone.test");
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_LT(r.took, 3000ms);
    EXPECT_GE(r.took, 2000ms);  // it did wait for the server
    EXPECT_FALSE(machine_->was_asked("a.example-zone.test"));
  });
}

TEST_F(NssNamespace, ATableThatIsNoTableChangesNothing) {
  in_namespace([&] {
    std::string big = rule_table(kRuleServer);
    big.insert(1, R"("pad":")" + std::string(1100 * 1024, 'x') + R"(",)");
    struct Case {
      const char* what;
      std::string text;
      mode_t mode;
    };
    const Case cases[] = {
        {"not JSON", "{\"rules\":[", 0644},
        {"no rules list", R"({"cacheClears":1})", 0644},
        {"a server that is no address",
         R"({"rules":[{"nameServers":["ns.test"],"namespace":[".example-zone.test"]}]})", 0644},
        {"world-writable", rule_table(kRuleServer), 0666},
        {"over a megabyte", big, 0644},
    };
    for (const auto& c : cases) {
      write_table(c.text, c.mode);
      const Ran r = getent("ahosts", "a.example-zone.test");
      EXPECT_EQ(r.code, 0) << c.what << ": " << r.out;
      EXPECT_NE(r.out.find(kMachineAnswer), std::string::npos) << c.what << ": " << r.out;
    }
    EXPECT_TRUE(rule_->asked().empty());
    // Unreadable for the user, or gone: no rules either.
    write_table(rule_table(kRuleServer), 0600);
    Ran r = getent("ahosts", "a.example-zone.test");
    EXPECT_NE(r.out.find(kMachineAnswer), std::string::npos) << r.out;
    fs::remove(kTable);
    r = getent("ahosts", "a.example-zone.test");
    EXPECT_NE(r.out.find(kMachineAnswer), std::string::npos) << r.out;
    EXPECT_TRUE(rule_->asked().empty());
  });
}

// The module called directly in this process (dlopen): the table is read
// again when it changes, and the caller's buffer is never overrun.
TEST_F(NssNamespace, TheModuleRereadsAChangedTableAndAsksForABiggerBuffer) {
  in_namespace([&] {
    void* lib = dlopen((dir_ / "lib" / "libnss_talvo.so.2").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using ByName4 =
        nss_status (*)(const char*, gaih_addrtuple**, char*, size_t, int*, int*, int32_t*);
    using ByName2 = nss_status (*)(const char*, int, hostent*, char*, size_t, int*, int*);
    auto by4 = reinterpret_cast<ByName4>(dlsym(lib, "_nss_talvo_gethostbyname4_r"));
    auto by2 = reinterpret_cast<ByName2>(dlsym(lib, "_nss_talvo_gethostbyname2_r"));
    ASSERT_TRUE(by4 && by2);
    EXPECT_NE(dlsym(lib, "_nss_talvo_gethostbyname3_r"), nullptr);

    auto lookup4 = [&](const char* name, std::vector<std::string>* out) {
      char buf[2048];
      gaih_addrtuple* at = nullptr;
      int err = 0, herr = 0;
      int32_t ttl = 0;
      const nss_status s = by4(name, &at, buf, sizeof buf, &err, &herr, &ttl);
      for (; s == NSS_STATUS_SUCCESS && at; at = at->next) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(at->family, at->addr, text, sizeof text);
        out->push_back(text);
      }
      return s;
    };
    std::vector<std::string> got;
    EXPECT_EQ(lookup4("a.example-zone.test", &got), NSS_STATUS_UNAVAIL);  // no table yet
    write_table(rule_table(kRuleServer));
    EXPECT_EQ(lookup4("a.example-zone.test", &got), NSS_STATUS_SUCCESS);
    EXPECT_EQ(got, (std::vector<std::string>{kRuleAnswer, kRuleAnswer6}));
    // The same size, another server: read again all the same.
    write_table(rule_table(kMachineDns));
    got.clear();
    EXPECT_EQ(lookup4("a.example-zone.test", &got), NSS_STATUS_SUCCESS);
    EXPECT_EQ(got, (std::vector<std::string>{kMachineAnswer}));
    // A name outside the rule is left to the next source at once.
    EXPECT_EQ(lookup4("a.other.test", &got), NSS_STATUS_UNAVAIL);

    // A buffer too small: "try again" with ERANGE, nothing written past it;
    // the call again with a bigger one is answered without asking again.
    machine_->forget();
    char small[40];
    std::memset(small, 0x5A, sizeof small);
    hostent h{};
    int err = 0, herr = 0;
    EXPECT_EQ(by2("a.example-zone.test", AF_INET, &h, small, 16, &err, &herr), NSS_STATUS_TRYAGAIN);
    EXPECT_EQ(err, ERANGE);
    for (size_t i = 16; i < sizeof small; ++i) EXPECT_EQ(small[i], 0x5A) << i;
    char big[1024];
    EXPECT_EQ(by2("a.example-zone.test", AF_INET, &h, big, sizeof big, &err, &herr),
              NSS_STATUS_SUCCESS);
    ASSERT_NE(h.h_addr_list[0], nullptr);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, h.h_addr_list[0], text, sizeof text);
    EXPECT_STREQ(text, kMachineAnswer);
    EXPECT_STREQ(h.h_name, "a.example-zone.test");
    EXPECT_EQ(machine_->asked(), std::vector<std::string>{"a.example-zone.test"});
    dlclose(lib);
  });
}

// verified through the system's resolver: true when the verification host
// (under one of the built-in zones) resolves to the rule's server itself.
TEST_F(NssNamespace, TheDesktopProgramVerifiesTheRuleThroughTheSystemResolver) {
  in_namespace([&] {
    const std::string host(talvo::dns::kVerificationHost);
    const std::string zone = host.substr(host.find('.') + 1);
    // A server that answers every name with its own address.
    Responder own(kOwnServer, [](const std::string& q) { return answer_with(q, kOwnServer, ""); });
    ASSERT_TRUE(own.ok());

    Ran r = probe({"verify", kOwnServer});
    EXPECT_EQ(r.out, "false\n");  // no rule: the machine's DNS answers
    EXPECT_TRUE(machine_->was_asked(host));
    machine_->forget();
    r = probe({"connect", kOwnServer, zone});
    ASSERT_EQ(r.code, 0) << r.out;
    r = probe({"verify", kOwnServer});
    EXPECT_EQ(r.out, "true\n");
    EXPECT_TRUE(own.was_asked(host));

    // A server that answers with another address.
    r = probe({"connect", kRuleServer, zone});
    ASSERT_EQ(r.code, 0) << r.out;
    r = probe({"verify", kRuleServer});
    EXPECT_EQ(r.out, "false\n");
    EXPECT_TRUE(rule_->was_asked(host));
    // One that does not answer at all.
    r = probe({"connect", kSilentServer, zone});
    ASSERT_EQ(r.code, 0) << r.out;
    r = probe({"verify", kSilentServer});
    EXPECT_EQ(r.out, "false\n");
    EXPECT_FALSE(machine_->was_asked(host));
  });
}

// A table that anyone but root could have put there, or changed, sends no
// lookup anywhere: only one of root's, in root's folder, reached without a
// link, is taken.
TEST_F(NssNamespace, ATableThatIsNotRootsAloneIsIgnored) {
  in_namespace([&] {
    const std::string table = rule_table(kRuleServer);
    // Root's table in another folder of root's, for the links to point at.
    const fs::path elsewhere = "/var/lib/talvo-elsewhere";
    fs::create_directories(elsewhere);
    chmod(elsewhere.c_str(), 0755);
    std::ofstream(elsewhere / "nrpt.json") << table;
    chmod((elsewhere / "nrpt.json").c_str(), 0644);
    auto fresh_folder = [&] {
      fs::remove_all(kTableDir);
      fs::create_directory(kTableDir);
      chmod(kTableDir, 0755);
    };
    struct Case {
      const char* what;
      std::function<void()> plant;
    };
    const Case cases[] = {
        {"a file of another user",
         [&] {
           write_table(table);
           ASSERT_EQ(chown(kTable, uid_, uid_), 0);
         }},
        {"a group-writable file", [&] { write_table(table, 0664); }},
        {"a link to root's table",
         [&] { ASSERT_EQ(symlink((elsewhere / "nrpt.json").c_str(), kTable), 0); }},
        {"a folder of another user",
         [&] {
           write_table(table);
           ASSERT_EQ(chown(kTableDir, uid_, uid_), 0);
         }},
        {"a folder anyone may write to",
         [&] {
           write_table(table);
           chmod(kTableDir, 0777);
         }},
        {"a group-writable folder",
         [&] {
           write_table(table);
           chmod(kTableDir, 0775);
         }},
        {"a folder that is a link",
         [&] {
           fs::remove_all(kTableDir);
           ASSERT_EQ(symlink(elsewhere.c_str(), kTableDir), 0);
         }},
    };
    // Root's own table in root's own folder is taken: the cases below
    // differ from it in one thing each.
    fresh_folder();
    write_table(table);
    Ran r = getent("ahosts", "a.example-zone.test");
    ASSERT_NE(r.out.find(kRuleAnswer), std::string::npos) << r.out;
    rule_->forget();
    for (const auto& c : cases) {
      fresh_folder();
      c.plant();
      r = getent("ahosts", "a.example-zone.test");
      EXPECT_EQ(r.code, 0) << c.what << ": " << r.out;
      EXPECT_NE(r.out.find(kMachineAnswer), std::string::npos) << c.what << ": " << r.out;
      EXPECT_EQ(r.out.find(kRuleAnswer), std::string::npos) << c.what << ": " << r.out;
    }
    EXPECT_TRUE(rule_->asked().empty());
  });
}

// Game DNS mode's rules, written through the stand-in by root whose umask
// lets everything through: the folder and the file are root's alone.
TEST_F(NssNamespace, TheStandInMakesTheTableRootsAloneUnderAnyUmask) {
  in_namespace([&] {
    struct Case {
      const char* what;
      std::function<void()> before;
    };
    const Case cases[] = {
        {"no folder yet", [] { fs::remove_all(kTableDir); }},
        {"a folder left open by an older version",
         [] {
           fs::create_directories(kTableDir);
           chmod(kTableDir, 0777);
         }},
    };
    for (const auto& c : cases) {
      c.before();
      const mode_t old = umask(0);
      Ran r = probe({"connect", kRuleServer, "example-zone.test"});
      umask(old);
      ASSERT_EQ(r.code, 0) << c.what << ": " << r.out;
      struct stat folder {
      }, file{};
      ASSERT_EQ(lstat(kTableDir, &folder), 0) << c.what;
      ASSERT_EQ(lstat(kTable, &file), 0) << c.what;
      EXPECT_TRUE(S_ISDIR(folder.st_mode)) << c.what;
      EXPECT_EQ(folder.st_mode & 07777, 0755u) << c.what;
      EXPECT_EQ(folder.st_uid, 0u) << c.what;
      EXPECT_TRUE(S_ISREG(file.st_mode)) << c.what;
      EXPECT_EQ(file.st_mode & 07777, 0644u) << c.what;
      EXPECT_EQ(file.st_uid, 0u) << c.what;
      // And the module takes it.
      r = getent("ahosts", "a.example-zone.test");
      EXPECT_NE(r.out.find(kRuleAnswer), std::string::npos) << c.what << ": " << r.out;
      r = probe({"disconnect"});
      EXPECT_EQ(r.code, 0) << c.what << ": " << r.out;
    }
  });
}

// A program that cancels lookups which take too long (tests/nss/
// cancel_probe.cpp): afterwards its lookups still answer, and nothing of
// the cancelled ones stays open.
TEST_F(NssNamespace, LookupsCancelledInFlightLeaveNoLockHeldAndNoDescriptorOpen) {
  in_namespace([&] {
    // The module first, so that glibc's own sources are not what the
    // cancellations meet.
    std::ofstream(dir_ / "nsswitch-first.conf")
        << "passwd: files\ngroup: files\nhosts: talvo [!UNAVAIL=return] dns\n";
    chmod((dir_ / "nsswitch-first.conf").c_str(), 0644);
    ASSERT_EQ(mount((dir_ / "nsswitch-first.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                    nullptr),
              0)
        << std::strerror(errno);
    write_table(std::string(R"({"cacheClears":0,"rules":[)") +
                R"({"comment":"talvo","name":"{1}","nameServers":[")" + kSilentServer +
                R"("],"namespace":[".slow-zone.test"]},)" +
                R"({"comment":"talvo","name":"{2}","nameServers":[")" + kRuleServer +
                R"("],"namespace":[".example-zone.test"]}]})");
    const Ran r = run(
        {TALVO_CANCEL_PROBE, kTable, "a.slow-zone.test", "a.example-zone.test", "www.other.test"},
        env_);
    umount("/etc/nsswitch.conf");
    ASSERT_EQ(r.code, 0) << "a lookup never ended: " << r.out;
    std::istringstream lines(r.out);
    std::string word;
    int cancelled = -1, total = -1, before = -1, after = -2;
    std::string of, fast, unruled;
    lines >> word >> cancelled >> of >> total;
    EXPECT_EQ(word, "slow-cancelled") << r.out;
    lines >> word >> before >> after;
    EXPECT_EQ(word, "descriptors") << r.out;
    lines >> word >> fast >> word >> unruled;
    // Every lookup of the silent server's names ended by its cancellation,
    // in the wait for the server.
    EXPECT_GT(total, 0) << r.out;
    EXPECT_EQ(cancelled, total) << r.out;
    EXPECT_EQ(after, before) << r.out;
    EXPECT_EQ(fast, kRuleAnswer) << r.out;
    EXPECT_EQ(unruled, kMachineAnswer) << r.out;
  });
}

// A CNAME target that is no host name (blanks, line feeds, shell text,
// terminal escapes) never becomes a program's canonical name: the
// question's name does, as with glibc's own DNS source.
TEST_F(NssNamespace, ANameFromTheServerThatIsNoHostNameIsNotHandedOn) {
  in_namespace([&] {
    const std::vector<std::string> targets = {"edge-1.cdn_x.test",  // a host name: taken
                                              "evil name.test",
                                              "a\nb.test",
                                              "$(touch pwned).test",
                                              "a;reboot.test",
                                              "\x1b]0;owned\x07.test",
                                              "-leading.test",
                                              std::string("\xc3\xa9t\xc3\xa9.test")};
    Responder own(kOwnServer, [&targets](const std::string& q) -> std::optional<std::string> {
      const Question question = questionOf(q);
      const std::string name = dotted(question.name);
      const size_t i = static_cast<size_t>(std::atoi(name.c_str() + 1));
      if (name[0] != 'c' || i >= targets.size()) return reply(q, 3, {});
      if (question.type != 1) return reply(q, 0, {{kQuestionName, 5, wireName(targets[i])}});
      return reply(q, 0,
                   {{kQuestionName, 5, wireName(targets[i])},
                    {wireName(targets[i]), 1, ipv4(10, 66, 1, static_cast<unsigned>(i))}});
    });
    ASSERT_TRUE(own.ok());
    write_table(rule_table(kOwnServer));
    for (size_t i = 0; i < targets.size(); ++i) {
      const std::string name = "c" + std::to_string(i) + ".example-zone.test";
      const std::string want = i == 0 ? targets[0] : name;
      const std::string address = "10.66.1." + std::to_string(i);
      // gethostbyname2: h_name.
      Ran r = getent("hosts", name);
      EXPECT_EQ(r.code, 0) << name << ": " << r.out;
      std::istringstream h(r.out);
      std::string got_address, got_name;
      h >> got_address >> got_name;
      EXPECT_EQ(got_address, address) << r.out;
      EXPECT_EQ(got_name, want) << r.out;
      // getaddrinfo: ai_canonname, on the first line.
      r = getent("ahosts", name);
      EXPECT_EQ(r.code, 0) << name << ": " << r.out;
      std::istringstream a(r.out);
      std::string kind, canonical;
      a >> got_address >> kind >> canonical;
      EXPECT_EQ(got_address, address) << r.out;
      EXPECT_EQ(canonical, want) << r.out;
      if (i > 0) {
        for (const char* bad : {"\x1b", "$(", ";", "\xc3"}) {
          EXPECT_EQ(r.out.find(bad), std::string::npos) << name;
        }
      }
    }
  });
}

// A reply too big for a datagram comes truncated: the query is asked again
// over TCP. Without a TCP server, the addresses the datagram held are the
// answer.
TEST_F(NssNamespace, ATruncatedReplyIsAskedAgainOverTcp) {
  in_namespace([&] {
    auto addresses = [](size_t n) {
      std::vector<Rr> rrs;
      for (size_t i = 1; i <= n; ++i) {
        rrs.push_back({kQuestionName, 1, ipv4(10, 66, 2, static_cast<unsigned>(i))});
      }
      return rrs;
    };
    Responder own(kOwnServer, [&](const std::string& q) -> std::optional<std::string> {
      if (questionOf(q).type != 1) return reply(q, 0, {});
      return reply(q, 0, addresses(1), true);
    });
    ASSERT_TRUE(own.ok());
    write_table(rule_table(kOwnServer));
    {
      TcpResponder tcp(kOwnServer, [&](const std::string& q) -> std::optional<std::string> {
        return reply(q, 0, addresses(40));
      });
      ASSERT_TRUE(tcp.ok());
      const Ran r = getent("ahostsv4", "a.example-zone.test");
      EXPECT_EQ(r.code, 0) << r.out;
      for (const char* a : {"10.66.2.1 ", "10.66.2.2 ", "10.66.2.39 ", "10.66.2.40 "}) {
        EXPECT_NE(r.out.find(a), std::string::npos) << a << " in " << r.out;
      }
      EXPECT_EQ(tcp.queries(), 1);
    }
    const Ran r = getent("ahostsv4", "b.example-zone.test");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("10.66.2.1 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("10.66.2.2 "), std::string::npos) << r.out;
  });
}

// getaddrinfo's buffer is too small for the answer, and glibc calls again
// with bigger ones: the server is asked once.
TEST_F(NssNamespace, ABiggerBufferIsAnsweredWithoutAskingTheServerAgain) {
  in_namespace([&] {
    Responder own(kOwnServer, [](const std::string& q) -> std::optional<std::string> {
      const bool v4 = questionOf(q).type == 1;
      std::vector<Rr> rrs;
      for (unsigned i = 1; i <= 48; ++i) {
        std::string a6(16, '\0');
        a6[0] = static_cast<char>(0xfd);
        a6[1] = 0x66;
        a6[15] = static_cast<char>(i);
        rrs.push_back({kQuestionName, v4 ? 1u : 28u, v4 ? ipv4(10, 66, 3, i) : a6});
      }
      return reply(q, 0, rrs);
    });
    ASSERT_TRUE(own.ok());
    write_table(rule_table(kOwnServer));
    // 96 addresses take more than the first buffers glibc tries.
    const Ran r = getent("ahosts", "a.example-zone.test");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const char* a : {"10.66.3.1 ", "10.66.3.48 ", "fd66::1 ", "fd66::30 "}) {
      EXPECT_NE(r.out.find(a), std::string::npos) << a << " in " << r.out;
    }
    EXPECT_EQ(own.asked(),
              (std::vector<std::string>{"a.example-zone.test", "a.example-zone.test"}));
  });
}

}  // namespace
