/*
 * Checks how a tunnel configuration is built from a JSON device record or from sectioned conf
 * text, and how it is written out as the engine's lines. Small builders give a valid input with
 * one part swapped, so a failing row points at one cause. The tables then compare either parsed
 * values or the exact error text. Names resolve through a fixed table, except in the last test,
 * which asks the system resolver about numeric hosts and localhost.
 */
#include "tunnel/config.h"

#include <gtest/gtest.h>

#include <map>

namespace tunnel {
namespace {

std::string keyText(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return base64(k.data(), k.size());
}

const std::string kPriv = keyText(0x11);
const std::string kPeer = keyText(0x22);

// Answers from a fixed table instead of the system resolver.
Resolver fakeResolver(std::map<std::string, std::vector<std::string>> table) {
  // The table is captured by value because the returned resolver outlives this call.
  return [table](const std::string& host) -> Result<std::vector<IpAddr>> {
    auto it = table.find(host);
    // An unknown host is an error, while a host with an empty list succeeds without addresses;
    // resolveEndpoint must report both as "endpoint lookup failed".
    if (it == table.end()) return Error{"no such host"};
    std::vector<IpAddr> out;
    for (const auto& a : it->second) out.push_back(*parseAddr(a));
    return out;
  };
}

// The mixed entries list a plain IPv6 address first, so code that simply took the first answer
// would fail the Endpoints test.
const Resolver kHosts = fakeResolver({{"dual.example", {"2001:db8::7", "192.0.2.7"}},
                                      {"v6only.example", {"2001:db8::8"}},
                                      {"mapped.example", {"2001:db8::9", "::ffff:192.0.2.9"}},
                                      {"empty.example", {}}});

// extra goes in front of server. Passing an empty string leaves out address and dns together with
// the comma, so the record stays valid JSON.
std::string device(const std::string& server,
                   const std::string& extra = R"("address":"10.8.0.2/32","dns":"10.8.0.1")") {
  return "{" + extra + (extra.empty() ? "" : ",") + "\"server\":" + server + "}";
}

std::string server(const std::string& more = "") {
  return R"({"publicKey":")" + kPeer + R"(","endpoint":"192.0.2.1:51820")" +
         (more.empty() ? "" : "," + more) + "}";
}

std::string errorOf(const Result<Config>& r) { return r ? "" : r.error().text; }

// Text that is not a plain integer (abc, 1400.5, 1e3) falls back to 1280 as if mtu were absent,
// but an integer outside 576 to 1500 is refused: 575 fails, 576 passes. An integer of twenty
// digits counts as out of range, not as unreadable, so it fails too.
TEST(ConfigDevice, MtuForms) {
  struct Case {
    std::string mtu;  // JSON text of server.mtu
    int64_t want;     // 0: expect an error
    std::string err;
  } cases[] = {
      {"1400", 1400, ""},
      {"\"1400\"", 1400, ""},
      {"\" 1400 \"", 1400, ""},
      {"\"abc\"", 1280, ""},
      {"1400.5", 1280, ""},
      {"1400.0", 1280, ""},
      {"1e3", 1280, ""},
      {"null", 1280, ""},
      {"true", 1280, ""},
      {"9000", 0, "bad mtu"},
      {"575", 0, "bad mtu"},
      {"576", 576, ""},
      {"1500", 1500, ""},
      {"\"+1400\"", 1400, ""},
      {"-1400", 0, "bad mtu"},
      {"99999999999999999999", 0, "bad mtu"},
      {"\"-99999999999999999999\"", 0, "bad mtu"},
  };
  for (const auto& c : cases) {
    auto r = ConfigFromDevice(device(server("\"mtu\":" + c.mtu)), kPriv, kHosts);
    if (c.want) {
      ASSERT_TRUE(r) << c.mtu << ": " << errorOf(r);
      EXPECT_EQ(r->MTU, c.want) << c.mtu;
    } else {
      EXPECT_EQ(errorOf(r), c.err) << c.mtu;
    }
  }
}

// The error tells which part failed: a wrong JSON shape or type gives "config", an unusable
// private key "key", a missing public key "bad server key". The empty server object lacks both key
// and endpoint and reports the key, so the key is checked first.
TEST(ConfigDevice, RecordErrors) {
  struct Case {
    std::string record;
    std::string priv;
    std::string err;
  } cases[] = {
      {device(server()), kPriv, ""},
      {R"({"address":"10.8.0.2/32"})", kPriv, "config"},
      {device("null"), kPriv, "config"},
      {device("[]"), kPriv, "config"},
      {device("{}"), kPriv, "bad server key"},
      {"[]", kPriv, "config"},
      {"not json", kPriv, "config"},
      {device(server(), R"("address":5)"), kPriv, "config"},
      {device(server(), R"("address":"10.8.0.2","dns":[])"), kPriv, "config"},
      {device(server()), "short", "key"},
      {device(server()), "", "key"},
      {device(server(), R"("address":"2001:db8::2")"), kPriv, "bad address"},
      {device(server(), ""), kPriv, "bad address"},
      {device(R"({"publicKey":")" + kPeer + R"("})"), kPriv, "bad endpoint"},
      {device(R"({"publicKey":")" + kPeer + R"(","endpoint":"nowhere.example:1"})"), kPriv,
       "endpoint lookup failed"},
      {device(server(R"("jc":"x")")), kPriv, "bad jc"},
      {device(R"({"publicKey":")" + keyText(0) + R"(","endpoint":"192.0.2.1:1"})"), kPriv,
       "bad key"},
      // Keys of server are matched with case: PublicKey is not publicKey.
      {device(R"({"PublicKey":")" + kPeer + R"(","endpoint":"192.0.2.1:1"})"), kPriv,
       "bad server key"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(ConfigFromDevice(c.record, c.priv, kHosts)), c.err) << c.record;
}

TEST(ConfigDevice, TopLevelKeysIgnoreCaseAndUnknownKeys) {
  std::string rec =
      R"({"deviceId":7,"ADDRESS":"10.9.0.2/24","Dns":"10.9.0.1, 2001:db8::53","SERVER":)" +
      server() + "}";
  auto r = ConfigFromDevice(rec, kPriv, kHosts);
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(r->Address->text(), "10.9.0.2");
  ASSERT_EQ(r->DNS.size(), 2u);
  EXPECT_EQ(r->DNS[1].text(), "2001:db8::53");
  EXPECT_EQ(r->Keepalive, 25);
  EXPECT_EQ(r->MTU, 1280);
}

// The record gives h1, jc, i1, s1, jmax and the result must read jc, jmax, s1, h1, i1, so the
// order does not come from the JSON. The unknown zz is dropped and "  15 " is trimmed to 15.
TEST(ConfigDevice, ObfuscationInTableOrderWithNumbersAsWritten) {
  auto r = ConfigFromDevice(
      device(server(R"("h1":"5-10","jc":4,"i1":"<b 0x01>","s1":"  15 ","zz":"1","jmax":50)")),
      kPriv, kHosts);
  ASSERT_TRUE(r) << errorOf(r);
  std::vector<std::pair<std::string, std::string>> want = {
      {"jc", "4"}, {"jmax", "50"}, {"s1", "15"}, {"h1", "5-10"}, {"i1", "<b 0x01>"}};
  EXPECT_EQ(r->Obfuscation, want);
  // A number with a fraction keeps its text and so fails the digit form.
  EXPECT_EQ(errorOf(ConfigFromDevice(device(server(R"("jc":5.0)")), kPriv, kHosts)), "bad jc");
  // The minus sign is kept in the same way; converted to a number first, -0 would become 0 and
  // pass.
  EXPECT_EQ(errorOf(ConfigFromDevice(device(server(R"("s2":-0)")), kPriv, kHosts)), "bad s2");
}

// Null, values of another type and blank strings count as absent. Text that is left after trimming
// is checked, so an i1 of 4097 characters or an h2 of eleven digits fails the whole record.
TEST(ConfigDevice, ServerValuesThatAreNotSetAndThatFail) {
  struct Case {
    std::string more;  // members added to server
    std::string err;   // empty: a config without obfuscation
  } cases[] = {
      {R"("i1":"")", ""},           {R"("i1":"   ")", ""},
      {R"("i1":null)", ""},         {R"("jc":true)", ""},
      {R"("h1":[1])", ""},          {R"("s1":{"v":1})", ""},
      {R"("Jc":"x","JC":5)", ""},  // keys of server match with case
      {R"("i1":"a\tb")", "bad i1"}, {R"("i1":")" + std::string(4097, 'x') + "\"", "bad i1"},
      {R"("h1":"5-")", "bad h1"},   {R"("h2":"12345678901")", "bad h2"},
  };
  for (const auto& c : cases) {
    auto r = ConfigFromDevice(device(server(c.more)), kPriv, kHosts);
    EXPECT_EQ(errorOf(r), c.err) << c.more.substr(0, 40);
    if (r) {
      EXPECT_TRUE(r->Obfuscation.empty()) << c.more;
    }
  }
}

TEST(ConfigDevice, DnsDefaultsAndKeepsIPv6Only) {
  auto none =
      ConfigFromDevice(device(server(), R"("address":"10.8.0.2/32","dns":"")"), kPriv, kHosts);
  ASSERT_TRUE(none) << errorOf(none);
  ASSERT_EQ(none->DNS.size(), 1u);
  EXPECT_EQ(none->DNS[0].text(), "1.1.1.1");
  auto v6 = ConfigFromDevice(
      device(server(), R"("address":"10.8.0.2/32","dns":"2001:db8::53, fd00::53")"), kPriv, kHosts);
  ASSERT_TRUE(v6) << errorOf(v6);
  ASSERT_EQ(v6->DNS.size(), 2u);
  EXPECT_EQ(v6->DNS[0].text(), "2001:db8::53");
  EXPECT_EQ(v6->DNS[1].text(), "fd00::53");
  EXPECT_EQ(v6->Keepalive, 25);  // never read from the record
}

// The value is checked exactly as given: " 1" fails here, while the device record's "  15 " passes
// because it is trimmed beforehand. The h keys take one number or two joined by a dash, with at
// most ten digits each. The i keys take printable ASCII up to 4096 characters.
TEST(ConfigObfuscation, KeyForms) {
  struct Case {
    const char* key;
    std::string value;
    bool good;
  } cases[] = {
      {"h1", "5", true},
      {"h1", "5-10", true},
      {"h1", "5-", false},
      {"h2", "-5", false},
      {"h3", "12345678901", false},
      {"h4", "1234567890-1234567890", true},
      {"h1", "1-2-3", false},
      {"h1", "５", false},
      {"h1", "5\n", false},
      {"jc", "0", true},
      {"jmin", "1234567890", true},
      {"jmax", "12345678901", false},
      {"s1", "", false},
      {"s4", " 1", false},
      {"s3", "+1", false},
      {"i1", "<b 0xf00d>", true},
      {"i2", "a\tb", false},
      {"i3", std::string(4096, 'x'), true},
      {"i4", std::string(4097, 'x'), false},
      {"i5", "~ !", true},
      {"i5", "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    auto err = checkObfuscation(c.key, c.value);
    EXPECT_EQ(!err, c.good) << c.key << "=" << c.value;
    if (err) {
      EXPECT_EQ(err->text, std::string("bad ") + c.key);
    }
  }
}

TEST(ConfigParse, Addresses) {
  struct Case {
    std::string text;
    std::string want;  // empty: "bad address"
  } cases[] = {
      {"2001:db8::2/128, 10.8.0.2/32", "10.8.0.2"},
      {"10.8.0.77/24", "10.8.0.77"},
      {"10.8.0.3", "10.8.0.3"},
      {" , 10.8.0.4", "10.8.0.4"},
      {"2001:db8::2", ""},
      {"::ffff:10.8.0.2", ""},
      {"::ffff:10.8.0.2/128", ""},
      {"010.8.0.2", ""},
      {"", ""},
      {"10.8.0.2/33", ""},
      {std::string("10.8.0.2\0junk", 13), ""},
      {std::string("10.8.0.2\0/32", 12), ""},
  };
  for (const auto& c : cases) {
    auto r = parseAddress(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->text(), c.want);
    }
  }
  auto dns = parseDNS("1.1.1.1, x, 2001:db8::53,1.1.1.1, 8.8.8.8 # comment");
  ASSERT_EQ(dns.size(), 3u);
  EXPECT_EQ(dns[2].text(), "1.1.1.1");
  EXPECT_TRUE(parseDNS("").empty());
  EXPECT_TRUE(parseDNS(std::string("1.1.1.1\0", 8)).empty());
}

TEST(ConfigParse, Endpoints) {
  struct Case {
    std::string text;
    std::string want;  // or the error
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {" [2001:db8::1]:51820 ", "[2001:db8::1]:51820"},
      {"192.0.2.1:0", "192.0.2.1:0"},  // literal: taken as it stands; finish refuses it
      {"192.0.2.1", "bad endpoint"},
      {"dual.example", "bad endpoint"},
      {"dual.example:0", "bad endpoint"},
      {"dual.example:65536", "bad endpoint"},
      {"dual.example:x", "bad endpoint"},
      {"192.0.2.1:65536", "bad endpoint"},
      {"[2001:db8::1]:", "bad endpoint"},
      {std::string("192.0.2.1\0:7", 12), "endpoint lookup failed"},
      {"2001:db8::1:51820", "bad endpoint"},
      {"dual.example:51820", "192.0.2.7:51820"},
      {"mapped.example:1", "192.0.2.9:1"},
      {"v6only.example:65535", "[2001:db8::8]:65535"},
      {"[fe80::1%eth0]:7", "[fe80::1%eth0]:7"},
      {"[fe80::1%]:7", "endpoint lookup failed"},  // not a literal: looked up as a name
      {"empty.example:1", "endpoint lookup failed"},
      {"nowhere.example:1", "endpoint lookup failed"},
  };
  for (const auto& c : cases) {
    auto r = resolveEndpoint(c.text, kHosts);
    EXPECT_EQ(r ? r->str() : r.error().text, c.want) << c.text;
  }
}

TEST(ConfigDevice, EndpointCannotInjectEngineLines) {
  // A zone is the one free-form part of an address; a line break in it must
  // not reach the engine text as a line of its own. Such a text is no
  // literal address, and no resolver knows it as a name.
  for (const std::string& zone :
       std::vector<std::string>{"x\\nprivate_key=00", "x y", "x=y", std::string(16, 'z')}) {
    // The first zone holds a backslash and an n, which JSON decoding turns into a real line break,
    // so the break does reach the endpoint code.
    std::string rec =
        device(R"({"publicKey":")" + kPeer + R"(","endpoint":"[fe80::1%)" + zone + R"(]:51820"})");
    EXPECT_EQ(errorOf(ConfigFromDevice(rec, kPriv, kHosts)), "endpoint lookup failed") << zone;
  }
  EXPECT_FALSE(parseAddr("fe80::1%x\nb"));
  EXPECT_TRUE(parseAddr("fe80::1%" + std::string(15, 'z')));
}

TEST(ConfigParse, Keys) {
  EXPECT_TRUE(parseKey(" " + kPriv + "\n"));
  EXPECT_FALSE(parseKey(kPriv.substr(0, 43)));  // padding missing
  // 31 bytes also encode to 44 characters, as 32 do, so only the decoded size shows that this key
  // is wrong.
  EXPECT_FALSE(
      parseKey(base64(reinterpret_cast<const uint8_t*>("0123456789012345678901234567890"), 31)));
  EXPECT_EQ(parseKey("!!").error().text, "bad key");
}

// finish reports the first failure in the order address, MTU, endpoint, keys. The test mends one
// field at a time to reach the next check.
TEST(ConfigFinish, DefaultsAndOrder) {
  Config c;
  EXPECT_EQ(c.finish()->text, "bad address");
  c.Address = parseAddr("10.0.0.2");
  c.MTU = 1501;
  EXPECT_EQ(c.finish()->text, "bad mtu");
  c.MTU = 0;
  EXPECT_EQ(c.finish()->text, "bad endpoint");
  // The defaults are filled in although that call failed at the endpoint, so a failed finish can
  // still have changed the config.
  EXPECT_EQ(c.MTU, 1280);
  EXPECT_EQ(c.Keepalive, 25);
  c.Endpoint = *parseAddrPort("192.0.2.1:1");
  c.HasEndpoint = true;
  EXPECT_EQ(c.finish()->text, "bad key");
  c.PrivateKey.fill(1);
  EXPECT_EQ(c.finish()->text, "bad key");
  c.PeerKey.fill(2);
  c.Keepalive = -5;
  EXPECT_FALSE(c.finish());
  // A negative keepalive stays as it is, whereas ConfigUAPI shows a 0 from the file becoming 25.
  EXPECT_EQ(c.Keepalive, -5);
  ASSERT_EQ(c.DNS.size(), 1u);
  EXPECT_EQ(c.DNS[0].text(), "1.1.1.1");

  // Only-IPv6 DNS servers are kept as they are.
  Config d = c;
  d.DNS = parseDNS("2001:db8::53");
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(d.DNS[0].text(), "2001:db8::53");
}

// iface and peer follow the valid lines of their section, so a repeated key comes second: with
// "PrivateKey = nope" the good key is read first and the bad line must still fail.
std::string conf(const std::string& iface, const std::string& peer) {
  return "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.7.0.2/32\n" + iface +
         "\n[Peer]\nPublicKey = " + kPeer + "\nEndpoint = 192.0.2.1:51820\n" + peer;
}

// An unreadable line is reported with its key in lower case in front. "MTU = 9000" is a readable
// integer that fails the range check, so it has no such prefix. Unlike in a device record, "MTU =
// abc" is an error here. A second [Peer] is refused when it holds a key but tolerated when it
// holds none.
TEST(ConfigConf, Lines) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {conf("", ""), ""},
      {conf("MTU = abc", ""), "mtu: invalid integer \"abc\""},
      {conf("MTU = 99999999999999999999", ""),
       "mtu: integer \"99999999999999999999\" out of range"},
      {conf("MTU = 9000", ""), "bad mtu"},
      {conf("PrivateKey = nope", ""), "privatekey: bad key"},
      {conf("Address = 2001:db8::1/128", ""), "address: bad address"},
      {conf("Jc = 1x", ""), "jc: bad jc"},
      {conf("I1 =", ""), "i1: bad i1"},  // in a file every obfuscation line is checked
      {conf("H1 = 1-2-3", ""), "h1: bad h1"},
      {conf("", "PersistentKeepalive = often"), "persistentkeepalive: invalid integer \"often\""},
      {conf("", "Endpoint = 192.0.2.1"), "endpoint: bad endpoint"},
      {conf("", "Endpoint = nowhere.example:1"), "endpoint: endpoint lookup failed"},
      {conf("", "PublicKey = x"), "publickey: bad key"},
      {conf("", "[Peer]\nPublicKey = " + kPeer), "only one [Peer] is supported"},
      {conf("", "[Peer]\n# no keys in the second section"), ""},
      {conf("", "AllowedIPs = 0.0.0.0/0, ::/0\nPresharedKey = junk"), ""},
      {"[Interface]\nAddress = 10.7.0.2\n", "bad endpoint"},
      {"PrivateKey = " + kPriv + "\n", "bad address"},
      {conf("", "") + "\n" + std::string(70000, 'x') + "\n", "line too long"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(ConfigFromConf(c.text, kHosts)), c.err) << c.text.substr(0, 200);
}

TEST(ConfigConf, CaseBlanksCommentsAndSections) {
  // The later of two equal keys wins, so jc ends as 5, not 3. Lines without "=" and unknown
  // sections are skipped, which is why the bad MTU under [Other] raises no error.
  std::string text =
      "# a comment\r\n"
      "; another\r\n"
      "Jc = 9\r\n"  // before any section: ignored
      "  [ INTERFACE ]  \r\n"
      "PrivateKey=" +
      kPriv +
      "\r\n"
      "  Address   =  10.7.0.2/24  \r\n"
      "JC   =  3\r\n"
      "jc = 5\r\n"
      "H1 = 10-20\r\n"
      "DNS = 10.7.0.1 # resolver\r\n"
      "just words\r\n"
      "\r\n"
      "[Peer]\r\n"
      "PublicKey = " +
      kPeer +
      "\r\n"
      "Endpoint = dual.example:443\r\n"
      "PersistentKeepalive = 15\r\n"
      "S1 = 7\r\n"  // obfuscation under [Peer]: ignored
      "[Other]\r\n"
      "MTU = nonsense\r\n";
  auto r = ConfigFromConf(text, kHosts);
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(r->Address->text(), "10.7.0.2");
  EXPECT_EQ(r->Endpoint.str(), "192.0.2.7:443");
  EXPECT_EQ(r->Keepalive, 15);
  EXPECT_EQ(r->MTU, 1280);
  ASSERT_EQ(r->DNS.size(), 1u);
  EXPECT_EQ(r->DNS[0].text(), "1.1.1.1");  // "10.7.0.1 # resolver" is no address
  std::vector<std::pair<std::string, std::string>> want = {{"jc", "5"}, {"h1", "10-20"}};
  EXPECT_EQ(r->Obfuscation, want);
}

TEST(ConfigConf, LaterDnsLineReplacesTheList) {
  auto r = ConfigFromConf(conf("DNS = 10.0.0.1, 10.0.0.2\nDNS = 10.0.0.3", ""), kHosts);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->DNS.size(), 1u);
  EXPECT_EQ(r->DNS[0].text(), "10.0.0.3");
}

TEST(ConfigUAPI, LineOrder) {
  // The input has h1 before jc and a keepalive of 0; the output must have jc first and 25.
  auto r = ConfigFromConf(conf("h1 = 100-200\njc = 3", "PersistentKeepalive = 0"), kHosts);
  ASSERT_TRUE(r) << errorOf(r);
  const std::string hexPriv(64, '1'), hexPeer(64, '2');  // keys filled with 0x11 and 0x22
  // The whole text is compared because order matters to the engine: the lines after public_key
  // apply to that peer.
  EXPECT_EQ(r->UAPI(), "private_key=" + hexPriv +
                           "\n"
                           "jc=3\n"
                           "h1=100-200\n"
                           "replace_peers=true\n"
                           "public_key=" +
                           hexPeer +
                           "\n"
                           "endpoint=192.0.2.1:51820\n"
                           "persistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\n"
                           "allowed_ip=0.0.0.0/0\n");

  auto v6 = ConfigFromConf(conf("", "Endpoint = [2001:db8::1]:4500"), kHosts);
  ASSERT_TRUE(v6);
  EXPECT_NE(v6->UAPI().find("\nendpoint=[2001:db8::1]:4500\n"), std::string::npos);
}

TEST(ConfigResolver, SystemResolverAnswersLiteralHosts) {
  // "[127.0.0.1]:80" is no literal endpoint (brackets are for IPv6), so its
  // host goes to the system resolver, which answers a numeric host without
  // any network.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[127.0.0.1]:80", "127.0.0.1:80"},
      {std::string("[127.0.0.1\0.example]:80", 23), "endpoint lookup failed"},
  };
  for (const auto& c : cases) {
    auto r = resolveEndpoint(c.text);
    EXPECT_EQ(r ? r->str() : r.error().text, c.want) << c.text;
  }
  auto local = resolveEndpoint("localhost:80");
  ASSERT_TRUE(local) << local.error().text;
  EXPECT_EQ(local->port, 80);
  EXPECT_TRUE(local->addr.is4() || local->addr.text() == "::1");
}

}  // namespace
}  // namespace tunnel
