/*
 * Checks the building of DNS queries and the reading of replies, over UDP-style buffers and over a
 * TCP stream cut into pieces. In the reply tests, query() makes the question with the real
 * buildQuery, reply() from dns_message.h copies its id and question into a handmade answer, and
 * parse() hands those bytes to parseReply with the name, id and type the caller expects. A fault
 * in buildQuery can therefore fail the reply tests as well. Tests provoke a mismatch by giving
 * parse() other values than the query had, or by changing single bytes of a good reply.
 */
#include "nss/reply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nss/tests/dns_message.h"

namespace talvo::nss {
namespace {

using namespace testing;

// Gives the query as a byte string of exactly the length buildQuery reports. A refused name has
// length 0 and so comes back as "", which the tests compare against.
std::string query(const std::string& name, std::uint16_t id, std::uint16_t type) {
  unsigned char buf[kMaxQuery];
  const std::size_t n = buildQuery(name.data(), name.size(), id, type, buf, sizeof buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}

struct Parsed {
  Reply reply;
  Answer answer;
  std::vector<std::string> addresses;
};

// Runs parseReply and turns the addresses it stored into text, in the order it stored them. The
// id, name and type are those the caller asked for, not those in msg, so a test can make the two
// disagree.
Parsed parse(const std::string& msg, const std::string& name, std::uint16_t id,
             std::uint16_t type) {
  Parsed p;
  p.reply = parseReply(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), id,
                       name.data(), name.size(), type, &p.answer);
  for (std::size_t i = 0; i < p.answer.count; ++i) {
    char text[INET6_ADDRSTRLEN] = {};
    // Any type but A is printed as a 16-byte IPv6 address, so callers pass A or AAAA only.
    inet_ntop(type == kTypeA ? AF_INET : AF_INET6, p.answer.addresses[i], text, sizeof text);
    p.addresses.push_back(text);
  }
  return p;
}

// The wanted header reads: id BE EF, flags 01 00 (recursion desired), one question and three empty
// sections. After the name come type 00 1C, which is 28 for AAAA, and class 1. The trailing dot of
// the input adds no label, and the letters keep their case.
TEST(NssQuery, IsAStandardRecursiveQueryForTheName) {
  const std::string q = query("a.Example-Zone.test.", 0xBEEF, kTypeAAAA);
  const std::string want = std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                           wireName("a.Example-Zone.test") + std::string("\x00\x1C\x00\x01", 4);
  EXPECT_EQ(q, want);
  // An empty name, the root alone, an empty label in the middle or at the front, and labels of 64
  // and 250 characters, both over DNS's limit of 63.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "a..test", ".a.test", std::string(64, 'x') + ".test",
                                std::string(250, 'x') + ".test"}) {
    EXPECT_EQ(query(bad, 1, kTypeA), "") << bad;
  }
  // 63 characters is the longest label allowed, so this one must still give a query.
  EXPECT_NE(query(std::string(63, 'x') + ".test", 1, kTypeA), "");
}

TEST(NssReply, TakesTheAddressesOfTheNameAndFollowsItsCnameChain) {
  const std::string name = "a.example-zone.test";
  const std::string q = query(name, 7, kTypeA);
  const Parsed direct = parse(reply(q, 0,
                                    {{kQuestionName, kTypeA, ipv4(10, 66, 0, 1), 300},
                                     {kQuestionName, kTypeA, ipv4(10, 66, 0, 2), 30},
                                     {kQuestionName, kTypeAAAA, std::string(16, '\1')},
                                     {kQuestionName, kTypeA, ipv4(1, 1, 1, 1), 60, 3},  // CHAOS
                                     {wireName("other.test"), kTypeA, ipv4(1, 2, 3, 4)}}),
                              name, 7, kTypeA);
  // Only the first two records count. The others have the wrong type, the wrong class (3 instead
  // of 1) or another owner.
  ASSERT_EQ(direct.reply, Reply::Ok);
  EXPECT_EQ(direct.answer.rcode, 0);
  EXPECT_EQ(direct.addresses, (std::vector<std::string>{"10.66.0.1", "10.66.0.2"}));
  // The two accepted records carry 300 and 30 seconds; the smaller one is expected, so that no
  // address is kept past its own lifetime.
  EXPECT_EQ(direct.answer.ttl, 30u);
  // With no CNAME to follow, the canonical name is the name asked for.
  EXPECT_STREQ(direct.answer.canonical, "a.example-zone.test");

  // a -> cdn.test -> edge.test (in any order in the section); only the
  // last name's addresses count.
  const Parsed chained = parse(reply(q, 0,
                                     {{wireName("edge.test"), kTypeA, ipv4(10, 0, 0, 5)},
                                      {wireName("cdn.test"), 5, wireName("edge.test")},
                                      {kQuestionName, kTypeA, ipv4(10, 0, 0, 9)},
                                      {wireName("A.EXAMPLE-ZONE.TEST"), 5, wireName("cdn.test")}}),
                               name, 7, kTypeA);
  ASSERT_EQ(chained.reply, Reply::Ok);
  EXPECT_EQ(chained.addresses, (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_STREQ(chained.answer.canonical, "edge.test");

  // The address holds zero bytes, so its string is built with an explicit length of 16; without it
  // the text would end after the first byte.
  const Parsed six = parse(
      reply(query(name, 8, kTypeAAAA), 0,
            {{kQuestionName, kTypeAAAA, std::string("\xfd\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16)}}),
      name, 8, kTypeAAAA);
  EXPECT_EQ(six.addresses, (std::vector<std::string>{"fd00::1"}));
}

// Both replies parse as Ok with no addresses, and only rcode tells them apart: 3 says the name
// does not exist, 0 that it exists without a record of this type. Neither may be mistaken for
// NotOurs.
TEST(NssReply, ANameErrorOrAnEmptyAnswerIsAnAnswerWithoutAddresses) {
  const std::string name = "gone.example-zone.test";
  const std::string q = query(name, 9, kTypeA);
  const Parsed nx = parse(reply(q, 3, {}), name, 9, kTypeA);
  ASSERT_EQ(nx.reply, Reply::Ok);
  EXPECT_EQ(nx.answer.rcode, 3);
  EXPECT_TRUE(nx.addresses.empty());
  const Parsed empty = parse(reply(q, 0, {}), name, 9, kTypeA);
  ASSERT_EQ(empty.reply, Reply::Ok);
  EXPECT_EQ(empty.answer.rcode, 0);
  EXPECT_TRUE(empty.addresses.empty());
}

TEST(NssReply, WhatDoesNotAnswerTheQueryIsNotOurs) {
  const std::string name = "a.example-zone.test";
  const std::string q = query(name, 7, kTypeA);
  const std::string good = reply(q, 0, {{kQuestionName, kTypeA, ipv4(10, 66, 0, 1)}});
  std::string notResponse = good;
  // Clears the top bit of the flags, which marks a response, and leaves only recursion desired.
  notResponse[2] = 0x01;
  std::string otherOpcode = good;
  // The opcode sits in bits 0x78 of this byte, so adding 0x10 turns opcode 0, a standard query,
  // into 2.
  otherOpcode[2] = static_cast<char>(0x81 | 0x10);
  std::string loop = good;
  loop.replace(loop.size() - 16, 2, std::string("\xC0\x2D", 2));  // owner points at itself
  const std::pair<std::string, std::string> cases[] = {
      {"another id", reply(query(name, 8, kTypeA), 0, {})},
      {"another name", reply(query("b.example-zone.test", 7, kTypeA), 0, {})},
      {"another type", reply(query(name, 7, kTypeAAAA), 0, {})},
      {"a query", notResponse},
      {"another opcode", otherOpcode},
      {"a header only", good.substr(0, 12)},
      {"a record cut short", good.substr(0, good.size() - 2)},
      {"a pointer loop", loop},
  };
  // Every case is read with the same expected name, id and type. The record cut short is refused
  // because its reply does not carry the truncated flag; the cut reply further down does carry it.
  for (const auto& [what, msg] : cases) {
    EXPECT_EQ(parse(msg, name, 7, kTypeA).reply, Reply::NotOurs) << what;
  }
  // A truncated reply gives the records it holds whole.
  std::string cut = reply(
      q, 0,
      {{kQuestionName, kTypeA, ipv4(10, 66, 0, 1)}, {kQuestionName, kTypeA, ipv4(10, 66, 0, 2)}},
      true);
  // Three of the last address's four bytes go. The second record still announces 4 bytes but holds
  // 1, so it is dropped, while the first is complete and is kept.
  cut.resize(cut.size() - 3);
  const Parsed partial = parse(cut, name, 7, kTypeA);
  ASSERT_EQ(partial.reply, Reply::Ok);
  EXPECT_EQ(partial.addresses, (std::vector<std::string>{"10.66.0.1"}));
  // ... and says so, for the module to ask again over TCP.
  EXPECT_TRUE(partial.answer.truncated);
  EXPECT_FALSE(parse(good, name, 7, kTypeA).answer.truncated);
}

TEST(NssReply, OnlyAHostNameBecomesTheCanonicalName) {
  struct Case {
    std::string name;
    bool host;
  };
  // The two long names mark the length limit: 63+1+63+1+63+1+61 is 253 characters and passes, one
  // more is 254 and fails. Underscores are accepted, even in front, but a leading hyphen is not,
  // nor are spaces, control characters, shell characters or bytes outside ASCII.
  const Case cases[] = {
      {"edge.test", true},
      {"Edge-1.CDN_x.test", true},
      {"_srv.9.test", true},
      {"edge.test.", true},
      {std::string(63, 'x') + ".test", true},
      {std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(63, 'z') + "." +
           std::string(61, 'w'),
       true},
      {"", false},
      {".", false},
      {"a..test", false},
      {".a.test", false},
      {"evil name.test", false},
      {"a\nb.test", false},
      {"a\nb", false},
      {"$(id).test", false},
      {"a;b.test", false},
      {"\x1b[31m.test", false},
      {"-lead.test", false},
      {"\xc3\xa9.test", false},
      {std::string(64, 'x') + ".test", false},
      {std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(63, 'z') + "." +
           std::string(62, 'w'),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHostName(c.name.c_str()), c.host) << c.name;

  // Through a reply: the chain's addresses count, its end is a name only
  // when it is a host name.
  const std::string name = "a.example-zone.test";
  const std::string q = query(name, 3, kTypeA);
  // wireName copies label bytes as they are, so the odd names reach parseReply unchanged, as a
  // server could send them.
  for (const std::string target : {"edge-1.test", "evil name.test", "x\x1b]0;t\x07.test"}) {
    const Parsed p = parse(reply(q, 0,
                                 {{kQuestionName, 5, wireName(target)},
                                  {wireName(target), kTypeA, ipv4(10, 0, 0, 7)}}),
                           name, 3, kTypeA);
    ASSERT_EQ(p.reply, Reply::Ok) << target;
    EXPECT_EQ(p.addresses, (std::vector<std::string>{"10.0.0.7"})) << target;
    // When the end of the chain is no host name, the name asked for takes its place, and the reply
    // stays usable.
    EXPECT_STREQ(p.answer.canonical, target == "edge-1.test" ? "edge-1.test" : name.c_str());
  }
}

TEST(NssTcpMessage, TakesOneLengthPrefixedMessageInAnyPieces) {
  const std::string msg =
      reply(query("a.test", 5, kTypeA), 0, {{kQuestionName, kTypeA, ipv4(1, 2, 3, 4)}});
  // The stream is the message behind its two-byte length, as DNS over TCP sends it, with four
  // extra bytes that must be left alone.
  const std::string stream = be16(static_cast<unsigned>(msg.size())) + msg + "next";
  const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
  // Pieces of 1 split even the length prefix; the last size delivers everything at once, extra
  // bytes included.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    unsigned char buf[512];
    TcpMessage m(buf, sizeof buf);
    std::size_t at = 0;
    while (!m.done() && !m.bad() && at < stream.size()) {
      const std::size_t n = std::min(piece, stream.size() - at);
      const std::size_t used = m.feed(bytes + at, n);
      ASSERT_LE(used, n);
      at += used;
      // Taking less than was offered should mean the message ended inside this piece. Leaving here
      // also keeps a feed() that takes nothing from looping forever.
      if (used < n) break;
    }
    ASSERT_TRUE(m.done()) << piece;
    EXPECT_EQ(at, msg.size() + 2) << piece;  // what follows is not taken
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), msg) << piece;
  }
  // A length shorter than a header, or longer than the buffer.
  for (const std::string& prefix : {be16(11), be16(513), be16(0)}) {
    unsigned char buf[512];
    TcpMessage m(buf, sizeof buf);
    // The two length bytes alone must settle it, before any of the body arrives.
    m.feed(reinterpret_cast<const unsigned char*>(prefix.data()), 2);
    EXPECT_TRUE(m.bad());
    EXPECT_FALSE(m.done());
  }
}

// a.test leads to b.test and back, with no address anywhere. The expected result is NotOurs,
// unlike an empty answer, which is Ok.
TEST(NssReply, ACnameLoopIsNoAnswer) {
  const std::string name = "a.test";
  const std::string q = query(name, 1, kTypeA);
  const Parsed p = parse(
      reply(q, 0,
            {{kQuestionName, 5, wireName("b.test")}, {wireName("b.test"), 5, wireName("a.test")}}),
      name, 1, kTypeA);
  EXPECT_EQ(p.reply, Reply::NotOurs);
}

}  // namespace
}  // namespace talvo::nss
