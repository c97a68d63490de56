/*
 * Checks checksums, segmentation and coalescing on TCP packets built in memory, so no device is
 * needed. MakeTcp derives the payload from the sequence number, which lets a test notice misplaced
 * bytes, and Valid judges the checksums. The segmentation test cuts a super-packet and joins the
 * pieces again; the coalescing table goes the other way, merging a batch and cutting each merged
 * frame with Segmenter. A change in Segmenter can therefore fail the coalescing table too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "tunnel/engine/offload.h"

namespace talvo::engine::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The defaults describe a plain IPv4 ACK, so a test sets only the fields it is about. MakeTcp
// ignores id for version 6, whose fixed header has no such field.
struct Tcp {
  int version = 4;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t id = 100;
  std::uint16_t src_port = 40000;
  std::uint8_t last_addr = 2;
  // With the 20 fixed bytes this must fit the 4-bit header length, so 40 is the most it can be.
  std::size_t options = 0;  // bytes of TCP options (multiple of 4)
};

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}
// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would not
// fit when moved up 24 bits.
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A TCP packet with `payload` bytes (byte k of the stream is (seq + k) mod 251)
// and correct checksums; with `partial`, the checksum field holds only the
// pseudo-header sum, as the kernel leaves it.
Bytes MakeTcp(const Tcp& t, std::size_t payload, bool partial = false) {
  const std::size_t ip_len = t.version == 4 ? 20 : 40;
  const std::size_t tcp_len = 20 + t.options;
  Bytes p(ip_len + tcp_len + payload, 0);
  std::uint8_t* ip = p.data();
  if (t.version == 4) {
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<std::uint16_t>(p.size()));
    Put16(ip + 4, t.id);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    const std::uint8_t src[4] = {10, 9, 0, 1}, dst[4] = {10, 9, 0, t.last_addr};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    // Summed last, when the other header fields are set and bytes 10 and 11 are still zero. The
    // result is already in memory order, so it is copied as it is and not passed through Put16.
    std::uint16_t sum = Ipv4HeaderChecksum(ip, 20);
    std::memcpy(ip + 10, &sum, 2);
  } else {
    ip[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, while the IPv4 length above includes the
    // header.
    Put16(ip + 4, static_cast<std::uint16_t>(tcp_len + payload));
    ip[6] = 6;
    ip[7] = 64;
    ip[8] = 0xfd;
    ip[23] = 1;
    ip[24] = 0xfd;
    ip[39] = t.last_addr;
  }
  std::uint8_t* tcp = ip + ip_len;
  Put16(tcp, t.src_port);
  Put16(tcp + 2, 5201);
  Put32(tcp + 4, t.seq);
  Put32(tcp + 8, t.ack);
  // The length goes in the upper four bits in units of 4 bytes: 20 bytes give 0x50, and 12 bytes
  // of options make it 0x80.
  tcp[12] = static_cast<std::uint8_t>((tcp_len / 4) << 4);
  tcp[13] = t.flags;
  Put16(tcp + 14, 502);
  for (std::size_t k = 0; k < t.options; ++k) tcp[20 + k] = 1;  // NOPs
  for (std::size_t k = 0; k < payload; ++k)
    tcp[tcp_len + k] = static_cast<std::uint8_t>((t.seq + k) % 251);
  const auto l4 = static_cast<std::uint32_t>(tcp_len + payload);
  std::uint64_t pseudo = t.version == 4 ? PseudoHeaderSum(ip + 12, ip + 16, 4, 6, l4)
                                        : PseudoHeaderSum(ip + 8, ip + 24, 16, 6, l4);
  std::uint16_t sum;
  // The partial sum is stored without inverting it, because a later sum over the segment picks it
  // up from the checksum field as the pseudo-header's share. Only the finished checksum is
  // inverted, and it is computed while that field is still zero.
  if (partial) {
    sum = ChecksumFold(pseudo);
  } else {
    sum = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(tcp, l4, pseudo)));
  }
  std::memcpy(tcp + 16, &sum, 2);
  return p;
}

bool Valid(const Bytes& p) {
  TcpLayout l;
  if (!ParseTcp(p, &l)) return false;
  // A header summed together with its own correct checksum folds to 0xffff. The fixed 20 bytes
  // suit MakeTcp, which writes no IPv4 options; IPv6 has no header checksum to test.
  if (l.version == 4 && ChecksumFold(ChecksumAdd(p.data(), 20, 0)) != 0xffff) return false;
  return TransportChecksumValid(p, l);
}

TEST(IoOffloadChecksum, KnownIpv4HeaderAndOddLengths) {
  // A textbook IPv4 header whose checksum is 0xb861.
  Bytes h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  std::uint16_t sum = Ipv4HeaderChecksum(h.data(), 20);
  std::memcpy(&h[10], &sum, 2);
  EXPECT_EQ(h[10], 0xb8);
  EXPECT_EQ(h[11], 0x61);
  // Any length, any split point that keeps 16-bit alignment gives the same sum.
  Bytes data(1001);
  std::iota(data.begin(), data.end(), 7);
  for (std::size_t len : {0u, 1u, 2u, 3u, 31u, 32u, 33u, 999u, 1001u}) {
    // A plain reference sum with words built low byte first, as a little-endian host loads them.
    // At most 500 words of 65535 each plus one byte cannot overflow 32 bits.
    std::uint32_t ref = 0;
    for (std::size_t k = 0; k + 1 < len; k += 2)
      ref += static_cast<std::uint32_t>(data[k] | data[k + 1] << 8);
    if (len % 2) ref += data[len - 1];
    EXPECT_EQ(ChecksumFold(ChecksumAdd(data.data(), len, 0)), ChecksumFold(ref)) << len;
    // Rounded down to an even number, so 31 splits at 14 and 33 at 16. An odd split would swap the
    // high and low bytes of every word in the second part.
    const std::size_t split = (len / 2) & ~std::size_t{1};
    EXPECT_EQ(ChecksumFold(ChecksumAdd(data.data() + split, len - split,
                                       ChecksumAdd(data.data(), split, 0))),
              ChecksumFold(ref));
  }
}

TEST(IoOffloadChecksum, CompletesPartialChecksum) {
  for (int version : {4, 6}) {
    Tcp t;
    t.version = version;
    Bytes p = MakeTcp(t, 333, /*partial=*/true);
    // The partial packet has to fail first, or the success after completion would prove nothing.
    EXPECT_FALSE(Valid(p));
    virtio_net_hdr hdr{};
    hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    hdr.csum_start = version == 4 ? 20 : 40;
    hdr.csum_offset = 16;
    ASSERT_TRUE(CompletePartialChecksum(hdr, p));
    EXPECT_TRUE(Valid(p)) << version;
    // The packet is only 373 or 393 bytes long, so this puts the checksum field past its end.
    hdr.csum_offset = 4000;
    EXPECT_FALSE(CompletePartialChecksum(hdr, p));
  }
}

// The expected count is payload divided by gso, rounded up: 5000 bytes at 1400 make three full
// segments and one of 800.
struct SegmentCase {
  int version;
  std::size_t payload;
  std::uint16_t gso;
  std::uint8_t flags;
  std::size_t options;
  int expected;
};

class IoOffloadSegment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(IoOffloadSegment, CutsSuperPacketIntoValidSegments) {
  const SegmentCase c = GetParam();
  Tcp t;
  t.version = c.version;
  t.flags = c.flags;
  t.options = c.options;
  Bytes super = MakeTcp(t, c.payload, /*partial=*/true);
  virtio_net_hdr hdr{};
  hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  hdr.gso_type = c.version == 4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
  hdr.gso_size = c.gso;
  hdr.csum_start = c.version == 4 ? 20 : 40;
  hdr.csum_offset = 16;
  Segmenter s;
  ASSERT_TRUE(s.Init(hdr, super));
  ASSERT_EQ(s.count(), c.expected);
  const std::size_t hl = (c.version == 4 ? 20 : 40) + 20 + c.options;
  Bytes stream;
  for (int i = 0; i < s.count(); ++i) {
    Bytes seg(s.SegmentSize(i));
    s.Write(i, seg.data());
    EXPECT_TRUE(Valid(seg)) << "segment " << i;
    // The subtraction is unsigned, so a segment shorter than its headers wraps to a huge value and
    // fails here as well.
    EXPECT_LE(seg.size() - hl, c.gso);
    const std::uint8_t* tcp = seg.data() + (c.version == 4 ? 20 : 40);
    // The bytes collected so far give the expected offset: with 1400-byte segments the numbers run
    // 1000, 2400, 3800, 5200.
    EXPECT_EQ(Get32(tcp + 4), t.seq + static_cast<std::uint32_t>(stream.size()));
    const bool last = i == s.count() - 1;
    EXPECT_EQ((tcp[13] & 0x09) != 0, last && (c.flags & 0x09) != 0) << "FIN/PSH only on the last";
    EXPECT_EQ((tcp[13] & 0x80) != 0, i == 0 && (c.flags & 0x80) != 0) << "CWR only on the first";
    if (c.version == 4) {
      EXPECT_EQ((seg[4] << 8 | seg[5]), t.id + i);
    }
    stream.insert(stream.end(), seg.begin() + static_cast<long>(hl), seg.end());
  }
  // The comparison stops at the end of stream, so a lost tail shows only in the size check below.
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), super.begin() + static_cast<long>(hl)));
  EXPECT_EQ(stream.size(), c.payload);
}

INSTANTIATE_TEST_SUITE_P(
    IoTable, IoOffloadSegment,
    ::testing::Values(SegmentCase{4, 5000, 1400, 0x18, 0, 4},   // PSH on the last only
                      SegmentCase{6, 5000, 1400, 0x19, 0, 4},   // FIN too
                      SegmentCase{4, 2800, 1400, 0x90, 12, 2},  // exact multiple, CWR, options
                      SegmentCase{6, 65000, 1388, 0x10, 0, 47},
                      SegmentCase{4, 100, 1400, 0x10, 0, 1}));

TEST(IoOffloadSegment, RefusesBrokenHeaders) {
  Tcp t;
  Bytes p = MakeTcp(t, 3000);
  virtio_net_hdr hdr{};
  hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
  Segmenter s;
  EXPECT_FALSE(s.Init(hdr, p)) << "zero segment size";
  hdr.gso_size = 1000;
  hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
  EXPECT_FALSE(s.Init(hdr, p)) << "type does not match the packet";
  hdr.gso_type = 3;  // UDP fragmentation offload
  EXPECT_FALSE(s.Init(hdr, p));
  hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
  // 30 bytes hold the IP header but only half of the 20-byte TCP header.
  EXPECT_FALSE(s.Init(hdr, std::span<const std::uint8_t>(p.data(), 30))) << "truncated";
}

// Plans the batch, then does what the kernel does with each GSO write
// (segmenting it again) and returns the packets as they would arrive.
std::vector<Bytes> PlanAndReplay(std::vector<Bytes> packets, std::vector<int>* group_sizes) {
  const std::size_t offset = 16;
  std::vector<Bytes> storage;
  for (auto& p : packets) {
    // The packet starts after filler bytes, so code that forgets the offset reads 0xee instead of
    // a header.
    Bytes b(offset, 0xee);
    b.insert(b.end(), p.begin(), p.end());
    storage.push_back(std::move(b));
  }
  std::vector<std::span<std::uint8_t>> bufs;
  for (auto& b : storage) bufs.emplace_back(b);
  CoalescePlan plan;
  plan.Build(bufs, offset);
  std::vector<Bytes> out;
  for (const WriteGroup& g : plan.groups()) {
    group_sizes->push_back(g.count);
    if (g.count == 1) {
      // A group's first is a position in the plan's order, and member turns it into an index into
      // the batch. The two differ when flows interleave, as a group's packets are then not
      // neighbours.
      auto& b = bufs[plan.member(g.first)];
      out.emplace_back(b.begin() + offset, b.end());
      // Single packets skip the segmenter, since some are not TCP or carry a bad checksum on
      // purpose.
      continue;
    }
    virtio_net_hdr hdr;
    plan.PrepareHead(g, bufs, offset, &hdr);
    const std::size_t hl = plan.HeaderLen(g);
    auto& head = bufs[plan.member(g.first)];
    Bytes frame(head.begin() + offset, head.end());
    // Only the head keeps its headers; the others add just their payload. Four packets of 1000,
    // 1000, 1000 and 500 bytes become one frame of 40 + 3500.
    for (std::size_t j = 1; j < g.count; ++j) {
      auto& b = bufs[plan.member(g.first + j)];
      frame.insert(frame.end(), b.begin() + static_cast<long>(offset + hl), b.end());
    }
    EXPECT_EQ(hdr.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
    EXPECT_EQ(hdr.hdr_len, hl);
    Segmenter s;
    EXPECT_TRUE(s.Init(hdr, frame));
    EXPECT_EQ(s.count(), g.count);
    for (int i = 0; i < s.count(); ++i) {
      Bytes seg(s.SegmentSize(i));
      s.Write(i, seg.data());
      out.push_back(std::move(seg));
    }
  }
  return out;
}

struct CoalesceCase {
  const char* name;
  std::vector<Bytes> packets;
  std::vector<int> groups;
};

// IP identifiers count up with the segments, as the kernel gives them.
Tcp At(std::uint32_t seq, int id = -1) {
  Tcp t;
  t.seq = seq;
  // The default suits steps of 1000 only. With steps of 1400 it would jump from 2 to 4 between
  // sequence numbers 2800 and 4200, so such callers pass the id.
  t.id = static_cast<std::uint16_t>(id < 0 ? seq / 1000 : id);
  return t;
}

std::vector<CoalesceCase> CoalesceCases() {
  std::vector<CoalesceCase> cases;
  auto seg = [](Tcp t, std::size_t n = 1000) { return MakeTcp(t, n); };
  cases.push_back({"in order",
                   {seg(At(0, 1)), seg(At(1000, 2)), seg(At(2000, 3)), seg(At(3000, 4), 500)},
                   {4}});
  Tcp v6a = At(0), v6b = At(1000);
  v6a.version = v6b.version = 6;
  cases.push_back({"ipv6 in order", {seg(v6a), seg(v6b)}, {2}});
  cases.push_back({"gap", {seg(At(0)), seg(At(2000))}, {1, 1}});
  cases.push_back(
      {"shorter one ends the group", {seg(At(0)), seg(At(1000), 500), seg(At(1500))}, {2, 1}});
  // The first packet sets the segment size, and only the last segment may differ from it, by being
  // shorter.
  cases.push_back({"larger one starts anew", {seg(At(0), 500), seg(At(500), 1000)}, {1, 1}});
  Tcp psh = At(1000);
  psh.flags = 0x18;
  cases.push_back({"PSH ends the group", {seg(At(0)), seg(psh), seg(At(2000))}, {2, 1}});
  Tcp other = At(0);
  other.src_port = 40001;
  Tcp other2 = At(1000);
  other2.src_port = 40001;
  cases.push_back(
      {"two flows interleaved", {seg(At(0)), seg(other), seg(At(1000)), seg(other2)}, {2, 2}});
  // One header serves a whole group, so merging would lose one of the two acknowledgment numbers.
  Tcp acked = At(1000);
  acked.ack = 78;
  cases.push_back({"new acknowledgment", {seg(At(0)), seg(acked)}, {1, 1}});
  Tcp syn = At(0);
  syn.flags = 0x02;
  cases.push_back({"SYN alone", {seg(syn, 0), seg(At(0))}, {1, 1}});
  Bytes bad = seg(At(1000));
  // Flipped after the checksum was made. Merging this packet would give it a fresh, correct
  // checksum and hide the damage; the third packet stays alone because it does not continue the
  // first.
  bad.back() ^= 0xff;
  cases.push_back({"bad checksum left to the kernel", {seg(At(0)), bad, seg(At(2000))}, {1, 1, 1}});
  cases.push_back({"pure ACK alone", {seg(At(0), 0), seg(At(0), 0)}, {1, 1}});
  // 46 payloads of 1400 and 40 bytes of headers make 64440; a 47th would give 65840, over the
  // 65535 an IPv4 length can hold. The other 24 form the second group.
  std::vector<Bytes> many;
  for (std::uint32_t k = 0; k < 70; ++k)
    many.push_back(seg(At(k * 1400, static_cast<std::uint16_t>(k)), 1400));
  cases.push_back({"64 KB limit", many, {46, 24}});
  Bytes udp = seg(At(0));
  udp[9] = 17;
  cases.push_back({"not TCP", {udp, seg(At(0))}, {1, 1}});
  return cases;
}

TEST(IoOffloadCoalesce, Table) {
  for (const CoalesceCase& c : CoalesceCases()) {
    SCOPED_TRACE(c.name);
    std::vector<int> groups;
    std::vector<Bytes> out = PlanAndReplay(c.packets, &groups);
    EXPECT_EQ(groups, c.groups);
    // What the kernel ends up with: the same packets, in order within each
    // group, every coalesced one with valid checksums.
    ASSERT_EQ(out.size(), c.packets.size());
    // Runs on across the groups, because the replay returns packets in group order and not in
    // batch order.
    std::size_t k = 0;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      for (int j = 0; j < groups[gi]; ++j, ++k) {
        // Lone packets are left out, as some inputs are invalid by design.
        if (groups[gi] > 1) {
          EXPECT_TRUE(Valid(out[k]));
          // Equal to one of the inputs, byte for byte.
          EXPECT_NE(std::find(c.packets.begin(), c.packets.end(), out[k]), c.packets.end()) << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvo::engine::offload
