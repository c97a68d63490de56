#pragma once

// The receive window of one keypair: a ring of 128 64-bit words, so that a
// counter up to 8128 behind the highest one seen is still accepted once.
// Check before decrypting; Accept only after the packet has authenticated.

#include <array>
#include <cstdint>

namespace talvo::engine {

class ReplayWindow {
 public:
  static constexpr int kWords = 128;
  static constexpr std::uint64_t kWindow = (kWords - 1) * 64;  // 8128

  // Whether `counter` could still be accepted (not seen, not too old).
  bool Check(std::uint64_t counter) const;
  // Marks `counter` as seen; false when it was seen already or is too old.
  bool Accept(std::uint64_t counter);
  void Reset();

 private:
  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace talvo::engine
