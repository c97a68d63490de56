#pragma once

// The obfuscation parameters: junk datagrams before each initiation (jc, jmin,
// jmax), random prefixes per message type (s1..s4), header values or ranges in
// place of the type field (h1..h4), and signature datagrams (i1..i5) written
// in a small tag language. With nothing set this is plain WireGuard framing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/engine/status.h"

namespace talvo::engine {

// One tag of a signature datagram.
struct SignatureTag {
  enum Kind { kBytes, kRandom, kDigits, kLetters, kTime };
  Kind kind = kBytes;
  std::vector<std::uint8_t> bytes;  // kBytes
  std::size_t count = 0;            // kRandom, kDigits, kLetters
};

struct Signature {
  std::vector<SignatureTag> tags;
  std::size_t Size() const;
  // Appends one datagram; `unix_seconds` fills <t> (4 bytes, big-endian).
  void Generate(std::uint32_t unix_seconds, std::vector<std::uint8_t>* out) const;
};

// Parses "<b 0x...><r N><rd N><rc N><t>"; blanks between tags are allowed.
Status ParseSignature(std::string_view text, Signature* out);

struct HeaderRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool Contains(std::uint32_t v) const { return v >= lo && v <= hi; }
  std::uint32_t Pick() const;
};

enum class PacketKind { kUnknown, kInitiation, kResponse, kCookieReply, kTransport };

class Obfuscation {
 public:
  // The sixteen keys, in the order the configuration text uses.
  static constexpr std::array<std::string_view, 16> kKeys = {"jc", "jmin", "jmax", "s1", "s2", "s3",
                                                             "s4", "h1",   "h2",   "h3", "h4", "i1",
                                                             "i2", "i3",   "i4",   "i5"};
  static bool IsKey(std::string_view key);

  Obfuscation();

  // Sets one key from its text (an empty text unsets it); checks its form only.
  Status Set(std::string_view key, std::string_view value);
  // Checks the whole set: what cannot work on the wire is refused.
  Status Validate() const;
  // The keys that are set, "key=value\n" each, in key order.
  std::string Text() const;
  bool Plain() const;

  // Classifies a received datagram; *prefix is the length of the random
  // prefix in front of the WireGuard message.
  PacketKind Classify(const std::uint8_t* data, std::size_t len, std::size_t* prefix) const;

  std::uint32_t jc() const { return jc_; }
  std::uint32_t jmin() const { return jmin_; }
  std::uint32_t jmax() const { return jmax_; }
  // Prefix length for message type t (1..4).
  std::size_t prefix(int t) const { return s_[t - 1]; }
  const HeaderRange& header(int t) const { return h_[t - 1]; }
  const Signature* signature(int i) const { return i_set_[i] ? &i_[i] : nullptr; }

 private:
  std::array<std::string, 16> text_;
  std::uint32_t jc_ = 0, jmin_ = 0, jmax_ = 0;
  std::array<std::size_t, 4> s_{};
  std::array<HeaderRange, 4> h_;
  std::array<Signature, 5> i_;
  std::array<bool, 5> i_set_{};
};

}  // namespace talvo::engine
