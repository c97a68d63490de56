#pragma once

// The shared asynchronous runtime of the desktop program: an asio io_context
// run by several worker threads for tasks and timers, and a separate pool for
// blocking jobs (child processes, pipe exchanges, HTTP waits, dialogs).
//
// The blocking pool grows on demand: a job never waits for another job to
// finish, because some jobs wait on a person (an elevation prompt, a file
// dialog) for as long as the person takes. Idle threads retire after a while.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvo::framework {

// A move-only job for the blocking pool.
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Thrown out of Runtime::blocking when the job did not complete: it threw.
// what() carries the job's own error text.
class BlockingJobFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the job on an idle pool thread, or on a new one when none is idle
  // (up to the cap; beyond it jobs queue).
  void submit(Job job);

  std::size_t thread_count() const;

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // workers == 0 picks max(2, hardware concurrency).
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the workers once their current handlers return and waits for
  // them; no task resumes after it. The destructor does the same.
  void stop();

  asio::io_context& context() { return ctx_; }
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Starts a detached task. An exception escaping it is written to standard
  // error with `name` and does not end the process.
  void spawn(asio::awaitable<void> task, std::string name = "task");
  // Runs a plain function on a worker thread, detached, with the same care.
  void post(std::function<void()> fn, std::string name = "task");
  // Runs fn on a worker thread after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Suspends the calling task for `delay` without holding a worker.
  asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);

  // Fire-and-forget job on the blocking pool.
  void run_blocking(Job job) { pool_.submit(std::move(job)); }

  // Runs fn as one blocking-pool job and resumes the calling task on a worker
  // with its result. When fn throws, the job failed to complete and the task
  // gets BlockingJobFailed with fn's error text.
  //
  // With g++ 12, build the function object as a named local and move it in
  // (auto job = [..] {..}; co_await rt.blocking(std::move(job));): a lambda
  // temporary with non-trivial captures inside a co_await expression can be
  // destroyed twice by that compiler.
  template <class F>
  auto blocking(F fn) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          Initiate<F>{this, std::move(fn)}, asio::use_awaitable);
    } else {
      return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
          Initiate<F>{this, std::move(fn)}, asio::use_awaitable);
    }
  }

  BlockingPool& pool() { return pool_; }

 private:
  template <class F>
  struct Initiate {
    Runtime* runtime;
    F fn;
    template <class Handler>
    void operator()(Handler handler) {
      auto work = asio::make_work_guard(runtime->ctx_);
      runtime->pool_.submit(Job([fn = std::move(fn), handler = std::move(handler),
                                 work = std::move(work)]() mutable {
        using R = std::invoke_result_t<F>;
        std::exception_ptr failure;
        if constexpr (std::is_void_v<R>) {
          try {
            fn();
          } catch (const std::exception& e) {
            failure = std::make_exception_ptr(BlockingJobFailed(e.what()));
          } catch (...) {
            failure = std::make_exception_ptr(BlockingJobFailed("blocking job failed"));
          }
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), failure]() mutable { handler(failure); });
        } else {
          std::optional<R> result;
          try {
            result.emplace(fn());
          } catch (const std::exception& e) {
            failure = std::make_exception_ptr(BlockingJobFailed(e.what()));
          } catch (...) {
            failure = std::make_exception_ptr(BlockingJobFailed("blocking job failed"));
          }
          auto ex = work.get_executor();
          asio::post(ex,
                     [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                       handler(failure, result ? std::move(*result) : R{});
                     });
        }
      }));
    }
  };

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  BlockingPool pool_;
};

}  // namespace talvo::framework
