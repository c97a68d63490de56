/*
 * Checks the Noise handshake, the AEAD and the hash against known answers. A JSON vector supplies
 * keys, payloads and expected ciphertexts, and the main test plays both initiator and responder
 * through it. Each side keeps one State from Begin to Split, and the messages must be written and
 * read in order because every step builds on the state left by the one before. The other tests
 * flip bits in message 1, compare AeadPeek with the plaintext and pin two chained hashes.
 */
#include "tunnel/engine/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/engine/crypto.h"

namespace talvo::engine {
namespace {

std::vector<std::uint8_t> Unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  // Comparing i + 1 avoids the wrap of size() - 1 on an empty string. A last odd digit is ignored,
  // so "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Key KeyOf(const std::string& hex) {
  Key k{};
  auto v = Unhex(hex);
  // The copy takes a whole key whatever was parsed, so hex must hold at least k.size() bytes.
  std::memcpy(k.data(), v.data(), k.size());
  return k;
}

nlohmann::json LoadVector() {
  std::ifstream in(std::string(TALVO_TEST_VECTORS_DIR) +
                   "/noise-ikpsk2-25519-chachapoly-blake2s.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // The vector is the first element of the top-level array. If the file cannot be read the text is
  // empty and parse throws, which fails the test.
  return nlohmann::json::parse(ss.str()).at(0);
}

TEST(NoiseVector, HandshakeAndTransportMatchByteForByte) {
  const auto v = LoadVector();
  ASSERT_EQ(v["protocol_name"], "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s");
  const auto prologue = Unhex(v["init_prologue"]);
  const Key psk = KeyOf(v["init_psks"][0]);
  const Key i_s = KeyOf(v["init_static"]);
  const Key i_e = KeyOf(v["init_ephemeral"]);
  const Key r_s = KeyOf(v["resp_static"]);
  const Key r_e = KeyOf(v["resp_ephemeral"]);
  Key i_s_pub, r_s_pub;
  ASSERT_TRUE(PublicKey(i_s, &i_s_pub));
  ASSERT_TRUE(PublicKey(r_s, &r_s_pub));
  // Makes sure that the key the initiator expects belongs to the responder's private key, before a
  // mismatch could show up as a handshake failure.
  ASSERT_EQ(r_s_pub, KeyOf(v["init_remote_static"]));
  const auto& msgs = v["messages"];

  // Message 1, initiator side.
  noise::State ini, res;
  // Both sides start from the responder's public key, since in the IK pattern the initiator knows
  // it beforehand.
  noise::Begin(&ini, prologue, r_s_pub);
  noise::Begin(&res, prologue, r_s_pub);
  const auto p1 = Unhex(msgs[0]["payload"]);
  std::vector<std::uint8_t> m1(noise::Msg1Len(p1.size()));
  Key ss;
  // The static-static secret is computed outside and passed in; the responder needs no such
  // argument because ReadMsg1 gets its private key.
  ASSERT_TRUE(Dh(i_s, r_s_pub, &ss));
  ASSERT_TRUE(noise::WriteMsg1(&ini, i_e, i_s_pub, r_s_pub, ss, p1, m1.data()));
  EXPECT_EQ(m1, Unhex(msgs[0]["ciphertext"]));

  // Message 1, responder side.
  Key got_e, got_s;
  std::vector<std::uint8_t> got_p1(p1.size());
  ASSERT_TRUE(noise::ReadMsg1(&res, r_s, m1, &got_e, &got_s, got_p1.data()));
  EXPECT_EQ(got_s, i_s_pub);
  EXPECT_EQ(got_p1, p1);

  // Message 2 both ways.
  const auto p2 = Unhex(msgs[1]["payload"]);
  std::vector<std::uint8_t> m2(noise::Msg2Len(p2.size()));
  // The reply uses the keys that ReadMsg1 recovered, not the known ones, so both messages are
  // tested as one chain. The psk first enters here, as psk2 says.
  ASSERT_TRUE(noise::WriteMsg2(&res, r_e, got_e, got_s, psk, p2, m2.data()));
  EXPECT_EQ(m2, Unhex(msgs[1]["ciphertext"]));
  std::vector<std::uint8_t> got_p2(p2.size());
  ASSERT_TRUE(noise::ReadMsg2(&ini, i_e, i_s, psk, m2, got_p2.data()));
  EXPECT_EQ(got_p2, p2);

  EXPECT_EQ(std::vector<std::uint8_t>(ini.h.begin(), ini.h.end()), Unhex(v["handshake_hash"]));
  EXPECT_EQ(ini.h, res.h);

  // Transport: initiator sends with the first key, responder with the second,
  // alternating, nonces 0, 0, 1, 1.
  Key i_send, i_recv, r_send, r_recv;
  // Split gives the initiator-to-responder key first, so the responder receives with its first key
  // and sends with its second.
  noise::Split(ini, &i_send, &i_recv);
  noise::Split(res, &r_recv, &r_send);
  EXPECT_EQ(i_send, r_recv);
  EXPECT_EQ(i_recv, r_send);
  for (std::size_t n = 2; n < msgs.size(); ++n) {
    const auto p = Unhex(msgs[n]["payload"]);
    const bool from_initiator = (n % 2) == 0;
    // Each direction counts by itself: message 5 is odd, so the responder sends it, with counter
    // (5 - 2) / 2 = 1.
    const std::uint64_t counter = (n - 2) / 2;
    std::vector<std::uint8_t> c(p.size() + kTagLen);
    AeadSeal(from_initiator ? i_send : r_send, counter, p, {}, c.data());
    EXPECT_EQ(c, Unhex(msgs[n]["ciphertext"])) << "transport message " << n;
    std::vector<std::uint8_t> back(p.size());
    EXPECT_TRUE(AeadOpen(from_initiator ? r_recv : i_recv, counter, c, {}, back.data()));
    EXPECT_EQ(back, p);
  }
}

TEST(NoiseVector, TamperedMessagesAreRefused) {
  const auto v = LoadVector();
  const auto prologue = Unhex(v["init_prologue"]);
  const Key r_s = KeyOf(v["resp_static"]);
  Key r_s_pub;
  ASSERT_TRUE(PublicKey(r_s, &r_s_pub));
  auto m1 = Unhex(v["messages"][0]["ciphertext"]);
  // Byte 0 lies in the ephemeral key, byte 40 in the encrypted static key behind it, and the last
  // byte in the payload's tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, m1.size() - 1}) {
    auto bad = m1;
    bad[at] ^= 1;
    // Reading changes the state, so each flipped message needs a fresh one.
    noise::State res;
    noise::Begin(&res, prologue, r_s_pub);
    Key e, s;
    std::vector<std::uint8_t> p(bad.size() - noise::Msg1Len(0));
    EXPECT_FALSE(noise::ReadMsg1(&res, r_s, bad, &e, &s, p.data())) << "flipped byte " << at;
  }
}

TEST(Crypto, PeekGivesTheFirstBytesOfWhatOpenGives) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The lengths cover less than one 64-byte cipher block, exactly one, and many, where only the
  // first 64 bytes are peeked.
  for (std::size_t len : {1u, 20u, 64u, 1400u}) {
    std::vector<std::uint8_t> plain(len), sealed(len + kTagLen);
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + len);
    AeadSeal(key, 4242, Bytes(plain.data(), len), {}, sealed.data());
    std::uint8_t head[64] = {};
    const std::size_t n = std::min<std::size_t>(len, 64);
    // The length n leaves out the tag, so a peek shows bytes without authenticating them.
    AeadPeek(key, 4242, sealed.data(), n, head);
    EXPECT_EQ(std::vector<std::uint8_t>(head, head + n),
              std::vector<std::uint8_t>(plain.begin(), plain.begin() + static_cast<long>(n)))
        << "len " << len;
    // Another counter gives other bytes: the peek is of this packet alone.
    AeadPeek(key, 4243, sealed.data(), n, head);
    // With a single byte, two keystreams could agree by chance (1 in 256), so only longer heads
    // are compared.
    if (n >= 20) {
      EXPECT_NE(std::vector<std::uint8_t>(head, head + n),
                std::vector<std::uint8_t>(plain.begin(), plain.begin() + static_cast<long>(n)));
    }
  }
}

TEST(Crypto, WireGuardConstructionHashes) {
  // Ci and Hi of the WireGuard chain, as computed independently.
  Hash ci, hi;
  const std::string construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
  const std::string identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
  Hash2s(&ci,
         Bytes(reinterpret_cast<const std::uint8_t*>(construction.data()), construction.size()));
  // The second hash runs over ci followed by the identifier, so a mistake in the first shows up in
  // both.
  Hash2s(&hi, ci,
         Bytes(reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(ci.begin(), ci.end()),
            Unhex("60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36"));
  EXPECT_EQ(std::vector<std::uint8_t>(hi.begin(), hi.end()),
            Unhex("2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3"));
}

}  // namespace
}  // namespace talvo::engine
