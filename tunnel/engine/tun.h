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
  virtual Status Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset, int* count) = 0;

  // Reading without blocking, so that the engine's packet threads can take
  // turns: the one that is awake takes what waits instead of waking the
  // other (a reply that the system queued during our own write, the next
  // game packet while a thread still polls after the last one).
  // A device that has it answers true here and implements the two below. The
  // defaults have none of it, so a wrapper that forwards only the operations
  // above still sees every packet pass through its own Read.
  virtual bool CanTryRead() { return false; }
  // Read without waiting: takes what is waiting now, *count 0 when nothing is.
  virtual Status TryRead(std::span<std::span<std::uint8_t>>, std::span<std::size_t>, std::size_t,
                         int* count) {
    *count = 0;
    return {};
  }
  // Blocks until TryRead would find a packet; false once the device is closed.
  virtual bool WaitReadable() { return false; }
};

}  // namespace talvo::engine
