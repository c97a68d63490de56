/*
 * Checks the life of the session cookies: Set-Cookie headers change a map, the map becomes a
 * Cookie request header, and it is saved as JSON in a session file. The parsing and header tests
 * work on plain maps; the file tests use a temporary folder and look at content, permissions and
 * leftovers, including after a failed write.
 */
#include "src/http/cookies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/http/test_server.h"

namespace talvo::http {
namespace {

// Binary mode keeps the bytes as stored, so they can be compared exactly with session_text().
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SetCookieCase {
  const char* header;
  std::optional<std::string> stored;  // x's value afterwards; nullopt: removed
  // The expected return value: whether the map differs afterwards, not whether the header was well
  // formed.
  bool changed;
};

TEST(HttpSetCookie, AppliesToAStoredCookie) {
  // Removal is narrow: Max-Age of exactly "0", the 1970 Expires date or an empty value.
  // Max-Age=-1, "00" and a date in 2020 all store the new value. A header with no "=" in its first
  // part, with non-ASCII bytes or with a control character other than tab is ignored.
  const SetCookieCase cases[] = {
      {"x=1; Max-Age=0", std::nullopt, true},
      {"x=1;EXPIRES=Thu, 01 Jan 1970 00:00:00 GMT", std::nullopt, true},
      {"x=; Path=/", std::nullopt, true},
      {"x=1; Max-Age=-1", "1", true},
      {"x = 1 ; path=/", "1", true},
      {"x=a=b", "a=b", true},
      {"x=\"q\"", "\"q\"", true},
      {"x=1; Expires=Wed, 01 Jan 2020 00:00:00 GMT", "1", true},
      {"x=1; max-age=00", "1", true},
      {"x=old", "old", false},  // the same value: no change
      {"x", "old", false},
      {"x;y=1", "old", false},
      {"x=caf\xC3\xA9", "old", false},
      {"x=1\x01", "old", false},
      {"x=1\tz", "1\tz", true},
  };
  for (const SetCookieCase& c : cases) {
    SCOPED_TRACE(c.header);
    // A fresh map for each case, so that one removal cannot affect the next.
    CookieMap cookies{{"x", "old"}};
    EXPECT_EQ(apply_set_cookie(cookies, c.header), c.changed);
    if (c.stored) {
      ASSERT_EQ(cookies.count("x"), 1u);
      EXPECT_EQ(cookies.at("x"), *c.stored);
    } else {
      EXPECT_EQ(cookies.count("x"), 0u);
    }
  }
}

TEST(HttpSetCookie, NamesAreTakenAsTheyStand) {
  CookieMap cookies;
  // An empty name is accepted, and names are compared with case, so "X" is stored as given.
  EXPECT_TRUE(apply_set_cookie(cookies, "=v"));
  EXPECT_TRUE(apply_set_cookie(cookies, "X=2"));
  EXPECT_FALSE(apply_set_cookie(cookies, "gone=; Max-Age=0"));  // absent: no change
  EXPECT_EQ(cookies, (CookieMap{{"", "v"}, {"X", "2"}}));
}

TEST(HttpCookieHeader, JoinsInNameOrder) {
  CookieMap cookies;
  EXPECT_FALSE(cookie_header(cookies).has_value());
  cookies["b"] = "2";
  cookies["a"] = "1";
  EXPECT_EQ(cookie_header(cookies), "a=1; b=2");
}

TEST(HttpCookieHeader, ValueCheckRefusesControls) {
  EXPECT_TRUE(is_valid_header_value("a=1; b=\t\xC3\xA9"));
  EXPECT_FALSE(is_valid_header_value("a=1\r\nX-Injected: 1"));
  EXPECT_FALSE(is_valid_header_value("a=\n"));
  // The length of 3 keeps the zero byte in the string; a plain literal would be cut to "a=".
  EXPECT_FALSE(is_valid_header_value(std::string("a=\0", 3)));
  EXPECT_FALSE(is_valid_header_value("a=\x7F"));
}

TEST(HttpSessionFile, TextIsCompactSortedAndEscaped) {
  EXPECT_EQ(session_text({}), "{}");
  EXPECT_EQ(session_text({{"ts", "a"}, {"b", "q\"\\\x01"}, {"\xC3\xA9", "\xD8\xB3"}}),
            "{\"b\":\"q\\\"\\\\\\u0001\",\"ts\":\"a\",\"\xC3\xA9\":\"\xD8\xB3\"}");
}

TEST(HttpSessionFile, IsReplacedAtomicallyWithOwnerOnlyAccess) {
  testing::TempDir dir;
  const auto file = dir.path() / "session.json";
  const CookieMap cookies{{"ts", "abc"}, {"z", "\xD9\x85"}, {"a", "x=y"}};
  ASSERT_TRUE(write_session_file(file, cookies));
  EXPECT_EQ(read_file(file), session_text(cookies));
  // The temporary name is used during the write and must be gone once the file is in place.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session.json.tmp"));
  const auto perms = std::filesystem::status(file).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A file that was readable by others before is replaced by an owner-only one.
  std::filesystem::permissions(file, std::filesystem::perms::all);
  ASSERT_TRUE(write_session_file(file, {}));
  EXPECT_EQ(read_file(file), "{}");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(HttpSessionFile, WriteFailureLeavesNothingBehind) {
  testing::TempDir dir;
  const auto file = dir.path() / "session.json";
  std::filesystem::create_directory(file);  // a folder where the file should be
  EXPECT_FALSE(write_session_file(file, {{"a", "b"}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session.json.tmp"));
  EXPECT_FALSE(write_session_file(dir.path() / "missing" / "session.json", {{"a", "b"}}));
  // The folder standing in the file's place must survive the failed replacement untouched.
  EXPECT_TRUE(std::filesystem::is_empty(file));
}

}  // namespace
}  // namespace talvo::http
