/*
 * Pins down the text, format and JSON helpers by their exact results. Many inputs are raw bytes
 * written as hex escapes, so that broken UTF-8 and invisible characters are covered beside plain
 * text. In the JSON tests parse gives a json::Value, which write turns back into text and
 * json::Fields reads by name, while json::Out values are built in code and go through dump.
 */
#include "tunnel/text.h"

#include <gtest/gtest.h>

#include <functional>

#include "tunnel/format.h"
#include "tunnel/json.h"

namespace tunnel {
namespace {

TEST(Text, QuoteEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Run", R"("Run")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3\x28", R"("\xc3(")"},
      {"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85",
       "\"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\""},  // Persian stays as it is
      {"a\xe2\x80\x8c"
       "b",
       R"("a\u200cb")"},                             // a format character
      {"\xc2\xa0", R"("\u00a0")"},                   // a space other than ' '
      {"\xf0\x9f\x8e\xae", "\"\xf0\x9f\x8e\xae\""},  // a symbol
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// The result gets no surrounding quotes. U+0085 and U+2028 are escaped along with the ASCII
// controls, since they too can break a line.
TEST(Text, EscapeControlsKeepsOneLine) {
  EXPECT_EQ(escapeControls("game.exe\nfake line"), "game.exe\\nfake line");
  EXPECT_EQ(escapeControls("a\rb\tc\x1b[2J"), "a\\rb\\tc\\x1b[2J");
  EXPECT_EQ(escapeControls("x\xc2\x85y\xe2\x80\xa8z"), "x\\u0085y\\u2028z");
  EXPECT_EQ(escapeControls("bad\xff"), "bad\\xff");
  EXPECT_EQ(escapeControls("\xd9\x81\xd8\xa7\xdb\x8c\xd9\x84 ok"),
            "\xd9\x81\xd8\xa7\xdb\x8c\xd9\x84 ok");
}

TEST(Text, TrimLowerFold) {
  EXPECT_EQ(trimSpace(" \t\xc2\xa0 x y \r\n"), "x y");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(toLower("PrivateKey"), "privatekey");
  EXPECT_EQ(toLower("\xe2\x84\xaa"), "k");  // the Kelvin sign lower-cases to k
  EXPECT_TRUE(equalFold("ADDRESS", "address"));
  // The strings match although they are 9 and 7 bytes long, so equalFold can't rule out a match by
  // comparing byte lengths first.
  EXPECT_TRUE(equalFold("addre\xc5\xbf\xc5\xbf", "address"));  // long s folds to s
  EXPECT_FALSE(equalFold("addres", "address"));
  EXPECT_FALSE(equalFold("adress", "address"));
}

TEST(Format, Verbs) {
  std::vector<std::string> names = {"a.exe", "b.exe"};
  EXPECT_EQ(format("unknown command %q", "R\"un"), "unknown command \"R\\\"un\"");
  EXPECT_EQ(format("parent=%d pid=%d", 42u, -1), "parent=42 pid=-1");
  EXPECT_EQ(format("processes=%v", names), "processes=[a.exe b.exe]");
  EXPECT_EQ(format("%s: %w", "mtu", Error{"bad mtu"}), "mtu: bad mtu");
  // A verb with no argument left puts a marker in the text instead of failing; %% takes no
  // argument.
  EXPECT_EQ(format("100%% %v"), "100% %!v(MISSING)");
  // errorf carries over the sys number of the error wrapped by %w, which the text alone would
  // lose.
  EXPECT_EQ(errorf("config: %w", Error{"x", 5}).sys, 5);
}

// Numbers stay as written, because converting them would lose something: 18446744073709551616 is
// 2^64, one more than a uint64 can hold, and 1400.0 would lose its fraction.
TEST(Json, ParseKeepsNumberTextAndOrder) {
  auto v = json::parse(R"( {"b":1400.0,"a":-0,"c":[1e3,18446744073709551616],"b":"x"} )");
  ASSERT_TRUE(v) << v.error().text;
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].second.text, "1400.0");
  EXPECT_EQ(v->members[1].second.text, "-0");
  EXPECT_EQ(v->members[2].second.items[0].text, "1e3");
  EXPECT_EQ(v->members[2].second.items[1].text, "18446744073709551616");
  EXPECT_EQ(v->find("b")->text, "x");  // the last of repeated keys
  // field finds "b" when asked for "B", and it too takes the last of the repeated keys.
  EXPECT_EQ(v->field("B")->text, "x");
  EXPECT_EQ(json::write(*v), R"({"b":1400.0,"a":-0,"c":[1e3,18446744073709551616],"b":"x"})");
}

TEST(Json, ParseRefuses) {
  for (std::string bad : {"", "{", "{} x", "[1,]", "\"\xff\"", "{'a':1}", "01"}) {
    EXPECT_FALSE(json::parse(bad)) << bad;
  }
  // The brackets balance in both strings, so depth alone decides: 600 levels are refused and 100
  // are accepted.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(json::parse(deep));
  EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(Json, WriteSortedCompactValidUtf8) {
  json::Out rec = json::Out::object();
  rec["z"] = 1;
  rec["a"] = json::listOrNull(std::nullopt);
  EXPECT_EQ(*json::dump(rec), R"({"z":1,"a":null})");  // a record keeps its field order
  // Sorting goes by byte value, so "Zeta" comes before "error": capitals precede small letters in
  // ASCII.
  auto map = json::sortedObject({{"ok", false}, {"error", "x"}, {"Zeta", 1}});
  EXPECT_EQ(*json::dump(map), R"({"Zeta":1,"error":"x","ok":false})");
  // The byte 0xFF can't occur in UTF-8; dump puts U+FFFD, the bytes ef bf bd, in its place.
  EXPECT_EQ(*json::dump(json::Out("exe\xff")), "\"exe\xef\xbf\xbd\"");
  EXPECT_EQ(*json::dump(json::listOrNull(std::vector<std::string>{})), "[]");
}

}  // namespace
}  // namespace tunnel

namespace tunnel {
namespace {

// Key case doesn't matter, so "CMD" answers to "cmd", and a key that nobody asks for is no error.
// An absent list leaves its optional unset, while a null inside a list becomes an empty string.
TEST(JsonFields, ReadsRecordsByTheRules) {
  auto v = json::parse(
      R"({"CMD":"start","exitGraceSec":45,"Game":{"id":"x"},"exclude":["a",null],"unknown":[1],)"
      R"("device":{"b":1.50},"privateKey":null})");
  ASSERT_TRUE(v);
  std::string cmd, device, priv = "kept";
  int64_t grace = 0;
  const json::Value* game = nullptr;
  std::optional<std::vector<std::string>> exclude, absent;
  json::Fields f(*v);
  f.text("cmd", cmd).integer("exitgracesec", grace).object("game", game).texts("exclude", exclude);
  f.texts("processes", absent).raw("device", device).text("privateKey", priv);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(cmd, "start");
  EXPECT_EQ(grace, 45);
  ASSERT_TRUE(game);
  EXPECT_EQ(game->find("id")->text, "x");
  EXPECT_EQ(*exclude, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(absent);
  // raw hands over the member's JSON text, so 1.50 keeps its last zero.
  EXPECT_EQ(device, R"({"b":1.50})");
  EXPECT_EQ(priv, "kept");  // null leaves the field alone
}

// Each input is valid JSON, so the failure has to come from the reading. An integer must be
// written as one: 45.0 and 1e2 fail though their values are whole, and 9223372036854775808 is
// 2^63, one past the int64 maximum. A good "s" doesn't excuse a later "S" of the wrong type.
TEST(JsonFields, WrongTypesFailTheRecord) {
  struct Case {
    const char* json;
    std::function<void(json::Fields&)> read;
  } cases[] = {
      {R"({"n":"45"})",
       [](json::Fields& f) {
         int64_t n;
         f.integer("n", n);
       }},
      {R"({"n":45.0})",
       [](json::Fields& f) {
         int64_t n;
         f.integer("n", n);
       }},
      {R"({"n":1e2})",
       [](json::Fields& f) {
         int64_t n;
         f.integer("n", n);
       }},
      {R"({"n":9223372036854775808})",
       [](json::Fields& f) {
         int64_t n;
         f.integer("n", n);
       }},
      {R"({"s":5})",
       [](json::Fields& f) {
         std::string s;
         f.text("s", s);
       }},
      {R"({"s":"a","S":5})",
       [](json::Fields& f) {
         std::string s;
         f.text("s", s);
       }},
      {R"({"l":"a"})",
       [](json::Fields& f) {
         std::optional<std::vector<std::string>> l;
         f.texts("l", l);
       }},
      {R"({"l":[1]})",
       [](json::Fields& f) {
         std::optional<std::vector<std::string>> l;
         f.texts("l", l);
       }},
      {R"({"o":[]})",
       [](json::Fields& f) {
         const json::Value* o = nullptr;
         f.object("o", o);
       }},
      {R"([])", [](json::Fields&) {}},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    json::Fields f(*v);
    // The last case reads nothing: an array at the top fails the record by itself.
    c.read(f);
    EXPECT_FALSE(f.ok()) << c.json;
  }
}

}  // namespace
}  // namespace tunnel
