/*
 * Compiles a JSON rule list into a flat byte table and looks up host names in it. compileTable
 * parses the text in one pass and writes rules straight into the caller's buffer; a rule's header
 * is reserved first and filled in as its keys turn up. findRule walks those bytes from the front,
 * and the first rule that covers the host decides. Both sides depend on the same layout, so a
 * change to one needs the matching change to the other.
 */
#include "nss/table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

// The compiled form, rule after rule:
//   family (1 byte), address (16), namespace count (2, little end first),
//   then per namespace: its length (1) and its bytes in small letters.
// A namespace longer than any host name can be is left out: it covers none.

namespace talvo::nss {

namespace {

constexpr int kMaxDepth = 16;
constexpr std::size_t kRuleHeader = 1 + 16 + 2;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the text that only moves forward. After string or skip returns false it stays
// wherever reading stopped, so callers give up the whole parse instead of trying another form.
class Parser {
 public:
  Parser(const char* p, std::size_t n) : p_(p), end_(p + n) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool atEnd() {
    ws();
    return p_ == end_;
  }
  // Moves past c only on a match, so it also serves to test for an optional character; leading
  // white space is passed either way.
  bool take(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }

  // A string; its UTF-8 bytes go to out (up to cap of them), *len gets the
  // whole length, however long.
  bool string(char* out, std::size_t cap, std::size_t* len) {
    if (!take('"')) return false;
    std::size_t n = 0;
    // Bytes beyond cap are counted but not stored, and a null out only counts. Callers must
    // compare *len with their buffer before using the text, which gets no closing NUL.
    auto put = [&](unsigned char c) {
      if (out && n < cap) out[n] = static_cast<char>(c);
      ++n;
    };
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') {
        if (len) *len = n;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        // Bytes of 0x80 and above pass through as they are; their UTF-8 form is not checked.
        put(c);
        continue;
      }
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          put(static_cast<unsigned char>(e));
          break;
        case 'b':
          put('\b');
          break;
        case 'f':
          put('\f');
          break;
        case 'n':
          put('\n');
          break;
        case 'r':
          put('\r');
          break;
        case 't':
          put('\t');
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(&cp)) return false;
          // Characters above U+FFFF come as two escapes, a high and a low surrogate, and one
          // without the other is refused. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600, which is written below as F0 9F 98 80.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          if (cp < 0x80) {
            put(static_cast<unsigned char>(cp));
          } else if (cp < 0x800) {
            put(static_cast<unsigned char>(0xC0 | (cp >> 6)));
            put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
          } else if (cp < 0x10000) {
            put(static_cast<unsigned char>(0xE0 | (cp >> 12)));
            put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
          } else {
            put(static_cast<unsigned char>(0xF0 | (cp >> 18)));
            put(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Any value, passed over.
  bool skip(int depth) {
    // Bounds the recursion, so deeply nested input fails instead of using up the stack.
    if (depth > kMaxDepth) return false;
    ws();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '"') return string(nullptr, 0, nullptr);
    if (c == '{') {
      ++p_;
      if (take('}')) return true;
      // A comma commits to another member, so a trailing comma fails when string finds no quote.
      do {
        if (!string(nullptr, 0, nullptr) || !take(':') || !skip(depth + 1)) return false;
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++p_;
      if (take(']')) return true;
      do {
        if (!skip(depth + 1)) return false;
      } while (take(','));
      return take(']');
    }
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }

 private:
  bool hex4(unsigned* out) {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    *out = v;
    return true;
  }
  bool word(const char* w) {
    const std::size_t n = std::strlen(w);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }
  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    // A leading zero stands alone: of "01" only the 0 is taken, and the caller then fails on the 1
    // where it wants a comma or a closing bracket.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// Appends to a buffer of fixed size. The buffer never moves, so a pointer from at stays good while
// more is appended.
class Writer {
 public:
  Writer(unsigned char* out, std::size_t cap) : out_(out), cap_(cap) {}
  bool put(const void* data, std::size_t n) {
    // used_ never exceeds cap_, so the subtraction cannot wrap, as used_ + n could. Nothing is
    // written when the data does not fit.
    if (cap_ - used_ < n) return false;
    std::memcpy(out_ + used_, data, n);
    used_ += n;
    return true;
  }
  // Does no range check: the offset must lie in bytes already put.
  unsigned char* at(std::size_t offset) { return out_ + offset; }
  std::size_t used() const { return used_; }

 private:
  unsigned char* out_;
  std::size_t cap_;
  std::size_t used_ = 0;
};

bool keyIs(const char* key, std::size_t len, const char* want) {
  return len == std::strlen(want) && std::memcmp(key, want, len) == 0;
}

// "nameServers": the first one is the rule's server.
bool serverList(Parser& p, unsigned char* header) {
  if (!p.take('[')) return false;
  if (p.take(']')) return true;  // none: header stays family 0
  bool first = true;
  do {
    char text[64];
    std::size_t len = 0;
    if (!p.string(text, sizeof text - 1, &len)) return false;
    // In a do-while, continue goes to the comma test, so later servers are still parsed as strings
    // but their text is not examined.
    if (!first) continue;
    first = false;
    // A longer string was stored only in part, so it is refused before the NUL is placed.
    if (len >= sizeof text) return false;
    text[len] = '\0';
    unsigned char addr[16] = {};
    if (inet_pton(AF_INET, text, addr) == 1) {
      // The family byte is the platform's own AF_ value. An IPv4 address fills the first 4 of the
      // 16 bytes, and the rest stay zero.
      header[0] = AF_INET;
    } else if (inet_pton(AF_INET6, text, addr) == 1) {
      header[0] = AF_INET6;
    } else {
      return false;
    }
    std::memcpy(header + 1, addr, 16);
  } while (p.take(','));
  return p.take(']');
}

bool namespaceList(Parser& p, Writer& w, std::size_t headerAt) {
  if (!p.take('[')) return false;
  std::uint16_t count = 0;
  if (!p.take(']')) {
    do {
      char text[256];
      std::size_t len = 0;
      if (!p.string(text, sizeof text, &len)) return false;
      // Skipped entries are not counted either, so count matches what was written.
      if (len == 0 || len > 255) continue;
      for (std::size_t i = 0; i < len; ++i) text[i] = lower(text[i]);
      const unsigned char l = static_cast<unsigned char>(len);
      // The count has two bytes in the header, so one more entry at 0xFFFF fails the whole table
      // rather than wrapping to 0.
      if (count == 0xFFFF || !w.put(&l, 1) || !w.put(text, len)) return false;
      ++count;
    } while (p.take(','));
    if (!p.take(']')) return false;
  }
  // The count is known only now, so it goes back into the reserved header, after the family byte
  // and the 16 address bytes.
  unsigned char* c = w.at(headerAt + 17);
  c[0] = static_cast<unsigned char>(count & 0xFF);
  c[1] = static_cast<unsigned char>(count >> 8);
  return true;
}

bool rule(Parser& p, Writer& w) {
  if (!p.take('{')) return false;
  // An offset to the zeroed header lets the two keys come in either order: the server fills bytes
  // 0 to 16 in place, while namespaces are appended behind it.
  const std::size_t headerAt = w.used();
  const unsigned char zeros[kRuleHeader] = {};
  if (!w.put(zeros, sizeof zeros)) return false;
  bool haveServers = false;
  bool haveNamespaces = false;
  if (!p.peek('}')) {
    do {
      char key[16];
      std::size_t len = 0;
      if (!p.string(key, sizeof key, &len) || !p.take(':')) return false;
      // The length is tested first because a longer key was stored only in part, and keyIs must
      // not read past the buffer.
      if (len <= sizeof key && keyIs(key, len, "nameServers")) {
        if (haveServers || !serverList(p, w.at(headerAt))) return false;
        haveServers = true;
      } else if (len <= sizeof key && keyIs(key, len, "namespace")) {
        // Namespaces are written where they are read: they must follow the
        // header directly, so a rule holds one list only.
        if (haveNamespaces) return false;
        if (!namespaceList(p, w, headerAt)) return false;
        haveNamespaces = true;
      } else if (!p.skip(2)) {
        return false;
      }
    } while (p.take(','));
  }
  // Both keys are required, though either list may be empty; a rule without one of them fails the
  // whole table.
  return p.take('}') && haveServers && haveNamespaces;
}

}  // namespace

bool compileTable(const char* text, std::size_t size, unsigned char* out, std::size_t cap,
                  std::size_t* used) {
  Parser p(text, size);
  Writer w(out, cap);
  bool haveRules = false;
  if (!p.take('{')) return false;
  if (!p.peek('}')) {
    do {
      char key[16];
      std::size_t len = 0;
      if (!p.string(key, sizeof key, &len) || !p.take(':')) return false;
      if (len <= sizeof key && keyIs(key, len, "rules")) {
        if (haveRules || !p.take('[')) return false;
        haveRules = true;
        if (!p.take(']')) {
          do {
            if (!rule(p, w)) return false;
          } while (p.take(','));
          if (!p.take(']')) return false;
        }
      } else if (!p.skip(1)) {
        return false;
      }
    } while (p.take(','));
  }
  // Anything but white space after the closing brace fails. *used is set only on success, while
  // out may hold part of a table after a failure.
  if (!p.take('}') || !p.atEnd() || !haveRules) return false;
  *used = w.used();
  return true;
}

// Expects the bytes that compileTable wrote, with size being its *used.
Match findRule(const unsigned char* compiled, std::size_t size, const char* host,
               std::size_t hostLen, Server* server) {
  if (hostLen > 0 && host[hostLen - 1] == '.') --hostLen;
  if (hostLen == 0 || hostLen > 253) return Match::None;
  std::size_t at = 0;
  while (size - at >= kRuleHeader) {
    const unsigned char* header = compiled + at;
    const std::size_t count = header[17] | (static_cast<std::size_t>(header[18]) << 8);
    at += kRuleHeader;
    bool covered = false;
    for (std::size_t i = 0; i < count && at < size; ++i) {
      const std::size_t len = compiled[at];
      const char* ns = reinterpret_cast<const char*>(compiled + at + 1);
      // Moves on before the comparison, so each continue below already stands at the next
      // namespace.
      at += 1 + len;
      if (at > size || covered) continue;
      std::size_t from = 0;
      // A leading dot covers names below the domain but not the domain itself: ".corp.example" (13
      // bytes) matches "a.corp.example" (14) from offset 1, while "corp.example" is too short.
      // Without the dot the whole host must match.
      if (ns[0] == '.') {
        if (hostLen <= len) continue;
        from = hostLen - len;
      } else if (hostLen != len) {
        continue;
      }
      bool same = true;
      // Only the host is folded here, as the namespace was put in small letters when compiled.
      for (std::size_t k = 0; k < len && same; ++k) same = lower(host[from + k]) == ns[k];
      covered = same;
    }
    if (!covered) continue;
    // The search ends here even without a server: a covering rule with an empty list hides later
    // rules that might have one, and *server is left untouched.
    if (header[0] == 0) return Match::NoServer;
    server->family = header[0];
    std::memcpy(server->addr, header + 1, 16);
    return Match::Server;
  }
  return Match::None;
}

}  // namespace talvo::nss
