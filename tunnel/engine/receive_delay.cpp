#include "tunnel/engine/receive_delay.h"

#include <algorithm>
#include <cmath>

#include "tunnel/engine/flow_queue.h"

namespace talvo::engine {

ReceiveDelay::ReceiveDelay(const Options& options)
    : options_(options), seed_(options.seed != 0 ? options.seed : RandomFlowSeed()) {}

std::int64_t ReceiveDelay::ControlLaw(std::int64_t t) const {
  return t + static_cast<std::int64_t>(static_cast<double>(options_.interval_ns) /
                                       std::sqrt(static_cast<double>(std::max(count_, 1u))));
}

bool ReceiveDelay::Due(std::int64_t wait_ns, std::int64_t now) {
  if (wait_ns < 0) return false;  // no arrival stamp: nothing to judge by
  bool above = false;
  if (wait_ns < options_.target_ns) {
    first_above_ = 0;
  } else if (first_above_ == 0) {
    first_above_ = now + options_.interval_ns;
  } else {
    above = now >= first_above_;
  }
  if (dropping_) {
    if (!above) {
      dropping_ = false;
      return false;
    }
    if (now < drop_next_) return false;
    ++count_;
    drop_next_ = ControlLaw(drop_next_);
    return true;
  }
  if (!above) return false;
  dropping_ = true;
  // Coming back soon after the last spell resumes its rate.
  const std::uint32_t delta = count_ - last_count_;
  count_ = (delta > 1 && now - drop_next_ < 16 * options_.interval_ns) ? delta : 1;
  drop_next_ = ControlLaw(now);
  last_count_ = count_;
  return true;
}

void ReceiveDelay::Judge(std::span<const Packet> batch, std::int64_t now,
                         std::vector<Verdict>* verdicts) {
  const std::size_t n = batch.size();
  flows_.clear();
  flow_of_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t h = FlowHashOf(seed_, batch[i].ip, batch[i].len);
    auto f = std::find_if(flows_.begin(), flows_.end(), [&](const Flow& x) { return x.hash == h; });
    if (f == flows_.end()) {
      flows_.push_back(Flow{h, 0});
      f = flows_.end() - 1;
    }
    f->bytes += batch[i].len;
    flow_of_[i] = static_cast<std::uint32_t>(f - flows_.begin());
  }
  verdicts->assign(n, Verdict::kBulk);
  std::uint32_t fattest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Flow& f = flows_[flow_of_[i]];
    if (f.bytes <= options_.light_bytes) (*verdicts)[i] = Verdict::kLight;
    if (f.bytes > flows_[fattest].bytes) fattest = flow_of_[i];
  }
  if (n == 0) return;
  const bool can_take = flows_[fattest].bytes >= options_.min_flow_bytes;
  // Each packet's wait runs the delay in arrival order; what it takes is
  // the fattest flow's oldest packet not yet taken, and at most every other
  // one of that flow's packets in the batch goes.
  std::size_t next = 0, taken = 0, of_fattest = 0;
  for (std::size_t i = 0; i < n; ++i) of_fattest += flow_of_[i] == fattest;
  for (std::size_t i = 0; i < n; ++i) {
    if (!Due(batch[i].wait_ns, now) || !can_take || 2 * (taken + 1) > of_fattest) continue;
    while (flow_of_[next] != fattest) ++next;  // there are more of them than taken
    ++taken;
    const Packet& p = batch[next];
    const int ecn = EcnField(p.ip, p.len);
    if (ecn == 1 || ecn == 2) {
      MarkCongestionExperienced(p.ip);
      ++counters_.ecn_marks;
    } else if (ecn == 3) {
      ++counters_.ecn_marks;  // marked on the way already
    } else {
      (*verdicts)[next] = Verdict::kDrop;
      ++counters_.drops;
    }
    ++next;
  }
}

}  // namespace talvo::engine
