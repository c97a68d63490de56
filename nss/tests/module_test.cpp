// The module's shape as glibc and the programs that load it see it: the
// file name glibc looks for, nothing needed but the C library (no C++
// run-time that could bring exceptions or a second copy into a program),
// and the NSS entry points as its only exports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(NssModule, NeedsOnlyTheCLibraryAndExportsTheEntryPointsAlone) {
  if (access("/usr/bin/readelf", X_OK) != 0) GTEST_SKIP() << "needs readelf (binutils)";
  const std::string module = TALVO_NSS_MODULE;
  ASSERT_EQ(module.substr(module.rfind('/') + 1), "libnss_talvo.so.2");

  const std::string dynamic = output_of("/usr/bin/readelf -dW '" + module + "'");
  std::set<std::string> needed;
  std::istringstream lines(dynamic);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("Shared library: [");
    if (at != std::string::npos) {
      needed.insert(line.substr(at + 17, line.find(']', at) - at - 17));
    }
  }
  EXPECT_EQ(needed, (std::set<std::string>{"libc.so.6"})) << dynamic;
  EXPECT_NE(dynamic.find("Library soname: [libnss_talvo.so.2]"), std::string::npos) << dynamic;

  // Defined global symbols of the dynamic symbol table.
  const std::string symbols = output_of("/usr/bin/readelf --dyn-syms -W '" + module + "'");
  std::set<std::string> exported;
  std::istringstream rows(symbols);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream f(row);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (ndx == "UND" || ndx == "Ndx" || bind == "LOCAL") continue;
    exported.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(exported,
            (std::set<std::string>{"_nss_talvo_gethostbyname4_r", "_nss_talvo_gethostbyname3_r",
                                   "_nss_talvo_gethostbyname2_r", "_nss_talvo_gethostbyname_r"}))
      << symbols;
}

}  // namespace
