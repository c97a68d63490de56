#pragma once

// The index table: which peer, and which keypair (none for a handshake in
// flight), a receiver index of ours names. Its lock comes last, after
// the configuration's and a peer's mu.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace talvo::engine {

struct Peer;
struct Keypair;

struct IndexEntry {
  Peer* peer = nullptr;
  std::shared_ptr<Keypair> keypair;  // null for a handshake in flight
};

class IndexTable {
 public:
  // A fresh random index (never 0) naming `peer` and `kp`.
  std::uint32_t Add(Peer* peer, std::shared_ptr<Keypair> kp);
  // Names `peer` and `kp` by `index`, replacing what it named.
  void Set(std::uint32_t index, Peer* peer, std::shared_ptr<Keypair> kp);
  // Index 0 is none.
  void Drop(std::uint32_t index);
  // Drops every index of `peer`.
  void DropPeer(const Peer* peer);
  void Clear();
  // The peer of a handshake in flight by that index; null when the index
  // is unknown or names a keypair.
  Peer* HandshakePeer(std::uint32_t index);
  // The peer the index names; null when unknown.
  Peer* AnyPeer(std::uint32_t index);

  // Lookups of a whole batch under one lock.
  class Batch {
   public:
    explicit Batch(IndexTable& table) : table_(table), lock_(table.mu_) {}
    // Null when unknown.
    const IndexEntry* Find(std::uint32_t index) const {
      auto e = table_.entries_.find(index);
      return e == table_.entries_.end() ? nullptr : &e->second;
    }

   private:
    IndexTable& table_;
    std::lock_guard<std::mutex> lock_;
  };

 private:
  std::mutex mu_;
  std::unordered_map<std::uint32_t, IndexEntry> entries_;
};

}  // namespace talvo::engine
