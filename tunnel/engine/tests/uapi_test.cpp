/*
 * Drives a device through its text configuration: key=value lines go in by IpcSet, and the state
 * comes back from IpcGet to be compared whole or searched. The fixture gives each test a new
 * device and two peer public keys, on a network the test can also bind to. Refused texts come from
 * a table and must leave the IpcGet output as it was. CheckIpcSet is held to the verdicts and
 * messages of a real device, and the last test changes the port of a running one.
 */
#include <gtest/gtest.h>

#include "tunnel/engine/tests/engine_fixture.h"

namespace talvo::engine::testing {
namespace {

using namespace std::string_literals;

// A 32-byte key is 64 hex digits, so K('a') spells 32 bytes of 0xaa.
std::string K(char c) { return std::string(64, c); }

class Uapi : public ::testing::Test {
 protected:
  void SetUp() override {
    net = std::make_shared<MemNetwork>();
    MakeKeys(&node);
    MakeDevice(&node, *net);
    // One variable serves for both private keys: peer1 is derived before the second key overwrites
    // the first, and the tests need only the public halves.
    Key other_priv;
    GeneratePrivate(&other_priv);
    PublicKey(other_priv, &peer1);
    GeneratePrivate(&other_priv);
    PublicKey(other_priv, &peer2);
  }
  void TearDown() override { node.dev->Close(); }

  std::shared_ptr<MemNetwork> net;
  Node node;
  Key peer1{}, peer2{};
};

TEST_F(Uapi, SetThenGetRoundTrip) {
  const std::string set =
      "private_key=" + HexKey(node.priv) +
      "\nlisten_port=51999\nfwmark=51\njc=4\njmin=10\njmax=20\ns1=5\nh1=100-200\ni1=<b 0x01><r 3>\n"
      "public_key=" +
      HexKey(peer1) + "\npreshared_key=" + K('a') +
      "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n"
      "allowed_ip=10.77.0.0/16\nallowed_ip=10.1.2.3/24\nallowed_ip=fd00::1/"
      "64\nprotocol_version=1\n";
  Status st = node.dev->IpcSet(set);
  ASSERT_TRUE(st.ok()) << st.message();
  const std::string expected =
      "private_key=" + HexKey(node.priv) +
      "\nlisten_port=51999\nfwmark=51\njc=4\njmin=10\njmax=20\ns1=5\nh1=100-200\ni1=<b 0x01><r 3>\n"
      "public_key=" +
      HexKey(peer1) + "\npreshared_key=" + K('a') +
      "\nprotocol_version=1\nendpoint=192.0.2.1:51820\nlast_handshake_time_sec=0\n"
      "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
      "allowed_ip=10.1.2.0/24\nallowed_ip=10.77.0.0/16\nallowed_ip=fd00::/64\n";
  EXPECT_EQ(node.dev->IpcGet(), expected);
}

TEST_F(Uapi, PeerUpdatesRemovalAndAllowedIpOwnership) {
  ASSERT_TRUE(node.dev
                  ->IpcSet("public_key=" + HexKey(peer1) +
                           "\nallowed_ip=10.0.0.0/8\n"
                           "public_key=" +
                           HexKey(peer2) + "\nallowed_ip=10.0.0.0/8\nallowed_ip=192.168.0.0/16\n")
                  .ok());
  std::string get = node.dev->IpcGet();
  // The prefix moved to the second peer.
  const auto p1 = get.find("public_key=" + HexKey(peer1));
  const auto p2 = get.find("public_key=" + HexKey(peer2));
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(p2, std::string::npos);
  // Either peer may come first in the output. If peer2 follows, peer1's block ends where peer2's
  // begins; otherwise it runs to the end of the text.
  const std::string block1 = get.substr(p1, p2 > p1 ? p2 - p1 : std::string::npos);
  EXPECT_EQ(block1.find("allowed_ip="), std::string::npos);

  // update_only on an unknown peer adds nothing; replace_allowed_ips replaces.
  Key stranger{};
  stranger[0] = 9;
  ASSERT_TRUE(node.dev
                  ->IpcSet("public_key=" + HexKey(stranger) +
                           "\nupdate_only=true\nallowed_ip=1.2.3.4/32\n"
                           "public_key=" +
                           HexKey(peer2) + "\nreplace_allowed_ips=true\nallowed_ip=172.16.0.0/12\n")
                  .ok());
  get = node.dev->IpcGet();
  EXPECT_EQ(get.find(HexKey(stranger)), std::string::npos);
  EXPECT_EQ(get.find("192.168.0.0/16"), std::string::npos);
  EXPECT_NE(get.find("allowed_ip=172.16.0.0/12"), std::string::npos);

  // peer1 has had no allowed IP since its prefix moved, yet it must stay listed when peer2 goes.
  ASSERT_TRUE(node.dev->IpcSet("public_key=" + HexKey(peer2) + "\nremove=true\n").ok());
  get = node.dev->IpcGet();
  EXPECT_EQ(get.find(HexKey(peer2)), std::string::npos);
  EXPECT_NE(get.find(HexKey(peer1)), std::string::npos);

  ASSERT_TRUE(node.dev->IpcSet("replace_peers=true\n").ok());
  EXPECT_EQ(node.dev->IpcGet().find("public_key="), std::string::npos);
}

TEST_F(Uapi, ZeroPrivateKeyRemovesItAndObfuscationCanBeUnset) {
  ASSERT_TRUE(node.dev->IpcSet("private_key=" + HexKey(node.priv) + "\njc=3\n").ok());
  ASSERT_TRUE(node.dev->IpcSet("private_key=" + K('0') + "\njc=\n").ok());
  // The whole output is one line: a removed key and an unset jc print nothing, while listen_port
  // is printed even at 0.
  EXPECT_EQ(node.dev->IpcGet(), "listen_port=0\n");
}

// The text may hold @OWN and @P1 in place of keys, because SetUp generates those only after the
// table is built. The error is a fragment looked for anywhere in the message.
struct Refusal {
  const char* name;
  std::string text;
  const char* error;
};

// WithParamInterface adds the parameter without a second Test base, which TestWithParam would
// bring in beside the one from Uapi.
class UapiRefusals : public Uapi, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UapiRefusals, LeaveTheConfigurationUnchanged) {
  // A port and a peer are set first, so that a text applied halfway would show in the final
  // comparison.
  ASSERT_TRUE(node.dev
                  ->IpcSet("private_key=" + HexKey(node.priv) + "\nlisten_port=5000\npublic_key=" +
                           HexKey(peer1) + "\nallowed_ip=10.0.0.1/32\n")
                  .ok());
  const std::string before = node.dev->IpcGet();
  std::string text = GetParam().text;
  // Each pass replaces one marker and searches again from the start; it ends because a hex key
  // holds no @ sign.
  for (std::size_t at; (at = text.find("@OWN")) != std::string::npos;)
    text.replace(at, 4, HexKey(node.pub));
  for (std::size_t at; (at = text.find("@P1")) != std::string::npos;)
    text.replace(at, 3, HexKey(peer1));
  Status st = node.dev->IpcSet(text);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(GetParam().error), std::string::npos) << st.message();
  EXPECT_EQ(node.dev->IpcGet(), before);
}

// Some values sit one past a limit: 65536 does not fit in 16 bits, and /33 exceeds the 32 bits of
// IPv4. s1=0 with s2=56 collides because a WireGuard initiation has 148 bytes and a response 92,
// and 92 + 56 = 148. The s suffix keeps the bytes after the NUL, which a plain literal turned into
// a std::string would lose.
INSTANTIATE_TEST_SUITE_P(
    Table, UapiRefusals,
    ::testing::Values(
        Refusal{"not_key_value", "listen_port\n", "line 1: expected key=value"},
        Refusal{"unknown_key", "listen_port=1\ncolour=blue\n", "unknown key \"colour\""},
        Refusal{"bad_private_key", "private_key=xyz\n", "private_key: not a key"},
        Refusal{"port_too_big", "listen_port=65536\n", "listen_port: "},
        Refusal{"fwmark_negative", "fwmark=-1\n", "fwmark: "},
        Refusal{"replace_peers_not_true", "replace_peers=yes\n", "replace_peers: only true"},
        Refusal{"peer_twice", "public_key=@P1\npublic_key=@P1\n", "twice"},
        Refusal{"own_key_as_peer", "public_key=@OWN\n", "own key"},
        Refusal{"protocol_version_2", "public_key=@P1\nprotocol_version=2\n", "only version 1"},
        Refusal{"bad_endpoint", "public_key=@P1\nendpoint=somewhere\n", "endpoint: "},
        Refusal{"bad_prefix", "public_key=@P1\nallowed_ip=10.0.0.0/33\n", "allowed_ip: "},
        Refusal{"keepalive_too_big", "public_key=@P1\npersistent_keepalive_interval=65536\n",
                "persistent_keepalive_interval: "},
        Refusal{"device_key_after_peer", "public_key=@P1\njc=3\n", "jc must come before"},
        Refusal{"header_overlap", "h1=5\nh2=5\n", "h1 and h2 overlap"},
        Refusal{"sizes_collide", "s1=0\ns2=56\n", "s1 and s2"},
        Refusal{"junk_backwards", "jc=2\njmin=9\njmax=8\n", "jmin (9) is greater than jmax (8)"},
        // The address parsers read C strings: a NUL would cut the value short.
        Refusal{"nul_in_endpoint", "public_key=@P1\nendpoint=192.0.2.1\0garbage:51820\n"s,
                "line 2: contains a NUL byte"},
        Refusal{"nul_in_allowed_ip", "public_key=@P1\nallowed_ip=10.0.0.0/8\0junk\n"s,
                "line 2: contains a NUL byte"},
        // A refusal late in the text undoes nothing that came before it: nothing applied.
        Refusal{"late_error", "listen_port=6000\npublic_key=@P1\nremove=true\nallowed_ip=bad\n",
                "allowed_ip: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The check without a device refuses what IpcSet refuses and accepts what a
// fresh device accepts.
TEST(UapiCheck, AgreesWithAFreshDevice) {
  Key own, own_pub, peer;
  GeneratePrivate(&own);
  PublicKey(own, &own_pub);
  GeneratePrivate(&peer);
  // Input and output are the same variable, so peer ends up holding the public key.
  PublicKey(peer, &peer);
  const std::string head = "private_key=" + HexKey(own) + "\n";
  const std::string texts[] = {
      head + "jc=3\njmin=40\njmax=70\npublic_key=" + HexKey(peer) + "\nendpoint=127.0.0.1:1\n",
      head + "h1=5\nh2=5\n",
      head + "jc=9999999999\n",
      head + "h1=5-1\n",
      head + "public_key=" + HexKey(peer) + "\npersistent_keepalive_interval=99999999\n",
      head + "public_key=" + HexKey(peer) + "\nendpoint=[fe80::1%nosuchif0]:51820\n",
      head + "public_key=" + HexKey(own_pub) + "\n",
      "listen_port=1\0\n"s,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Each text gets a new network and device, since settings left by an earlier text could change
    // the next verdict.
    auto net = std::make_shared<MemNetwork>();
    Node fresh;
    MakeKeys(&fresh);
    MakeDevice(&fresh, *net);
    const Status device = fresh.dev->IpcSet(text);
    const Status check = CheckIpcSet(text);
    EXPECT_EQ(check.ok(), device.ok());
    EXPECT_EQ(check.message(), device.message());
    fresh.dev->Close();
  }
}

TEST_F(Uapi, ListenPortChangesWhileUpAndRefusesAPortInUse) {
  ASSERT_TRUE(node.dev->IpcSet("private_key=" + HexKey(node.priv) + "\nlisten_port=7000\n").ok());
  ASSERT_TRUE(node.dev->Up().ok());
  EXPECT_EQ(node.dev->ListenPort(), 7000);
  ASSERT_TRUE(node.dev->IpcSet("listen_port=7001\n").ok());
  EXPECT_EQ(node.dev->ListenPort(), 7001);
  EXPECT_NE(node.dev->IpcGet().find("listen_port=7001\n"), std::string::npos);

  // This bind comes from the node's own network, so 7002 is taken where the device will try to
  // open it.
  auto squatter = net->NewBind();
  std::uint16_t got = 0;
  ASSERT_TRUE(squatter->Open(7002, &got).ok());
  Status st = node.dev->IpcSet("listen_port=7002\n");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("7002"), std::string::npos);
  EXPECT_EQ(node.dev->ListenPort(), 7001);
  EXPECT_NE(node.dev->IpcGet().find("listen_port=7001\n"), std::string::npos);
  ASSERT_TRUE(node.dev->Down().ok());
  EXPECT_EQ(node.dev->ListenPort(), 0);
}

}  // namespace
}  // namespace talvo::engine::testing
