#pragma once

// The device's life: up or down, closed for good, the receiver thread with
// its stop flag and the port its bind got, and the device's other threads
// (the TUN reader, the TUN event watcher, the timers, the handshakes). Up, Down, Close and
// configuration changes come one at a time, each holding Serialize(); the
// flags are read anywhere.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace talvo::engine {

class Lifecycle {
 public:
  [[nodiscard]] std::lock_guard<std::mutex> Serialize() { return std::lock_guard<std::mutex>(mu_); }

  bool up() const { return up_; }
  void set_up(bool up) { up_ = up; }
  bool closed() const { return closed_; }
  // Marks the device closed; false when it already was.
  bool MarkClosed() { return !closed_.exchange(true); }

  // The bind is open and its receiver runs: the other packet thread may
  // take the receive side too.
  bool receiving() const { return rx_running_; }
  // Set while the receiver must stop; its loops watch it.
  const std::atomic<bool>& receiver_stop() const { return rx_stop_; }
  // The port the bind got; 0 while it is closed.
  std::uint16_t port() const { return port_; }

  // Starts the receiver on a bind just opened on `port`.
  template <class Loop>
  void StartReceiver(std::uint16_t port, Loop loop) {
    port_ = port;
    rx_stop_ = false;
    rx_running_ = true;
    receiver_ = std::thread(std::move(loop));
  }
  // Tells the receiver to stop; false when none runs. The caller then
  // wakes it, closes the bind and calls JoinReceiver.
  bool SignalReceiverStop() {
    if (!receiver_.joinable()) return false;
    rx_stop_ = true;
    rx_running_ = false;
    return true;
  }
  void JoinReceiver() {
    receiver_.join();
    port_ = 0;
  }

  template <class Reader, class Events>
  void StartTunThreads(Reader reader, Events events) {
    tun_reader_ = std::thread(std::move(reader));
    tun_events_ = std::thread(std::move(events));
  }
  // Once the TUN device is closed.
  void JoinTunThreads() {
    if (tun_reader_.joinable()) tun_reader_.join();
    if (tun_events_.joinable()) tun_events_.join();
  }
  template <class Loop>
  void StartTimer(Loop loop) {
    timer_ = std::thread(std::move(loop));
  }
  // Once the timers are told to stop.
  void JoinTimer() {
    if (timer_.joinable()) timer_.join();
  }
  template <class Loop>
  void StartHandshakes(Loop loop) {
    handshakes_ = std::thread(std::move(loop));
  }
  // Once the handshake queue is stopped.
  void JoinHandshakes() {
    if (handshakes_.joinable()) handshakes_.join();
  }

 private:
  std::mutex mu_;
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> rx_stop_{false};
  std::atomic<bool> rx_running_{false};
  std::atomic<std::uint16_t> port_{0};
  std::thread receiver_;
  std::thread tun_reader_;
  std::thread tun_events_;
  std::thread timer_;
  std::thread handshakes_;
};

}  // namespace talvo::engine
