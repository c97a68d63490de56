/*
 * Checks the resolvectl commands behind DnsSettings: their order and environment, the undo after a
 * failed step, and the answers when resolved is not there. FakeResolved supplies the program path
 * and the socket, and FakeProcesses records commands in place of running them, except in one test
 * that runs a real script through systemProcesses(). The last two tests cover the machine's own
 * settings object and FakeDnsSettings. An Error that converts to false is success, so EXPECT_FALSE
 * around a call expects it to work.
 */
#include "platform/dns_settings.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/processes.h"
#include "platform/testing/fake_dns_settings.h"
#include "platform/testing/fake_processes.h"
#include "platform/unique_fd.h"

namespace talvo::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeProcesses;

IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

// A stand-in for resolved's installation: a program file and, while
// `running`, a socket that listens.
class FakeResolved {
 public:
  // `program` is the body of the script, written after its #!/bin/sh line; the default succeeds
  // whatever the arguments.
  explicit FakeResolved(bool running = true, const std::string& program = "exit 0\n") {
    std::string tmpl = "/tmp/talvo-dns-" + std::to_string(getpid()) + "-XXXXXX";
    dir = mkdtemp(tmpl.data());
    paths.resolvectl = dir + "/resolvectl";
    paths.socket = dir + "/io.systemd.Resolve";
    std::ofstream(paths.resolvectl) << "#!/bin/sh\n" << program;
    chmod(paths.resolvectl.c_str(), 0755);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy stops one byte short of the array, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A socket that is there but not listened on is what a crashed resolved
    // leaves behind.
    if (running) listen(listener_.get(), 4);
  }
  ~FakeResolved() { fs::remove_all(dir); }

  std::string dir;
  ResolvedPaths paths;

 private:
  // Held as a member so that the socket goes on listening for as long as the object lives. Closing
  // it would leave the socket's file behind with nobody on it.
  UniqueFd listener_;
};

using Argv = std::vector<std::string>;

// The command lines alone, in the order they were run, so that a whole exchange can be compared in
// one expectation.
std::vector<Argv> argvs(const FakeProcesses& p) {
  std::vector<Argv> out;
  for (const auto& c : p.runs()) out.push_back(c.argv);
  return out;
}

TEST(ResolvedDnsSettings, RunsResolvectlAtItsPathWithAFixedEnvironment) {
  FakeResolved resolved;
  FakeProcesses processes;
  auto dns = makeResolvedDnsSettings(processes, resolved.paths);
  const std::string& rc = resolved.paths.resolvectl;
  EXPECT_TRUE(dns->available());
  EXPECT_FALSE(dns->setServers(7, {ip("10.64.0.1"), ip("fd00::53")}));
  EXPECT_FALSE(dns->revert(7));
  EXPECT_FALSE(dns->flushCache());
  // setServers takes three commands: all servers, IPv4 and IPv6 alike, in one "dns", then the "~."
  // domain, then the default route. revert and flushCache take one each.
  EXPECT_EQ(argvs(processes), (std::vector<Argv>{{rc, "dns", "7", "10.64.0.1", "fd00::53"},
                                                 {rc, "domain", "7", "~."},
                                                 {rc, "default-route", "7", "true"},
                                                 {rc, "revert", "7"},
                                                 {rc, "flush-caches"}}));
  for (const auto& c : processes.runs()) {
    // Asserted first because the next line dereferences it; an unset environment would also mean
    // that none was fixed.
    ASSERT_TRUE(c.options.env);
    EXPECT_EQ(*c.options.env, (Argv{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}));
  }
}

TEST(ResolvedDnsSettings, EachStepFailingInTurnLeavesNothingHalfSet) {
  struct Case {
    const char* what;
    int failing;  // which run fails (1-based)
    std::string err;
    Errc code;
    std::string text;
    bool reverted;
  };
  // A failed first command leaves nothing to undo, so no revert follows; after a failed second or
  // third one does. The expected text is the command followed by what it wrote to standard error
  // without the newline, or by its exit status when it wrote nothing.
  const Case cases[] = {
      {"the servers", 1, "Failed to set DNS configuration: Link 7 not known\n", Errc::NotFound,
       "resolvectl dns 7 10.64.0.1: Failed to set DNS configuration: Link 7 not known", false},
      {"the domain", 2, "Failed to set domain configuration: Access denied\n", Errc::Denied,
       "resolvectl domain 7 ~.: Failed to set domain configuration: Access denied", true},
      {"the default route", 3, "", Errc::System, "resolvectl default-route 7 true: exit status 1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeResolved resolved;
    FakeProcesses processes;
    int n = 0;
    // n counts every run, the revert included, and only run number c.failing exits with 1, so the
    // undo itself succeeds.
    processes.handler = [&](const FakeProcesses::Call&) {
      return ++n == c.failing ? ProcessOutput{1, 0, "", c.err} : ProcessOutput{0, 0, "", ""};
    };
    auto dns = makeResolvedDnsSettings(processes, resolved.paths);
    Error e = dns->setServers(7, {ip("10.64.0.1")});
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, c.text);
    auto ran = argvs(processes);
    // With the domain failing, dns, domain and revert make 2 + 1 = 3 runs; with the servers
    // failing there is just the one.
    ASSERT_EQ(ran.size(), static_cast<size_t>(c.failing + (c.reverted ? 1 : 0)));
    EXPECT_EQ(ran.back()[1] == "revert", c.reverted);
  }

  // resolvectl that cannot be started at all: its error, and the undo.
  FakeResolved resolved;
  FakeProcesses processes;
  // The second run gives an error from the process layer itself, not a program's exit status;
  // setServers has to hand on that error and still revert.
  processes.faults.failOn("run", Error::fromErrno(ENOEXEC, "cannot start resolvectl"), 2);
  auto dns = makeResolvedDnsSettings(processes, resolved.paths);
  Error e = dns->setServers(7, {ip("10.64.0.1")});
  EXPECT_EQ(e.sys, ENOEXEC);
  EXPECT_EQ(processes.faults.count("run"), 3) << "dns, domain (failed), revert";
}

TEST(ResolvedDnsSettings, WithoutResolvedEveryCallIsUnsupportedAndNothingRuns) {
  for (bool socketThere : {false, true}) {
    SCOPED_TRACE(socketThere ? "a socket nobody listens on" : "no socket");
    // The socket is bound but not listening. Its file alone must not pass for a running service,
    // and taking the file away covers the other way to be absent.
    FakeResolved resolved(false);
    if (!socketThere) fs::remove(resolved.paths.socket);
    FakeProcesses processes;
    auto dns = makeResolvedDnsSettings(processes, resolved.paths);
    EXPECT_FALSE(dns->available());
    EXPECT_EQ(dns->setServers(7, {ip("10.64.0.1")}).code, Errc::Unsupported);
    EXPECT_EQ(dns->revert(7).code, Errc::Unsupported);
    Error e = dns->flushCache();
    EXPECT_EQ(e.code, Errc::Unsupported);
    EXPECT_EQ(e.text, "systemd-resolved is not running");
    EXPECT_TRUE(processes.runs().empty());
  }
  // Nor without the program.
  FakeResolved resolved;
  // Here the socket does listen, so the missing program alone makes the service unavailable.
  fs::remove(resolved.paths.resolvectl);
  FakeProcesses processes;
  EXPECT_FALSE(makeResolvedDnsSettings(processes, resolved.paths)->available());

  FakeResolved running;
  auto dns = makeResolvedDnsSettings(processes, running.paths);
  // With resolved there, an empty server list is refused as Invalid before any command is run.
  EXPECT_EQ(dns->setServers(7, {}).code, Errc::Invalid);
  EXPECT_TRUE(processes.runs().empty());
}

TEST(ResolvedDnsSettings, TheProgramGetsOurArgumentsAndNoneOfOurEnvironment) {
  FakeResolved resolved(true, "");
  const std::string log = resolved.dir + "/log";
  // Rewriting the file keeps the execute bits the constructor gave it. The script logs its
  // arguments and then its environment, without the variables the shell sets for itself and sorted
  // so that the order is fixed. It fails for "domain" only, which brings on the revert.
  std::ofstream(resolved.paths.resolvectl)
      << "#!/bin/sh\n"
      << "echo \"$*\" >> " << log << "\n"
      << "env | grep -v '^PWD=\\|^SHLVL=\\|^_=' | sort >> " << log << "\n"
      << "[ \"$1\" = domain ] && { echo 'Failed: Access denied' >&2; exit 1; }\n"
      << "exit 0\n";
  // Set in this process just for the call: if the child inherited our environment, the variable
  // would turn up in the log and break the comparison below.
  setenv("TALVO_TEST_SECRET", "x", 1);
  auto dns = makeResolvedDnsSettings(systemProcesses(), resolved.paths);
  Error e = dns->setServers(12, {ip("10.64.0.1")});
  unsetenv("TALVO_TEST_SECRET");
  EXPECT_EQ(e.code, Errc::Denied);
  EXPECT_EQ(e.text, "resolvectl domain 12 ~.: Failed: Access denied");
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string env = "LC_ALL=C\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n";
  // Three runs, each one line of arguments and the same two variables. default-route is missing
  // because the domain step before it failed.
  EXPECT_EQ(text, "dns 12 10.64.0.1\n" + env + "domain 12 ~.\n" + env + "revert 12\n" + env);
}

TEST(SystemDnsSettings, AnswersAsTheMachineIs) {
  // Which branch runs depends on the machine. setServers is called only where the service is
  // unavailable and must refuse it.
  DnsSettings& dns = systemDnsSettings();
  if (dns.available()) {
    // A test never changes the machine's own resolver; flushing its cache
    // is harmless.
    if (geteuid() != 0) GTEST_SKIP() << "systemd-resolved runs; flushing its cache needs root";
    EXPECT_FALSE(dns.flushCache());
    return;
  }
  EXPECT_EQ(dns.flushCache().code, Errc::Unsupported);
  EXPECT_EQ(dns.setServers(1, {ip("10.64.0.1")}).code, Errc::Unsupported);
}

TEST(FakeDnsSettings, KeepsTheServersAndFailsOnDemand) {
  testing::FakeDnsSettings dns;
  EXPECT_TRUE(dns.available());
  ASSERT_FALSE(dns.setServers(7, {ip("10.64.0.1")}));
  // Planted for the next call only, so the first revert fails and the second goes through and
  // removes the link.
  dns.faults.failOn("revert", Error::make(Errc::Denied, "revert"));
  EXPECT_EQ(dns.revert(7).code, Errc::Denied);
  EXPECT_EQ(dns.links().count(7), 1u) << "a failed revert keeps the servers";
  ASSERT_FALSE(dns.revert(7));
  EXPECT_TRUE(dns.links().empty());
  ASSERT_FALSE(dns.flushCache());
  EXPECT_EQ(dns.flushes(), 1);
  // This makes one available() answer no; setRunning(false) below makes the fake refuse from then
  // on.
  dns.faults.failOn("available", Error::make(Errc::Unsupported, "gone"));
  EXPECT_FALSE(dns.available());
  dns.setRunning(false);
  EXPECT_FALSE(dns.available());
  EXPECT_EQ(dns.setServers(7, {ip("10.64.0.1")}).code, Errc::Unsupported);
  // Calls that failed or were refused are in the record too: both reverts, and the setServers made
  // while not running.
  EXPECT_EQ(
      dns.faults.calls(),
      (std::vector<std::string>{"available", "setServers 7 10.64.0.1", "revert 7", "revert 7",
                                "flushCache", "available", "available", "setServers 7 10.64.0.1"}));
}

}  // namespace
}  // namespace talvo::platform
