// The device's configuration: key changes and the table of peers.

#include "tunnel/engine/device_config.h"

namespace talvo::engine {

void DeviceConfig::SetPrivateKey(const Key& priv) {
  priv_ = priv;
  has_key_ = !IsZero(priv_) && PublicKey(priv_, &pub_);
  if (!has_key_) {
    // Leaves no public key behind that belongs to an earlier private key.
    Wipe(pub_);
  } else {
    checker_.Init(pub_);
  }
}

// Compares addresses without dereferencing `peer`, so a pointer to a removed peer may be passed.
bool DeviceConfig::Has(const Peer* peer) const {
  bool alive = false;
  for (auto& [k, q] : peers_) alive = alive || q.get() == peer;
  return alive;
}

Peer* DeviceConfig::Add(const Key& pub) {
  auto fresh = std::make_unique<Peer>();
  Peer* peer = fresh.get();
  peer->id = next_peer_id_++;
  peer->pub = pub;
  peer->cookies.Init(pub);
  peer->ss_ok = SharedSecret(pub, &peer->ss);
  // The map takes ownership; the returned pointer stays valid until Take's result is destroyed or
  // Clear runs.
  peers_.emplace(pub, std::move(fresh));
  return peer;
}

std::unique_ptr<Peer> DeviceConfig::Take(const Key& pub) {
  auto it = peers_.find(pub);
  if (it == peers_.end()) return nullptr;
  std::unique_ptr<Peer> peer = std::move(it->second);
  // Routes hold plain pointers, so they go while the peer still exists.
  routes_.RemoveOwner(peer.get());
  peers_.erase(it);
  return peer;
}

void DeviceConfig::Clear() {
  // Routes first, as they point into the peers freed next.
  routes_.Clear();
  peers_.clear();
}

}  // namespace talvo::engine
