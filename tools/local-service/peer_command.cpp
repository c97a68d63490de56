/*
 * Turns a control line into a checked command, and the engine's key=value text plus the game
 * counters into the stats lines. Parsing settles the verb and word count first, then the key, then
 * the address, and returns an error at the first failure, so a caller never gets a half-filled
 * command. Both directions work on their arguments alone; the server applies the command to the
 * engine and adds the closing "ok".
 */
#include "tools/local-service/peer_command.h"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace talvo::local {
namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

bool strictIpv4(const std::string& text, Ipv4* out) {
  // glibc's inet_pton takes four decimal numbers without leading zeros.
  for (char c : text)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  return inet_pton(AF_INET, text.c_str(), out->data()) == 1;
}

// Lowercase digits only; anything else gives -1, which makes statsText show the key as "?".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

tunnel::Result<PeerCommand> parsePeerCommand(const std::string& raw, const Ipv4& network,
                                             int prefix) {
  std::string line = raw;
  // Accepts CRLF line ends; stripped first so the CR does not count towards the length limit.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxCommandLine) return tunnel::Error{"line too long"};
  const auto w = words(line);
  PeerCommand cmd;
  // A default PeerCommand already carries kStats.
  if (w.size() == 1 && w[0] == "stats") return cmd;
  if (w.size() == 2 && w[0] == "remove") {
    auto key = tunnel::parseKey(w[1]);
    if (!key) return tunnel::Error{"bad key"};
    cmd.verb = PeerCommand::Verb::kRemove;
    cmd.key = *key;
    return cmd;
  }
  if (w.size() != 3 || w[0] != "add") return tunnel::Error{"unknown command"};
  auto key = tunnel::parseKey(w[1]);
  if (!key) return tunnel::Error{"bad key"};
  const std::string& cidr = w[2];
  const size_t slash = cidr.find('/');
  // Compares everything from the slash on, so "/32x" and "/032" fail too.
  if (slash == std::string::npos || cidr.substr(slash) != "/32")
    return tunnel::Error{"address must be a /32"};
  Ipv4 ip{};
  if (!strictIpv4(cidr.substr(0, slash), &ip)) return tunnel::Error{"bad address"};
  if (networkOf(ip, prefix) != network) return tunnel::Error{"address outside the client network"};
  Ipv4 broadcast = network, server = network;
  for (int i = 0; i < 4; ++i) {
    const int bits = prefix - 8 * i;
    const std::uint8_t host = bits >= 8   ? 0
                              : bits <= 0 ? 0xFF
                                          : static_cast<std::uint8_t>(0xFF >> bits);
    broadcast[static_cast<size_t>(i)] |= host;
  }
  // Cannot wrap for prefixes up to 30, the most the server's options allow: the last network byte
  // is then at most 252.
  server[3] = static_cast<std::uint8_t>(server[3] + 1);
  if (ip == network || ip == broadcast || ip == server)
    return tunnel::Error{"address reserved in the client network"};
  cmd.verb = PeerCommand::Verb::kAdd;
  cmd.key = *key;
  cmd.address = ipText(ip);
  return cmd;
}

std::string statsText(const std::string& ipcGet, const std::map<std::string, std::uint64_t>& game) {
  struct Peer {
    std::string key, allowed, rx = "0", tx = "0", handshake = "0";
  };
  std::vector<Peer> peers;
  std::istringstream in(ipcGet);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") {
      tunnel::Key32 key{};
      // The length test comes first because the loop reads v up to index 63.
      bool ok = v.size() == 64;
      for (size_t i = 0; ok && i < 32; ++i) {
        const int hi = hexValue(v[2 * i]), lo = hexValue(v[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
      }
      // A key that does not decode still opens an entry; otherwise its counters would overwrite
      // those of the peer before it.
      peers.push_back({ok ? tunnel::base64(key.data(), 32) : "?"});
    } else if (peers.empty()) {
      continue;  // the device's own lines, its private key among them
    } else if (k == "allowed_ip") {
      // Belongs to the latest public_key line; with several allowed_ip lines the last one wins.
      peers.back().allowed = v;
    } else if (k == "rx_bytes") {
      peers.back().rx = v;
    } else if (k == "tx_bytes") {
      peers.back().tx = v;
    } else if (k == "last_handshake_time_sec") {
      peers.back().handshake = v;
    }
  }
  std::string out;
  for (const auto& p : peers)
    out += "peer " + p.key + " " + (p.allowed.empty() ? "-" : p.allowed) + " rx=" + p.rx +
           " tx=" + p.tx + " handshake=" + p.handshake + "\n";
  for (const auto& [ip, n] : game) out += "game " + ip + " " + std::to_string(n) + "\n";
  return out;
}

}  // namespace talvo::local
