// The name-service module's table reader: any text either compiles into a
// table that every host lookup can walk without reading past it, or is
// refused; nothing is written past the capacity it was given.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nss/table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::size_t cap = talvo::nss::compiledCapacity(size);
  // Exactly the capacity, so that AddressSanitizer sees a write past it.
  std::vector<unsigned char> out(cap);
  std::size_t used = 0;
  if (!talvo::nss::compileTable(text, size, out.data(), cap, &used)) return 0;
  if (used > cap) std::abort();
  out.resize(used);
  out.shrink_to_fit();
  talvo::nss::Server server;
  for (const char* host : {"a.example-zone.test", "example-zone.test", "A.TEST.", "x", ""}) {
    talvo::nss::findRule(out.data(), out.size(), host, std::strlen(host), &server);
  }
  return 0;
}
