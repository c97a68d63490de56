// The stand-in PowerShell started as pkexec starts it (PKEXEC_UID set): it
// runs only talvo's own scripts for the rules and the tunnel service's
// start, and refuses every other script before it reads, writes or starts
// anything. The real pkexec and polkitd are in tests/elevation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/sid.h"
#include "src/dns/powershell.h"
#include "src/dns/zones.h"
#include "tests/dns/dns_fixture.h"
#include "tests/dns/elevated_scripts.h"
#include "tools/powershell/elevated.h"

namespace talvo::dns::testing {
namespace {

namespace fs = std::filesystem;

class ElevatedStandIn : public ::testing::Test {
 protected:
  ElevatedStandIn() : table(dir.path() / "nrpt.json") {
    processes.set("TALVO_PS_NRPT", table.string());
    processes.set("PKEXEC_UID", std::to_string(getuid()));
    std::ofstream(dir.path() / "evil")
        << "#!/bin/sh\ntouch '" << (dir.path() / "ran").string() << "'\n";
    fs::permissions(dir.path() / "evil", fs::perms::owner_all);
    std::ofstream(dir.path() / "victim") << "victim\n";
  }
  platform::ProcessOutput encoded(const std::string& script) {
    auto r = processes.run(powershell_command_line(TALVO_POWERSHELL, script), "", {});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : platform::ProcessOutput{};
  }
  // Nothing was written, started or deleted.
  void expect_untouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"evil", "victim"}));
    std::ifstream in(dir.path() / "victim");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "victim");
  }

  http::testing::TempDir dir;
  fs::path table;
  EnvProcesses processes;
};

const std::string kService = powershell::tunnel_service_beside(TALVO_POWERSHELL);

bool out_refused(const platform::ProcessOutput& out) {
  return out.err.find("refused to run this script elevated") != std::string::npos;
}

TEST_F(ElevatedStandIn, RefusesEveryScriptButTalvosOwn) {
  ASSERT_TRUE(fs::exists(kService)) << kService;
  for (const auto& [what, script] : scripts_refused_elevated(dir.path(), kService)) {
    const auto out = encoded(script);
    EXPECT_EQ(out.exitCode, 1) << what << ": " << out.err;
    EXPECT_NE(out.err.find("refused to run this script elevated"), std::string::npos)
        << what << ": " << out.err;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a started program's time
  expect_untouched();
}

TEST_F(ElevatedStandIn, RunsTheAddOffAndServiceRemovalScripts) {
  const bool root = geteuid() == 0;
  const auto add = encoded(elevated_inner_script(add_script({"a.test", "b.test"}, "10.1.2.3")));
  EXPECT_FALSE(out_refused(add)) << add.err;
  // As root it changes the table; otherwise the change is denied as on
  // Windows without rights, but the script is not refused.
  EXPECT_EQ(add.exitCode, root ? 0 : 3) << add.err;
  if (root) {
    auto t = platform::readNrptTable(table.string());
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t.value().rules.size(), 1u);
    EXPECT_EQ(t.value().rules[0].namespaces,
              (std::vector<std::string>{".a.test", "a.test", ".b.test", "b.test"}));
    EXPECT_EQ(t.value().rules[0].nameServers, std::vector<std::string>{"10.1.2.3"});
  }
  const auto off = encoded(elevated_inner_script(off_script()));
  EXPECT_FALSE(out_refused(off)) << off.err;
  EXPECT_EQ(off.exitCode, root ? 0 : 3) << off.err;
  const auto removal = encoded(std::string(platform::ps_script::kServiceRemove) + "'talvo'" +
                               std::string(platform::ps_script::kServiceRemoveEnd));
  EXPECT_FALSE(out_refused(removal)) << removal.err;
  EXPECT_EQ(removal.exitCode, 0) << removal.err;
}

// A PKEXEC_UID that names no uid is nobody to serve: even talvo's own
// script is refused, and nothing is written.
TEST_F(ElevatedStandIn, AnUnknownCallerGetsNothing) {
  for (const char* uid : {"", "abc", "-1", "4294967295"}) {
    processes.set("PKEXEC_UID", uid);
    const auto out = encoded(elevated_inner_script(add_script({"a.test"}, "10.1.2.3")));
    EXPECT_EQ(out.exitCode, 1) << uid;
    EXPECT_NE(out.err.find("the user who asked for it is not known"), std::string::npos) << uid;
  }
  EXPECT_FALSE(fs::exists(table));
  expect_untouched();
}

}  // namespace
}  // namespace talvo::dns::testing
