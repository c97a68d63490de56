#include "tunnel/v6guard.h"

#include <algorithm>
#include <cstring>

#include "tunnel/engine/bytes.h"

namespace tunnel {

using talvo::engine::Status;

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kIcmp6 = 58;
constexpr std::uint8_t kEchoRequest = 128;
constexpr std::uint8_t kUnreachable = 1;
constexpr std::uint8_t kAdminProhibited = 1;
constexpr std::size_t kTcpHeaderLen = 20;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

using talvo::engine::LoadBe16;
using talvo::engine::LoadBe32;
using talvo::engine::StoreBe16;
using talvo::engine::StoreBe32;

// Sum of big-endian 16-bit words; an odd last byte is the upper byte of a
// word whose lower byte is 0.
std::uint64_t addWords(std::uint64_t sum, std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += LoadBe16(&data[i]);
  if (i < data.size()) sum += std::uint64_t{data[i]} << 8;
  return sum;
}

std::vector<std::uint8_t> tcpReset(std::span<const std::uint8_t> seg, std::size_t headerLen) {
  const std::uint8_t flags = seg[13];
  std::vector<std::uint8_t> out(kTcpHeaderLen, 0);
  std::memcpy(&out[0], &seg[2], 2);  // source port: their destination port
  std::memcpy(&out[2], &seg[0], 2);  // destination port: their source port
  if (flags & kAck) {
    StoreBe32(&out[4], LoadBe32(&seg[8]));  // take up where they expect us
    out[13] = kRst;
  } else {
    // Acknowledge everything the segment occupied, so that the peer takes
    // the reset as an answer to it.
    std::uint32_t ack = LoadBe32(&seg[4]) + static_cast<std::uint32_t>(seg.size() - headerLen);
    if (flags & kSyn) ++ack;
    if (flags & kFin) ++ack;
    StoreBe32(&out[8], ack);
    out[13] = kRst | kAck;
  }
  out[12] = 0x50;  // data offset 5, no options
  return out;
}

}  // namespace

std::uint16_t checksum6(const Ipv6Bytes& src, const Ipv6Bytes& dst, std::uint8_t nextHeader,
                        std::span<const std::uint8_t> payload) {
  std::uint64_t sum = addWords(0, src);
  sum = addWords(sum, dst);
  const auto len = static_cast<std::uint32_t>(payload.size());
  sum += len >> 16;
  sum += len & 0xFFFF;
  sum += nextHeader;
  sum = addWords(sum, payload);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::vector<std::uint8_t> ipv6Packet(const Ipv6Bytes& src, const Ipv6Bytes& dst,
                                     std::uint8_t nextHeader,
                                     std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> pkt(kIpv6HeaderLen + payload.size(), 0);
  pkt[0] = 0x60;
  StoreBe16(&pkt[4], static_cast<std::uint16_t>(payload.size()));
  pkt[6] = nextHeader;
  pkt[7] = kAnswerHopLimit;
  std::memcpy(&pkt[8], src.data(), 16);
  std::memcpy(&pkt[24], dst.data(), 16);
  if (!payload.empty()) std::memcpy(&pkt[kIpv6HeaderLen], payload.data(), payload.size());
  std::size_t at = 0;
  if (nextHeader == kTcp) at = 16;
  if (nextHeader == kIcmp6) at = 2;
  std::uint8_t* body = pkt.data() + kIpv6HeaderLen;
  if (at != 0 && payload.size() >= at + 2) {
    StoreBe16(body + at, 0);
    StoreBe16(body + at, checksum6(src, dst, nextHeader, {body, payload.size()}));
  }
  return pkt;
}

std::optional<std::vector<std::uint8_t>> rejectIPv6(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv6HeaderLen || (packet[0] >> 4) != 6) return std::nullopt;
  if (packet[8] == 0xFF || packet[24] == 0xFF) return std::nullopt;  // multicast
  Ipv6Bytes src, dst;
  std::memcpy(src.data(), &packet[8], 16);
  std::memcpy(dst.data(), &packet[24], 16);
  // Trust the length field only as far as the packet really goes.
  const std::size_t payloadLen =
      std::min<std::size_t>(LoadBe16(&packet[4]), packet.size() - kIpv6HeaderLen);
  const std::uint8_t nextHeader = packet[6];
  const auto payload = packet.subspan(kIpv6HeaderLen, payloadLen);

  if (nextHeader == kTcp) {
    if (payloadLen < kTcpHeaderLen || (payload[13] & kRst)) return std::nullopt;
    const std::size_t headerLen = static_cast<std::size_t>(payload[12] >> 4) * 4;
    if (headerLen < kTcpHeaderLen || payloadLen < headerLen) return std::nullopt;
    return ipv6Packet(dst, src, kTcp, tcpReset(payload, headerLen));
  }
  // Answering ICMPv6 errors, replies or neighbour discovery could start
  // loops or storms; only an echo request is refused.
  if (nextHeader == kIcmp6 && (payloadLen == 0 || payload[0] != kEchoRequest)) return std::nullopt;

  const std::size_t quote = std::min(packet.size(), kMaxQuote);
  std::vector<std::uint8_t> msg(8 + quote, 0);
  msg[0] = kUnreachable;
  msg[1] = kAdminProhibited;
  std::memcpy(&msg[8], packet.data(), quote);
  return ipv6Packet(dst, src, kIcmp6, msg);
}

v6guard::v6guard(std::unique_ptr<talvo::engine::TunDevice> inner) : Device(std::move(inner)) {}

void v6guard::reject(std::span<const std::uint8_t> packet) {
  auto answer = rejectIPv6(packet);
  if (!answer) return;
  rejected.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::uint8_t> buf(kAnswerHeadroom + answer->size());
  std::memcpy(buf.data() + kAnswerHeadroom, answer->data(), answer->size());
  std::span<std::uint8_t> one[] = {buf};
  int written = 0;
  std::lock_guard lock(mu);
  (void)Device->Write(one, kAnswerHeadroom, &written);  // a lost answer is only a slower failure
}

int v6guard::filter(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                    std::size_t offset, int n) {
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    const std::size_t len = sizes[at];
    const std::uint8_t* p = bufs[at].data() + offset;
    if (len >= 1 && (p[0] >> 4) == 6) {
      reject({p, len});
      continue;
    }
    const auto to = static_cast<std::size_t>(kept);
    if (to != at) {
      // The engine's buffers of one batch are alike; one that could not take
      // the packet would lose it rather than overrun.
      if (bufs[to].size() < offset + len) continue;
      std::memcpy(bufs[to].data() + offset, p, len);
      sizes[to] = len;
    }
    ++kept;
  }
  return kept;
}

Status v6guard::Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                     std::size_t offset, int* count) {
  return readKept(&TunDevice::Read, bufs, sizes, offset, count);
}

Status v6guard::TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::size_t offset, int* count) {
  return readKept(&TunDevice::TryRead, bufs, sizes, offset, count);
}

Status v6guard::readKept(InnerRead read, std::span<std::span<std::uint8_t>> bufs,
                         std::span<std::size_t> sizes, std::size_t offset, int* count) {
  for (;;) {
    int n = 0;
    Status st = (Device.get()->*read)(bufs, sizes, offset, &n);
    // Packets that come with an error are filtered all the same: nothing of
    // IPv6 reaches the engine, whatever it does with them.
    if (!st || n <= 0) {
      *count = n > 0 ? filter(bufs, sizes, offset, n) : n;
      return st;
    }
    if (int kept = filter(bufs, sizes, offset, n); kept > 0) {
      *count = kept;
      return {};
    }
  }
}

Status v6guard::Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset, int* count) {
  std::lock_guard lock(mu);
  return Device->Write(bufs, offset, count);
}

}  // namespace tunnel
