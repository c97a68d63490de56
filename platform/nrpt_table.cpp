#include "platform/nrpt_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/host_lookup.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool covers(std::string_view ns, std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!ns.empty() && ns.front() == '.') {
    return host.size() > ns.size() && equalsNoCase(host.substr(host.size() - ns.size()), ns);
  }
  return equalsNoCase(ns, host);
}

std::vector<std::string> strings(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) throw std::runtime_error("not a list");
  for (const auto& v : j) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

Result<std::vector<IpAddr>> queryNameServer(const std::string& host, const std::string& server,
                                            std::uint16_t port) {
  std::string err;
  auto fail = [&]() -> Result<std::vector<IpAddr>> {
    return Error::make(Errc::System, host + ": " + err);
  };
  in_addr dst{};
  if (inet_pton(AF_INET, server.c_str(), &dst) != 1) {
    err = "the rule's name server is not an IPv4 address";
    return fail();
  }
  std::string q;
  const auto id = static_cast<std::uint16_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() & 0xFFFF);
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xFF);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::size_t start = 0;
  while (start < host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    const std::size_t len = dot - start;
    if (len == 0 || len > 63) {
      err = "not a host name";
      return fail();
    }
    q += static_cast<char>(len);
    q += host.substr(start, len);
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);

  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = std::strerror(errno);
    return fail();
  }
  timeval tv{2, 500000};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = dst;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(fd.get(), q.data(), q.size(), 0) < 0) {
    err = std::strerror(errno);
    return fail();
  }
  unsigned char buf[1500];
  // Stray datagrams do not stretch the wait beyond the one time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      err = "no answer from the rule's name server";
      return fail();
    }
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      err = errno == EAGAIN ? "no answer from the rule's name server" : std::strerror(errno);
      return fail();
    }
    if (n < 12 || buf[0] != (id >> 8) || buf[1] != (id & 0xFF)) continue;
    const std::size_t size = static_cast<std::size_t>(n);
    const int rcode = buf[3] & 0x0F;
    if (rcode != 0) {
      err = "the rule's name server answered with code " + std::to_string(rcode);
      return fail();
    }
    const int qd = (buf[4] << 8) | buf[5];
    const int an = (buf[6] << 8) | buf[7];
    std::size_t p = 12;
    auto skipName = [&]() -> bool {
      while (p < size) {
        const unsigned char l = buf[p];
        if (l == 0) {
          ++p;
          return true;
        }
        if ((l & 0xC0) == 0xC0) {
          p += 2;
          return p <= size;
        }
        p += 1 + l;
      }
      return false;
    };
    for (int i = 0; i < qd; ++i) {
      if (!skipName() || (p += 4) > size) {
        err = "a malformed answer from the rule's name server";
        return fail();
      }
    }
    std::vector<IpAddr> out;
    for (int i = 0; i < an; ++i) {
      if (!skipName() || p + 10 > size) break;
      const int type = (buf[p] << 8) | buf[p + 1];
      const std::size_t rdlen = (static_cast<std::size_t>(buf[p + 8]) << 8) | buf[p + 9];
      p += 10;
      if (p + rdlen > size) break;
      if (type == 1 && rdlen == 4) {
        IpAddr a;
        a.family = AF_INET;
        std::memcpy(a.bytes.data(), buf + p, 4);
        out.push_back(a);
      }
      p += rdlen;
    }
    return out;
  }
}

Result<NrptTable> readNrptTable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return NrptTable{};
    return Error::fromErrno(errno, "read " + path);
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    NrptTable table;
    for (const auto& r : j.at("rules")) {
      table.rules.push_back(NrptRule{r.at("name").get<std::string>(), strings(r.at("namespace")),
                                     strings(r.at("nameServers")),
                                     r.at("comment").get<std::string>()});
    }
    table.cacheClears = j.value("cacheClears", std::uint64_t{0});
    return table;
  } catch (const std::exception& e) {
    return Error::make(Errc::Invalid, path + " is not a policy table: " + e.what());
  }
}

Error writeNrptTable(const std::string& path, const NrptTable& table) {
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& r : table.rules) {
    rules.push_back({{"name", r.name},
                     {"namespace", r.namespaces},
                     {"nameServers", r.nameServers},
                     {"comment", r.comment}});
  }
  const nlohmann::json j = {{"rules", rules}, {"cacheClears", table.cacheClears}};
  return writeFileAtomically(path, j.dump(1) + "\n", 0644);
}

std::optional<NrptRule> nrptRuleFor(const NrptTable& table, std::string_view host) {
  for (const auto& rule : table.rules) {
    for (const auto& ns : rule.namespaces) {
      if (covers(ns, host)) return rule;
    }
  }
  return std::nullopt;
}

Result<std::vector<IpAddr>> lookupHostWithPolicy(const std::string& host,
                                                 const std::string& tablePath) {
  auto table = readNrptTable(tablePath);
  if (table) {
    if (auto rule = nrptRuleFor(table.value(), host)) {
      if (rule->nameServers.empty())
        return Error::make(Errc::Invalid, host + ": the rule names no server");
      return queryNameServer(host, rule->nameServers.front(), 53);
    }
  }
  return lookupHost(host);
}

}  // namespace talvo::platform
