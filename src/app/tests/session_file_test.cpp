/*
 * Checks that session text counts as a whole or not at all: it must be a single JSON object with
 * string values, and anything else gives an empty map, not an error or a partial result. The table
 * feeds parse_session directly, while the second test gives read_session_file paths that are
 * missing, not regular files or damaged, and makes sure that reading changes nothing on disk.
 */
#include "src/app/session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "src/app/tests/test_support.h"

namespace talvo::app {
namespace {

using Map = std::map<std::string, std::string>;

TEST(SessionFile, Table) {
  struct Case {
    std::string text;
    Map expected;
  };
  // One number among the values discards the valid ts beside it as well. A repeated key keeps its
  // last value. Comments, a byte order mark and a leading vertical tab are refused, as JSON allows
  // none of them.
  const std::vector<Case> cases = {
      {R"({"ts":"a","x":"b"})", {{"ts", "a"}, {"x", "b"}}},
      {R"({"ts":"a","x":1})", {}},
      {R"({"ts":1})", {}},
      {"  \t\r\n ", {}},
      {"", {}},
      {"[]", {}},
      {R"(["a"])", {}},
      {R"("text")", {}},
      {"null", {}},
      {R"({"a":"b"} x)", {}},
      {R"({"a":"b"}{})", {}},
      {"\xEF\xBB\xBF{\"a\":\"b\"}", {}},
      {"{\"a\":\"\xC3\x28\"}", {}},
      {"{\"\xFF\":\"b\"}", {}},
      {R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {"\t{\"a\":\"b\"}\r\n", {{"a", "b"}}},
      {R"({})", {}},
      {R"({"a":null})", {}},
      {R"({"a":{"b":"c"}})", {}},
      {R"({"a":"b", /* c */ "d":"e"})", {}},
      {"\v{\"a\":\"b\"}", {}},
      {"{\"ts\":\"\\u00e9\"}", {{"ts", "\xC3\xA9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session(c.text), c.expected) << c.text;
}

TEST(SessionFile, FilesThatAreNotASessionGiveAnEmptyMapAndStayUnchanged) {
  testing::TempDir dir;
  EXPECT_TRUE(read_session_file(dir.path() / "missing.json").empty());
  EXPECT_TRUE(read_session_file(dir.path()).empty());  // a folder
  auto fifo = dir.path() / "fifo.json";
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(read_session_file(fifo).empty());  // and does not hang

  auto file = dir.path() / "session.json";
  const std::string text = R"({"ts":"tok","b":"c"} trailing)";
  { std::ofstream(file, std::ios::binary) << text; }
  // Rewriting the file with the same bytes would pass the text comparison, so the modification
  // time is compared too.
  auto before = std::filesystem::last_write_time(file);
  EXPECT_TRUE(read_session_file(file).empty());
  std::ifstream in(file, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(after, text);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);

  { std::ofstream(file, std::ios::binary) << R"({"ts":"tok"})"; }
  EXPECT_EQ(read_session_file(file), (Map{{"ts", "tok"}}));
}

}  // namespace
}  // namespace talvo::app
