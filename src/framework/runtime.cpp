/*
 * Runs coroutine tasks, posted functions and timers on worker threads that share one asio context,
 * and blocking jobs on a separate pool of detached threads. Pool threads share a queue and two
 * counters under one lock, and the pool's destructor waits for the thread count to reach zero.
 * Exceptions that escape a job or handler are written to standard error, so the thread carries on.
 */
#include "src/framework/runtime.h"

#include <cstdio>

namespace talvo::framework {

namespace {

void report_escape(const std::string& name, const char* what) {
  std::fprintf(stderr, "talvo: %s ended with an error: %s\n", name.c_str(), what);
}

}  // namespace

// A cap of 0 becomes 1, since otherwise no thread would ever start and queued jobs would stay
// there.
BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock guard(lock_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(guard, [this] { return threads_ == 0; });
}

void BlockingPool::submit(Job job) {
  std::lock_guard guard(lock_);
  queue_.push_back(std::move(job));
  // A woken thread counts as idle until it has the lock again, so idle_ is compared with the whole
  // queue. With one idle thread and two quick submits, 1 >= 1 wakes it, then 1 >= 2 fails and a
  // new thread starts.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread(&BlockingPool::worker, this).detach();
  } else {
    wake_.notify_one();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard guard(lock_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        report_escape("blocking job", e.what());
      } catch (...) {
        report_escape("blocking job", "unknown error");
      }
      guard.lock();
      continue;
    }
    // Checked only once the queue is empty, so jobs queued before shutdown still run.
    if (stopping_) break;
    ++idle_;
    bool woke =
        wake_.wait_for(guard, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle too long: retire
  }
  --threads_;
  gone_.notify_all();
}

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(ctx_)) {
  unsigned n = workers;
  if (n == 0) {
    n = std::thread::hardware_concurrency();
    if (n < 2) n = 2;
  }
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          // The work guard keeps run() from returning while idle; after an exception it can be
          // entered again without a restart.
          ctx_.run();
          return;
        } catch (const std::exception& e) {
          report_escape("runtime handler", e.what());
        } catch (...) {
          report_escape("runtime handler", "unknown error");
        }
      }
    });
  }
}

// pool_ is declared last and so destroyed first: running jobs finish while ctx_, to which they
// post results, still exists.
Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::spawn(asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ctx_, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      report_escape(name, ex.what());
    } catch (...) {
      report_escape(name, "unknown error");
    }
  });
}

void Runtime::post(std::function<void()> fn, std::string name) {
  asio::post(ctx_, [fn = std::move(fn), name = std::move(name)] {
    try {
      fn();
    } catch (const std::exception& e) {
      report_escape(name, e.what());
    } catch (...) {
      report_escape(name, "unknown error");
    }
  });
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The handler holds the timer, because destroying it would cancel the wait.
  auto timer = std::make_shared<asio::steady_timer>(ctx_, delay);
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (ec) return;
    try {
      fn();
    } catch (const std::exception& e) {
      report_escape("timer", e.what());
    }
  });
}

asio::awaitable<void> Runtime::sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace talvo::framework
