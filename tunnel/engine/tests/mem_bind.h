#pragma once

// An in-memory UDP network for engine tests: binds opened on it reach each
// other by port on 127.0.0.1, and a tap sees (and may drop) every datagram.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tunnel/engine/bind.h"

namespace talvo::engine::testing {

struct Datagram {
  std::uint16_t from_port = 0;
  std::uint16_t to_port = 0;
  std::vector<std::uint8_t> data;
};

class MemNetwork : public std::enable_shared_from_this<MemNetwork> {
 public:
  // Returning false drops the datagram.
  using Tap = std::function<bool(const Datagram&)>;
  void SetTap(Tap tap);
  // Every datagram that was sent, in order.
  std::vector<Datagram> Log();
  void ClearLog();

  // Delivers a datagram as if it came from d.from_port, past the tap and the log.
  void Replay(const Datagram& d);
  // Waits until the bind open on port has taken every datagram queued for
  // it (or the time is up); the bind must stay open meanwhile.
  void WaitDrained(std::uint16_t port, std::chrono::milliseconds timeout);

  class MemBind;
  std::unique_ptr<Bind> NewBind();

  static Endpoint Loopback(std::uint16_t port);

 private:
  friend class MemBind;
  void Deliver(Datagram d);

  std::mutex mu_;
  std::map<std::uint16_t, MemBind*> open_;
  std::uint16_t next_port_ = 40000;
  Tap tap_;
  std::vector<Datagram> log_;
};

}  // namespace talvo::engine::testing
