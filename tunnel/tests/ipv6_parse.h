/*
 * Turns raw packet bytes into plain host-order fields that a test can compare. parseV6 checks the
 * fixed header, has verifyChecksum sum the rest, and then reads either the TCP or the ICMPv6 part.
 */
#pragma once

// An IPv6 packet reader for the tests, written apart from the guard: it
// reads through the C library's protocol structures and checks checksums by
// verifying (the sum over pseudo-header, header and data folds to 0xFFFF)
// rather than by recomputing them the guard's way.

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <netinet/tcp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tunnel::testing {

struct ParsedV6 {
  // Holds the last problem found, as a later one overwrites it. A wrong checksum is not noted here
  // but in checksumOk.
  std::string error;  // empty when the packet is well formed
  std::string src, dst;
  int hopLimit = 0;
  int nextHeader = 0;
  std::size_t payloadLen = 0;
  bool checksumOk = false;
  // TCP
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  int dataOffsetWords = 0;
  std::uint16_t window = 0, urgent = 0;
  // ICMPv6
  int type = -1, code = -1;
  std::uint32_t unused = 0;
  std::vector<std::uint8_t> quoted;
};

inline bool verifyChecksum(const ip6_hdr& h, const std::uint8_t* payload, std::size_t len) {
  // The 40 bytes are the pseudo-header, and the extra zero pads odd data. With 21 data bytes there
  // are 62 bytes, or 31 words, the last one padded; with 20 there are 61, and the loop leaves the
  // spare byte out.
  std::vector<std::uint8_t> pseudo(40 + len + 1, 0);
  std::memcpy(&pseudo[0], &h.ip6_src, 16);
  std::memcpy(&pseudo[16], &h.ip6_dst, 16);
  std::uint32_t l = htonl(static_cast<std::uint32_t>(len));
  std::memcpy(&pseudo[32], &l, 4);
  // Bytes 36 to 38 stay zero, as the pseudo-header demands, with the next header after them.
  pseudo[39] = h.ip6_nxt;
  std::memcpy(&pseudo[40], payload, len);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < pseudo.size(); i += 2) {
    sum += static_cast<std::uint32_t>(pseudo[i]) * 256u + pseudo[i + 1];
    // Folding the carry at each step keeps sum within 16 bits, so no length can overflow it.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum == 0xFFFF;
}

inline ParsedV6 parseV6(const std::vector<std::uint8_t>& pkt) {
  ParsedV6 r;
  if (pkt.size() < sizeof(ip6_hdr)) {
    r.error = "short";
    return r;
  }
  ip6_hdr h;
  // Copied out because the packet bytes need not be aligned for the structure.
  std::memcpy(&h, pkt.data(), sizeof h);
  if ((ntohl(h.ip6_flow) >> 28) != 6) r.error = "version";
  if ((ntohl(h.ip6_flow) & 0x0FFFFFFF) != 0) r.error = "traffic class or flow label";
  r.payloadLen = ntohs(h.ip6_plen);
  if (r.payloadLen != pkt.size() - sizeof h) r.error = "payload length";
  r.hopLimit = h.ip6_hlim;
  r.nextHeader = h.ip6_nxt;
  char buf[INET6_ADDRSTRLEN];
  // Both calls share buf, which works because the text is copied into the string before the next
  // call.
  r.src = inet_ntop(AF_INET6, &h.ip6_src, buf, sizeof buf);
  r.dst = inet_ntop(AF_INET6, &h.ip6_dst, buf, sizeof buf);
  const std::uint8_t* body = pkt.data() + sizeof h;
  const std::size_t len = pkt.size() - sizeof h;
  r.checksumOk = verifyChecksum(h, body, len);
  if (h.ip6_nxt == IPPROTO_TCP) {
    if (len < sizeof(tcphdr)) {
      r.error = "tcp short";
      return r;
    }
    tcphdr t;
    std::memcpy(&t, body, sizeof t);
    r.sport = ntohs(t.th_sport);
    r.dport = ntohs(t.th_dport);
    r.seq = ntohl(t.th_seq);
    r.ack = ntohl(t.th_ack);
    r.flags = t.th_flags;
    // Counted in 4-byte words: 5 means a 20-byte header without options.
    r.dataOffsetWords = t.th_off;
    r.window = ntohs(t.th_win);
    r.urgent = ntohs(t.th_urp);
  } else if (h.ip6_nxt == IPPROTO_ICMPV6) {
    if (len < sizeof(icmp6_hdr)) {
      r.error = "icmp short";
      return r;
    }
    icmp6_hdr c;
    std::memcpy(&c, body, sizeof c);
    r.type = c.icmp6_type;
    r.code = c.icmp6_code;
    r.unused = c.icmp6_dataun.icmp6_un_data32[0];
    r.quoted.assign(body + sizeof c, body + len);
  }
  return r;
}

}  // namespace tunnel::testing
