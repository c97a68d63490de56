#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tunnel/engine/status.h"

namespace talvo::engine {

enum class TunEvent { kUp, kDown, kMtuUpdate };

// A layer-3 packet device. The operations are those the service relies on,
// in this order; one device can wrap another and forward them (the IPv6 guard
// does). Read and Write move batches: packet i lives in bufs[i] starting at
// `offset`, which leaves the caller room in front of the packet (for the
// transport header, so that encryption can work in place).
//
// Offloads stay inside the device: Read hands out packets no larger than the
// MTU (a TCP super-packet from the kernel is segmented here), and Write may
// coalesce the batch before it reaches the kernel.
class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Largest number of packets Read may return at once, and that Write takes.
  virtual int BatchSize() = 0;
  // Unblocks Read and WaitEvent; further calls fail. Safe to call twice.
  virtual Status Close() = 0;
  // Blocks until the next event; false once the device is closed.
  virtual bool WaitEvent(TunEvent* event) = 0;
  // The file descriptor behind the device, or -1 when there is none.
  virtual int File() = 0;
  virtual Status MTU(int* mtu) = 0;
  virtual Status Name(std::string* name) = 0;
  // Blocks until at least one packet; sizes[i] is packet i's length (without
  // offset). Sets *count (at most bufs.size()).
  virtual Status Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                      std::size_t offset, int* count) = 0;
  // Writes bufs[i][offset..]; sets *count to the packets taken.
  virtual Status Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset,
                       int* count) = 0;
};

}  // namespace talvo::engine
