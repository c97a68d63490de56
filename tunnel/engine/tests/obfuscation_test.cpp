/*
 * Checks how packets are told apart by length and header, how header values are picked, which
 * settings are refused, and how signature tags turn into packet bytes. Settings enter as text
 * through Set, one key at a time, and Validate then judges the whole set, so a refusal may come
 * from either. The classification and refusal tables run each row as a test of its own, named by
 * the row's first field.
 */
#include "tunnel/engine/obfuscation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/engine/messages.h"

namespace talvo::engine {
namespace {

Obfuscation Make(const std::vector<std::pair<std::string, std::string>>& kv) {
  Obfuscation o;
  for (const auto& [k, v] : kv) {
    // A failure is reported with EXPECT because the ASSERT macros return without a value, which
    // this function cannot do. Validate is left to the caller.
    Status st = o.Set(k, v);
    EXPECT_TRUE(st.ok()) << k << "=" << v << ": " << st.message();
  }
  return o;
}

std::vector<std::uint8_t> Packet(std::size_t prefix, std::size_t size, std::uint32_t header) {
  // The filler 0xee matters: a header read at a wrong offset gives 0xeeeeeeee, which lies outside
  // every range in the table.
  std::vector<std::uint8_t> p(prefix + size, 0xee);
  // The header is little-endian and starts right after the prefix, so with prefix 10 it fills
  // bytes 10 to 13.
  StoreLE32(p.data() + prefix, header);
  return p;
}

struct ClassifyCase {
  const char* name;
  std::size_t len_prefix;  // bytes in front of the header
  // Size without the prefix; the packet on the wire has len_prefix + msg_size bytes.
  std::size_t msg_size;
  std::uint32_t header;
  PacketKind kind;
};

// The settings shared by all table rows. The four header ranges are disjoint, and with the
// prefixes the fixed-size messages have different lengths: 148 + 10 = 158, 92 + 20 = 112 and 64 +
// 30 = 94.
const Obfuscation& Full() {
  static const Obfuscation o = Make({{"s1", "10"},
                                     {"s2", "20"},
                                     {"s3", "30"},
                                     {"s4", "40"},
                                     {"h1", "1000-1999"},
                                     {"h2", "2000"},
                                     {"h3", "3000-3005"},
                                     {"h4", "4000-4999"}});
  return o;
}

class Classification : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classification, ByExactLengthAndHeaderRange) {
  const auto& c = GetParam();
  const auto p = Packet(c.len_prefix, c.msg_size, c.header);
  // A start value that no row uses, so a Classify that forgets to set the prefix is noticed. For
  // unknown packets the prefix is not checked.
  std::size_t prefix = 99;
  EXPECT_EQ(Full().Classify(p.data(), p.size(), &prefix), c.kind);
  if (c.kind != PacketKind::kUnknown) {
    EXPECT_EQ(prefix, c.len_prefix);
  }
}

// Both length and header must fit. A header of 2000 in an initiation's length is unknown although
// h2 has that value, and one extra prefix byte makes 159, which is no initiation. Transport has a
// minimum length instead of a fixed one, so it can collide: 40 + 148 - 30 = 158 is also an
// initiation's length. There the header at offset 10 is filler and the one at 40 is 4100, which
// decides for transport.
INSTANTIATE_TEST_SUITE_P(
    Table, Classification,
    ::testing::Values(
        ClassifyCase{"init_low", 10, kInitiationSize, 1000, PacketKind::kInitiation},
        ClassifyCase{"init_high", 10, kInitiationSize, 1999, PacketKind::kInitiation},
        ClassifyCase{"init_out_of_range", 10, kInitiationSize, 2000, PacketKind::kUnknown},
        ClassifyCase{"init_wrong_prefix", 11, kInitiationSize, 1000, PacketKind::kUnknown},
        ClassifyCase{"init_plain_type", 10, kInitiationSize, 1, PacketKind::kUnknown},
        ClassifyCase{"response", 20, kResponseSize, 2000, PacketKind::kResponse},
        ClassifyCase{"response_other_value", 20, kResponseSize, 2001, PacketKind::kUnknown},
        ClassifyCase{"cookie", 30, kCookieReplySize, 3005, PacketKind::kCookieReply},
        ClassifyCase{"cookie_one_byte_long", 30, kCookieReplySize + 1, 3000, PacketKind::kUnknown},
        ClassifyCase{"transport_keepalive", 40, kTransportMinSize, 4000, PacketKind::kTransport},
        ClassifyCase{"transport_data", 40, kTransportMinSize + 1424, 4999, PacketKind::kTransport},
        ClassifyCase{"transport_too_short", 40, kTransportMinSize - 1, 4000, PacketKind::kUnknown},
        ClassifyCase{"transport_header_out", 40, 200, 5000, PacketKind::kUnknown},
        // A transport packet of an initiation's length is still transport: its header decides.
        ClassifyCase{"transport_of_init_length", 40, kInitiationSize - 30, 4100,
                     PacketKind::kTransport},
        ClassifyCase{"junk", 0, 57, 0x12345678, PacketKind::kUnknown}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Classification, PlainIsWireGuard) {
  Obfuscation o;
  EXPECT_TRUE(o.Plain());
  // Starts at a wrong value so that the check for 0 below means something.
  std::size_t prefix = 9;
  auto init = Packet(0, kInitiationSize, 1);
  EXPECT_EQ(o.Classify(init.data(), init.size(), &prefix), PacketKind::kInitiation);
  EXPECT_EQ(prefix, 0u);
  auto resp = Packet(0, kResponseSize, 2);
  EXPECT_EQ(o.Classify(resp.data(), resp.size(), &prefix), PacketKind::kResponse);
  auto cookie = Packet(0, kCookieReplySize, 3);
  EXPECT_EQ(o.Classify(cookie.data(), cookie.size(), &prefix), PacketKind::kCookieReply);
  auto data = Packet(0, 80, 4);
  EXPECT_EQ(o.Classify(data.data(), data.size(), &prefix), PacketKind::kTransport);
  // Reserved bytes must be zero.
  auto odd = Packet(0, 80, 4 | 0x100);
  // The header 4 | 0x100 is stored as the bytes 4, 1, 0, 0. Comparing only the first byte would
  // take it for transport.
  EXPECT_EQ(o.Classify(odd.data(), odd.size(), &prefix), PacketKind::kUnknown);
}

TEST(HeaderRange, PicksWithinTheRange) {
  const HeaderRange r{4000, 4009};
  std::vector<int> seen(10);
  // With an even choice among ten values, the chance that 500 picks miss a given one is 0.9 to the
  // power 500, about 1e-23, so the test does not fail by bad luck.
  for (int i = 0; i < 500; ++i) {
    const auto v = r.Pick();
    // This has to be an ASSERT, as the value is used as an index on the next line.
    ASSERT_TRUE(r.Contains(v)) << v;
    ++seen[v - 4000];
  }
  for (int n : seen) EXPECT_GT(n, 0);
  EXPECT_EQ((HeaderRange{7, 7}.Pick()), 7u);
  // The full range holds 2^32 values, a count that wraps to 0 in 32 bits. Contains is true for any
  // value here, so the point is that Pick copes with the width.
  const HeaderRange all{0, 0xffffffffu};
  EXPECT_TRUE(all.Contains(all.Pick()));
}

struct RefusalCase {
  const char* name;
  // Applied in this order; keys not listed keep their defaults, which some rows rely on.
  std::vector<std::pair<std::string, std::string>> keys;
  const char* error;  // a part of the message
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AreRefusedWithAClearMessage) {
  Obfuscation o;
  Status st;
  for (const auto& [k, v] : GetParam().keys) {
    st = o.Set(k, v);
    // Stopping at the first refusal keeps its message, which a later successful Set would
    // overwrite.
    if (!st) break;
  }
  // Conflicts between keys can be judged only once all are set, so Validate runs after the last
  // one and only if each was accepted.
  if (st) st = o.Validate();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(GetParam().error), std::string::npos) << st.message();
}

// Equal lengths are refused because length tells the handshake messages apart: 148 + 10 = 92 + 66
// = 158 for s1 and s2, 64 + 84 = 148 for s3 against an unset s1, and 92 + 2 = 64 + 30 = 94 for s2
// and s3. The limit for a datagram is 65507 bytes, the largest UDP payload over IPv4, so 65508 is
// one too many. Two random parts of 40000 and 30000 bytes fit singly but not together. An h1 of
// 1-10 meets h2 at its default value 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        RefusalCase{"jc_not_a_number", {{"jc", "5x"}}, "jc: "},
        RefusalCase{"jc_beyond_u32", {{"jc", "9999999999"}}, "jc: "},
        RefusalCase{"jc_too_many", {{"jc", "129"}}, "too many"},
        RefusalCase{"jmin_above_jmax",
                    {{"jc", "3"}, {"jmin", "100"}, {"jmax", "50"}},
                    "jmin (100) is greater than jmax (50)"},
        RefusalCase{
            "jmax_beyond_datagram", {{"jmin", "1"}, {"jmax", "65508"}}, "larger than a datagram"},
        RefusalCase{"s1_beyond_datagram", {{"s1", "65400"}}, "s1: "},
        RefusalCase{"s4_beyond_datagram", {{"s4", "64000"}}, "s4: "},
        RefusalCase{"init_and_response_same_length", {{"s1", "10"}, {"s2", "66"}}, "s1 and s2"},
        RefusalCase{"init_and_cookie_same_length", {{"s3", "84"}}, "s1 and s3"},
        RefusalCase{"response_and_cookie_same_length", {{"s2", "2"}, {"s3", "30"}}, "s2 and s3"},
        RefusalCase{"h_backwards", {{"h1", "10-5"}}, "runs backwards"},
        RefusalCase{"h_beyond_u32", {{"h1", "4294967296"}}, "h1: "},
        RefusalCase{"h_trailing_dash", {{"h1", "5-"}}, "h1: "},
        RefusalCase{"h_overlap", {{"h1", "100-200"}, {"h2", "150-250"}}, "h1 and h2 overlap"},
        RefusalCase{"h_equal_values", {{"h3", "77"}, {"h4", "77"}}, "h3 and h4 overlap"},
        RefusalCase{"h_overlaps_default", {{"h1", "1-10"}}, "h1 and h2 overlap"},
        RefusalCase{"i_unknown_tag", {{"i1", "<x 5>"}}, "i1: unknown tag <x>"},
        RefusalCase{"i_counter_tag", {{"i2", "<c>"}}, "<c>"},
        RefusalCase{"i_odd_hex", {{"i1", "<b 0xabc>"}}, "even number"},
        RefusalCase{"i_no_0x", {{"i1", "<b abcd>"}}, "0x"},
        RefusalCase{"i_no_space", {{"i1", "<r23>"}}, "unknown tag <r23>"},
        RefusalCase{"i_zero_length", {{"i1", "<r 0>"}}, "length from 1"},
        RefusalCase{"i_text_outside", {{"i1", "hello<r 2>"}}, "outside a tag"},
        RefusalCase{"i_unterminated", {{"i1", "<r 2"}}, "unterminated"},
        RefusalCase{"i_too_large", {{"i1", "<r 40000><r 30000>"}}, "larger than a datagram"},
        RefusalCase{"unknown_key", {{"j1", "5"}}, "unknown key"}),
    [](const auto& info) { return std::string(info.param.name); });

// The header ranges touch without overlapping: 5-10, 11, 12-4294967289 and 4294967290-4294967295.
// Since both ends belong to a range, an off-by-one in the overlap check would refuse this set. The
// lengths differ as well: 148 + 15 = 163, 92 + 120 = 212 and 64 + 9 = 73.
TEST(Obfuscation, AcceptedSetsAndTheirText) {
  Obfuscation o = Make({{"jc", "4"},
                        {"jmin", "40"},
                        {"jmax", "70"},
                        {"s1", "15"},
                        {"s2", "120"},
                        {"s3", "9"},
                        {"s4", "4"},
                        {"h1", "5-10"},
                        {"h2", "11"},
                        {"h3", "4294967290-4294967295"},
                        {"h4", "12-4294967289"},
                        {"i1", "<b 0xc3><r 8>"},
                        {"i5", "<t>"}});
  EXPECT_TRUE(o.Validate().ok()) << o.Validate().message();
  EXPECT_FALSE(o.Plain());
  // Unset keys leave no line, as i2 to i4 show.
  EXPECT_EQ(o.Text(),
            "jc=4\njmin=40\njmax=70\ns1=15\ns2=120\ns3=9\ns4=4\nh1=5-10\nh2=11\n"
            "h3=4294967290-4294967295\nh4=12-4294967289\ni1=<b 0xc3><r 8>\ni5=<t>\n");
  // An empty value unsets a key again.
  ASSERT_TRUE(o.Set("i1", "").ok());
  // Signatures are indexed from 0, so i1 is number 0.
  EXPECT_EQ(o.signature(0), nullptr);
  EXPECT_EQ(o.Text().find("i1="), std::string::npos);
  // Junk alone, as a client may add it towards a plain server.
  Obfuscation junk = Make({{"jc", "3"}, {"jmin", "50"}, {"jmax", "50"}});
  EXPECT_TRUE(junk.Validate().ok());
}

TEST(Signature, TagLanguageGeneratesThePacket) {
  Signature sig;
  // The space between two tags is allowed and adds no byte, and hex digits may be upper or lower
  // case.
  ASSERT_TRUE(ParseSignature("<b 0xC3000000><r 8> <rd 5><rc 6><t><b 0x0a>", &sig).ok());
  EXPECT_EQ(sig.Size(), 4u + 8 + 5 + 6 + 4 + 1);
  std::vector<std::uint8_t> out;
  sig.Generate(0x01020304, &out);
  // The checks below index up to byte 27, so a wrong size must stop the test here.
  ASSERT_EQ(out.size(), sig.Size());
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4),
            (std::vector<std::uint8_t>{0xc3, 0, 0, 0}));
  // Offsets follow from the tag lengths: fixed bytes 0 to 3, random 4 to 11, digits 12 to 16,
  // letters 17 to 22, time 23 to 26, and the last fixed byte at 27.
  for (int i = 12; i < 17; ++i) EXPECT_TRUE(out[i] >= '0' && out[i] <= '9');
  for (int i = 17; i < 23; ++i) {
    EXPECT_TRUE((out[i] >= 'a' && out[i] <= 'z') || (out[i] >= 'A' && out[i] <= 'Z'));
  }
  // The time is written big-endian, unlike the packet headers.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 23, out.begin() + 27),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(out[27], 0x0a);
  // Random parts differ between two packets.
  std::vector<std::uint8_t> again;
  sig.Generate(0x01020304, &again);
  // Only the eight bytes of the r tag are compared; two equal draws have a chance of 1 in 2^64.
  EXPECT_NE(std::vector<std::uint8_t>(out.begin() + 4, out.begin() + 12),
            std::vector<std::uint8_t>(again.begin() + 4, again.begin() + 12));
}

TEST(Signature, QuicInitialMimicIsExactly1200Bytes) {
  Signature sig;
  ASSERT_TRUE(
      ParseSignature("<b 0xc3><b 0x00000001><b 0x08><r 8><b 0x00><b 0x00><b 0x449e><r 4><r 1178>",
                     &sig)
          .ok());
  // The fixed and short random parts take 1 + 4 + 1 + 8 + 1 + 1 + 2 + 4 = 22 bytes, and the last
  // tag adds 1178. QUIC requires a client to pad datagrams with Initial packets to at least 1200.
  EXPECT_EQ(sig.Size(), 1200u);
}

}  // namespace
}  // namespace talvo::engine
