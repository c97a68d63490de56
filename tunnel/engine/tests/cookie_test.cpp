/*
 * Plays both ends of the cookie exchange in memory: the generator stamps a message with mac1 and,
 * once it holds a cookie, mac2; the checker verifies both and makes the reply that carries the
 * cookie. Order matters: AddMacs comes before MakeReply, since a reply is tied to the last mac1,
 * and again after ConsumeReply so that mac2 gets filled in.
 */
#include "tunnel/engine/cookie.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "tunnel/engine/messages.h"

namespace talvo::engine {
namespace {

sockaddr_storage Source(const char* ip, std::uint16_t port) {
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin->sin_addr);
  return ss;
}

class Cookies : public ::testing::Test {
 protected:
  void SetUp() override {
    GeneratePrivate(&responder_priv);
    PublicKey(responder_priv, &responder_pub);
    // Both sides start from the same public key; a checker set up with another one rejects this
    // generator's mac1.
    checker.Init(responder_pub);
    generator.Init(responder_pub);
    msg.assign(kInitiationSize, 0);
    StoreLE32(msg.data(), kMsgInitiation);
    RandomBytes(MutBytes(msg.data() + 4, kInitMac1 - 4));
  }

  Key responder_priv{}, responder_pub{};
  CookieChecker checker;
  CookieGenerator generator;
  std::vector<std::uint8_t> msg;
  // Time is passed into the calls, so expiry is tested by adding to this value rather than by
  // waiting.
  const std::int64_t t0 = 1000 * kSecond;
  const sockaddr_storage src = Source("192.0.2.1", 40000);
};

TEST_F(Cookies, Mac1ProvesKnowledgeOfTheResponderKey) {
  generator.AddMacs(msg, t0);
  EXPECT_TRUE(checker.CheckMac1(msg));
  // The type field is covered, so a rewritten header fails.
  auto bad = msg;
  bad[0] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(bad));
  // Another responder's key does not verify it.
  Key other_priv, other_pub;
  GeneratePrivate(&other_priv);
  PublicKey(other_priv, &other_pub);
  CookieChecker other;
  other.Init(other_pub);
  EXPECT_FALSE(other.CheckMac1(msg));
  // Without a cookie mac2 is zero and fails.
  EXPECT_TRUE(IsZero(Bytes(msg.data() + kInitMac2, kMacLen)));
  EXPECT_FALSE(checker.CheckMac2(msg, src, t0));
}

TEST_F(Cookies, CookieReplyGivesAWorkingMac2) {
  generator.AddMacs(msg, t0);
  std::uint8_t reply[kCookieReplySize];
  checker.MakeReply(msg, 0x11223344, src, t0, reply);
  StoreLE32(reply, kMsgCookieReply);
  EXPECT_EQ(LoadLE32(reply + kCookieReceiver), 0x11223344u);

  // A tampered reply does not decrypt.
  std::uint8_t bad[kCookieReplySize];
  std::memcpy(bad, reply, sizeof(bad));
  // The failed attempt must not use up the generator's pending state: the intact reply is still
  // accepted right after.
  bad[kCookieData + 3] ^= 1;
  EXPECT_FALSE(generator.ConsumeReply(Bytes(bad, sizeof(bad)), t0));

  ASSERT_TRUE(generator.ConsumeReply(Bytes(reply, sizeof(reply)), t0));
  // Stamping the message again is what puts the new cookie to use as mac2.
  generator.AddMacs(msg, t0 + kSecond);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, src, t0 + kSecond));
  // The cookie is bound to the source address and port.
  EXPECT_FALSE(checker.CheckMac2(msg, Source("192.0.2.1", 40001), t0 + kSecond));
  EXPECT_FALSE(checker.CheckMac2(msg, Source("192.0.2.2", 40000), t0 + kSecond));
}

TEST_F(Cookies, ReplyMustAnswerTheLastMac1) {
  generator.AddMacs(msg, t0);
  std::uint8_t reply[kCookieReplySize];
  checker.MakeReply(msg, 1, src, t0, reply);
  // A newer message with another mac1 was sent meanwhile.
  msg[10] ^= 1;
  // This replaces the mac1 the generator remembers, so the reply to the first message no longer
  // matches.
  generator.AddMacs(msg, t0);
  EXPECT_FALSE(generator.ConsumeReply(Bytes(reply, sizeof(reply)), t0));
}

TEST_F(Cookies, SecretAndCookieExpire) {
  generator.AddMacs(msg, t0);
  std::uint8_t reply[kCookieReplySize];
  checker.MakeReply(msg, 1, src, t0, reply);
  ASSERT_TRUE(generator.ConsumeReply(Bytes(reply, sizeof(reply)), t0));
  // The responder's secret changes after two minutes: an old cookie stops working.
  generator.AddMacs(msg, t0 + 100 * kSecond);
  EXPECT_TRUE(checker.CheckMac2(msg, src, t0 + 100 * kSecond));
  // The same bytes passed at 100 s; at 121 s only the secret's age turns them down.
  EXPECT_FALSE(checker.CheckMac2(msg, src, t0 + kCookieRefreshTime + kSecond));
  // The initiator stops using a cookie after 115 s.
  generator.AddMacs(msg, t0 + kCookieRefreshTime - kCookieLatency + 1);
  // The message still carried the mac2 made at 100 s, so AddMacs has to overwrite it with zeros
  // once the cookie is too old.
  EXPECT_TRUE(IsZero(Bytes(msg.data() + kInitMac2, kMacLen)));
}

TEST_F(Cookies, Ipv6SourcesAreBoundToo) {
  sockaddr_storage v6{};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&v6);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(5);
  inet_pton(AF_INET6, "2001:db8::1", &sin6->sin6_addr);
  generator.AddMacs(msg, t0);
  std::uint8_t reply[kCookieReplySize];
  checker.MakeReply(msg, 1, v6, t0, reply);
  ASSERT_TRUE(generator.ConsumeReply(Bytes(reply, sizeof(reply)), t0));
  generator.AddMacs(msg, t0);
  EXPECT_TRUE(checker.CheckMac2(msg, v6, t0));
  // sin6 points into v6, so this turns the source into 2001:db8::2 with the port unchanged.
  sin6->sin6_addr.s6_addr[15] = 2;
  EXPECT_FALSE(checker.CheckMac2(msg, v6, t0));
}

}  // namespace
}  // namespace talvo::engine
