/*
 * Collects timing samples in nine histograms shared by the whole process and prints their count,
 * percentiles and maximum to stderr, at most about once every three seconds.
 */
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>
namespace talvo::engine::dbg {
struct Hist {
  const char* name; std::vector<double> v; std::mutex mu;
  explicit Hist(const char* n) : name(n) {}
  void add(double us) { std::lock_guard l(mu); v.push_back(us); }
  /* Empties the histogram after printing, so a line covers only what came since the last dump;
     with 200 samples, p99 is v[198] after sorting. */
  void dump() { std::lock_guard l(mu); if (v.empty()) return; std::sort(v.begin(), v.end());
    auto q=[&](double p){return v[std::min(v.size()-1,(size_t)(v.size()*p))];};
    std::fprintf(stderr, "DBG %-14s n %6zu p50 %7.1f p90 %7.1f p99 %7.1f max %8.1f us\n", name, v.size(), q(.5), q(.9), q(.99), v.back()); v.clear(); }
};
inline double nowus() { return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
inline Hist& H(int i) { static Hist h[9]{Hist("tunround128"), Hist("tungap"), Hist("sparse_send"), Hist("rxround"), Hist("rxwait"), Hist("tunread"), Hist("full_items"), Hist("expr_items"), Hist("read64")}; return h[i]; }
/* The compare-exchange lets one of several racing threads claim the interval; the losers skip the
   dump. */
inline void MaybeDump() { static std::atomic<double> last{0}; double n = nowus(); double l = last.load(); if (n - l > 3e6 && last.compare_exchange_strong(l, n)) for (int i=0;i<9;i++) H(i).dump(); }
}
