/*
 * Asks the system resolver for a host's addresses, then either turns its failure code into an Errc
 * or copies each IPv4 and IPv6 address out before the list is freed.
 */
#include "platform/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace talvo::platform {

Result<std::vector<IpAddr>> lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    Errc code = Errc::System;
    int sys = 0;
    if (rc == EAI_NONAME || rc == EAI_NODATA) code = Errc::NotFound;
    if (rc == EAI_AGAIN) code = Errc::Busy;
    // errno belongs to this failure only with EAI_SYSTEM; otherwise it stays 0.
    if (rc == EAI_SYSTEM) sys = errno;
    return Error{code, sys, gai_strerror(rc)};
  }
  std::vector<IpAddr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    IpAddr a;
    a.family = p->ai_family;
    if (p->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
    } else if (p->ai_family == AF_INET6) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace talvo::platform
