#pragma once

// The lines the local API sends on the control socket:
//
//   add <base64 public key> <client IPv4>/32   the device becomes a peer
//   remove <base64 public key>                  the device is no peer any more
//   stats                                       one line per peer and per game
//                                               sender, then "ok"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tools/local-service/dns_answer.h"
#include "tunnel/config.h"
#include "tunnel/result.h"

namespace talvo::local {

inline constexpr std::size_t kMaxCommandLine = 256;

struct PeerCommand {
  enum class Verb { kAdd, kRemove, kStats };
  Verb verb = Verb::kStats;
  tunnel::Key32 key{};
  std::string address;  // dotted IPv4, for add
};

// The address of add must be a host of the client network (network/prefix),
// neither its network nor its broadcast address, nor the server's own
// (the network's first host).
tunnel::Result<PeerCommand> parsePeerCommand(const std::string& line, const Ipv4& network,
                                             int prefix);

// What stats answers, from the engine's get text and the game counters:
//   peer <base64 key> <allowed address> rx=<bytes> tx=<bytes> handshake=<unix seconds>
//   game <sender IPv4> <datagrams>
std::string statsText(const std::string& ipcGet, const std::map<std::string, std::uint64_t>& game);

}  // namespace talvo::local
