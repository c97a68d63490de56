/*
 * Stores the name-resolution rules as a JSON document and finds the rule that applies to a host
 * name. Reading parses the text into an in-memory table, and an exception thrown on the way comes
 * back as an Invalid error. Writing builds the JSON first, then has the folder made or checked,
 * and only then replaces the file. Lookups work on a table already in memory and never touch the
 * disk.
 */
#include "platform/nrpt_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"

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

// Trailing dots of the host are ignored. With ".example.com" (12 bytes), "a.example.com" matches,
// "example.com" fails the size test, and "badexample.com" fails because its last 12 bytes are
// "dexample.com": the leading dot holds the match to a label boundary.
bool covers(std::string_view ns, std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!ns.empty() && ns.front() == '.') {
    return host.size() > ns.size() && equalsNoCase(host.substr(host.size() - ns.size()), ns);
  }
  return equalsNoCase(ns, host);
}

std::vector<std::string> strings(const nlohmann::json& j) {
  std::vector<std::string> out;
  // Without this check a lone string would be looped over as one element and null as none, so a
  // malformed rule would pass.
  if (!j.is_array()) throw std::runtime_error("not a list");
  for (const auto& v : j) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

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
    // Unlike the fields of a rule, the counter may be absent and then counts as 0.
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
  if (auto e = prepareNrptFolder(path)) return e;
  return writeFileAtomically(path, j.dump(1) + "\n", 0644);
}

Error prepareNrptFolder(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return {};
  std::error_code ec;
  // The error code is dropped on purpose of flow: if a parent is still missing, the mkdir below
  // fails and reports it.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::fromErrno(errno, "create " + folder.string());
  }
  // O_NOFOLLOW refuses a link as the last component. The checks below use this descriptor, so the
  // folder inspected is the one whose mode is changed, even if the name is swapped meanwhile.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open " + folder.string());
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error::fromErrno(errno, "stat " + folder.string());
  } else if (st.st_uid != ::geteuid()) {
    err = Error::make(Errc::Invalid, folder.string() + " belongs to another user");
  } else if ((st.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) != 0) {
    // mkdir's mode was narrowed or widened by the umask, or an older
    // version made it so: it gets exactly 0755.
    err = Error::fromErrno(errno, "chmod " + folder.string());
  }
  ::close(fd);
  return err;
}

std::optional<NrptRule> nrptRuleFor(const NrptTable& table, std::string_view host) {
  for (const auto& rule : table.rules) {
    for (const auto& ns : rule.namespaces) {
      if (covers(ns, host)) return rule;
    }
  }
  return std::nullopt;
}

}  // namespace talvo::platform
