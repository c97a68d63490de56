// The desktop program's game DNS pieces run in a process of their own, so
// that glibc loads the name-service module the test put on its library path
// and in its private nsswitch.conf:
//
//   nss_dns_probe verify SERVER   prints verify_server's answer (true, false, null)
//   nss_dns_probe connect SERVER ZONE...   writes game DNS mode's rule through
//                                 the stand-in PowerShell; prints "ok" or the error
//   nss_dns_probe disconnect      turns game DNS mode off through the stand-in
//                                 PowerShell; prints "ok" or the error

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "src/dns/env.h"
#include "src/dns/rules.h"
#include "src/dns/state.h"

int main(int argc, char** argv) {
  using namespace talvo;
  const std::string what = argc > 1 ? argv[1] : "";
  const auto env = dns::system_dns_env(TALVO_OUT_DIR, nullptr);
  if (what == "verify" && argc == 3) {
    const std::optional<bool> v = dns::verify_server(*env, std::string(argv[2]));
    std::printf("%s\n", !v ? "null" : *v ? "true" : "false");
    return 0;
  }
  if (what == "connect" && argc >= 4) {
    const std::vector<std::string> zones(argv + 3, argv + argc);
    const auto error = dns::dns_connect_blocking(*env, zones, argv[2]);
    std::printf("%s\n", error ? error->c_str() : "ok");
    return error ? 1 : 0;
  }
  if (what == "disconnect" && argc == 2) {
    const auto error = dns::dns_disconnect_blocking(*env);
    std::printf("%s\n", error ? error->c_str() : "ok");
    return error ? 1 : 0;
  }
  std::fprintf(stderr,
               "usage: nss_dns_probe verify SERVER | connect SERVER ZONE... | disconnect\n");
  return 64;
}
