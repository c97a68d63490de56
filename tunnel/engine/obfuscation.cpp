#include "tunnel/engine/obfuscation.h"

#include <charconv>

#include "tunnel/engine/crypto.h"
#include "tunnel/engine/messages.h"

namespace talvo::engine {

namespace {

// More junk than this before every initiation is a configuration mistake, not
// obfuscation; it would flood the path on every handshake.
constexpr std::uint32_t kMaxJunkCount = 128;
// The biggest MTU the tunnel is run with, for the bound on the transport prefix.
constexpr std::size_t kMaxTunnelMtu = 1500;

// Indexed by message type minus one. Transport messages vary in length, so their entry is the
// minimum.
constexpr std::array<std::size_t, 4> kMessageSizes = {kInitiationSize, kResponseSize,
                                                      kCookieReplySize, kTransportMinSize};

// Takes decimal digits only, with no sign or blank. The limit of ten digits, the length of
// 4294967295, keeps the 64-bit sum from overflowing before the range check. *out is untouched on
// failure.
bool ParseU32(std::string_view s, std::uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that IsHex accepted. The tests lean on the ASCII order of digits, then
// capitals, then small letters: 'b' fails the first, passes the second and gives 11.
std::uint8_t HexVal(char c) {
  if (c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

// The position in kKeys is the number that Set branches on and the index into text_, so reordering
// kKeys means changing Set and Validate too.
int KeyIndex(std::string_view key) {
  for (std::size_t i = 0; i < Obfuscation::kKeys.size(); ++i) {
    if (Obfuscation::kKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

std::string Name(int t, char letter) { return std::string(1, letter) + std::to_string(t); }

}  // namespace

std::uint32_t HeaderRange::Pick() const {
  if (lo == hi) return lo;
  // Computed in 64 bits because the full range 0-4294967295 holds 2^32 values, one more than 32
  // bits can express; in that case a plain random 32-bit number does. For 5-8 the width is 4, and
  // an offset from 0 to 3 is added to 5.
  const std::uint64_t width = std::uint64_t{hi} - lo + 1;
  if (width > 0xffffffffu) return WireRandomU32();
  return lo + WireRandomUniform(static_cast<std::uint32_t>(width));
}

// Has to agree with what Generate appends for each kind: "<b 0x0102><r 10><t>" is 2 + 10 + 4 = 16
// bytes.
std::size_t Signature::Size() const {
  std::size_t n = 0;
  for (const auto& t : tags) {
    switch (t.kind) {
      case SignatureTag::kBytes:
        n += t.bytes.size();
        break;
      case SignatureTag::kTime:
        n += 4;
        break;
      default:
        n += t.count;
        break;
    }
  }
  return n;
}

void Signature::Generate(std::uint32_t unix_seconds, std::vector<std::uint8_t>* out) const {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const auto& t : tags) {
    switch (t.kind) {
      case SignatureTag::kBytes:
        out->insert(out->end(), t.bytes.begin(), t.bytes.end());
        break;
      case SignatureTag::kRandom: {
        // The old size is noted before the resize, and data() is read after it, because growing
        // the vector may move its buffer.
        const std::size_t at = out->size();
        out->resize(at + t.count);
        WireRandomBytes(MutBytes(out->data() + at, t.count));
        break;
      }
      case SignatureTag::kDigits:
        for (std::size_t i = 0; i < t.count; ++i) {
          out->push_back(static_cast<std::uint8_t>('0' + WireRandomUniform(10)));
        }
        break;
      case SignatureTag::kLetters:
        for (std::size_t i = 0; i < t.count; ++i) {
          // 26 small and 26 capital letters; the terminating zero of the array, at index 52, is
          // out of reach.
          out->push_back(static_cast<std::uint8_t>(kLetters[WireRandomUniform(52)]));
        }
        break;
      case SignatureTag::kTime:
        // Shifts of 24, 16, 8 and 0 put the high byte first, unlike the little-endian integers of
        // the messages.
        for (int s = 24; s >= 0; s -= 8)
          out->push_back(static_cast<std::uint8_t>(unix_seconds >> s));
        break;
    }
  }
}

// Stops at the first error, and builds the result in a local so that *out changes only when the
// whole text is accepted.
Status ParseSignature(std::string_view text, Signature* out) {
  Signature sig;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] != '<')
      return Status::Error("text outside a tag at position " + std::to_string(i + 1));
    const std::size_t close = text.find('>', i);
    if (close == std::string_view::npos) return Status::Error("unterminated tag");
    // For "<r 10>" at position 0, close is 5 and the body is "r 10", which splits into the name
    // "r" and the argument "10". With no blank in the body, the name is all of it and the argument
    // is empty.
    const std::string_view body = text.substr(i + 1, close - i - 1);
    const std::size_t space = body.find(' ');
    const std::string_view name = body.substr(0, space);
    const std::string_view arg =
        space == std::string_view::npos ? std::string_view() : body.substr(space + 1);
    SignatureTag tag;
    if (name == "b") {
      // The minimum of three characters refuses a bare "0x", so a byte tag holds at least one
      // byte.
      if (arg.size() < 3 || arg[0] != '0' || (arg[1] != 'x' && arg[1] != 'X')) {
        return Status::Error("<b> needs hex bytes written as 0x...");
      }
      const std::string_view hex = arg.substr(2);
      if (hex.size() % 2 != 0) return Status::Error("<b> needs an even number of hex digits");
      for (std::size_t k = 0; k < hex.size(); k += 2) {
        if (!IsHex(hex[k]) || !IsHex(hex[k + 1]))
          return Status::Error("<b> holds a character that is not hex");
        tag.bytes.push_back(static_cast<std::uint8_t>(HexVal(hex[k]) << 4 | HexVal(hex[k + 1])));
      }
      tag.kind = SignatureTag::kBytes;
    } else if (name == "r" || name == "rd" || name == "rc") {
      std::uint32_t n = 0;
      // A missing argument is refused here too, since ParseU32 rejects empty text.
      if (!ParseU32(arg, &n) || n == 0 || n > kMaxDatagram) {
        return Status::Error("<" + std::string(name) + "> needs a length from 1 to " +
                             std::to_string(kMaxDatagram));
      }
      tag.kind = name == "r"    ? SignatureTag::kRandom
                 : name == "rd" ? SignatureTag::kDigits
                                : SignatureTag::kLetters;
      tag.count = n;
    } else if (name == "t") {
      if (!arg.empty()) return Status::Error("<t> takes no value");
      tag.kind = SignatureTag::kTime;
    } else if (name == "c") {
      return Status::Error("the <c> tag is not supported");
    } else {
      return Status::Error("unknown tag <" + std::string(name) + ">");
    }
    sig.tags.push_back(std::move(tag));
    // Checked after each tag, so a long text is refused as soon as its running total passes the
    // limit.
    if (sig.Size() > kMaxDatagram) {
      return Status::Error("the packet would be larger than a datagram (" +
                           std::to_string(kMaxDatagram) + " bytes)");
    }
    i = close + 1;
  }
  if (sig.tags.empty()) return Status::Error("no tags");
  *out = std::move(sig);
  return Status();
}

bool Obfuscation::IsKey(std::string_view key) { return KeyIndex(key) >= 0; }

Obfuscation::Obfuscation() {
  // Single-value ranges 1 to 4, the numbers of MessageType, so unset headers give the plain type
  // field.
  for (std::uint32_t t = 0; t < 4; ++t) h_[t] = HeaderRange{t + 1, t + 1};
}

// An error returns before any member is written, so the earlier setting of the key stays in force.
// An empty value brings back the default.
Status Obfuscation::Set(std::string_view key, std::string_view value) {
  const int k = KeyIndex(key);
  if (k < 0) return Status::Error("unknown key " + std::string(key));
  const std::string name(key);
  if (k <= 6) {  // jc, jmin, jmax, s1..s4
    std::uint32_t v = 0;
    if (!value.empty() && !ParseU32(value, &v)) {
      return Status::Error(name + ": \"" + std::string(value) +
                           "\" is not a number from 0 to 4294967295");
    }
    if (k == 0) jc_ = v;
    if (k == 1) jmin_ = v;
    if (k == 2) jmax_ = v;
    // Keys 3 to 6 land in slots 0 to 3.
    if (k >= 3) s_[k - 3] = v;
  } else if (k <= 10) {  // h1..h4
    const std::uint32_t t = static_cast<std::uint32_t>(k - 7);
    HeaderRange r{t + 1, t + 1};
    if (!value.empty()) {
      // "5-8" gives lo 5 and hi 8. Without a dash, find returns npos, the whole text is read as
      // lo, and hi is set equal to it. "5-" fails, as the part after the dash is empty.
      const std::size_t dash = value.find('-');
      bool ok = ParseU32(value.substr(0, dash), &r.lo);
      r.hi = r.lo;
      if (ok && dash != std::string_view::npos) ok = ParseU32(value.substr(dash + 1), &r.hi);
      if (!ok) {
        return Status::Error(name + ": \"" + std::string(value) +
                             "\" is not a value or a range lo-hi of numbers from 0 to 4294967295");
      }
      if (r.lo > r.hi)
        return Status::Error(name + ": the range " + std::string(value) + " runs backwards");
    }
    h_[t] = r;
  } else {  // i1..i5
    const int i = k - 11;
    if (value.empty()) {
      i_[i] = Signature();
      i_set_[i] = false;
    } else {
      Signature sig;
      Status st = ParseSignature(value, &sig);
      if (!st) return Status::Error(name + ": " + st.message());
      i_[i] = std::move(sig);
      i_set_[i] = true;
    }
  }
  // Reached only for an accepted value. The text is kept as it was given, for Text to write out
  // and for Plain to test.
  text_[static_cast<std::size_t>(k)] = std::string(value);
  return Status();
}

Status Obfuscation::Validate() const {
  if (jc_ > kMaxJunkCount) {
    return Status::Error("jc: " + std::to_string(jc_) + " junk packets are too many (at most " +
                         std::to_string(kMaxJunkCount) + ")");
  }
  // An unset jmax counts as 0, so jmin=50 on its own is refused even with no junk packets.
  if (jmin_ > jmax_ && (jc_ > 0 || !text_[1].empty() || !text_[2].empty())) {
    return Status::Error("jmin (" + std::to_string(jmin_) + ") is greater than jmax (" +
                         std::to_string(jmax_) + ")");
  }
  if (jmax_ > kMaxDatagram) {
    return Status::Error("jmax: " + std::to_string(jmax_) + " is larger than a datagram (" +
                         std::to_string(kMaxDatagram) + " bytes)");
  }
  for (int t = 1; t <= 4; ++t) {
    // The room left beside the message: 65507 - 148 = 65359 bytes for s1, and 65507 - 32 - 1500 =
    // 63975 for s4, whose messages also carry a tunnel packet.
    const std::size_t limit = kMaxDatagram - kMessageSizes[t - 1] - (t == 4 ? kMaxTunnelMtu : 0);
    if (s_[t - 1] > limit) {
      return Status::Error(Name(t, 's') + ": a prefix of " + std::to_string(s_[t - 1]) +
                           " bytes makes the packets larger than a datagram (at most " +
                           std::to_string(limit) + ")");
    }
  }
  // The three handshake messages are told apart by their exact length.
  for (int a = 1; a <= 3; ++a) {
    for (int b = a + 1; b <= 3; ++b) {
      // With s1 at 0, an s2 of 56 is refused, because 92 + 56 = 148 is also the length of an
      // initiation.
      if (s_[a - 1] + kMessageSizes[a - 1] == s_[b - 1] + kMessageSizes[b - 1]) {
        return Status::Error(Name(a, 's') + " and " + Name(b, 's') +
                             " give two message types the same length (" +
                             std::to_string(s_[a - 1] + kMessageSizes[a - 1]) + " bytes)");
      }
    }
  }
  // Transport takes part here, unlike in the length check: its messages may have any length from
  // the minimum up, including that of a handshake message, and then only the header value tells
  // them apart.
  for (int a = 1; a <= 4; ++a) {
    for (int b = a + 1; b <= 4; ++b) {
      const HeaderRange& x = h_[a - 1];
      const HeaderRange& y = h_[b - 1];
      // Both ends belong to a range, so 5-8 and 8-10 overlap at 8.
      if (x.lo <= y.hi && y.lo <= x.hi) {
        return Status::Error(Name(a, 'h') + " and " + Name(b, 'h') + " overlap");
      }
    }
  }
  return Status();
}

std::string Obfuscation::Text() const {
  std::string out;
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    if (text_[k].empty()) continue;
    out += kKeys[k];
    out += '=';
    out += text_[k];
    out += '\n';
  }
  return out;
}

// Goes by the texts and not by the values: s1=0 behaves like the default, yet makes this false.
bool Obfuscation::Plain() const {
  for (const auto& t : text_) {
    if (!t.empty()) return false;
  }
  return true;
}

// Tries the three exact handshake lengths first and then the open-ended transport length. *prefix
// is written only on a match, so it means nothing after kUnknown.
PacketKind Obfuscation::Classify(const std::uint8_t* data, std::size_t len,
                                 std::size_t* prefix) const {
  static constexpr PacketKind kKinds[3] = {PacketKind::kInitiation, PacketKind::kResponse,
                                           PacketKind::kCookieReply};
  for (int t = 0; t < 3; ++t) {
    // The length test must stay in front: it ensures that the four header bytes after the prefix
    // lie inside the datagram before they are loaded.
    if (len == s_[t] + kMessageSizes[t] && h_[t].Contains(LoadLE32(data + s_[t]))) {
      *prefix = s_[t];
      return kKinds[t];
    }
  }
  // Also reached by a datagram of handshake length whose header did not match. With no prefix, 32
  // bytes are enough.
  if (len >= s_[3] + kTransportMinSize && h_[3].Contains(LoadLE32(data + s_[3]))) {
    *prefix = s_[3];
    return PacketKind::kTransport;
  }
  return PacketKind::kUnknown;
}

}  // namespace talvo::engine
