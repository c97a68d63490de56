#pragma once

// The IPv6 guard. The tunnel carries IPv4 only, yet a session routes all of
// the machine's IPv6 into the adapter so that none of it leaves by the
// normal route. The guard sits between the TUN device and the engine: every
// IPv6 packet that the machine sends into the adapter is dropped before the
// engine sees it, and most get a refusal written back into the adapter as if
// the remote host had sent it (a TCP reset, else an ICMPv6 "administratively
// prohibited"), so that applications fail at once instead of timing out.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tunnel/engine/tun.h"

namespace tunnel {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kIpv6HeaderLen = 40;
inline constexpr std::uint8_t kAnswerHopLimit = 64;
// The most of a refused packet that an ICMPv6 answer quotes, so that the
// answer stays within the IPv6 minimum MTU of 1280 bytes.
inline constexpr std::size_t kMaxQuote = 1232;
// Room left in front of an answer in the buffer written to the inner device.
inline constexpr std::size_t kAnswerHeadroom = 16;

// The IPv6 guard as the session and the self-test take it: a TUN device
// around the adapter's that refuses IPv6 locally, and its count of
// refusals. v6guard is the one the service runs; tests may pass others.
class GuardedTun : public talvo::engine::TunDevice {
 public:
  virtual std::uint64_t Rejected() const = 0;
};

// A TUN device of the engine wrapping another: every operation but reading
// and writing goes to the inner device unchanged.
class v6guard final : public GuardedTun {
 public:
  explicit v6guard(std::unique_ptr<talvo::engine::TunDevice> inner);

  int BatchSize() override { return Device->BatchSize(); }
  talvo::engine::Status Close() override { return Device->Close(); }
  bool WaitEvent(talvo::engine::TunEvent* event) override { return Device->WaitEvent(event); }
  int File() override { return Device->File(); }
  talvo::engine::Status MTU(int* mtu) override { return Device->MTU(mtu); }
  talvo::engine::Status Name(std::string* name) override { return Device->Name(name); }
  // Reads a batch from the inner device and drops its IPv6 packets (answering
  // them), moving the kept packets down into the freed slots. Never returns
  // an empty batch because of the guard: when every packet was IPv6 it reads
  // again.
  talvo::engine::Status Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                             std::size_t offset, int* count) override;
  // The engine's decrypted packets, written whole to the inner device (never
  // interleaved with an answer).
  talvo::engine::Status Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset,
                              int* count) override;

  // The engine's non-blocking reads go through the same filter, so that the
  // engine keeps its shared packet loop on a guarded device. TryRead gives 0
  // packets when only IPv6 was waiting.
  bool CanTryRead() override { return Device->CanTryRead(); }
  talvo::engine::Status TryRead(std::span<std::span<std::uint8_t>> bufs,
                                std::span<std::size_t> sizes, std::size_t offset,
                                int* count) override;
  bool WaitReadable() override { return Device->WaitReadable(); }

  // Writes the answer to one refused packet, if it gets one.
  void reject(std::span<const std::uint8_t> packet);

  // IPv6 packets answered so far (the session's rejectedIpv6).
  std::uint64_t Rejected() const override { return rejected.load(std::memory_order_relaxed); }

 private:
  // Drops and answers the IPv6 packets of a batch of n, keeping the others in
  // order; gives how many were kept.
  int filter(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
             std::size_t offset, int n);
  // Reads from the inner device by read (blocking or not) until a batch keeps
  // a packet, an error comes, or the inner read gives none.
  using InnerRead = talvo::engine::Status (talvo::engine::TunDevice::*)(
      std::span<std::span<std::uint8_t>>, std::span<std::size_t>, std::size_t, int*);
  talvo::engine::Status readKept(InnerRead read, std::span<std::span<std::uint8_t>> bufs,
                                 std::span<std::size_t> sizes, std::size_t offset, int* count);

  std::unique_ptr<talvo::engine::TunDevice> Device;
  std::mutex mu;  // serialises every write to the inner device
  std::atomic<std::uint64_t> rejected{0};
};

// The answer to a packet that begins with its IPv6 header: a TCP reset or an
// ICMPv6 destination unreachable from its destination to its source, or
// nothing (too short, not IPv6, multicast, a reset, an ICMPv6 message other
// than an echo request, a malformed TCP header).
std::optional<std::vector<std::uint8_t>> rejectIPv6(std::span<const std::uint8_t> packet);

// A whole IPv6 packet (hop limit 64) with the payload's checksum filled in
// for TCP (6) and ICMPv6 (58).
std::vector<std::uint8_t> ipv6Packet(const Ipv6Bytes& src, const Ipv6Bytes& dst,
                                     std::uint8_t nextHeader,
                                     std::span<const std::uint8_t> payload);

// The Internet checksum of the IPv6 pseudo-header and the payload.
std::uint16_t checksum6(const Ipv6Bytes& src, const Ipv6Bytes& dst, std::uint8_t nextHeader,
                        std::span<const std::uint8_t> payload);

}  // namespace tunnel
