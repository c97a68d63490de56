// The engine's configuration text: a refused text changes nothing on the
// device, and the device-free check refuses nothing that a device with the
// same starting point would take.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tunnel/engine/tests/engine_fixture.h"

namespace {

using namespace talvo::engine;

struct Setup {
  std::shared_ptr<testing::MemNetwork> net = std::make_shared<testing::MemNetwork>();
  testing::Node node;
  Key peer{};
  std::string reset;
  Setup() {
    testing::MakeKeys(&node);
    DeviceOptions opts;
    opts.timer_thread = false;
    opts.crypto_workers = 0;
    testing::MakeDevice(&node, *net, opts);
    Key other;
    GeneratePrivate(&other);
    PublicKey(other, &peer);
    // Back to one known state before every input: every obfuscation key
    // unset, one peer.
    reset = "private_key=" + HexKey(node.priv) + "\nlisten_port=0\nfwmark=0\n";
    for (std::string_view k : Obfuscation::kKeys) reset += std::string(k) + "=\n";
    reset += "replace_peers=true\npublic_key=" + HexKey(peer) +
             "\nendpoint=127.0.0.1:51820\nallowed_ip=10.0.0.1/32\n";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup* s = new Setup();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!s->node.dev->IpcSet(s->reset).ok()) std::abort();
  const std::string before = s->node.dev->IpcGet();
  const Status applied = s->node.dev->IpcSet(text);
  if (!applied.ok() && s->node.dev->IpcGet() != before) std::abort();
  // The check has no device: no peers, no key. A text it refuses (other
  // than for a peer's key, which depends on the device's own) must be one
  // the device refuses too.
  const Status checked = CheckIpcSet(text);
  if (!checked.ok() && applied.ok() && checked.message().find("own key") == std::string::npos)
    std::abort();
  return 0;
}
