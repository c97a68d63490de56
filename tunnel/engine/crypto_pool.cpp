#include "tunnel/engine/crypto_pool.h"

#include <pthread.h>

#include <algorithm>

namespace talvo::engine {

CryptoPool::CryptoPool(int workers) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

CryptoPool::~CryptoPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void CryptoPool::RunShare() {
  // Indices are claimed a few at a time: one shared counter update per packet
  // costs about as much as the crypto of a small one.
  constexpr std::size_t kChunk = 4;
  std::size_t done = 0;
  for (;;) {
    const std::size_t first = next_.fetch_add(kChunk);
    if (first >= n_) break;
    const std::size_t last = std::min(n_, first + kChunk);
    for (std::size_t i = first; i < last; ++i) (*fn_)(i);
    done += last - first;
  }
  if (done != 0) finished_.fetch_add(done);
}

void CryptoPool::Work() {
  pthread_setname_np(pthread_self(), "wg-crypto");
  std::uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    ++active_;
    lock.unlock();
    RunShare();
    lock.lock();
    if (--active_ == 0) done_.notify_all();
  }
}

void CryptoPool::ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (threads_.empty() || n < 2) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // A call made while another runs does its work on the calling thread
  // instead of waiting for the helpers: the other packet thread is
  // working a batch of its own.
  std::unique_lock call(call_mu_, std::try_to_lock);
  if (!call.owns_lock()) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  {
    std::unique_lock lock(mu_);
    // A worker still leaving the previous job must be out before the indices reset.
    done_.wait(lock, [&] { return active_ == 0; });
    fn_ = &fn;
    n_ = n;
    next_ = 0;
    finished_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  RunShare();
  std::unique_lock lock(mu_);
  // Workers that woke up late find no index left and leave at once; wait for
  // every one that is still inside this job before the next may start.
  done_.wait(lock, [&] { return finished_.load() == n_ && active_ == 0; });
  fn_ = nullptr;
}

}  // namespace talvo::engine
