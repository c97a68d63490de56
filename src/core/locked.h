#pragma once

// One field behind its own plain mutex. The lock is held only to copy the
// value in or out (or for a short, non-suspending change in with()); it is
// never held across an await, a sleep, network, a pipe or a child process.

#include <cassert>
#include <mutex>
#include <type_traits>
#include <utility>

namespace talvo::core {

namespace detail {
// Debug builds check that no thread holds two AppState locks at once.
inline thread_local int held_locks = 0;

template <class T>
concept Awaitable = requires(T t) {
  t.await_ready();
}
|| requires(T t) { t.operator co_await(); };
}  // namespace detail

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    Guard g(lock_);
    return value_;
  }

  void set(T value) {
    Guard g(lock_);
    value_ = std::move(value);
  }

  // Runs fn(value&) under the lock and returns what fn returns.
  template <class F>
  auto with(F&& fn) -> std::invoke_result_t<F, T&> {
    using R = std::invoke_result_t<F, T&>;
    static_assert(!detail::Awaitable<R>, "a lock must not be held across an await");
    Guard g(lock_);
    return std::forward<F>(fn)(value_);
  }

 private:
  struct Guard {
    explicit Guard(std::mutex& m) : lock(m) {
#ifndef NDEBUG
      assert(detail::held_locks == 0 && "two AppState locks held at once");
      ++detail::held_locks;
#endif
    }
    ~Guard() {
#ifndef NDEBUG
      --detail::held_locks;
#endif
    }
    std::lock_guard<std::mutex> lock;
  };

  mutable std::mutex lock_;
  T value_{};
};

}  // namespace talvo::core
