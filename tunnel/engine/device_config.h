#pragma once

// The device's configuration: its private key (with the public key and the
// cookie checker that follow from it), port, firewall mark and obfuscation
// settings, its peers by public key, and which addresses route to which
// peer. One lock guards it all and comes first in the device's lock order
// (then a peer's mu, then the index table's): the packet threads and the
// timers hold it shared for a batch or a pass, a change of the
// configuration holds it alone. Reads need either; changes need Exclusive().

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "tunnel/engine/allowed_ips.h"
#include "tunnel/engine/cookie.h"
#include "tunnel/engine/crypto.h"
#include "tunnel/engine/obfuscation.h"
#include "tunnel/engine/peer.h"

namespace talvo::engine {

class DeviceConfig {
 public:
  using PeerMap = std::map<Key, std::unique_ptr<Peer>>;

  DeviceConfig() = default;
  DeviceConfig(const DeviceConfig&) = delete;
  DeviceConfig& operator=(const DeviceConfig&) = delete;
  ~DeviceConfig() { Wipe(priv_); }

  [[nodiscard]] std::shared_lock<std::shared_mutex> Shared() {
    return std::shared_lock<std::shared_mutex>(mu_);
  }
  [[nodiscard]] std::unique_lock<std::shared_mutex> Exclusive() {
    return std::unique_lock<std::shared_mutex>(mu_);
  }

  // Whether the device has a usable private key.
  bool has_key() const { return has_key_; }
  const Key& private_key() const { return priv_; }
  const Key& public_key() const { return pub_; }
  // Checks the macs of incoming handshakes against our public key; it has a
  // lock of its own for the cookie secret, so shared use is safe.
  CookieChecker& checker() { return checker_; }
  // The port asked for (0: any); the bind's actual port is the lifecycle's.
  std::uint16_t listen_port() const { return listen_port_; }
  std::uint32_t fwmark() const { return fwmark_; }
  const Obfuscation& obf() const { return obf_; }

  // DH(own static, peer static) for a peer's precomputed secret; false
  // without a key or when the peer's key gives none.
  bool SharedSecret(const Key& peer_pub, Key* out) const {
    return has_key_ && Dh(priv_, peer_pub, out);
  }

  const PeerMap& peers() const { return peers_; }
  // The peer with that public key; null when there is none.
  Peer* Find(const Key& pub) const {
    auto it = peers_.find(pub);
    return it == peers_.end() ? nullptr : it->second.get();
  }
  // Whether `peer` is still one of the device's peers.
  bool Has(const Peer* peer) const;
  // The peer whose allowed addresses hold `addr` (kV4 or kV6 of
  // AllowedIps); null for none. Sending looks up destinations, receiving
  // checks sources.
  Peer* Route(int family, const std::uint8_t* addr) const { return routes_.Lookup(family, addr); }
  std::vector<Prefix> RoutesOf(Peer* peer) const { return routes_.PrefixesOf(peer); }

  // Changes (Exclusive() held).
  void SetListenPort(std::uint16_t port) { listen_port_ = port; }
  // Also read while the lifecycle's lock is held, which every change of it
  // holds too.
  void SetFwmark(std::uint32_t mark) { fwmark_ = mark; }
  void SetObfuscation(Obfuscation next) { obf_ = std::move(next); }
  // Takes the private key, derives the public key from it and keys the
  // cookie checker; an all-zero or unusable key leaves the device without
  // one. The peers' secrets and keypairs are the caller's to redo.
  void SetPrivateKey(const Key& priv);
  // A new peer with that public key (none may have it yet), numbered for
  // log lines, with its secret derived when the device has a key.
  Peer* Add(const Key& pub);
  // Takes the peer out of the table and the routes: null when there is
  // none. The caller wipes its keypairs and index entries before it goes.
  std::unique_ptr<Peer> Take(const Key& pub);
  void AddRoute(const Prefix& prefix, Peer* peer) { routes_.Insert(prefix, peer); }
  void RemoveRoutes(Peer* peer) { routes_.RemoveOwner(peer); }
  // Forgets every route and peer.
  void Clear();

 private:
  std::shared_mutex mu_;
  Key priv_{};
  Key pub_{};
  bool has_key_ = false;
  CookieChecker checker_;
  std::uint16_t listen_port_ = 0;
  std::uint32_t fwmark_ = 0;
  Obfuscation obf_;
  PeerMap peers_;
  AllowedIps<Peer> routes_;
  int next_peer_id_ = 1;
};

}  // namespace talvo::engine
