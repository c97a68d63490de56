// The packet threads: the loops that wait for either side of the packet
// path, poll for a while after activity, and share one wait when both the
// TUN device and the bind have descriptors.

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/packet_sides.h"

namespace talvo::engine {

void Device::Impl::TunReadLoop() {
  NameThread("wg-tun-read");
  RaisePriority(options.packet_thread_nice);
  // Without non-blocking reads this thread is the device's only reader and
  // holds its side while it waits.
  const bool can_try = tun->CanTryRead();
  bool failing = false;
  bool queued = false;
  while (!life.closed()) {
    // A false wait on a device we did not close falls through to the read,
    // which says what is wrong. Packets still in the flow queue are sent
    // before the thread waits for more.
    if (can_try && !queued && !tun->WaitReadable() && life.closed()) return;
    Status st;
    int n;
    {
      std::unique_lock hold(tun_side->mu);
      n = TunBatch(hold, !can_try, &st);
      queued = !tun_side->queue.empty();
    }
    if (!st) {
      if (life.closed()) return;
      if (!failing) LogError("cannot read from the TUN device: " + st.message());
      failing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failing = false;
    if (n > 0) PollAfterActivity(kTunSide | kRxSide, nullptr);
  }
}

void Device::Impl::TunEventLoop() {
  NameThread("wg-tun-events");
  TunEvent ev;
  while (tun->WaitEvent(&ev)) {
    if (ev == TunEvent::kMtuUpdate) {
      int m = 0;
      if (tun->MTU(&m) && m > 0) mtu = m;
    }
  }
}

void Device::Impl::ReceiveLoop() {
  NameThread("wg-udp-recv");
  RaisePriority(options.packet_thread_nice);
  const bool can_try = bind->CanTryReceive();
  const std::atomic<bool>& stop = life.receiver_stop();
  bool failing = false;
  while (!stop) {
    if (can_try && !bind->WaitReadable() && stop) return;
    Status st;
    int n;
    {
      std::unique_lock hold(rx_side->mu);
      n = RxBatch(hold, !can_try, &st);
    }
    if (!st) {
      if (stop) return;
      if (!failing) LogError("cannot receive from the UDP socket: " + st.message());
      failing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failing = false;
    if (n > 0) PollAfterActivity(kTunSide | kRxSide, &stop);
  }
}

int Device::Impl::TryBothSides(unsigned sides, std::size_t* tun_limit) {
  int got = 0;
  Status st;
  std::unique_lock tun_hold(tun_side->mu, std::defer_lock);
  if ((sides & kTunSide) && tun->CanTryRead() && tun_hold.try_lock()) {
    const int n = TunBatch(tun_hold, false, &st, *tun_limit);
    tun_hold.unlock();
    if (n > 0) got += n;
    *tun_limit = n > 0 ? SIZE_MAX : 1;
    // Without a loop of its own, the side's failures are reported here.
    if (joint.enabled() && !life.closed() && joint.TunResult(st.ok()))
      LogError("cannot read from the TUN device: " + st.message());
  }
  std::unique_lock rx_hold(rx_side->mu, std::defer_lock);
  if ((sides & kRxSide) && bind->CanTryReceive() && life.receiving() && rx_hold.try_lock()) {
    const int n = RxBatch(rx_hold, false, &st);
    if (n > 0) got += n;
    if (joint.enabled() && life.receiving() && joint.RxResult(st.ok()))
      LogError("cannot receive from the UDP socket: " + st.message());
  }
  return got;
}

void Device::Impl::PollAfterActivity(unsigned first, const std::atomic<bool>* stop) {
  using std::chrono::steady_clock;
  auto window = std::max(options.poll_after_activity, std::chrono::microseconds::zero());
  const auto start = steady_clock::now();
  const std::int64_t start_ns = start.time_since_epoch().count();
  bool contended = contention.Active(start_ns);
  if (contended) window = std::min(window, options.contended_poll);
  // The shared loop comes here straight from its wait and must take what
  // woke it; the separate loops only come after a batch of their own.
  if (!joint.enabled() && window == std::chrono::microseconds::zero()) return;
  auto deadline = start + window;
  // Each side that is tried for nothing costs a system call.
  unsigned sides = first;
  // After a quiet spell the first packet goes out alone, before the read
  // that would look for more: a game's packet does not wait for that
  // system call. Once packets keep coming, reads take whole batches.
  std::size_t tun_limit = 1;
  // The scheduler tends to place a thread that we wake (the application
  // our write just woke, the other end's engine on this machine) on this
  // core, where it waits until we yield. So once a round finds nothing
  // after one that moved packets (what was there to do at once is done),
  // and then every few empty rounds, the thread yields. Yielding after
  // every round cost bulk transfers a tenth; yielding right after a batch
  // handed the core away between a write and the reply it makes.
  int idle_rounds = 0;
  auto last_round = start;
  std::int64_t last_cpu = ThreadCpuNs();
  long preempted = InvoluntarySwitches();
  bool yielded = false;
  // Traffic that keeps coming must not keep a stopping receiver here.
  while (!life.closed() && !(stop && stop->load())) {
    const int got = TryBothSides(sides, &tun_limit);
    sides = kTunSide | kRxSide;
    const auto now = steady_clock::now();
    const std::int64_t cpu = ThreadCpuNs();
    // Time of the round that the thread did not run: a round that moved
    // packets may take long, but a thread kept off its core (preempted, or
    // a yield that found others waiting) shows a gap between the wall clock
    // and its own processor time. Polling on a full machine only delays
    // the next packet.
    const auto off_core = (now - last_round) - std::chrono::nanoseconds(cpu - last_cpu);
    last_cpu = cpu;
    // Off the core because of another thread (an involuntary switch), not
    // because a call of ours slept (a sender waiting for socket room).
    const bool long_gap = off_core > options.contended_gap;
    const long switches = long_gap || yielded ? InvoluntarySwitches() : preempted;
    // A quick yield counts as a switch too; only one that kept us away
    // long says the machine is full.
    const bool kept_off = long_gap && switches != preempted;
    preempted = switches;
    yielded = false;
    if (kept_off) {
      contention.HoldUntil((now + options.contended_hold).time_since_epoch().count());
      if (!contended) {
        contended = true;
        contention.CountSpell();
        window = std::min(window, options.contended_poll);
        deadline = std::min(deadline, now + window);
      }
    }
    last_round = now;
    if (got > 0) {
      deadline = now + window;
      idle_rounds = 0;
      // Bulk traffic: both threads work, one per side.
      if (static_cast<std::size_t>(got) >= kParallelMinPackets && joint.AnyParked())
        joint.WakeParked();
    } else if (now >= deadline) {
      return;
    } else if (!contended && idle_rounds++ % kIdleRoundsPerYield == 0) {
      // On a full machine a yield hands the core to a busy program for its
      // whole slice.
      sched_yield();
      yielded = true;
    }
  }
}

void Device::Impl::JointLoop(bool receiver) {
  NameThread(receiver ? "wg-udp-recv" : "wg-tun-read");
  RaisePriority(options.packet_thread_nice);
  const std::atomic<bool>& rx_stop = life.receiver_stop();
  auto stopping = [&] { return life.closed() || (receiver && rx_stop.load()); };
  unsigned ready = kTunSide | kRxSide;
  while (!stopping()) {
    PollAfterActivity(ready, receiver ? &rx_stop : nullptr);
    if (stopping()) break;
    // A descriptor that fails at once would keep this loop hot.
    if (joint.failing()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!joint.BecomeWaiter(stopping)) continue;  // parked until there is work for two
    ready = joint.Wait(tun->File(), *bind, life);
    joint.EndWait();
  }
  // The other thread may be parked behind this one; it waits for the
  // descriptors now.
  joint.WakeParked();
}

}  // namespace talvo::engine
