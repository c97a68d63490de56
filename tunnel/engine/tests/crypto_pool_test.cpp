/*
 * Two threads drive one pool at once and count the visits to each index, so a skipped or repeated
 * one shows as a count other than 1.
 */
#include "tunnel/engine/crypto_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace talvo::engine {
namespace {

TEST(CryptoPool, EveryIndexRunsOnceAcrossCallersAndSizes) {
  for (int workers : {0, 1, 3}) {
    CryptoPool pool(workers);
    auto run = [&](int seed) {
      for (int round = 0; round < 300; ++round) {
        // 7 and 131 share no factor, so 300 rounds reach every size from 0 to 130.
        const std::size_t n = static_cast<std::size_t>((round * 7 + seed) % 131);
        std::vector<std::atomic<int>> hits(n);
        pool.ParallelFor(n, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
      }
    };
    // Two packet threads share one pool.
    std::thread other(run, 3);
    run(0);
    other.join();
  }
}

}  // namespace
}  // namespace talvo::engine
