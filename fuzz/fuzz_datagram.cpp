// Received datagrams through an engine device in memory: two devices with
// every obfuscation setting in use and a finished handshake, and the input
// delivered to one of them as a datagram from its peer's address and from
// a stranger's. Handshake messages, cookie replies, data and junk all go
// through the real receive path; the classifier also runs on its own.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/engine/tests/engine_fixture.h"

namespace {

using namespace talvo::engine;
using namespace std::chrono_literals;

const char kObfuscation[] =
    "jc=2\njmin=40\njmax=90\ns1=17\ns2=33\ns3=11\ns4=23\n"
    "h1=100000-100999\nh2=200000\nh3=300000-300010\nh4=400000-499999\n"
    "i1=<b 0xc3000000010800><r 8><t><rc 5>\n";

struct Setup {
  std::shared_ptr<testing::MemNetwork> net = std::make_shared<testing::MemNetwork>();
  testing::Node a, b;
  Obfuscation obf;
  unsigned inputs = 0;
  Setup() {
    testing::MakeKeys(&a);
    testing::MakeKeys(&b);
    DeviceOptions opts;
    opts.crypto_workers = 0;
    testing::MakeDevice(&a, *net, opts);
    testing::MakeDevice(&b, *net, opts);
    const std::string obfText = kObfuscation;
    if (!b.dev
             ->IpcSet("private_key=" + HexKey(b.priv) + "\nlisten_port=51820\n" + obfText +
                      "public_key=" + HexKey(a.pub) + "\nallowed_ip=10.77.0.2/32\n")
             .ok() ||
        !a.dev
             ->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=40000\n" + obfText +
                      "public_key=" + HexKey(b.pub) +
                      "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n")
             .ok() ||
        !b.dev->Up().ok() || !a.dev->Up().ok()) {
      std::abort();
    }
    // One ping through, so that both hold a session.
    a.tun->Inject(testing::Ping("10.77.0.2", "198.51.100.7", 1));
    if (!b.tun->Take(10s)) std::abort();
    for (std::string line; const char c : obfText) {
      if (c != '\n') {
        line += c;
        continue;
      }
      const auto eq = line.find('=');
      if (!obf.Set(line.substr(0, eq), line.substr(eq + 1)).ok()) std::abort();
      line.clear();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup* s = new Setup();
  std::size_t prefix = 0;
  // A datagram taken for a message holds at least its type field.
  if (s->obf.Classify(data, size, &prefix) != PacketKind::kUnknown && prefix + 4 > size)
    std::abort();
  std::vector<std::uint8_t> bytes(data, data + size);
  // From the peer's port (its endpoint) and from a port nobody has.
  s->net->Replay(testing::Datagram{40000, 51820, bytes});
  s->net->Replay(testing::Datagram{40999, 51820, bytes});
  s->net->Replay(testing::Datagram{51820, 40000, std::move(bytes)});
  // One input at a time: the next waits until these were taken.
  s->net->WaitDrained(51820, 1s);
  s->net->WaitDrained(40000, 1s);
  // The network keeps a log of what the devices sent; it is not needed.
  if (++s->inputs % 1024 == 0) s->net->ClearLog();
  return 0;
}
