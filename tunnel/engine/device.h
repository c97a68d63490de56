#pragma once

// The engine device: one WireGuard interface over a TUN device and a UDP
// bind, configured through the WireGuard text configuration interface
// (extended by the obfuscation keys jc, jmin, jmax, s1..s4, h1..h4, i1..i5).
//
//   Device dev(std::move(tun), std::move(bind), logger);
//   Status st = dev.IpcSet("private_key=...\nlisten_port=51820\npublic_key=...\n...");
//   st = dev.Up();
//   std::string stats = dev.IpcGet();   // rx_bytes=, tx_bytes=, last_handshake_time_sec=, ...
//   for (const PeerStats& p : dev.Stats()) ...;  // the counters alone, no keys
//   dev.Close();                         // closes the TUN device, drops the peers
//
// All operations are thread-safe; Close is idempotent and may race with
// IpcGet and Stats.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/engine/bind.h"
#include "tunnel/engine/clock.h"
#include "tunnel/engine/status.h"
#include "tunnel/engine/tun.h"

namespace talvo::engine {

// Two functions taking a formatted message; either may be empty. Messages
// never hold keys.
struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

struct DeviceOptions {
  // Null: the system clock.
  Clock* clock = nullptr;
  // Off: nothing runs the timers but ProcessTimers (tests with a fake clock).
  bool timer_thread = true;
  // Extra threads for bulk crypto; -1 picks from the number of cores.
  int crypto_workers = -1;
  // How long a packet thread stays awake after its last packet, taking
  // what arrives on either side, before it sleeps; zero: it sleeps at once.
  // A game's packets come in pairs a fraction of a millisecond apart (one
  // out, the answer back), and waking a sleeping thread costs more than
  // that wait, most of all on a virtual machine.
  std::chrono::microseconds poll_after_activity{200};
  // Where a peer that has an endpoint may move to: an authenticated packet
  // from another address moves the peer there only when this says yes (none:
  // always). A tunnel that routes everything but its server's address must
  // not follow its peer to an address that its own routes would send back
  // into the tunnel.
  std::function<bool(const Endpoint&)> roam_to;
  // Polling only pays while a core is free for it: on a machine whose
  // cores are all taken (a game running), a thread that polls has used up
  // its share and waits behind the busy programs when its packet comes,
  // while one that sleeps in the kernel runs as soon as it is woken. So a
  // thread that finds itself kept off its core for longer than
  // `contended_gap` while it polls polls for `contended_poll` only (long
  // enough to catch the next packet of a bulk transfer, short enough that a
  // game's next packet finds it asleep) and without yielding, for
  // `contended_hold`.
  std::chrono::microseconds contended_gap{300};
  std::chrono::milliseconds contended_hold{1000};
  std::chrono::microseconds contended_poll{30};
  // The nice value of the two packet threads. A game keeps every core
  // busy; a raised weight lets a woken packet thread run before the game's
  // threads instead of after their slices. It stays an ordinary
  // time-shared thread (never a real-time policy), and polling stops on a
  // full machine, so it cannot starve anything. Needs the privilege the
  // tunnel service has; without it the threads keep the default.
  int packet_thread_nice = -5;
};

// Checks a set request as IpcSet checks it before applying anything (every
// line, the obfuscation settings as a whole, a peer with the device's own
// key), without a device: a text refused here is refused by IpcSet, and one
// accepted here is accepted by a device that has no configuration yet.
Status CheckIpcSet(std::string_view text);

// One peer's counters, as the get text reports them.
struct PeerStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  // The wall-clock time of the last handshake, in whole seconds since
  // 1970; 0 before the first.
  std::int64_t last_handshake_sec = 0;
};

class Device {
 public:
  Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, Logger logger,
         DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a set request (the lines after "set=1", up to the empty line).
  // Either the whole request applies or none of it does.
  Status IpcSet(std::string_view text);
  // The get text (the lines a get request answers, without errno and the
  // final empty line).
  std::string IpcGet();
  // The counters of every peer (none once closed), without the get text:
  // for a caller that polls them, the text would carry the private key
  // through memory on every call.
  std::vector<PeerStats> Stats();
  // Opens the bind on the configured port and starts moving packets.
  Status Up();
  // Closes the bind; keys and queued packets are dropped, peers stay.
  Status Down();
  // Down, closes the TUN device, drops all peers. Safe to call twice.
  void Close();

  // Runs the timers that are due. The timer thread calls this; tests that
  // drive a FakeClock call it themselves.
  void ProcessTimers();
  // The port the bind is open on (0 while down).
  std::uint16_t ListenPort() const;
  // Packets dropped since the device was made, by reason ("replayed",
  // "no_route", ...), every reason listed, in a fixed order.
  std::vector<std::pair<std::string, std::uint64_t>> Drops() const;
  // How many times a packet thread found the machine full and switched to
  // short polls (see `contended_gap`).
  std::uint64_t ContendedSpells() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::engine
