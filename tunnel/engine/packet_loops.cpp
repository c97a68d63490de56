// The packet threads: the loops that wait for either side of the packet
// path, poll for a while after activity, and share one wait when both the
// TUN device and the bind have descriptors.

#include <poll.h>
#include <sched.h>
#include <unistd.h>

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
  while (!closed) {
    // A false wait on a device we did not close falls through to the read,
    // which says what is wrong.
    if (can_try && !tun->WaitReadable() && closed) return;
    Status st;
    int n;
    {
      std::lock_guard hold(tun_side->mu);
      n = TunBatch(!can_try, &st);
    }
    if (!st) {
      if (closed) return;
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
  bool failing = false;
  while (!rx_stop) {
    if (can_try && !bind->WaitReadable() && rx_stop) return;
    Status st;
    int n;
    {
      std::lock_guard hold(rx_side->mu);
      n = RxBatch(!can_try, &st);
    }
    if (!st) {
      if (rx_stop) return;
      if (!failing) LogError("cannot receive from the UDP socket: " + st.message());
      failing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failing = false;
    if (n > 0) PollAfterActivity(kTunSide | kRxSide, &rx_stop);
  }
}

int Device::Impl::TryBothSides(unsigned sides, std::size_t* tun_limit) {
  int got = 0;
  Status st;
  if ((sides & kTunSide) && tun->CanTryRead() && tun_side->mu.try_lock()) {
    const int n = TunBatch(false, &st, *tun_limit);
    tun_side->mu.unlock();
    if (n > 0) got += n;
    *tun_limit = n > 0 ? SIZE_MAX : 1;
    // Without a loop of its own, the side's failures are reported here.
    if (joint && !closed) {
      if (!st && !tun_failing.exchange(true))
        LogError("cannot read from the TUN device: " + st.message());
      if (st) tun_failing = false;
    }
  }
  if ((sides & kRxSide) && bind->CanTryReceive() && rx_running && rx_side->mu.try_lock()) {
    const int n = RxBatch(false, &st);
    rx_side->mu.unlock();
    if (n > 0) got += n;
    if (joint && rx_running) {
      if (!st && !rx_failing.exchange(true))
        LogError("cannot receive from the UDP socket: " + st.message());
      if (st) rx_failing = false;
    }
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
  if (!joint && window == std::chrono::microseconds::zero()) return;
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
  while (!closed && !(stop && stop->load())) {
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
      if (static_cast<std::size_t>(got) >= kParallelMinPackets && parked.load() > 0) WakeParked();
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
  auto stopping = [&] { return closed.load() || (receiver && rx_stop.load()); };
  unsigned ready = kTunSide | kRxSide;
  while (!stopping()) {
    PollAfterActivity(ready, receiver ? &rx_stop : nullptr);
    if (stopping()) break;
    // A descriptor that fails at once would keep this loop hot.
    if (tun_failing || rx_failing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::unique_lock lock(park_mu);
    if (fd_waiter) {
      const std::uint64_t gen = park_gen;
      ++parked;
      park_cv.wait(lock, [&] { return park_gen != gen || stopping(); });
      --parked;
      continue;
    }
    fd_waiter = true;
    lock.unlock();
    ready = WaitJoint();
    lock.lock();
    fd_waiter = false;
  }
  // The other thread may be parked behind this one; it waits for the
  // descriptors now.
  WakeParked();
}

unsigned Device::Impl::WaitJoint() {
  pollfd fds[4];
  nfds_t n = 0;
  fds[n++] = {tun->File(), POLLIN, 0};
  // Stopping the receiver clears rx_running, wakes us and then waits for
  // this lock before it closes the sockets.
  std::shared_lock wait(bind_wait_mu, std::defer_lock);
  if (rx_running) {
    wait.lock();
    if (rx_running) {
      int socks[2];
      bind->Descriptors(socks);
      for (int fd : socks) {
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
      }
    }
  }
  fds[n++] = {joint_wake, POLLIN, 0};
  if (poll(fds, n, -1) <= 0) return 0;  // interrupted: the caller looks again
  unsigned ready = fds[0].revents ? kTunSide : 0;
  for (nfds_t i = 1; i + 1 < n; ++i) {
    if (fds[i].revents) ready |= kRxSide;
  }
  if (fds[n - 1].revents) {
    std::uint64_t count;
    (void)!read(joint_wake, &count, sizeof(count));
  }
  return ready;
}

void Device::Impl::WakeJoint() {
  if (joint_wake < 0) return;
  const std::uint64_t one = 1;
  (void)!write(joint_wake, &one, sizeof(one));
}

void Device::Impl::WakeParked() {
  {
    std::lock_guard lock(park_mu);
    ++park_gen;
  }
  park_cv.notify_all();
}

}  // namespace talvo::engine
