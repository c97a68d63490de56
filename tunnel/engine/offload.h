#pragma once

// Helpers for the TUN offloads: the Internet checksum, cutting a TCP
// super-packet that the kernel handed over with a virtio-net header into
// MTU-sized segments, and planning which packets of a batch travel back to
// the kernel as one TCP GSO write.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/engine/status.h"

namespace talvo::engine::offload {

// The virtio-net header in front of every TUN frame with IFF_VNET_HDR (the
// kernel's layout, native byte order). The kernel's own header does not
// compile as C++, so the layout is spelled out here.
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
inline constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
inline constexpr std::uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

// Ones' complement sum of `data` in memory order, added to `sum` (not folded).
std::uint64_t ChecksumAdd(const std::uint8_t* data, std::size_t len, std::uint64_t sum);
// Folds a sum to 16 bits (not complemented), still in memory order.
std::uint16_t ChecksumFold(std::uint64_t sum);
// Sum of the IPv4 or IPv6 pseudo-header. `src` and `dst` are 4 or 16 bytes.
std::uint64_t PseudoHeaderSum(const std::uint8_t* src, const std::uint8_t* dst,
                              std::size_t addr_len, std::uint8_t protocol, std::uint32_t length);
// The complemented checksum of the IPv4 header `ip` (its checksum field counts as zero).
std::uint16_t Ipv4HeaderChecksum(const std::uint8_t* ip, std::size_t header_len);

// Where the TCP part of an IPv4 or IPv6 packet lies.
struct TcpLayout {
  int version = 0;          // 4 or 6
  std::size_t ip_len = 0;   // IP header length
  std::size_t tcp_len = 0;  // TCP header length (with options)
  std::size_t payload = 0;  // TCP payload length
};

// Parses a plain TCP packet: IPv4 without options or fragments, or IPv6 with
// TCP as the next header. False for anything else.
bool ParseTcp(std::span<const std::uint8_t> pkt, TcpLayout* out);

// True when the TCP (or UDP) checksum of the packet is correct.
bool TransportChecksumValid(std::span<const std::uint8_t> pkt, const TcpLayout& layout);

// Fills in the checksum that the kernel left partial (VIRTIO_NET_HDR_F_NEEDS_CSUM)
// in a packet without segmentation.
Status CompletePartialChecksum(const virtio_net_hdr& hdr, std::span<std::uint8_t> pkt);

// A TCP super-packet read from the TUN with its virtio-net header.
class Segmenter {
 public:
  // Checks the header against the packet; an error means the packet is dropped.
  Status Init(const virtio_net_hdr& hdr, std::span<const std::uint8_t> pkt);
  int count() const { return count_; }
  // Size of segment i.
  std::size_t SegmentSize(int i) const;
  // Writes segment i (headers fixed up, checksums complete) to `out`, which
  // must hold SegmentSize(i) bytes.
  void Write(int i, std::uint8_t* out) const;

 private:
  std::span<const std::uint8_t> pkt_;
  TcpLayout layout_;
  std::size_t gso_size_ = 0;
  int count_ = 0;
};

// One TUN write: `count` packets of the batch, listed in `members` from
// `first`; more than one means a TCP GSO write of in-order segments.
struct WriteGroup {
  std::uint16_t first = 0;  // index into the plan's member list
  std::uint16_t count = 0;
  std::uint16_t gso_size = 0;
  std::uint8_t version = 0;
  bool open = false;  // still accepting segments while planning
};

// Plans the TUN writes of a batch: in-order TCP segments of one flow with the
// same size (the last may be shorter) and compatible headers are grouped, up
// to 64 KB; everything else is written alone. Order within a flow is kept.
class CoalescePlan {
 public:
  void Build(std::span<std::span<std::uint8_t>> bufs, std::size_t offset);
  const std::vector<WriteGroup>& groups() const { return groups_; }
  // Batch index of member j of a group.
  std::uint16_t member(std::size_t j) const { return members_[j]; }
  // Rewrites the first packet's headers for a group of more than one packet
  // and fills `hdr`; the other members contribute only their payloads,
  // starting at PayloadOffset.
  void PrepareHead(const WriteGroup& g, std::span<std::span<std::uint8_t>> bufs, std::size_t offset,
                   virtio_net_hdr* hdr) const;
  // Length of the IP and TCP headers of a group's packets.
  std::size_t HeaderLen(const WriteGroup& g) const;

 private:
  struct Slot {
    std::uint16_t index;  // batch index
    std::uint16_t next;   // next member in the same group, or kNone
  };
  std::vector<WriteGroup> groups_;
  std::vector<std::uint16_t> members_;
  // Planning scratch: members per group as linked lists, then flattened.
  std::vector<Slot> slots_;
  std::vector<std::uint16_t> heads_, tails_;
  std::vector<std::uint32_t> next_seq_, total_;
  std::vector<TcpLayout> layouts_;
};

}  // namespace talvo::engine::offload
