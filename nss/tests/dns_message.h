#pragma once

// DNS messages written by hand for the module's tests: a reply to a query,
// with the records a test wants in its answer section.

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::nss::testing {

inline std::string wireName(const std::string& dotted) {
  std::string out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += static_cast<char>(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

inline std::string be16(unsigned v) {
  return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

struct Rr {
  std::string owner;  // wire form (may hold a pointer)
  unsigned type;
  std::string data;
  std::uint32_t ttl = 60;
  unsigned cls = 1;
};

// The question of a query: its id, name (wire form), type.
struct Question {
  std::uint16_t id = 0;
  std::string name;  // wire form, as it came
  unsigned type = 0;
  bool ok = false;
};

inline Question questionOf(const std::string& q) {
  Question out;
  if (q.size() < 17) return out;
  out.id = static_cast<std::uint16_t>((static_cast<unsigned char>(q[0]) << 8) |
                                      static_cast<unsigned char>(q[1]));
  std::size_t p = 12;
  while (p < q.size() && q[p] != 0) p += 1 + static_cast<unsigned char>(q[p]);
  if (p + 5 > q.size()) return out;
  out.name = q.substr(12, p + 1 - 12);
  out.type = (static_cast<unsigned char>(q[p + 1]) << 8) | static_cast<unsigned char>(q[p + 2]);
  out.ok = true;
  return out;
}

// The dotted text of a wire name without pointers.
inline std::string dotted(const std::string& wire) {
  std::string out;
  std::size_t p = 0;
  while (p < wire.size() && wire[p] != 0) {
    const std::size_t l = static_cast<unsigned char>(wire[p]);
    if (!out.empty()) out += '.';
    out += wire.substr(p + 1, l);
    p += 1 + l;
  }
  return out;
}

// A reply to the query: same id and question, the response code, the records.
inline std::string reply(const std::string& query, int rcode, const std::vector<Rr>& answers,
                         bool truncated = false) {
  const Question q = questionOf(query);
  std::string r = be16(q.id);
  r += static_cast<char>(0x81 | (truncated ? 0x02 : 0));
  r += static_cast<char>(0x80 | rcode);
  r += be16(1) + be16(static_cast<unsigned>(answers.size())) + be16(0) + be16(0);
  r += q.name + be16(q.type) + be16(1);
  for (const auto& a : answers) {
    r += a.owner + be16(a.type) + be16(a.cls);
    r += be16(a.ttl >> 16) + be16(a.ttl & 0xFFFF);
    r += be16(static_cast<unsigned>(a.data.size())) + a.data;
  }
  return r;
}

// The owner "the question's name": a pointer to offset 12.
inline const std::string kQuestionName("\xC0\x0C", 2);

inline std::string ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

}  // namespace talvo::nss::testing
