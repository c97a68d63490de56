/*
 * Gives a test node its keys and a device whose TUN end stays reachable for injecting and taking
 * packets, and builds the ICMP echoes sent through it.
 */
#pragma once

// Two engine devices over channel TUN devices and an in-memory network.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/engine/channel_tun.h"
#include "tunnel/engine/crypto.h"
#include "tunnel/engine/device.h"
#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/icmp.h"
#include "tunnel/engine/tests/mem_bind.h"

namespace talvo::engine::testing {

struct Node {
  Key priv{}, pub{};
  ChannelTun* tun = nullptr;  // owned by the device
  std::unique_ptr<Device> dev;
  std::vector<std::string> errors;
};

inline void MakeKeys(Node* n) {
  GeneratePrivate(&n->priv);
  PublicKey(n->priv, &n->pub);
}

inline void MakeDevice(Node* n, MemNetwork& net, DeviceOptions opts = {}) {
  auto tun = std::make_unique<ChannelTun>(1420);
  // Read before the move below empties tun; valid only while the device lives.
  n->tun = tun.get();
  Logger log;
  // The callback holds the node's address, so the Node must stay in place while its device can
  // log.
  log.error = [n](std::string_view m) { n->errors.emplace_back(m); };
  n->dev = std::make_unique<Device>(std::move(tun), net.NewBind(), log, opts);
}

inline std::vector<std::uint8_t> Ping(const char* src, const char* dst, std::uint16_t seq,
                                      std::size_t payload = 56) {
  IcmpEcho e;
  ParseIpv4(src, &e.src);
  ParseIpv4(dst, &e.dst);
  e.id = 7;
  e.seq = seq;
  // The fill is the low byte of seq: 258 gives bytes of 2.
  e.payload.assign(payload, static_cast<std::uint8_t>(seq));
  return BuildIcmpEcho(e);
}

}  // namespace talvo::engine::testing
