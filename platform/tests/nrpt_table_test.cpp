#include "platform/nrpt_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace talvo::platform {
namespace {

class TableFile : public ::testing::Test {
 protected:
  TableFile() {
    char tmpl[] = "/tmp/nrpt-test-XXXXXX";
    dir = mkdtemp(tmpl);
    path = (dir / "nrpt.json").string();
  }
  ~TableFile() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string path;
};

TEST_F(TableFile, MissingIsEmptyAndWhatIsWrittenReadsBack) {
  auto empty = readNrptTable(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), NrptTable{});

  const NrptTable t{{{"{1}", {".a.test", "a.test"}, {"10.1.2.3"}, "talvo"},
                     {"{2}", {"b.test"}, {"10.0.0.1", "10.0.0.2"}, "other"}},
                    4};
  ASSERT_FALSE(writeNrptTable(path, t));
  auto back = readNrptTable(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), t);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  std::ofstream(path) << R"({"rules":[{"name":"x"}]})";
  EXPECT_FALSE(readNrptTable(path).ok());
}

TEST(NrptRuleFor, DottedNamespacesCoverNamesUnderTheZone) {
  const NrptTable t{{{"{1}", {".games.test"}, {"10.0.0.1"}, "a"},
                     {"{2}", {"Games.Test", "other.test"}, {"10.0.0.2"}, "b"}},
                    0};
  const std::pair<const char*, const char*> cases[] = {
      {"eu.games.test", "{1}"}, {"EU.GAMES.TEST.", "{1}"}, {"games.test", "{2}"},
      {"other.test", "{2}"},    {"xgames.test", nullptr},  {"a.other.test", nullptr},
  };
  for (const auto& [host, rule] : cases) {
    const auto found = nrptRuleFor(t, host);
    if (!rule) {
      EXPECT_FALSE(found.has_value()) << host;
    } else {
      ASSERT_TRUE(found.has_value()) << host;
      EXPECT_EQ(found->name, rule) << host;
    }
  }
}

// A name server on a loopback port that answers one query with `make`.
template <class F>
void serve_once(int fd, F make) {
  char buf[512];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  const std::string reply = make(std::string(buf, static_cast<std::size_t>(n)));
  sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

TEST(QueryNameServer, ReadsTheAddressesOfTheAnswer) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  auto answer = [](int rcode) {
    return [rcode](const std::string& q) {
      std::string r = q;
      r[2] = static_cast<char>(0x81);
      r[3] = static_cast<char>(0x80 | rcode);
      r[7] = rcode == 0 ? 2 : 0;  // ANCOUNT
      if (rcode == 0) {
        // Two A records, names as pointers to the question.
        for (const char* ip : {"\x0A\x01\x02\x03", "\x0A\x01\x02\x04"}) {
          r += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
          r += std::string(ip, 4);
        }
      }
      return r;
    };
  };

  std::thread server([&] { serve_once(fd, answer(0)); });
  const auto got = queryNameServer("accounts.games.test", "127.0.0.1", port);
  server.join();
  ASSERT_TRUE(got.ok()) << got.error().text;
  ASSERT_EQ(got.value().size(), 2u);
  EXPECT_EQ(got.value()[0].text(), "10.1.2.3");
  EXPECT_EQ(got.value()[1].text(), "10.1.2.4");

  std::thread refusing([&] { serve_once(fd, answer(3)); });
  const auto none = queryNameServer("accounts.games.test", "127.0.0.1", port);
  refusing.join();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text.find("code 3"), std::string::npos);
  close(fd);

  EXPECT_FALSE(queryNameServer("a.test", "not-an-address", 53).ok());
}

}  // namespace
}  // namespace talvo::platform
