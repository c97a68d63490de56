/*
 * Builds a checked tunnel Config from a JSON device record with a separate private key, or from an
 * INI file, and renders it as the engine's text. Both builders share the value parsers and end in
 * Config::finish, which fills in defaults and refuses incomplete settings, so UAPI expects a
 * Config that has passed it. A host name in the endpoint is looked up through the given Resolver
 * while the source is being read, so building a Config can wait on the network. The first error
 * ends the build and is returned to the caller.
 */
#include "tunnel/config.h"

#include <sodium.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include "platform/host_lookup.h"
#include "tunnel/format.h"
#include "tunnel/json.h"
#include "tunnel/text.h"

namespace tunnel {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool isHeaderKey(std::string_view k) {
  return k.size() == 2 && k[0] == 'h' && k[1] >= '1' && k[1] <= '4';
}
bool isSignatureKey(std::string_view k) {
  return k.size() == 2 && k[0] == 'i' && k[1] >= '1' && k[1] <= '5';
}

std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A decimal integer with an optional sign that fits 64 bits.
enum class IntParse { Ok, Syntax, Range };
IntParse parseInt(std::string_view s, int64_t& out) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  // From here on the text is digits only, at least one, so from_chars can fail only by overflow.
  if (!digits(d, 1, std::string_view::npos)) return IntParse::Syntax;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), mag);
  // The negative side reaches one further: -9223372036854775808 is accepted, while the same number
  // without the sign is Range. On Range, out holds the nearest limit, which ConfigFromDevice goes
  // on to use.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || mag > limit) {
    out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return IntParse::Range;
  }
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return IntParse::Ok;
}

// The integer of an INI line, where a parse failure is the line's error.
Result<int64_t> iniInt(std::string_view s) {
  int64_t v = 0;
  switch (parseInt(s, v)) {
    case IntParse::Ok:
      return v;
    case IntParse::Range:
      return errorf("integer %q out of range", s);
    case IntParse::Syntax:
      break;
  }
  return errorf("invalid integer %q", s);
}

bool allZero(const Key32& k) { return sodium_is_zero(k.data(), k.size()) == 1; }

std::string hex(const Key32& k) {
  // Two hex digits for each of the 32 key bytes, and the closing NUL.
  char buf[65];
  sodium_bin2hex(buf, sizeof buf, k.data(), k.size());
  return buf;
}

// A value of the device record's server object read as a text: a string's
// content trimmed, a number's source text; anything else is "not set".
std::string serverValue(const json::Value& server, std::string_view key) {
  const json::Value* v = server.find(key);
  if (!v) return {};
  if (v->kind == json::Value::Kind::String) return std::string(trimSpace(v->text));
  if (v->kind == json::Value::Kind::Number) return v->text;
  return {};
}

// Splits host and port at the colon; a host with colons stands in brackets.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  // "[fd00::1]:443" gives host "fd00::1" and port "443". Without brackets exactly one colon is
  // allowed, since "fd00::1:443" would not show where the host ends.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
      return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  }
  return port.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

// Each copy of a Config wipes its own key when it is destroyed. sodium_memzero is used because a
// plain memset just before the object dies may be optimized away.
Config::~Config() { sodium_memzero(PrivateKey.data(), PrivateKey.size()); }

std::string base64(const uint8_t* data, size_t len) {
  // The encoded length counts the closing NUL: 32 bytes need 45 characters here, and the resize
  // below leaves the 44 of the text.
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Resolver systemResolver() {
  return [](const std::string& host) -> Result<std::vector<IpAddr>> {
    // The resolver reads a C string: a name with a NUL in it would be looked
    // up as its first part.
    if (host.find('\0') != std::string::npos) return Error{"no such host"};
    auto found = talvo::platform::lookupHost(host);
    if (!found) return Error{found.error().text};
    return std::move(found.value());
  };
}

// Values go into the engine's text as they stand, one per line, so the check has to keep line
// breaks out. The h keys take a number or a range such as "5-10", where "5-" fails for its empty
// second half; the i keys take 1 to 4096 printable ASCII characters; any other key takes 1 to 10
// digits.
MaybeError checkObfuscation(std::string_view key, std::string_view value) {
  bool good;
  if (isHeaderKey(key)) {
    size_t dash = value.find('-');
    good = dash == std::string_view::npos
               ? digits(value, 1, 10)
               : digits(value.substr(0, dash), 1, 10) && digits(value.substr(dash + 1), 1, 10);
  } else if (isSignatureKey(key)) {
    good = !value.empty() && value.size() <= 4096;
    for (char c : value) good = good && c >= 0x20 && c <= 0x7E;
  } else {
    good = digits(value, 1, 10);
  }
  if (!good) return errorf("bad %s", key);
  return std::nullopt;
}

Result<Key32> parseKey(std::string_view text) {
  std::string_view t = trimSpace(text);
  // Larger than a key on purpose: a text of, say, 40 bytes still decodes and is then refused by
  // its length. As end is passed, the decoder may stop at a foreign character and still report
  // success, so end must also be compared with the end of the text. The buffer holds key material
  // and is wiped on both paths.
  uint8_t buf[64];
  size_t len = 0;
  const char* end = nullptr;
  Key32 k{};
  if (sodium_base642bin(buf, sizeof buf, t.data(), t.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != t.data() + t.size() || len != k.size()) {
    sodium_memzero(buf, sizeof buf);
    return Error{"bad key"};
  }
  std::memcpy(k.data(), buf, k.size());
  sodium_memzero(buf, sizeof buf);
  return k;
}

Result<IpAddr> parseAddress(std::string_view text) {
  for (std::string_view piece : splitCommas(text)) {
    piece = trimSpace(piece);
    if (piece.empty()) continue;
    if (auto p = talvo::platform::IpPrefix::parse(piece)) {
      if (p->addr.is4()) return p->addr;
      continue;
    }
    if (auto a = parseAddr(piece); a && a->is4()) return *a;
  }
  return Error{"bad address"};
}

// Pieces that do not parse are dropped without an error. An empty result is allowed, because
// finish then puts in the default server.
std::vector<IpAddr> parseDNS(std::string_view text) {
  std::vector<IpAddr> out;
  for (std::string_view piece : splitCommas(text)) {
    if (auto a = parseAddr(trimSpace(piece))) out.push_back(*a);
  }
  return out;
}

Result<AddrPort> resolveEndpoint(std::string_view text, const Resolver& resolve) {
  std::string_view t = trimSpace(text);
  // A literal address with a port is done here and never reaches the resolver.
  if (auto ap = parseAddrPort(t)) return *ap;
  std::string_view host, port;
  if (!splitHostPort(t, host, port) || !digits(port, 1, 5)) return Error{"bad endpoint"};
  unsigned p = 0;
  std::from_chars(port.data(), port.data() + port.size(), p);
  // Five digits can still spell 99999, so the range is checked before the value is narrowed to 16
  // bits.
  if (p < 1 || p > 65535) return Error{"bad endpoint"};
  auto found = resolve(std::string(host));
  if (!found || found->empty()) return Error{"endpoint lookup failed"};
  // The first IPv4 address wins wherever it stands in the answer, with an IPv4-mapped IPv6 one
  // unwrapped to plain IPv4. Only an answer without either falls back to its first address.
  for (const IpAddr& a : *found) {
    if (a.is4() || a.is4in6()) return AddrPort{a.unmap(), static_cast<uint16_t>(p)};
  }
  IpAddr a = found->front();
  a.zone.clear();
  return AddrPort{a, static_cast<uint16_t>(p)};
}

// Zero in MTU and Keepalive means "not set" and becomes 1280 and 25, so a source that says 0 gets
// the default too. The MTU default has to go in before the range check, which would refuse 0. The
// keys start out zeroed, so the key check catches a source that never named them.
MaybeError Config::finish() {
  if (!Address) return Error{"bad address"};
  if (MTU == 0) MTU = kDefaultMTU;
  if (MTU < 576 || MTU > 1500) return Error{"bad mtu"};
  if (Keepalive == 0) Keepalive = kDefaultKeepalive;
  if (!HasEndpoint || Endpoint.port == 0) return Error{"bad endpoint"};
  if (allZero(PrivateKey) || allZero(PeerKey)) return Error{"bad key"};
  if (DNS.empty()) DNS.push_back(*parseAddr(kDefaultDNS));
  return std::nullopt;
}

// The order matters to the engine: settings of the interface come first, and the lines after
// public_key belong to that peer. replace_peers drops the peers of an earlier configuration. The
// text contains the private key, so it must not be logged.
std::string Config::UAPI() const {
  std::string out = "private_key=" + hex(PrivateKey) + "\n";
  for (const auto& [k, v] : Obfuscation) out += k + "=" + v + "\n";
  out += "replace_peers=true\n";
  out += "public_key=" + hex(PeerKey) + "\n";
  out += "endpoint=" + Endpoint.str() + "\n";
  out += "persistent_keepalive_interval=" + std::to_string(Keepalive) + "\n";
  out += "replace_allowed_ips=true\n";
  out += "allowed_ip=0.0.0.0/0\n";
  return out;
}

Result<Config> ConfigFromDevice(std::string_view device, std::string_view privateKey,
                                const Resolver& resolve) {
  auto parsed = json::parse(device);
  if (!parsed || !parsed->isObject()) return Error{"config"};
  std::string address, dns;
  const json::Value* server = nullptr;
  json::Fields fields(*parsed);
  fields.text("address", address).text("dns", dns).object("server", server);
  if (!fields.ok() || !server) return Error{"config"};

  Config c;
  auto key = parseKey(privateKey);
  if (!key) return Error{"key"};
  c.PrivateKey = *key;
  auto addr = parseAddress(address);
  if (!addr) return addr.error();
  c.Address = *addr;
  c.DNS = parseDNS(dns);
  auto peer = parseKey(serverValue(*server, "publicKey"));
  if (!peer) return Error{"bad server key"};
  c.PeerKey = *peer;
  auto ep = resolveEndpoint(serverValue(*server, "endpoint"), resolve);
  if (!ep) return ep.error();
  c.Endpoint = *ep;
  c.HasEndpoint = true;
  if (std::string mtu = serverValue(*server, "mtu"); !mtu.empty()) {
    int64_t v = 0;
    // Text that is no integer counts as not set: "12x" becomes 0 and then the default 1280. A
    // number too big for 64 bits stays at the limit instead, and finish refuses it as "bad mtu".
    if (parseInt(mtu, v) == IntParse::Syntax) v = 0;
    c.MTU = v;
  }
  for (const char* k : kObfuscationKeys) {
    std::string v = serverValue(*server, k);
    if (v.empty()) continue;
    if (auto err = checkObfuscation(k, v)) return *err;
    c.Obfuscation.emplace_back(k, v);
  }
  if (auto err = c.finish()) return *err;
  return c;
}

Result<Config> ConfigFromConf(std::string_view text, const Resolver& resolve) {
  // A line longer than this makes the file unusable rather than silently
  // cutting it short, which could drop the [Peer] section unnoticed.
  constexpr size_t kMaxLine = 64 * 1024;
  Config c;
  std::map<std::string, std::string> obfuscation;
  std::string section;
  int peers = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kMaxLine) return Error{"line too long"};
    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Strips brackets and spaces from both ends, so "[ Peer ]" becomes "peer"; a header with
      // nothing else in it gives an empty section name, whose keys are ignored.
      size_t a = line.find_first_not_of("[] ");
      size_t b = line.find_last_not_of("[] ");
      section = a == std::string_view::npos ? "" : toLower(line.substr(a, b - a + 1));
      if (section == "peer") ++peers;
      continue;
    }
    // Split at the first "=", because a Base64 key may end in "=" itself.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = toLower(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    MaybeError err;
    if (section == "interface") {
      if (key == "privatekey") {
        auto k = parseKey(value);
        if (k)
          c.PrivateKey = *k;
        else
          err = k.error();
      } else if (key == "address") {
        auto a = parseAddress(value);
        if (a)
          c.Address = *a;
        else
          err = a.error();
      } else if (key == "dns") {
        c.DNS = parseDNS(value);
      } else if (key == "mtu") {
        auto m = iniInt(value);
        if (m)
          c.MTU = *m;
        else
          err = m.error();
      } else {
        for (const char* k : kObfuscationKeys) {
          if (key != k) continue;
          err = checkObfuscation(key, value);
          // Collected in a map first: a repeated key keeps its last value, and the loop after the
          // file puts the keys into the fixed order.
          if (!err) obfuscation[key] = std::string(value);
        }
      }
    } else if (section == "peer") {
      // Raised at the first key line inside a second [Peer] section, before its values could
      // overwrite those of the first.
      if (peers > 1) return Error{"only one [Peer] is supported"};
      if (key == "publickey") {
        auto k = parseKey(value);
        if (k)
          c.PeerKey = *k;
        else
          err = k.error();
      } else if (key == "endpoint") {
        auto e = resolveEndpoint(value, resolve);
        if (e)
          c.Endpoint = *e, c.HasEndpoint = true;
        else
          err = e.error();
      } else if (key == "persistentkeepalive") {
        auto k = iniInt(value);
        if (k)
          c.Keepalive = *k;
        else
          err = k.error();
      }
    }
    if (err) return errorf("%s: %w", key, *err);
  }
  for (const char* k : kObfuscationKeys) {
    if (auto it = obfuscation.find(k); it != obfuscation.end())
      c.Obfuscation.emplace_back(k, it->second);
  }
  if (auto err = c.finish()) return *err;
  return c;
}

}  // namespace tunnel
