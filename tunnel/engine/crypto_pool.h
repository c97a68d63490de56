#pragma once

// Fork-join helpers for bulk crypto: the calling thread splits a batch over
// a few worker threads and takes part itself, then continues with the whole
// batch in order. Per-peer ordering therefore never needs restoring, and
// small batches never leave the calling thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace talvo::engine {

class CryptoPool {
 public:
  // workers: extra threads besides the caller (0: everything runs inline).
  explicit CryptoPool(int workers);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }
  // Runs fn(i) for i in [0, n); returns when all are done. A call made
  // while another runs is done on the calling thread alone.
  void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

 private:
  void Work();
  void RunShare();

  std::mutex call_mu_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
  std::uint64_t generation_ = 0;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  int active_ = 0;
};

}  // namespace talvo::engine
