/*
 * Builds and reads whole IPv4 packets that carry an ICMP echo. BuildIcmpEcho writes a header
 * without options and then the ICMP message; ParseIcmpEcho also takes headers with options, and
 * settles the lengths before it reads past the fixed header. Both run Checksum twice, over the IP
 * header and over the ICMP message.
 */
#include "tunnel/engine/icmp.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "tunnel/engine/offload.h"

namespace talvo::engine {
namespace {

constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::uint8_t kProtoIcmp = 1;

// Over a block that already holds its right checksum this gives 0, which is what ParseIcmpEcho
// tests for. The builder calls it while the checksum field is still zero.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t len) {
  return static_cast<std::uint16_t>(~offload::ChecksumFold(offload::ChecksumAdd(data, len, 0)));
}

}  // namespace

bool ParseIpv4(std::string_view text, Ipv4* out) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
  std::memcpy(out->data(), &a, 4);
  return true;
}

std::vector<std::uint8_t> BuildIcmpEcho(const IcmpEcho& echo) {
  const std::size_t total = kIpHeader + kIcmpHeader + echo.payload.size();
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;    // TTL
  p[9] = kProtoIcmp;
  std::memcpy(&p[12], echo.src.data(), 4);
  std::memcpy(&p[16], echo.dst.data(), 4);
  std::uint16_t sum = Checksum(p.data(), kIpHeader);
  std::memcpy(&p[10], &sum, 2);
  std::uint8_t* icmp = p.data() + kIpHeader;
  icmp[0] = echo.reply ? 0 : 8;
  icmp[4] = static_cast<std::uint8_t>(echo.id >> 8);
  icmp[5] = static_cast<std::uint8_t>(echo.id);
  icmp[6] = static_cast<std::uint8_t>(echo.seq >> 8);
  icmp[7] = static_cast<std::uint8_t>(echo.seq);
  if (!echo.payload.empty())
    std::memcpy(icmp + kIcmpHeader, echo.payload.data(), echo.payload.size());
  sum = Checksum(icmp, total - kIpHeader);
  std::memcpy(icmp + 2, &sum, 2);
  return p;
}

bool ParseIcmpEcho(std::span<const std::uint8_t> p, IcmpEcho* out) {
  if (p.size() < kIpHeader + kIcmpHeader || p[0] >> 4 != 4) return false;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  const std::size_t total = static_cast<std::size_t>(p[2] << 8 | p[3]);
  // The buffer may be longer than the packet: of 100 bytes with a total length of 84, the last 16
  // are ignored.
  if (ihl < kIpHeader || total > p.size() || total < ihl + kIcmpHeader) return false;
  // The mask covers the more-fragments bit and the offset but not don't-fragment (0x4000), which
  // the builder sets.
  if (p[9] != kProtoIcmp || (((p[6] << 8) | p[7]) & 0x3fff) != 0) return false;
  if (Checksum(p.data(), ihl) != 0) return false;
  const std::uint8_t* icmp = p.data() + ihl;
  if ((icmp[0] != 0 && icmp[0] != 8) || icmp[1] != 0) return false;
  if (Checksum(icmp, total - ihl) != 0) return false;
  IcmpEcho e;
  std::memcpy(e.src.data(), &p[12], 4);
  std::memcpy(e.dst.data(), &p[16], 4);
  e.reply = icmp[0] == 0;
  e.id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
  e.seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
  e.payload.assign(icmp + kIcmpHeader, p.data() + total);
  *out = std::move(e);
  return true;
}

}  // namespace talvo::engine
