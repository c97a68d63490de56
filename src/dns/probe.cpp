/*
 * Builds a DNS query by hand, sends it over UDP and times the matching reply. The call blocks its
 * thread while waiting, so it belongs in a blocking job.
 */
#include "src/dns/probe.h"

#include <chrono>

#include "platform/udp.h"
#include "src/dns/zones.h"

namespace talvo::dns {

namespace {

constexpr std::chrono::milliseconds kWait{2500};

}  // namespace

std::string probe_datagram(std::uint16_t id, std::string_view name) {
  std::string d;
  d += static_cast<char>(id >> 8);
  d += static_cast<char>(id & 0xFF);
  // The length is given explicitly because the text contains zero bytes. These are the flags with
  // recursion desired, a question count of 1 and three empty counts.
  d += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    // Each label is preceded by its length: "a.bc" becomes 1 'a' 2 'b' 'c'. Labels must be 1 to 63
    // bytes long, with no trailing dot in the name.
    d += static_cast<char>(dot - start);
    d += name.substr(start, dot - start);
    start = dot + 1;
  }
  d += std::string("\x00\x00\x01\x00\x01", 5);
  return d;
}

std::uint16_t probe_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return kProbeIdConstant;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint16_t>(
      (static_cast<std::uint64_t>(nanos % 1'000'000'000) ^ kProbeIdConstant) & 0xFFFF);
}

std::optional<std::int64_t> dns_ping_blocking(const platform::IpAddr& server, std::uint16_t port) {
  auto socket = platform::UdpSocket::open();
  if (!socket) return std::nullopt;
  if (socket->setReceiveTimeout(kWait)) return std::nullopt;
  const std::uint16_t id = probe_id();
  const std::string query = probe_datagram(id, kBuiltinZones.front());
  const auto start = std::chrono::steady_clock::now();
  if (socket->sendTo(server, port, query)) return std::nullopt;
  for (;;) {
    auto reply = socket->receive(512);
    if (!reply) return std::nullopt;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string& r = reply.value();
    if (r.size() >= 2 && static_cast<unsigned char>(r[0]) == (id >> 8) &&
        static_cast<unsigned char>(r[1]) == (id & 0xFF)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    }
    // Replies with another id are skipped. This check stops a stream of them from keeping the loop
    // going, while silence ends in receive's own time-out.
    if (elapsed > kWait) return std::nullopt;
  }
}

}  // namespace talvo::dns
