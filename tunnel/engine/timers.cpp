// The timers. Callers report what happened (data sent, a handshake
// completed, ...); only this file arms and cancels, and ProcessTimers acts
// on what is due. When the timer thread runs it is the timer schedule's
// (timer_schedule.h).

#include "tunnel/engine/device_impl.h"
#include "tunnel/engine/packet_sides.h"

namespace talvo::engine {

// A random share below kRekeyJitter, added to the new-handshake deadline so that two ends that
// lost contact together do not start at the same instant.
std::int64_t Device::Impl::Jitter() {
  return static_cast<std::int64_t>(WireRandomUniform(kRekeyJitter));
}

// A slot holds an absolute clock time, and 0 means not armed. It is written before the schedule is
// told, so that a pass woken by the notice finds the deadline. The caller holds the peer's lock.
void Device::Impl::Arm(std::int64_t* slot, std::int64_t deadline) {
  *slot = deadline;
  timers.Armed(deadline);
}

// Only the first packet since the last answer starts this timer. Later ones leave the deadline
// alone, otherwise steady sending to a silent peer would push the new handshake back for ever.
void Device::Impl::OnDataSent(Peer* peer, std::int64_t now) {
  if (peer->t_new_handshake == 0) {
    Arm(&peer->t_new_handshake, now + kKeepaliveTimeout + kRekeyTimeout + Jitter());
  }
}

// Whatever authenticated packet goes out does the work of a keepalive, so a pending one is dropped
// along with its follow-up, and the persistent interval counts from now.
void Device::Impl::OnAuthenticatedSent(Peer* peer, std::int64_t now) {
  peer->t_send_keepalive = 0;
  peer->need_another_keepalive = false;
  if (peer->keepalive_interval != 0) {
    Arm(&peer->t_persistent, now + peer->keepalive_interval * kSecond);
  }
}

void Device::Impl::OnAuthenticatedReceived(Peer* peer, std::int64_t now) {
  peer->t_new_handshake = 0;
  if (peer->keepalive_interval != 0) {
    Arm(&peer->t_persistent, now + peer->keepalive_interval * kSecond);
  }
}

void Device::Impl::OnDataReceived(Peer* peer, std::int64_t now) {
  if (peer->t_send_keepalive == 0) {
    Arm(&peer->t_send_keepalive, now + kKeepaliveTimeout);
  } else {
    // The pending deadline stays as it is; the flag makes ProcessTimers arm one more round when it
    // fires, to cover the data that came in meanwhile.
    peer->need_another_keepalive = true;
  }
}

void Device::Impl::OnHandshakeComplete(Peer* peer, std::int64_t) {
  peer->t_retransmit = 0;
  peer->handshake_attempts = 0;
  peer->sent_lastminute_handshake = false;
  peer->last_handshake_wall = clock->WallNow();
}

void Device::Impl::OnSessionDerived(Peer* peer, std::int64_t now) {
  Arm(&peer->t_zero_keys, now + 3 * kRejectAfterTime);
}

void Device::Impl::ProcessTimers() {
  const std::int64_t now = clock->Now();
  std::int64_t next = now + kSecond;
  auto cfg = config.Shared();
  for (auto& [key, p] : config.peers()) {
    Peer* peer = p.get();
    std::vector<Outgoing> out;
    Endpoint to;
    bool keepalive = false;
    bool has_to = false;
    {
      std::lock_guard lock(peer->mu);
      // Clears the slot before the action runs, so that a deadline fires once and the action can
      // arm the same slot again.
      auto due = [&](std::int64_t& t) {
        if (t != 0 && now >= t) {
          t = 0;
          return true;
        }
        return false;
      };
      if (due(peer->t_retransmit)) {
        // The counter leaves out the first try: at the first timeout it goes from 0 to 1 and the
        // log says try 2.
        if (peer->handshake_attempts >= kMaxHandshakeAttempts) {
          LogVerbose("peer " + std::to_string(peer->id) + ": handshake did not complete after " +
                     std::to_string(peer->handshake_attempts + 1) + " attempts, giving up");
          peer->staged.clear();
          peer->t_send_keepalive = 0;
          // A wipe that is already armed keeps its earlier deadline.
          if (peer->t_zero_keys == 0) Arm(&peer->t_zero_keys, now + 3 * kRejectAfterTime);
        } else {
          ++peer->handshake_attempts;
          LogVerbose("peer " + std::to_string(peer->id) + ": handshake did not complete after " +
                     std::to_string(kRekeyTimeout / kSecond) + " seconds, retrying (try " +
                     std::to_string(peer->handshake_attempts + 1) + ")");
          BuildInitiation(peer, true, &out);
        }
      }
      if (due(peer->t_send_keepalive)) {
        keepalive = true;
        if (peer->need_another_keepalive) {
          peer->need_another_keepalive = false;
          Arm(&peer->t_send_keepalive, now + kKeepaliveTimeout);
        }
      }
      if (due(peer->t_new_handshake)) {
        LogVerbose("peer " + std::to_string(peer->id) +
                   ": no reply to sent data, starting a new handshake");
        BuildInitiation(peer, false, &out);
      }
      if (due(peer->t_zero_keys)) {
        LogVerbose("peer " + std::to_string(peer->id) +
                   ": no new keys for a long time, wiping the old ones");
        ZeroKeys(peer);
      }
      if (due(peer->t_persistent) && peer->keepalive_interval != 0) keepalive = true;
      // Read after the actions, so deadlines they armed count too. With now at 10 s and the
      // earliest slot at 10.3 s, next becomes 10.3 s instead of 11 s.
      for (std::int64_t t : {peer->t_retransmit, peer->t_send_keepalive, peer->t_new_handshake,
                             peer->t_zero_keys, peer->t_persistent}) {
        if (t != 0 && t < next) next = t;
      }
      has_to = peer->has_endpoint;
      to = peer->endpoint;
    }
    // Sending waits until the peer's lock is released, which is why the endpoint was copied under
    // it.
    if (!out.empty() && has_to) SendDatagrams(peer, to, out);
    if (keepalive) SendKeepalive(peer);
  }
  timers.SetNext(next);
}

void Device::Impl::TimerLoop() {
  NameThread("wg-timers");
  while (timers.Running()) {
    ProcessTimers();
    timers.WaitNext(*clock);
  }
}

}  // namespace talvo::engine
