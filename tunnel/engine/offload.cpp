/*
 * Computes checksums, cuts TCP super-packets into segments and groups segments back together, all
 * on raw packet bytes. For packets coming from the TUN device, Segmenter::Init checks a
 * super-packet and keeps its layout, and Write then builds each segment from that state. For
 * packets going back, CoalescePlan::Build sorts a batch into groups, and PrepareHead later
 * rewrites a group's first packet from the layouts and member list that Build left. Both paths
 * share the checksum functions, whose sums stay in memory order, so results are stored with
 * StoreSum and not StoreBe16.
 */
#include "tunnel/engine/offload.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "tunnel/engine/bytes.h"

namespace talvo::engine::offload {
namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;
// The kernel refuses more than this in one TUN GSO write, and we keep the
// IPv4 total length inside 16 bits.
constexpr std::size_t kMaxCoalesced = 65535;
constexpr std::size_t kMaxSegments = 64;
// Ends a member list in slots_, so a batch index must stay below this value.
constexpr std::uint16_t kNone = 0xffff;

// Stores a checksum computed in memory order.
void StoreSum(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// The address offsets follow the fixed header layouts: 12 and 16 for IPv4, 8 and 24 for IPv6.
// l4_len counts the TCP header and payload, without the IP header.
std::uint64_t PseudoOf(const std::uint8_t* pkt, const TcpLayout& l, std::uint32_t l4_len) {
  if (l.version == 4) return PseudoHeaderSum(pkt + 12, pkt + 16, 4, kProtoTcp, l4_len);
  return PseudoHeaderSum(pkt + 8, pkt + 24, 16, kProtoTcp, l4_len);
}

// Header fields that must agree for two segments to become one GSO write.
bool SameFlow(const std::uint8_t* a, const std::uint8_t* b, const TcpLayout& la,
              const TcpLayout& lb) {
  // Must come first, because the address offsets below depend on both packets having the same
  // version.
  if (la.version != lb.version) return false;
  if (la.version == 4) {
    if (std::memcmp(a + 12, b + 12, 8) != 0) return false;
  } else if (std::memcmp(a + 8, b + 8, 32) != 0) {
    return false;
  }
  return std::memcmp(a + la.ip_len, b + lb.ip_len, 4) == 0;  // ports
}

std::uint8_t th_flags(const std::uint8_t* pkt, const TcpLayout& l) { return pkt[l.ip_len + 13]; }

bool Compatible(const std::uint8_t* head, const std::uint8_t* p, const TcpLayout& lh,
                const TcpLayout& lp) {
  // Equal lengths keep the options comparison below inside both headers, and let one HeaderLen
  // value locate the payload of each member.
  if (lh.tcp_len != lp.tcp_len) return false;
  if (lh.version == 4) {
    // TOS, DF bit and TTL; the kernel gives every segment the head's.
    if (head[1] != p[1] || head[8] != p[8]) return false;
    // Only the DF bit is compared here. The identification field is not compared at all, so it
    // does not keep packets apart.
    if ((head[6] & 0x40) != (p[6] & 0x40)) return false;
  } else {
    // Traffic class, flow label, hop limit.
    if (std::memcmp(head, p, 4) != 0 || head[7] != p[7]) return false;
  }
  const std::uint8_t* th = head + lh.ip_len;
  const std::uint8_t* tp = p + lp.ip_len;
  // Flags (but PSH), acknowledgment number, window, urgent pointer and
  // options must be equal: the kernel copies the head's onto every segment.
  if ((th_flags(head, lh) & ~kPsh) != (th_flags(p, lp) & ~kPsh)) return false;
  if (std::memcmp(th + 8, tp + 8, 4) != 0) return false;
  if (std::memcmp(th + 14, tp + 14, 2) != 0) return false;
  // Starts at the urgent pointer and runs to the end of the options: 2 bytes for a 20-byte header,
  // 14 for a 32-byte one. The sequence number and the checksum are left out of these comparisons
  // since they differ between segments.
  if (std::memcmp(th + 18, tp + 18, lh.tcp_len - 18) != 0) return false;
  return true;
}

}  // namespace

// Calls can be chained through `sum`, but each piece except the last must have an even length,
// because an odd final byte is padded as if the data ended there.
std::uint64_t ChecksumAdd(const std::uint8_t* data, std::size_t len, std::uint64_t sum) {
  // 32-bit words into a 64-bit accumulator: no carries to track for any
  // packet size, and the fold below gives the 16-bit ones' complement sum.
  while (len >= 32) {
    std::uint32_t w[8];
    std::memcpy(w, data, 32);
    // The first operand is 64 bits wide, which makes the whole chain 64-bit; adding plain 32-bit
    // words would lose the carries.
    sum += std::uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    data += 32;
    len -= 32;
  }
  while (len >= 4) {
    std::uint32_t w;
    std::memcpy(&w, data, 4);
    sum += w;
    data += 4;
    len -= 4;
  }
  if (len >= 2) {
    std::uint16_t w;
    std::memcpy(&w, data, 2);
    sum += w;
    data += 2;
    len -= 2;
  }
  if (len == 1) {
    // The zero goes after the byte in memory, so the padding is right on either byte order.
    std::uint8_t last[2] = {data[0], 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

// Folding has to repeat because adding the carry can carry again: 0x1ffff becomes 0x10000, then
// 0x0001. It also handles the 32-bit words added above, since their upper halves are folded onto
// the lower ones.
std::uint16_t ChecksumFold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint64_t PseudoHeaderSum(const std::uint8_t* src, const std::uint8_t* dst,
                              std::size_t addr_len, std::uint8_t protocol, std::uint32_t length) {
  std::uint64_t sum = ChecksumAdd(src, addr_len, 0);
  sum = ChecksumAdd(dst, addr_len, sum);
  // For TCP and a length of 1480 the six bytes are 00 06 00 00 05 c8. The same form serves IPv4
  // and IPv6, because zero words do not change the sum.
  std::uint8_t tail[8] = {0, protocol};
  StoreBe32(tail + 2, length);  // bytes 2..5; 6..7 stay zero
  return ChecksumAdd(tail, 6, sum);
}

std::uint16_t Ipv4HeaderChecksum(const std::uint8_t* ip, std::size_t header_len) {
  // Bytes 10 and 11 hold the checksum itself and are skipped, so the caller need not clear them.
  // header_len must be at least 12.
  std::uint64_t sum = ChecksumAdd(ip, 10, 0);
  sum = ChecksumAdd(ip + 12, header_len - 12, sum);
  return static_cast<std::uint16_t>(~ChecksumFold(sum));
}

bool ParseTcp(std::span<const std::uint8_t> pkt, TcpLayout* out) {
  if (pkt.size() < 20) return false;
  const std::uint8_t* p = pkt.data();
  TcpLayout l;
  l.version = p[0] >> 4;
  if (l.version == 4) {
    if ((p[0] & 0x0f) != 5) return false;  // options: leave it alone
    // The length must match exactly, so a packet with trailing padding is refused and the payload
    // can be derived from the span size.
    if (LoadBe16(p + 2) != pkt.size()) return false;
    // The mask covers the more-fragments bit and the offset but not DF: 0x4000 passes, 0x2000 does
    // not.
    if ((LoadBe16(p + 6) & 0x3fff) != 0) return false;  // fragment
    if (p[9] != kProtoTcp) return false;
    l.ip_len = 20;
  } else if (l.version == 6) {
    if (pkt.size() < 40 || LoadBe16(p + 4) + 40u != pkt.size()) return false;
    if (p[6] != kProtoTcp) return false;
    l.ip_len = 40;
  } else {
    return false;
  }
  if (pkt.size() < l.ip_len + 20) return false;
  // The upper four bits count 32-bit words: a byte of 0x80 gives 8 * 4 = 32 bytes, of which 12 are
  // options.
  l.tcp_len = static_cast<std::size_t>(p[l.ip_len + 12] >> 4) * 4;
  if (l.tcp_len < 20 || l.ip_len + l.tcp_len > pkt.size()) return false;
  l.payload = pkt.size() - l.ip_len - l.tcp_len;
  *out = l;
  return true;
}

// The stored checksum is part of the sum, so a correct packet folds to all ones. The layout must
// describe this same packet.
bool TransportChecksumValid(std::span<const std::uint8_t> pkt, const TcpLayout& l) {
  const auto l4_len = static_cast<std::uint32_t>(pkt.size() - l.ip_len);
  std::uint64_t sum = PseudoOf(pkt.data(), l, l4_len);
  sum = ChecksumAdd(pkt.data() + l.ip_len, l4_len, sum);
  return ChecksumFold(sum) == 0xffff;
}

Status CompletePartialChecksum(const virtio_net_hdr& hdr, std::span<std::uint8_t> pkt) {
  if (!(hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) return {};
  const std::size_t start = hdr.csum_start;
  const std::size_t field = start + hdr.csum_offset;
  // This also proves that start lies inside the packet, so the subtraction below cannot wrap.
  if (field + 2 > pkt.size()) return Status::Error("tun: checksum offset beyond the packet");
  // The field holds the pseudo-header sum already; summing over it completes it.
  std::uint16_t v = static_cast<std::uint16_t>(
      ~ChecksumFold(ChecksumAdd(pkt.data() + start, pkt.size() - start, 0)));
  if (v == 0 && hdr.csum_offset == 6) v = 0xffff;  // UDP sends zero as all ones
  StoreSum(pkt.data() + field, v);
  return {};
}

// The members are assigned only after all checks pass, so a failed call leaves the earlier state
// in place. The packet is kept as a view, not copied, and its buffer must outlive the last Write.
Status Segmenter::Init(const virtio_net_hdr& hdr, std::span<const std::uint8_t> pkt) {
  // The ECN bit is a modifier on top of the type, so it is removed before comparing.
  const int type = hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
  if (type != VIRTIO_NET_HDR_GSO_TCPV4 && type != VIRTIO_NET_HDR_GSO_TCPV6)
    return Status::Error("tun: unsupported segmentation type");
  if (pkt.size() < 20) return Status::Error("tun: short super-packet");
  const std::uint8_t* p = pkt.data();
  TcpLayout l;
  l.version = p[0] >> 4;
  if (type == VIRTIO_NET_HDR_GSO_TCPV4) {
    if (l.version != 4 || p[9] != kProtoTcp) return Status::Error("tun: bad TCPv4 super-packet");
    // Unlike ParseTcp, IPv4 options are accepted here; Write copies them into each segment.
    l.ip_len = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (l.ip_len < 20) return Status::Error("tun: bad TCPv4 super-packet");
  } else {
    if (l.version != 6 || pkt.size() < 40 || p[6] != kProtoTcp)
      return Status::Error("tun: bad TCPv6 super-packet");
    l.ip_len = 40;
  }
  if (pkt.size() < l.ip_len + 20) return Status::Error("tun: short super-packet");
  l.tcp_len = static_cast<std::size_t>(p[l.ip_len + 12] >> 4) * 4;
  if (l.tcp_len < 20 || l.ip_len + l.tcp_len > pkt.size())
    return Status::Error("tun: bad TCP header in super-packet");
  l.payload = pkt.size() - l.ip_len - l.tcp_len;
  // A zero size would divide by zero in the count below.
  if (hdr.gso_size == 0) return Status::Error("tun: zero segment size");
  pkt_ = pkt;
  layout_ = l;
  gso_size_ = hdr.gso_size;
  // Rounds up: 3000 payload bytes at 1400 give 4399 / 1400 = 3 segments. A packet without payload
  // still yields one segment of headers alone.
  count_ = l.payload == 0 ? 1 : static_cast<int>((l.payload + gso_size_ - 1) / gso_size_);
  return {};
}

// i must be from 0 to count() - 1, or the subtraction wraps. With 3000 bytes at 1400, segment 2
// has 2800 done and carries the remaining 200.
std::size_t Segmenter::SegmentSize(int i) const {
  const std::size_t done = static_cast<std::size_t>(i) * gso_size_;
  return layout_.ip_len + layout_.tcp_len + std::min(gso_size_, layout_.payload - done);
}

void Segmenter::Write(int i, std::uint8_t* out) const {
  const std::size_t hl = layout_.ip_len + layout_.tcp_len;
  const std::size_t done = static_cast<std::size_t>(i) * gso_size_;
  const std::size_t len = std::min(gso_size_, layout_.payload - done);
  std::memcpy(out, pkt_.data(), hl);
  std::memcpy(out + hl, pkt_.data() + hl + done, len);
  if (layout_.version == 4) {
    StoreBe16(out + 2, static_cast<std::uint16_t>(hl + len));
    // Each segment gets its own identification, counting up from the super-packet's and wrapping
    // at 16 bits.
    StoreBe16(out + 4, static_cast<std::uint16_t>(LoadBe16(pkt_.data() + 4) + i));
    out[10] = out[11] = 0;
    StoreSum(out + 10, Ipv4HeaderChecksum(out, layout_.ip_len));
  } else {
    StoreBe16(out + 4, static_cast<std::uint16_t>(layout_.tcp_len + len));
  }
  std::uint8_t* tcp = out + layout_.ip_len;
  // The sequence number moves on by the payload bytes in earlier segments, modulo 2^32.
  StoreBe32(tcp + 4, LoadBe32(pkt_.data() + layout_.ip_len + 4) + static_cast<std::uint32_t>(done));
  // FIN and PSH belong after the last byte of data, so just the last segment keeps them; CWR stays
  // on the first alone.
  if (i != count_ - 1) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
  if (i != 0) tcp[13] &= static_cast<std::uint8_t>(~kCwr);
  // The copied field may hold a partial sum and must be cleared before summing. The sequence
  // number and flags must be final by now, as the sum covers them.
  tcp[16] = tcp[17] = 0;
  const auto l4_len = static_cast<std::uint32_t>(layout_.tcp_len + len);
  std::uint64_t sum = PseudoOf(out, layout_, l4_len);
  sum = ChecksumAdd(tcp, l4_len, sum);
  StoreSum(tcp + 16, static_cast<std::uint16_t>(~ChecksumFold(sum)));
}

// One pass over the batch. heads_, tails_, next_seq_ and total_ run parallel to groups_, while
// slots_ and layouts_ are indexed by packet. The vectors are reused, so a new call invalidates the
// previous plan.
void CoalescePlan::Build(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) {
  const std::size_t n = bufs.size();
  groups_.clear();
  members_.clear();
  slots_.resize(n);
  heads_.clear();
  tails_.clear();
  next_seq_.clear();
  total_.clear();
  std::vector<TcpLayout>& layouts = layouts_;
  layouts.resize(n);

  // Starts a group with packet i as its only member. For a closed group the next sequence number
  // is a dummy, as closed groups are skipped in the search.
  auto start_group = [&](std::uint16_t i, bool open, std::uint16_t gso, std::uint8_t version) {
    WriteGroup g;
    g.count = 1;
    g.gso_size = gso;
    g.version = version;
    g.open = open;
    groups_.push_back(g);
    heads_.push_back(i);
    tails_.push_back(i);
    slots_[i] = {i, kNone};
    const TcpLayout& l = layouts[i];
    next_seq_.push_back(open ? LoadBe32(bufs[i].data() + offset + l.ip_len + 4) +
                                   static_cast<std::uint32_t>(l.payload)
                             : 0);
    total_.push_back(static_cast<std::uint32_t>(bufs[i].size() - offset));
  };

  for (std::uint16_t i = 0; i < n; ++i) {
    std::span<const std::uint8_t> pkt(bufs[i].data() + offset, bufs[i].size() - offset);
    TcpLayout& l = layouts[i];
    // Segments without payload, such as bare acknowledgments, are written alone.
    bool eligible = bufs[i].size() > offset && ParseTcp(pkt, &l) && l.payload > 0;
    std::uint8_t flags = eligible ? pkt[l.ip_len + 13] : 0;
    // Only plain data segments: ACK set, PSH and ECE allowed. CWR stays alone
    // because the kernel would copy it onto every segment of a GSO write.
    if (eligible && ((flags & kAck) == 0 || (flags & ~(kAck | kPsh | 0x40)) != 0)) eligible = false;
    // Merging would replace the bad checksum with a fresh one in PrepareHead and hide the damage.
    if (eligible && !TransportChecksumValid(pkt, l)) eligible = false;  // let the kernel drop it
    if (!eligible) {
      // ParseTcp may have filled the layout before the packet was ruled out.
      layouts[i] = TcpLayout{};
      start_group(i, false, 0, 0);
      continue;
    }
    const bool last_of_group = (flags & kPsh) != 0;
    // Look for this flow among the recent open groups.
    std::size_t found = groups_.size();
    // Bounds the search cost per packet. With 20 groups, indexes 19 down to 4 are tried, newest
    // first; closed groups count towards the 16.
    const std::size_t scan_end = groups_.size() > 16 ? groups_.size() - 16 : 0;
    for (std::size_t gi = groups_.size(); gi-- > scan_end;) {
      if (!groups_[gi].open) continue;
      const std::uint16_t h = heads_[gi];
      if (SameFlow(bufs[h].data() + offset, pkt.data(), layouts[h], l)) {
        found = gi;
        break;
      }
    }
    if (found != groups_.size()) {
      WriteGroup& g = groups_[found];
      const std::uint16_t h = heads_[found];
      const std::uint32_t seq = LoadBe32(pkt.data() + l.ip_len + 4);
      // The head's payload sets the segment size, and a later member may be shorter but not
      // longer. Sizes 1400, 1400 and 600 form one group, which the 600 closes; a fourth segment
      // starts another.
      const bool fits = seq == next_seq_[found] && l.payload <= g.gso_size &&
                        g.count < kMaxSegments && total_[found] + l.payload <= kMaxCoalesced &&
                        Compatible(bufs[h].data() + offset, pkt.data(), layouts[h], l);
      if (fits) {
        slots_[tails_[found]].next = i;
        slots_[i] = {i, kNone};
        tails_[found] = i;
        ++g.count;
        next_seq_[found] = seq + static_cast<std::uint32_t>(l.payload);
        total_[found] += static_cast<std::uint32_t>(l.payload);
        if (l.payload < g.gso_size || last_of_group) g.open = false;
        continue;
      }
      // The flow goes on in a new group. Leaving this one open could let a later segment be
      // written ahead of the current packet.
      g.open = false;
    }
    start_group(i, !last_of_group, static_cast<std::uint16_t>(l.payload),
                static_cast<std::uint8_t>(l.version));
  }
  // Flatten the member lists in group order (groups are in order of their heads).
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    // If packets 0 and 2 share a group and 1 stands alone, members_ becomes 0, 2, 1 and the groups
    // start at 0 and 2.
    groups_[gi].first = static_cast<std::uint16_t>(members_.size());
    for (std::uint16_t m = heads_[gi]; m != kNone; m = slots_[m].next) members_.push_back(m);
    groups_[gi].open = false;
  }
}

// Gives 0 for a packet that Build found ineligible, since its layout was reset.
std::size_t CoalescePlan::HeaderLen(const WriteGroup& g) const {
  const TcpLayout& l = layouts_[members_[g.first]];
  return l.ip_len + l.tcp_len;
}

// Needs the same buffers and offset that Build saw, and changes the head packet in place.
void CoalescePlan::PrepareHead(const WriteGroup& g, std::span<std::span<std::uint8_t>> bufs,
                               std::size_t offset, virtio_net_hdr* hdr) const {
  const std::uint16_t h = members_[g.first];
  const std::uint16_t last = members_[g.first + g.count - 1];
  const TcpLayout& l = layouts_[h];
  std::uint8_t* p = bufs[h].data() + offset;
  std::size_t payload = 0;
  for (std::size_t j = 0; j < g.count; ++j) payload += layouts_[members_[g.first + j]].payload;
  const std::size_t total = l.ip_len + l.tcp_len + payload;
  if (l.version == 4) {
    // The total fits 16 bits because Build stops adding at kMaxCoalesced.
    StoreBe16(p + 2, static_cast<std::uint16_t>(total));
    p[10] = p[11] = 0;
    StoreSum(p + 10, Ipv4HeaderChecksum(p, l.ip_len));
  } else {
    StoreBe16(p + 4, static_cast<std::uint16_t>(total - 40));
  }
  std::uint8_t* tcp = p + l.ip_len;
  // A segment with PSH closes its group, so the last member is the one that can carry the flag.
  const std::uint8_t last_flags = bufs[last][offset + layouts_[last].ip_len + 13];
  tcp[13] |= static_cast<std::uint8_t>(last_flags & kPsh);
  // The kernel finishes the checksum from the pseudo-header sum we leave here.
  tcp[16] = tcp[17] = 0;
  // Stored without the complement, over the length of the whole merged segment: the same partial
  // form that CompletePartialChecksum completes.
  StoreSum(tcp + 16, ChecksumFold(PseudoOf(p, l, static_cast<std::uint32_t>(total - l.ip_len))));
  std::memset(hdr, 0, sizeof(*hdr));
  hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  hdr->gso_type = l.version == 4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
  hdr->hdr_len = static_cast<std::uint16_t>(l.ip_len + l.tcp_len);
  // The kernel cuts the payload at this size again, which gives back the original segment
  // boundaries.
  hdr->gso_size = g.gso_size;
  hdr->csum_start = static_cast<std::uint16_t>(l.ip_len);
  hdr->csum_offset = 16;
}

}  // namespace talvo::engine::offload
