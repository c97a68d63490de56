/*
 * Writes DNS queries, gathers one length-prefixed message from a TCP stream and turns a reply into
 * addresses. Reading goes in stages: header and question are matched with what was asked, answer
 * records are noted as offsets into the message, CNAMEs are walked from the asked name, and
 * addresses are taken from the name where the walk ends. Names are expanded from the message again
 * at each comparison, so compression is handled in one place.
 */
#include "nss/reply.h"

#include <cstring>

namespace talvo::nss {

namespace {

constexpr std::size_t kMaxRecords = 128;
constexpr int kMaxChain = 16;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t u32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Reads the (possibly compressed) name at *at into out as dotted text
// without a trailing dot (the root is the empty text); *at moves past it.
// Pointers must point backwards, so that no chain of them loops.
bool readName(const unsigned char* msg, std::size_t len, std::size_t* at, char* out) {
  std::size_t p = *at;
  std::size_t n = 0;
  bool jumped = false;
  std::size_t limit = p;  // a pointer must go before the label that holds it
  // One pass takes a label, a pointer or the closing zero. 127 one-byte labels make 253 characters
  // with their dots, and the zero is then pass 128; pointers use up passes too.
  for (int hops = 0; hops < 128; ++hops) {
    if (p >= len) return false;
    const unsigned char l = msg[p];
    if (l == 0) {
      if (!jumped) *at = p + 1;
      out[n] = '\0';
      return true;
    }
    if ((l & 0xC0) == 0xC0) {
      if (p + 1 >= len) return false;
      // The low 14 bits are an offset from the start of the message: the bytes C0 0C lead to 12,
      // just after the header.
      const std::size_t to = (static_cast<std::size_t>(l & 0x3F) << 8) | msg[p + 1];
      if (to >= limit) return false;
      // Only the first jump sets *at, since the caller goes on after that pointer and not after
      // the bytes it leads to.
      if (!jumped) *at = p + 2;
      jumped = true;
      p = to;
      // The next pointer must go below this target, not merely below its own position, so the
      // targets fall strictly.
      limit = to;
      continue;
    }
    if ((l & 0xC0) != 0) return false;
    if (p + 1 + l > len) return false;
    // The joining dot is counted, so the text has at most 253 characters and its NUL fits in
    // kMaxName + 1 bytes.
    if (n + (n ? 1 : 0) + l > kMaxName - 2) return false;
    if (n) out[n++] = '.';
    for (std::size_t i = 0; i < l; ++i) {
      const char c = static_cast<char>(msg[p + 1 + i]);
      // A dot or NUL inside a label would make the text mean another name.
      if (c == '.' || c == '\0') return false;
      out[n++] = c;
    }
    p += 1 + l;
  }
  return false;
}

bool sameName(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
  }
  // True only when both texts end together: "ab" against "abc" compares NUL with 'c'.
  return *a == *b;
}

struct Record {
  std::size_t owner;  // offset of its name
  std::uint16_t type;
  std::uint16_t cls;
  std::uint32_t ttl;
  std::size_t data;  // offset of its data
  std::uint16_t dataLen;
};

}  // namespace

bool isHostName(const char* name) {
  std::size_t n = std::strlen(name);
  if (n > 0 && name[n - 1] == '.') --n;
  if (n == 0 || n > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = name[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_' && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  // Zero here means the text still ended in a dot after one was dropped, as in "a..".
  return label > 0;
}

std::size_t TcpMessage::feed(const unsigned char* data, std::size_t n) {
  std::size_t used = 0;
  // The two length bytes may come in separate calls, so prefixHave_ carries over. Once bad_ is
  // set, later calls take nothing.
  while (!bad_ && prefixHave_ < 2 && used < n) {
    prefix_[prefixHave_++] = data[used++];
    if (prefixHave_ == 2) {
      want_ = (static_cast<std::size_t>(prefix_[0]) << 8) | prefix_[1];
      bad_ = want_ < 12 || want_ > cap_;
    }
  }
  if (bad_ || prefixHave_ < 2) return used;
  // The smaller of what the message lacks and what the input has left. want_ is at most cap_, so
  // the copy stays inside buf_. With want_ 40, have_ 30 and 25 bytes left, 10 are taken and 15
  // stay with the caller.
  const std::size_t take = want_ - have_ < n - used ? want_ - have_ : n - used;
  std::memcpy(buf_ + have_, data + used, take);
  have_ += take;
  return used + take;
}

std::size_t buildQuery(const char* name, std::size_t nameLen, std::uint16_t id, std::uint16_t type,
                       unsigned char* out, std::size_t cap) {
  if (nameLen > 0 && name[nameLen - 1] == '.') --nameLen;
  // Each length byte stands in for a dot, so the name needs nameLen + 2 bytes with the first
  // length and the closing zero: "a.bc" becomes 1 a 2 b c 0, six bytes. This one check covers the
  // writes below.
  if (nameLen == 0 || nameLen > 253 || cap < 12 + nameLen + 2 + 4) return 0;
  const unsigned char header[12] = {static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id & 0xFF),
                                    0x01,
                                    0x00,
                                    0x00,
                                    0x01,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};
  std::memcpy(out, header, sizeof header);
  std::size_t p = 12;
  std::size_t start = 0;
  // The test is <= so that an empty last label gets a pass too: "a.." has lost one dot, start
  // reaches nameLen, and the zero length returns 0.
  while (start <= nameLen) {
    std::size_t end = start;
    while (end < nameLen && name[end] != '.') ++end;
    const std::size_t l = end - start;
    if (l == 0 || l > 63) return 0;
    out[p++] = static_cast<unsigned char>(l);
    std::memcpy(out + p, name + start, l);
    p += l;
    start = end + 1;
  }
  out[p++] = 0;
  out[p++] = static_cast<unsigned char>(type >> 8);
  out[p++] = static_cast<unsigned char>(type & 0xFF);
  out[p++] = 0;
  out[p++] = 1;  // class IN
  return p;
}

Reply parseReply(const unsigned char* msg, std::size_t len, std::uint16_t id, const char* name,
                 std::size_t nameLen, std::uint16_t type, Answer* answer) {
  if (len < 12 || u16(msg) != id) return Reply::NotOurs;
  const unsigned char flags = msg[2];
  if ((flags & 0x80) == 0 || (flags & 0x78) != 0) return Reply::NotOurs;  // a response, QUERY
  if (u16(msg + 4) != 1) return Reply::NotOurs;
  const bool truncated = (flags & 0x02) != 0;

  // The question must be ours.
  char asked[kMaxName + 1];
  if (nameLen > 0 && name[nameLen - 1] == '.') --nameLen;
  if (nameLen > kMaxName - 2) return Reply::NotOurs;
  std::memcpy(asked, name, nameLen);
  asked[nameLen] = '\0';
  char owner[kMaxName + 1];
  std::size_t p = 12;
  if (!readName(msg, len, &p, owner) || !sameName(owner, asked)) return Reply::NotOurs;
  if (p + 4 > len || u16(msg + p) != type || u16(msg + p + 2) != 1) return Reply::NotOurs;
  p += 4;

  // *answer is written from here on, so a later NotOurs can leave it partly filled.
  answer->rcode = msg[3] & 0x0F;
  answer->count = 0;
  answer->ttl = 0;
  answer->truncated = truncated;
  std::memcpy(answer->canonical, asked, nameLen + 1);
  if (answer->rcode != 0) return Reply::Ok;

  // The answer section; a truncated reply gives the records it holds whole.
  Record records[kMaxRecords];
  std::size_t n = 0;
  const std::uint16_t ancount = u16(msg + 6);
  for (std::uint16_t i = 0; i < ancount; ++i) {
    Record r{};
    r.owner = p;
    if (!readName(msg, len, &p, owner) || p + 10 > len) {
      if (truncated) break;
      return Reply::NotOurs;
    }
    r.type = u16(msg + p);
    r.cls = u16(msg + p + 2);
    r.ttl = u32(msg + p + 4);
    r.dataLen = u16(msg + p + 8);
    r.data = p + 10;
    if (r.data + r.dataLen > len) {
      if (truncated) break;
      return Reply::NotOurs;
    }
    p = r.data + r.dataLen;
    // Records past the limit are still checked and stepped over, but not kept.
    if (n < kMaxRecords) records[n++] = r;
  }

  // Follow the CNAME chain from the question's name.
  char current[kMaxName + 1];
  std::memcpy(current, asked, nameLen + 1);
  std::uint32_t ttl = UINT32_MAX;
  // Each round searches from the first record, so the chain's records may come in any order. A
  // loop such as a to b to a keeps moving until links reaches 16, and the reply is then refused.
  for (int links = 0;; ++links) {
    bool moved = false;
    for (std::size_t i = 0; i < n && !moved; ++i) {
      const Record& r = records[i];
      if (r.type != 5 || r.cls != 1) continue;
      std::size_t at = r.owner;
      if (!readName(msg, len, &at, owner) || !sameName(owner, current)) continue;
      char target[kMaxName + 1];
      at = r.data;
      // The end of the record's data is passed as the message length, so labels cannot run past
      // it; pointers can still reach back.
      if (!readName(msg, r.data + r.dataLen, &at, target) || target[0] == '\0') continue;
      if (links >= kMaxChain) return Reply::NotOurs;
      std::memcpy(current, target, std::strlen(target) + 1);
      if (r.ttl < ttl) ttl = r.ttl;
      moved = true;
    }
    if (!moved) break;
  }

  const std::uint16_t size = type == kTypeA ? 4 : 16;
  for (std::size_t i = 0; i < n && answer->count < kMaxAddresses; ++i) {
    const Record& r = records[i];
    if (r.type != type || r.cls != 1 || r.dataLen != size) continue;
    std::size_t at = r.owner;
    if (!readName(msg, len, &at, owner) || !sameName(owner, current)) continue;
    std::memcpy(answer->addresses[answer->count++], msg + r.data, size);
    // ttl already covers the chain's links: a CNAME at 60 and an address at 300 give 60.
    if (r.ttl < ttl) ttl = r.ttl;
  }
  // The chain's end reaches programs as their canonical name (h_name,
  // ai_canonname), and some print it or pass it on: only a host name is
  // taken, as resolvers do; otherwise the question's name stays.
  if (isHostName(current)) std::memcpy(answer->canonical, current, std::strlen(current) + 1);
  answer->ttl = answer->count ? ttl : 0;
  return Reply::Ok;
}

}  // namespace talvo::nss
