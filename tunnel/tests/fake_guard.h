/*
 * Wraps a tunnel device behind the guard interface without filtering: device calls go straight to
 * the inner device, and the refusal count is read from a counter the test holds, so a test can
 * raise it without sending a packet.
 */
#pragma once

// A guard for tests that need none of the real one's refusals.

#include <atomic>
#include <cstdint>
#include <memory>

#include "tunnel/v6guard.h"

namespace tunnel::testing {

namespace engine = talvo::engine;

// Passes everything through; counts what the test says it refused.
class FakeGuard final : public GuardedTun {
 public:
  // Takes ownership of inner but not of rejected, which must be non-null and outlive the guard,
  // because Rejected() reads through it on each call. The guard itself does not change the count.
  explicit FakeGuard(std::unique_ptr<engine::TunDevice> inner, std::atomic<uint64_t>* rejected)
      : inner_(std::move(inner)), rejected_(rejected) {}
  uint64_t Rejected() const override { return rejected_->load(); }
  int BatchSize() override { return inner_->BatchSize(); }
  engine::Status Close() override { return inner_->Close(); }
  bool WaitEvent(engine::TunEvent* e) override { return inner_->WaitEvent(e); }
  int File() override { return inner_->File(); }
  engine::Status MTU(int* mtu) override { return inner_->MTU(mtu); }
  engine::Status Name(std::string* name) override { return inner_->Name(name); }
  engine::Status Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                      int* count) override {
    return inner_->Read(bufs, sizes, offset, count);
  }
  engine::Status Write(std::span<std::span<uint8_t>> bufs, size_t offset, int* count) override {
    return inner_->Write(bufs, offset, count);
  }

 private:
  std::unique_ptr<engine::TunDevice> inner_;
  std::atomic<uint64_t>* rejected_;
};

}  // namespace tunnel::testing
