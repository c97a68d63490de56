#pragma once

// A UDP socket for one-shot exchanges (the DNS probe): bound to any local
// address and a port the system picks.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/ip.h"
#include "platform/unique_fd.h"

namespace talvo::platform {

class UdpSocket {
 public:
  // An IPv4 socket bound to 0.0.0.0, port 0.
  static Result<UdpSocket> open();

  // Each later receive waits at most this long.
  Error setReceiveTimeout(std::chrono::milliseconds timeout);
  Error sendTo(const IpAddr& to, std::uint16_t port, std::string_view datagram);
  // One datagram, cut to `capacity` bytes. Errc::Timeout when none came.
  Result<std::string> receive(std::size_t capacity);

 private:
  explicit UdpSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace talvo::platform
