/*
 * Checks how endpoint text is parsed, printed and compared, without opening a socket. The table
 * test sends texts through Endpoint::Parse, then prints the accepted values and parses the printed
 * form again, so the two directions must agree. The equality test also gets its endpoints from
 * Parse, then alters a raw socket address byte to see what operator== ignores.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tunnel/engine/bind.h"

namespace talvo::engine {
namespace {

TEST(IoEndpoint, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    // Can differ from text: [fd00:0:0::7] comes back shortened as [fd00::7], and the zone name lo
    // comes back as index 1. Rejected rows leave it empty and unread.
    const char* printed;  // ToString of the parsed value
  };
  const Case cases[] = {
      {"1.2.3.4:51820", true, "1.2.3.4:51820"},
      {"127.0.0.1:1", true, "127.0.0.1:1"},
      {"[::1]:51820", true, "[::1]:51820"},
      {"[fd00:0:0::7]:65535", true, "[fd00::7]:65535"},
      {"[fe80::1%1]:9", true, "[fe80::1%1]:9"},
      {"[fe80::1%lo]:9", true, "[fe80::1%1]:9"},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:", false, ""},
      {"1.2.3.4:0", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:-1", false, ""},
      {"1.2.3.4:80x", false, ""},
      {"1.2.3:80", false, ""},
      {"example.com:80", false, ""},
      {"::1:80", false, ""},
      {"[::1]80", false, ""},
      {"[::1:80", false, ""},
      {"[1.2.3.4]:80", false, ""},
      {"[fe80::1%]:9", false, ""},
      {"[fe80::1%nosuchif0]:9", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    Endpoint ep;
    Status s = Endpoint::Parse(c.text, &ep);
    EXPECT_EQ(s.ok(), c.ok) << c.text << ": " << s.message();
    if (c.ok && s.ok()) {
      EXPECT_EQ(ep.ToString(), c.printed);
      Endpoint again;
      ASSERT_TRUE(Endpoint::Parse(ep.ToString(), &again).ok());
      EXPECT_TRUE(again == ep) << c.text;
    }
    if (!c.ok) {
      EXPECT_NE(s.message().find(c.text), std::string::npos) << "the error names the input";
    }
  }
}

TEST(IoEndpoint, EqualityLooksAtFamilyAddressPortOnly) {
  Endpoint a, b, c, d;
  ASSERT_TRUE(Endpoint::Parse("10.0.0.1:5", &a).ok());
  ASSERT_TRUE(Endpoint::Parse("10.0.0.1:5", &b).ok());
  ASSERT_TRUE(Endpoint::Parse("10.0.0.1:6", &c).ok());
  // The same IPv4 address and port in IPv6-mapped form; it must stay unequal to a because the
  // family differs.
  ASSERT_TRUE(Endpoint::Parse("[::ffff:10.0.0.1]:5", &d).ok());
  reinterpret_cast<sockaddr_in*>(&b.addr)->sin_zero[3] = 9;  // padding is not part of the address
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  EXPECT_TRUE(Endpoint{} == Endpoint{});
  EXPECT_EQ(Endpoint{}.ToString(), "");
}

}  // namespace
}  // namespace talvo::engine
