/*
 * Builds the reply to a raw DNS datagram out of the query's own bytes, and adds two helpers for
 * IPv4 addresses held as four bytes in network order. The question is decoded into a lowercase
 * dotted name and matched against the zones; header and question are then copied and patched into
 * the reply. No state is kept, and an empty vector tells the caller to send nothing.
 */
#include "tools/local-service/dns_answer.h"

#include <cctype>

namespace talvo::local {
namespace {

// Zones must be lowercase without a trailing dot, the form the decoded name has. The dot test
// keeps "mygame.com" from matching "game.com".
bool underZone(const std::string& name, const std::vector<std::string>& zones) {
  for (const auto& z : zones) {
    if (name == z) return true;
    if (name.size() > z.size() && name.compare(name.size() - z.size(), z.size(), z) == 0 &&
        name[name.size() - z.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> dnsAnswer(std::span<const std::uint8_t> q,
                                    const std::vector<std::string>& zones, const Ipv4& own) {
  // A query: QR 0, opcode 0, exactly one question, nothing else.
  if (q.size() < 12 || (q[2] & 0xF8) != 0 || q[4] != 0 || q[5] != 1 || q[6] || q[7] || q[8] || q[9])
    return {};
  std::string name;
  size_t at = 12;
  while (true) {
    if (at >= q.size()) return {};
    const size_t len = q[at++];
    if (len == 0) break;
    if (len > 63 || at + len > q.size() || name.size() + len + 1 > 254) return {};
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + i])));
    at += len;
  }
  if (at + 4 > q.size()) return {};
  const std::uint16_t type = static_cast<std::uint16_t>(q[at] << 8 | q[at + 1]);
  const std::uint16_t klass = static_cast<std::uint16_t>(q[at + 2] << 8 | q[at + 3]);
  const size_t end = at + 4;

  std::vector<std::uint8_t> a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(end));
  a[2] = static_cast<std::uint8_t>(0x84 | (q[2] & 0x01));  // response, authoritative, RD kept
  a[3] = 0;
  a[10] = a[11] = 0;  // additional records (an EDNS record) are not echoed
  if (!underZone(name, zones) || klass != 1) {
    a[3] = 5;  // refused: not a zone of ours
    return a;
  }
  if (type != 1) return a;  // the name exists, without records of that type
  a[7] = 1;
  // 0xC0, 12 points back to the name at offset 12, just after the header; type A, class IN, a TTL
  // of 30 seconds and four address bytes follow.
  a.insert(a.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, own[0], own[1], own[2], own[3]});
  return a;
}

Ipv4 networkOf(const Ipv4& address, int prefix) {
  Ipv4 n{};
  for (int i = 0; i < 4; ++i) {
    // Prefix bits left for this byte: /20 gives 20, 12, 4, -4, so the masks are 255, 255, 240, 0.
    const int bits = prefix - 8 * i;
    const std::uint8_t mask = bits >= 8   ? 0xFF
                              : bits <= 0 ? 0
                                          : static_cast<std::uint8_t>(0xFF << (8 - bits));
    n[static_cast<size_t>(i)] = address[static_cast<size_t>(i)] & mask;
  }
  return n;
}

std::string ipText(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace talvo::local
