// The WireGuard text configuration interface of the engine device: the set
// request is parsed and checked as a whole, then applied in one step; the get
// text reports the device and its peers.

#include <charconv>
#include <optional>
#include <set>

#include "tunnel/engine/device_impl.h"

namespace talvo::engine {

namespace {

// Accepts plain decimal digits only: from_chars takes no blanks, plus sign or, for an unsigned
// type, minus sign, and the whole text must be used up. Twenty characters are enough for the
// largest 64-bit value. With max 65535, 65535 passes and 65536 fails; *out is written only on
// success.
bool ParseUint(std::string_view s, std::uint64_t max, std::uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the request says about one peer. An optional left empty means that the peer keeps its
// value, which differs from a value of 0: a keepalive of 0 turns it off.
struct PeerChange {
  Key pub{};
  bool remove = false;
  bool update_only = false;
  std::optional<Key> psk;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> keepalive;
  bool replace_ips = false;
  std::vector<Prefix> ips;
  // Declaring a destructor leaves the type with copying only, so when the vector grows the
  // elements are copied, and the old ones wipe their key as they go.
  ~PeerChange() {
    if (psk) Wipe(*psk);
  }
};

// The whole request in parsed form. Nothing reaches the device until all of it has been read and
// checked.
struct Change {
  std::optional<Key> priv;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<std::pair<std::string, std::string>> obf;
  std::vector<PeerChange> peers;
  ~Change() {
    if (priv) Wipe(*priv);
  }
};

// Position gives a line its meaning: before the first public_key it is about the device, after it
// about the peer named last. On an error *c may be partly filled and must be thrown away.
Status Parse(std::string_view text, Change* c) {
  std::set<Key> seen;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is taken whole and ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The address parsers read C strings: "endpoint=192.0.2.1\0junk:51820"
    // would be read as the text before the NUL.
    if (line.find('\0') != std::string_view::npos) {
      return Status::Error("line " + std::to_string(line_no) + ": contains a NUL byte");
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Status::Error("line " + std::to_string(line_no) + ": expected key=value");
    }
    const std::string key(line.substr(0, eq));
    const std::string_view value = line.substr(eq + 1);
    const auto bad = [&](const std::string& why) { return Status::Error(key + ": " + why); };
    // Looked up anew for each line, because push_back may move the elements.
    PeerChange* peer = c->peers.empty() ? nullptr : &c->peers.back();
    if (key == "public_key") {
      PeerChange pc;
      if (!ParseHexKey(value, &pc.pub)) return bad("not a key of 64 hex digits");
      // Refusing a repeat means that a peer's changes all stand in one PeerChange, so no two
      // blocks can contradict each other.
      if (!seen.insert(pc.pub).second) return bad("the same peer appears twice");
      c->peers.push_back(std::move(pc));
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        Key k;
        if (!ParseHexKey(value, &k)) return bad("not a key of 64 hex digits");
        c->priv = k;
        // The optional holds its own copy, so the one on the stack is wiped here.
        Wipe(k);
      } else if (key == "listen_port") {
        std::uint64_t v;
        if (!ParseUint(value, 65535, &v)) return bad("not a port from 0 to 65535");
        c->port = static_cast<std::uint16_t>(v);
      } else if (key == "fwmark") {
        std::uint64_t v;
        if (!ParseUint(value, 0xffffffffu, &v)) return bad("not a number from 0 to 4294967295");
        c->fwmark = static_cast<std::uint32_t>(v);
      } else if (key == "replace_peers") {
        if (value != "true") return bad("only true is accepted");
        c->replace_peers = true;
      } else if (Obfuscation::IsKey(key)) {
        c->obf.emplace_back(key, std::string(value));
      } else {
        return Status::Error("unknown key \"" + key + "\"");
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return bad("only true is accepted");
      peer->remove = true;
    } else if (key == "update_only") {
      if (value != "true") return bad("only true is accepted");
      peer->update_only = true;
    } else if (key == "preshared_key") {
      Key k;
      if (!ParseHexKey(value, &k)) return bad("not a key of 64 hex digits");
      peer->psk = k;
      Wipe(k);
    } else if (key == "endpoint") {
      Endpoint ep;
      Status st = Endpoint::Parse(value, &ep);
      if (!st)
        return bad("\"" + std::string(value) + "\" is not an address and port: " + st.message());
      peer->endpoint = ep;
    } else if (key == "persistent_keepalive_interval") {
      std::uint64_t v;
      if (!ParseUint(value, 65535, &v)) return bad("not a number of seconds from 0 to 65535");
      peer->keepalive = static_cast<std::uint16_t>(v);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return bad("only true is accepted");
      peer->replace_ips = true;
    } else if (key == "allowed_ip") {
      Prefix p;
      if (!Prefix::Parse(std::string(value), &p))
        return bad("\"" + std::string(value) + "\" is not an address prefix");
      peer->ips.push_back(p);
    } else if (key == "protocol_version") {
      if (value != "1") return bad("only version 1 is supported");
    } else if (Obfuscation::IsKey(key) || key == "private_key" || key == "listen_port" ||
               key == "fwmark" || key == "replace_peers") {
      // These keys are known but out of place, so the error says that instead of calling them
      // unknown.
      return Status::Error(key + " must come before the first public_key");
    } else {
      return Status::Error("unknown key \"" + key + "\"");
    }
  }
  return Status();
}

// The obfuscation settings that `base` becomes with the request's changes;
// an error when they cannot work.
Status NextObfuscation(const Change& c, const Obfuscation& base, Obfuscation* next) {
  *next = base;
  for (auto& [k, v] : c.obf) {
    Status st = next->Set(k, v);
    if (!st) return st;
  }
  // Checked as a whole only after the last change, so settings that fit together may pass through
  // a state that would not.
  return next->Validate();
}

// A peer may not carry the device's own key (after the request's private
// key, when it sets one).
Status CheckOwnKey(const Change& c, bool own_ok, Key own_pub) {
  if (c.priv) {
    Key p = *c.priv;
    // A zero or unusable private key leaves the device without a key of its own, and then no peer
    // can clash with it.
    own_ok = !IsZero(p) && PublicKey(p, &own_pub);
    Wipe(p);
  }
  for (auto& pc : c.peers) {
    // Removing such a peer is allowed, as that cannot leave it in place.
    if (own_ok && pc.pub == own_pub && !pc.remove) {
      return Status::Error("public_key: a peer cannot have the device's own key");
    }
  }
  return Status();
}

}  // namespace

Status CheckIpcSet(std::string_view text) {
  Change c;
  Status st = Parse(text, &c);
  if (!st) return st;
  Obfuscation next;
  st = NextObfuscation(c, Obfuscation(), &next);
  if (!st) return st;
  return CheckOwnKey(c, false, Key{});
}

// Takes both cases of hex digits; a7 gives 10 * 16 + 7 = 167. After a bad digit *out is partly
// written, so it must not be used when this returns false.
bool ParseHexKey(std::string_view hex, Key* out) {
  if (hex.size() != 2 * kKeyLen) return false;
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    const int a = HexDigit(hex[2 * i]), b = HexDigit(hex[2 * i + 1]);
    if (a < 0 || b < 0) return false;
    (*out)[i] = static_cast<std::uint8_t>(a << 4 | b);
  }
  return true;
}

std::string HexKey(const Key& k) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * kKeyLen, '0');
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    s[2 * i] = kHex[k[i] >> 4];
    s[2 * i + 1] = kHex[k[i] & 15];
  }
  return s;
}

// The caller holds the configuration exclusively. An unknown key is no error.
void Device::Impl::RemovePeerLocked(const Key& key) {
  Peer* peer = config.Find(key);
  if (!peer) return;
  {
    std::lock_guard lock(peer->mu);
    ZeroKeys(peer);
  }
  // Holding the peer in gone keeps the pointer valid for DropPeer; it is freed on return. Its lock
  // was released above, because a mutex must not be destroyed while it is held.
  std::unique_ptr<Peer> gone = config.Take(key);
  // Index entries of this peer that a concurrent handshake may have added.
  indices.DropPeer(peer);
}

// The new key goes in first, so that public_key() below is already the new one. A peer that has
// this key is removed: CheckOwnKey looks only at peers named in the request, not at those the
// device already had. The other peers lose their session keys, which belong to the old identity,
// and get a new shared secret.
void Device::Impl::RekeyPrivateKeyLocked(const Key& priv) {
  config.SetPrivateKey(priv);
  if (config.has_key()) RemovePeerLocked(config.public_key());
  for (auto& [key, peer] : config.peers()) {
    std::lock_guard lock(peer->mu);
    ZeroKeys(peer.get());
    peer->ss_ok = config.SharedSecret(peer->pub, &peer->ss);
  }
}

// Parses and checks everything before the first change, so a bad request leaves the device as it
// was. Then come the socket changes, which can fail, and last the configuration in one exclusive
// section, so that readers see all of the request or none of it there.
Status Device::Impl::Set(std::string_view text) {
  Change c;
  Status st = Parse(text, &c);
  if (!st) return st;

  auto state = life.Serialize();
  if (life.closed()) return Status::Error("device is closed");
  Obfuscation next_obf;
  Key own_pub{};
  bool own_ok = false;
  std::uint16_t old_port;
  std::uint32_t old_mark;
  {
    auto cfg = config.Shared();
    next_obf = config.obf();
    own_ok = config.has_key();
    own_pub = config.public_key();
    old_port = config.listen_port();
    old_mark = config.fwmark();
  }
  st = NextObfuscation(c, next_obf, &next_obf);
  if (!st) return st;
  st = CheckOwnKey(c, own_ok, own_pub);
  if (!st) return st;

  // The port first: it is the one change that can fail on the system.
  if (c.port && *c.port != old_port && life.up()) {
    StopReceiver();
    {
      auto cfg = config.Exclusive();
      // This branch makes no SetMark call, so the mark must be in the configuration before the
      // port is opened.
      if (c.fwmark) config.SetFwmark(*c.fwmark);
    }
    st = OpenBindLocked(*c.port);
    if (!st) {
      {
        // Undoes the mark before the old port is opened again. Keys and peers have not been
        // touched yet, so the first error can simply be returned.
        auto cfg = config.Exclusive();
        config.SetFwmark(old_mark);
      }
      Status again = OpenBindLocked(old_port);
      if (!again)
        LogError("cannot reopen UDP port " + std::to_string(old_port) + ": " + again.message());
      return st;
    }
  } else if (c.fwmark && *c.fwmark != old_mark && life.up()) {
    st = bind->SetMark(*c.fwmark);
    if (!st) return Status::Error("fwmark: " + st.message());
  }

  std::vector<Peer*> start_keepalive;
  {
    auto cfg = config.Exclusive();
    if (c.port) config.SetListenPort(*c.port);
    if (c.fwmark) config.SetFwmark(*c.fwmark);
    // Comes before the peers, so that those added below find the new key.
    if (c.priv) RekeyPrivateKeyLocked(*c.priv);
    if (c.replace_peers) {
      // The keys are copied first, because removing peers while walking their map would break the
      // iteration.
      std::vector<Key> all;
      for (auto& [k, p] : config.peers()) all.push_back(k);
      for (auto& k : all) RemovePeerLocked(k);
    }
    config.SetObfuscation(std::move(next_obf));
    for (auto& pc : c.peers) {
      Peer* peer = config.Find(pc.pub);
      if (pc.remove) {
        RemovePeerLocked(pc.pub);
        continue;
      }
      if (!peer) {
        // A change meant only for an existing peer is passed over without an error when there is
        // none.
        if (pc.update_only) continue;
        peer = config.Add(pc.pub);
      }
      std::lock_guard lock(peer->mu);
      if (pc.psk) peer->psk = *pc.psk;
      if (pc.endpoint) {
        peer->endpoint = *pc.endpoint;
        peer->has_endpoint = true;
      }
      if (pc.keepalive) {
        const bool was_off = peer->keepalive_interval == 0;
        peer->keepalive_interval = *pc.keepalive;
        if (*pc.keepalive == 0) peer->t_persistent = 0;
        // Going from 0 to 25 sends one keepalive at once. Going from 25 to 15 does not: the new
        // interval counts from the next authenticated packet.
        if (was_off && *pc.keepalive != 0 && life.up()) start_keepalive.push_back(peer);
      }
      // The old routes go before the new ones come in, so the order of replace_allowed_ips and
      // allowed_ip within the block makes no difference.
      if (pc.replace_ips) config.RemoveRoutes(peer);
      for (auto& p : pc.ips) config.AddRoute(p, peer);
    }
  }
  // Sent after the exclusive section, when the whole request is in force.
  if (!start_keepalive.empty()) {
    auto cfg = config.Shared();
    for (Peer* p : start_keepalive) {
      // The peer may have been removed by a later line of the same request.
      if (config.Has(p)) SendKeepalive(p);
    }
  }
  return Status();
}

// The text holds the private key and the preshared keys in readable form, so a caller must keep it
// out of logs.
std::string Device::Impl::Get() {
  std::string out;
  auto cfg = config.Shared();
  if (config.has_key()) out += "private_key=" + HexKey(config.private_key()) + "\n";
  // While the device is up this is the port in use, which can differ from the configured one.
  out += "listen_port=" + std::to_string(life.up() ? life.port() : config.listen_port()) + "\n";
  if (config.fwmark() != 0) out += "fwmark=" + std::to_string(config.fwmark()) + "\n";
  out += config.obf().Text();
  for (auto& [key, p] : config.peers()) {
    Peer* peer = p.get();
    std::lock_guard lock(peer->mu);
    out += "public_key=" + HexKey(peer->pub) + "\n";
    out += "preshared_key=" + HexKey(peer->psk) + "\n";
    out += "protocol_version=1\n";
    if (peer->has_endpoint) out += "endpoint=" + peer->endpoint.ToString() + "\n";
    // The wall time is in nanoseconds and is split in two: 1700000000250000000 gives 1700000000
    // seconds and 250000000 nanoseconds.
    out += "last_handshake_time_sec=" + std::to_string(peer->last_handshake_wall / kSecond) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(peer->last_handshake_wall % kSecond) + "\n";
    out += "tx_bytes=" + std::to_string(peer->tx_bytes.load()) + "\n";
    out += "rx_bytes=" + std::to_string(peer->rx_bytes.load()) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(peer->keepalive_interval) + "\n";
    for (const auto& prefix : config.RoutesOf(peer))
      out += "allowed_ip=" + prefix.ToString() + "\n";
  }
  return out;
}

// Entries come in the order of config.peers(), as in Get. The byte counters are atomic and read
// without the peer's lock, which only the handshake time needs.
std::vector<PeerStats> Device::Impl::PeerCounters() {
  std::vector<PeerStats> out;
  auto cfg = config.Shared();
  out.reserve(config.peers().size());
  for (auto& [key, p] : config.peers()) {
    Peer* peer = p.get();
    PeerStats st;
    st.rx_bytes = peer->rx_bytes.load();
    st.tx_bytes = peer->tx_bytes.load();
    std::lock_guard lock(peer->mu);
    st.last_handshake_sec = peer->last_handshake_wall / kSecond;
    out.push_back(st);
  }
  return out;
}

}  // namespace talvo::engine
