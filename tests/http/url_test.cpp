/*
 * Checks how an API path is joined to a base address and how method names are normalised. A table
 * of paths goes through parse_api_address, and stays_under_api then judges the parsed path, since
 * dot segments can climb out of /api only once they are resolved.
 */
#include "src/http/url.h"

#include <gtest/gtest.h>

#include "common/service_base.h"
#include "src/http/api.h"

namespace talvo::http {
namespace {

TEST(HttpServiceBase, KeepsItsTwentyFourCharacters) {
  // The scheme takes 8 characters and the port suffix 5, which leaves 11 between them.
  EXPECT_EQ(SERVICE_BASE.size(), 24u);
  EXPECT_TRUE(SERVICE_BASE.starts_with("https://"));
  EXPECT_TRUE(SERVICE_BASE.ends_with(":8443"));
}

struct AddressCase {
  const char* path;
  const char* href;  // after the base; nullptr: leaves the API
};

// Expected addresses as a WHATWG URL parser gives them for base + "/api" + path.
const AddressCase kAddresses[] = {
    {"/", "/api/"},
    {"/panel/overview", "/api/panel/overview"},
    {"/a b", "/api/a%20b"},
    {"/x?q=1#f", "/api/x?q=1"},
    {"/x#a?b", "/api/x"},
    {"/x?q=1 '\"<>^`{}#f", "/api/x?q=1%20%27%22%3C%3E^`{}"},
    {"/{}`|[]^", "/api/%7B%7D%60|[]^"},
    {"/a\\b", "/api/a/b"},
    {"/\xC3\xA9?\xC3\xA9", "/api/%C3%A9?%C3%A9"},
    {"/x\n", "/api/x"},
    {"/x ", "/api/x"},
    {"/\x7F\x01", "/api/%7F"},
    {"/%zz", "/api/%zz"},
    {"/x/./y/", "/api/x/y/"},
    {"/x/%2E/y", "/api/x/y"},
    {"/a/%2E", "/api/a/"},
    {"/a/.%2e/b", "/api/b"},
    {"/...", "/api/..."},
    {"/a..b", "/api/a..b"},
    {"/api/..", "/api/"},
    {"x", "/apix"},  // no leading slash: not under the API any more
    {"/..", nullptr},
    {"/%2e%2e/x", nullptr},
    {"/.%2E/x", nullptr},
    {"/%2E./x", nullptr},
    {"/.\t./x", nullptr},
    {"/.\r\n./x", nullptr},
    {"/..\\x", nullptr},
    {"\\..\\x", nullptr},
};

TEST(HttpAddress, ParsesAsTheUrlStandardDoes) {
  const std::string base = "https://tlvapi.test:8443";
  for (const AddressCase& c : kAddresses) {
    SCOPED_TRACE(c.path);
    const auto address = parse_api_address(base, c.path);
    ASSERT_TRUE(address.has_value());
    // These paths still parse; only stays_under_api turns them down. For example, /..\x becomes
    // /api/../x, because the backslash counts as a slash, and resolves to /x.
    if (c.href == nullptr) {
      EXPECT_FALSE(stays_under_api(address->path)) << address->href;
    } else {
      EXPECT_EQ(address->href, base + c.href);
      EXPECT_EQ(stays_under_api(address->path), std::string(c.href).starts_with("/api/"));
    }
  }
}

TEST(HttpAddress, RefusesABaseThatIsNotAPlainOrigin) {
  // A base may hold only scheme, host and port: a path, query, user name or space makes it fail,
  // as does a missing scheme or host.
  for (const char* base : {"", "tlvapi.test", "https://", "https://h:1/p", "https://h?x",
                           "https://u@h", "https://h :1"}) {
    EXPECT_FALSE(parse_api_address(base, "/x").has_value()) << base;
  }
}

TEST(HttpMethod, IsUpperCasedOrFallsBackToGet) {
  // One character outside the HTTP token set rejects the whole name, so PUT with a CR LF becomes
  // GET and is not trimmed to PUT. The split literal stops the \xA9 escape from taking the
  // following a and d as hex digits.
  const std::pair<const char*, const char*> cases[] = {
      {"get", "GET"},
      {"delete", "DELETE"},
      {"purge", "PURGE"},
      {"Post", "POST"},
      {"", "GET"},
      {"ge t", "GET"},
      {"h\xC3\xA9"
       "ad",
       "GET"},
      {"PUT\r\n", "GET"},
      {"m-search", "M-SEARCH"},
      {"a!#$%&'*+.^_`|~9", "A!#$%&'*+.^_`|~9"},
      {"x(y)", "GET"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_method(in), out) << in;
}

}  // namespace
}  // namespace talvo::http
