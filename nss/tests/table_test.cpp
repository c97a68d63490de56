/*
 * Checks the policy table from JSON text to the server chosen for a host. compile() turns the text
 * into the compact form in a buffer of exactly the size compiledCapacity promises, and serverFor()
 * looks a host up in it and gives the result as text. Most tests are then plain string
 * comparisons, while the refusal cases look only at whether compiling succeeded. A compiled form
 * that outgrew its promised capacity would show up here as a failed compile.
 */
#include "nss/table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace talvo::nss {
namespace {

struct Compiled {
  bool ok = false;
  std::vector<unsigned char> data;
};

// Compiles the text and trims the buffer to the bytes used. After a failure the buffer is emptied,
// since its content must not be looked up.
Compiled compile(const std::string& text) {
  Compiled c;
  c.data.resize(compiledCapacity(text.size()));
  std::size_t used = 0;
  c.ok = compileTable(text.data(), text.size(), c.data.data(), c.data.size(), &used);
  c.data.resize(c.ok ? used : 0);
  return c;
}

// The server the rule for host names, as text; "" for no rule, "-" for a
// rule without a server.
std::string serverFor(const Compiled& c, const std::string& host) {
  // Read only after Match::Server; the other two results return before s is used.
  Server s;
  switch (findRule(c.data.data(), c.data.size(), host.data(), host.size(), &s)) {
    case Match::None:
      return "";
    case Match::NoServer:
      return "-";
    case Match::Server:
      break;
  }
  char text[INET6_ADDRSTRLEN] = {};
  // The family found with the address tells inet_ntop whether to read 4 or 16 bytes of it.
  inet_ntop(s.family, s.addr, text, sizeof text);
  return text;
}

// The table as the stand-in writes it (nlohmann's dump(1): keys in order).
const char* kWritten = R"({
 "cacheClears": 3,
 "rules": [
  {
   "comment": "other",
   "name": "{1}",
   "nameServers": [
    "10.0.0.1"
   ],
   "namespace": [
    ".games.test"
   ]
  },
  {
   "comment": "talvo",
   "name": "{2}",
   "nameServers": [
    "10.0.0.2",
    "10.0.0.3"
   ],
   "namespace": [
    "Games.Test",
    "other.test"
   ]
  },
  {
   "comment": "exempt",
   "name": "{3}",
   "nameServers": [],
   "namespace": [
    ".exempt.test"
   ]
  },
  {
   "namespace": [".v6.test"],
   "nameServers": ["fd00::53"]
  }
 ]
}
)";

// Rule order and the leading dot decide together. eu.games.test stops at the first rule, for
// ".games.test". games.test is not under that zone, so it goes on to the second rule, where
// "Games.Test" matches regardless of case and the first of two servers is given. The last rule has
// its lists in the other order and no comment or name, which must make no difference.
TEST(NssTable, TheFirstRuleWhoseNamespaceCoversTheNameGivesItsFirstServer) {
  const Compiled c = compile(kWritten);
  ASSERT_TRUE(c.ok);
  const std::pair<const char*, const char*> cases[] = {
      {"eu.games.test", "10.0.0.1"},   // under a dotted namespace
      {"EU.GAMES.TEST.", "10.0.0.1"},  // case and one trailing dot do not matter
      {"games.test", "10.0.0.2"},      // a plain namespace is the zone itself
      {"other.test", "10.0.0.2"},
      {"a.other.test", ""},  // ... and nothing under it
      {"xgames.test", ""},   // a suffix that is not a label boundary
      {"games.test..", ""},
      {"", ""},
      {".", ""},
      {"a.exempt.test", "-"},  // a rule without servers
      {"x.v6.test", "fd00::53"},
  };
  // "games.test.." loses only one of its dots, and what is left, "games.test.", matches no
  // namespace.
  for (const auto& [host, want] : cases) EXPECT_EQ(serverFor(c, host), want) << host;
}

TEST(NssTable, EscapesInStringsAreReadAsJsonMeansThem) {
  const Compiled c = compile(
      R"({"rules":[{"namespace":["\u0041.test","b\\.test","\u00e9.test"],"nameServers":["10.0.0.9"]}]})");
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(serverFor(c, "a.test"), "10.0.0.9");
  EXPECT_EQ(serverFor(c, "b\\.test"), "10.0.0.9");
  EXPECT_EQ(serverFor(c, "\xc3\xa9.test"), "10.0.0.9");
  // The backslash is part of the namespace, so the name without it is not covered.
  EXPECT_EQ(serverFor(c, "b.test"), "");
}

// An empty rules list is a valid table; only a missing one is refused, as the next test shows.
TEST(NssTable, AnEmptyTableHasNoRules) {
  for (const char* text : {R"({"rules":[]})", R"({"rules":[],"cacheClears":0})"}) {
    const Compiled c = compile(text);
    ASSERT_TRUE(c.ok) << text;
    EXPECT_EQ(serverFor(c, "games.test"), "") << text;
  }
}

TEST(NssTable, WhatIsNoTableIsRefused) {
  // 40 nested lists, put below in a member that is otherwise skipped: the depth limit holds there
  // too.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::string cases[] = {
      "",
      "null",
      "[]",
      R"({"rules":{}})",
      R"({"cacheClears":1})",  // no rules list at all
      R"({"rules":[1]})",
      R"({"rules":[{"nameServers":["10.0.0.1"]}]})",  // no namespaces
      R"({"rules":[{"namespace":["a.test"]}]})",      // no servers
      R"({"rules":[{"namespace":"a.test","nameServers":["10.0.0.1"]}]})",
      R"({"rules":[{"namespace":[1],"nameServers":["10.0.0.1"]}]})",
      R"({"rules":[{"namespace":["a.test"],"nameServers":["dns.example"]}]})",
      R"({"rules":[{"namespace":["a.test"],"nameServers":["10.0.0.1"]}]} x)",
      R"({"rules":[{"namespace":["a.test"],"nameServers":["10.0.0.1"]}])",
      R"({"rules":[],"rules":[]})",
      R"({"rules":[{"namespace":["a.test"],"namespace":[],"nameServers":["10.0.0.1"]}]})",
      "{\"rules\":[{\"namespace\":[\"a\ttest\"],\"nameServers\":[\"10.0.0.1\"]}]}",
      R"({"rules":[{"namespace":["a\qtest"],"nameServers":["10.0.0.1"]}]})",
      R"({"rules":[{"namespace":["\ud800.test"],"nameServers":["10.0.0.1"]}]})",
      R"({"rules":[],"x":01})",
      R"({"rules":[],"x":tru})",
      R"({"rules":[],"x":)" + deep + "}",
  };
  // Beyond wrong shapes, the list has text after the closing brace, a brace left out, "rules" or
  // "namespace" given twice, a raw tab inside a string, an unknown escape, half of a surrogate
  // pair, a number with a leading zero and a misspelt literal.
  for (const auto& text : cases) EXPECT_FALSE(compile(text).ok) << text;
}

// Unknown members may hold any valid JSON, at the top and inside a rule. Only the first name
// server has to be an address, so "not checked" in second place does no harm.
TEST(NssTable, OtherMembersAreReadOverWhateverTheyHold) {
  const Compiled c =
      compile(R"({"x":{"a":[1,-2.5e3,true,false,null,"s"]},"rules":[{"comment":{"k":[]},)"
              R"("namespace":["a.test"],"nameServers":["10.0.0.1","not checked"]}]})");
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(serverFor(c, "a.test"), "10.0.0.1");
}

TEST(NssTable, TheCompiledFormFitsTheCapacityForItsText) {
  // Many short namespaces: the densest text there is.
  std::string text = R"({"rules":[{"nameServers":["1.2.3.4"],"namespace":[)";
  // Each namespace after the first costs four bytes of text, comma included, for a single letter.
  // The 2000 entries make 7999 bytes, which leaves the compiled form little room for overhead per
  // entry.
  for (int i = 0; i < 2000; ++i) text += std::string(i ? "," : "") + "\"a\"";
  // A rule with both lists empty is still a valid rule, and it covers no name.
  text += "]},{\"nameServers\":[],\"namespace\":[]}]}";
  const Compiled c = compile(text);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(serverFor(c, "a"), "1.2.3.4");
}

}  // namespace
}  // namespace talvo::nss
