#pragma once

// Cryptokey routing table: longest-prefix match from an address to the peer
// that owns the best matching allowed prefix. One binary trie per family;
// a node holds an owner when a prefix ends there.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvo::engine {

struct Prefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> addr{};
  int bits = 0;
  bool operator==(const Prefix&) const = default;
  // "10.0.0.0/8", "fd00::/64"; the address is masked to the prefix.
  static bool Parse(const std::string& text, Prefix* out);
  std::string ToString() const;
};

template <typename Owner>
class AllowedIps {
 public:
  // Gives the prefix to `owner`, taking it from any previous owner.
  void Insert(const Prefix& p, Owner* owner) {
    Node* n = Root(p.family);
    for (int i = 0; i < p.bits; ++i) {
      auto& child = n->child[Bit(p.addr.data(), i)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->owner = owner;
  }

  // Removes the prefix when `owner` holds it.
  void Remove(const Prefix& p, Owner* owner) {
    Node* n = Root(p.family);
    for (int i = 0; i < p.bits && n; ++i) n = n->child[Bit(p.addr.data(), i)].get();
    if (n && n->owner == owner) n->owner = nullptr;
  }

  void RemoveOwner(Owner* owner) {
    Walk(v4_.get(), [&](Node* n) {
      if (n->owner == owner) n->owner = nullptr;
    });
    Walk(v6_.get(), [&](Node* n) {
      if (n->owner == owner) n->owner = nullptr;
    });
  }

  // addr: 4 or 16 bytes in network order.
  Owner* Lookup(int family, const std::uint8_t* addr) const {
    const Node* n = family == kV4 ? v4_.get() : v6_.get();
    const int max = family == kV4 ? 32 : 128;
    Owner* best = nullptr;
    for (int i = 0; n; ++i) {
      if (n->owner) best = n->owner;
      if (i == max) break;
      n = n->child[Bit(addr, i)].get();
    }
    return best;
  }

  // The prefixes of `owner`, IPv4 first, each in trie order.
  std::vector<Prefix> PrefixesOf(Owner* owner) const {
    std::vector<Prefix> out;
    Prefix p;
    p.family = kV4;
    Collect(v4_.get(), owner, &p, 0, &out);
    p = Prefix();
    p.family = kV6;
    Collect(v6_.get(), owner, &p, 0, &out);
    return out;
  }

  void Clear() {
    v4_.reset();
    v6_.reset();
  }

  static constexpr int kV4 = 2;   // AF_INET
  static constexpr int kV6 = 10;  // AF_INET6

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    Owner* owner = nullptr;
  };

  static int Bit(const std::uint8_t* addr, int i) { return (addr[i / 8] >> (7 - i % 8)) & 1; }

  Node* Root(int family) {
    auto& r = family == kV4 ? v4_ : v6_;
    if (!r) r = std::make_unique<Node>();
    return r.get();
  }

  template <typename F>
  static void Walk(Node* n, F&& f) {
    if (!n) return;
    f(n);
    Walk(n->child[0].get(), f);
    Walk(n->child[1].get(), f);
  }

  static void Collect(const Node* n, Owner* owner, Prefix* p, int depth, std::vector<Prefix>* out) {
    if (!n) return;
    if (n->owner == owner) {
      p->bits = depth;
      out->push_back(*p);
    }
    for (int b = 0; b < 2; ++b) {
      if (!n->child[b]) continue;
      const int byte = depth / 8, shift = 7 - depth % 8;
      if (b) p->addr[byte] |= static_cast<std::uint8_t>(1 << shift);
      Collect(n->child[b].get(), owner, p, depth + 1, out);
      p->addr[byte] &= static_cast<std::uint8_t>(~(1 << shift));
    }
  }

  std::unique_ptr<Node> v4_, v6_;
};

}  // namespace talvo::engine
