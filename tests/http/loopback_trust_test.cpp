// The trust of a build for a local run: the one authority compiled into it
// and nothing else. Neither another authority, nor the system's store, nor
// certificate paths in the environment make a server trusted; a blob that
// is no certificate trusts nothing rather than falling back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/local_service.h"
#include "src/http/client.h"
#include "tests/http/test_server.h"

namespace talvo::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Transfer get(const std::string& pem, const TestServer& server) {
  Client::Settings s;
  s.connect_timeout = 2s;
  s.request_timeout = 3s;
  s.loopback_ca_pem = pem;
  return Client::create(s)->perform(Request{"GET", server.base() + "/api/plans", {}, std::nullopt});
}

// Sets environment variables for one scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LoopbackTrust, TrustsItsOwnAuthorityAndNoOther) {
  TestServer own, other;
  const std::string pem = read_file(own.ca_file());
  ASSERT_FALSE(pem.empty());

  const Transfer ok = get(pem, own);
  EXPECT_TRUE(ok.head);
  EXPECT_EQ(ok.status, 200);

  EXPECT_FALSE(get(pem, other).head);
  EXPECT_EQ(other.connections(), 1)
      << "the other server was reached and refused at its certificate";
}

TEST(LoopbackTrust, CertificatePathsOfTheEnvironmentAddNothing) {
  TestServer own, other;
  const std::string pem = read_file(own.ca_file());
  const std::string folder = other.ca_file().parent_path().string();
  ScopedEnv env({{"SSL_CERT_FILE", other.ca_file().string()},
                 {"SSL_CERT_DIR", folder},
                 {"CURL_CA_BUNDLE", other.ca_file().string()},
                 // Nor does a proxy of the environment see the request.
                 {"https_proxy", "http://127.0.0.1:9"},
                 {"HTTPS_PROXY", "http://127.0.0.1:9"}});
  EXPECT_FALSE(get(pem, other).head);
  EXPECT_TRUE(get(pem, own).head);
}

TEST(LoopbackTrust, AnAuthorityThatIsNoCertificateTrustsNothing) {
  TestServer own;
  const std::string pem = read_file(own.ca_file());
  for (const std::string& broken :
       {std::string("not a certificate"), pem.substr(0, pem.size() / 2)}) {
    EXPECT_FALSE(get(broken, own).head) << broken;
  }
}

// The builds that are shipped or tested are configured without a local
// run's authority: only build-local/ has one compiled in.
TEST(LoopbackTrust, ThisBuildHasNoAuthorityCompiledIn) { EXPECT_TRUE(LOCAL_SERVICE_CA.empty()); }

}  // namespace
}  // namespace talvo::http
