#include "tunnel/firewall/firewall.h"

#include <sys/socket.h>

#include <cstdio>
#include <random>
#include <string_view>

namespace tunnel::firewall {

namespace platform = talvo::platform;

namespace {

// A fresh name for every block, as no two sessions may share one: the
// kernel refuses a second table of the same name, and a block must never
// take over another process's table.
std::string freshTableName() {
  std::random_device rd;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
  return std::string("talvo_") + buf;
}

// The source path from the project's root, as a reader of the log would
// look it up.
std::string_view projectPath(std::string_view file) {
  if (auto at = file.rfind("tunnel/firewall/"); at != std::string_view::npos)
    return file.substr(at);
  if (auto at = file.rfind('/'); at != std::string_view::npos) return file.substr(at + 1);
  return file;
}

}  // namespace

Error wrapErr(const platform::Error& e, const char* file, unsigned line) {
  const std::string_view path = file ? file : "";
  std::string text = path.empty() || line == 0
                         ? "Firewall error at unknown location: "
                         : "Firewall error at " + std::string(projectPath(path)) + ":" +
                               std::to_string(line) + ": ";
  return Error{text + e.text, e.sys};
}

DnsBlock::DnsBlock(platform::Nftables& nft) : nft_(nft) {}

DnsBlock::~DnsBlock() { Close(); }

MaybeError DnsBlock::EnableDNSBlock(const std::vector<IpAddr>& servers,
                                    const std::vector<AddrPort>& exempt) {
  std::lock_guard lock(mu_);
  if (handle_) return Error{kAlreadyEnabled};
  if (servers.empty()) return Error{kNoServers};
  platform::DnsBlockSpec spec;
  spec.table = freshTableName();
  spec.comment = "talvo game tunnel (dynamic): DNS only through the game tunnel";
  for (const IpAddr& s : servers) spec.allowed.push_back(s.withoutZone());
  for (const AddrPort& ep : exempt) spec.exempt.push_back({ep.addr.withoutZone(), ep.port});
  auto table = nft_.applyDnsBlock(spec);
  if (!table) return wrapErr(table.error());
  handle_ = std::move(table.value());
  return std::nullopt;
}

void DnsBlock::Close() {
  std::unique_ptr<platform::OwnedTable> held;
  {
    std::lock_guard lock(mu_);
    held = std::move(handle_);
  }
  // Dropping the handle closes the socket that owns the table.
}

bool DnsBlock::Active() const {
  std::lock_guard lock(mu_);
  return handle_ != nullptr;
}

DnsBlock& processBlock() {
  static DnsBlock block(platform::systemNftables());
  return block;
}

}  // namespace tunnel::firewall
