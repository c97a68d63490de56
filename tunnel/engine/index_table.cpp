/*
 * Maps receiver indices to peers and keypairs in one hash map behind one mutex. An entry starts
 * without a keypair or with one, and that alone decides whether HandshakePeer will answer for it.
 */
#include "tunnel/engine/index_table.h"

#include <iterator>
#include <utility>

#include "tunnel/engine/crypto.h"

namespace talvo::engine {

std::uint32_t IndexTable::Add(Peer* peer, std::shared_ptr<Keypair> kp) {
  std::lock_guard lock(mu_);
  for (;;) {
    const std::uint32_t index = RandomU32();
    // Drawn again on a clash, so a live entry is never overwritten; the lock is held from this
    // check through the insert.
    if (index == 0 || entries_.count(index)) continue;
    entries_[index] = IndexEntry{peer, std::move(kp)};
    return index;
  }
}

void IndexTable::Set(std::uint32_t index, Peer* peer, std::shared_ptr<Keypair> kp) {
  std::lock_guard lock(mu_);
  entries_[index] = IndexEntry{peer, std::move(kp)};
}

void IndexTable::Drop(std::uint32_t index) {
  if (index == 0) return;
  std::lock_guard lock(mu_);
  entries_.erase(index);
}

void IndexTable::DropPeer(const Peer* peer) {
  std::lock_guard lock(mu_);
  for (auto e = entries_.begin(); e != entries_.end();) {
    e = e->second.peer == peer ? entries_.erase(e) : std::next(e);
  }
}

void IndexTable::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

Peer* IndexTable::HandshakePeer(std::uint32_t index) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end() || it->second.keypair) return nullptr;
  // The entry holds a plain pointer and does not keep the peer alive, unlike the shared keypair.
  return it->second.peer;
}

Peer* IndexTable::AnyPeer(std::uint32_t index) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(index);
  return it == entries_.end() ? nullptr : it->second.peer;
}

}  // namespace talvo::engine
