/*
 * Exercises the runtime with real threads and short sleeps. Detached tasks report back through
 * promises or atomics owned by the test, which waits with a time limit so that a lost task fails
 * the test instead of hanging it.
 */
#include "src/framework/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace talvo::framework {
namespace {

using namespace std::chrono_literals;

// Coroutines take what they use as parameters: a lambda's captures would die
// with the temporary lambda before the detached task runs.
asio::awaitable<void> sleepy_job(Runtime& rt, std::atomic<int>& done, int total,
                                 std::promise<void>& all) {
  int v = co_await rt.blocking([] {
    std::this_thread::sleep_for(200ms);
    return 7;
  });
  // The atomic increment gives each task a different count, so just one of them reaches total and
  // sets the promise, which may be set only once.
  if (v == 7 && ++done == total) all.set_value();
}

asio::awaitable<void> failing_job(Runtime& rt, std::promise<std::string>& got) {
  try {
    // The explicit int return type selects the form of blocking() that carries a value; a lambda
    // that only throws would be deduced as void.
    co_await rt.blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    got.set_value("completed");
  } catch (const BlockingJobFailed& e) {
    got.set_value(std::string("failed: ") + e.what());
  }
}

asio::awaitable<void> throwing_task() {
  throw std::runtime_error("task failure");
  // Makes this function a coroutine. Without it the throw would happen at the call in the test,
  // not inside the spawned task.
  co_return;
}

asio::awaitable<void> sleeping_task(Runtime& rt, std::promise<int>& after) {
  co_await rt.sleep_for(10ms);
  after.set_value(1);
}

TEST(Runtime, BlockingJobsDoNotStarveEachOther) {
  Runtime rt(2);
  constexpr int kJobs = 100;
  std::atomic<int> done{0};
  std::promise<void> all;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn(sleepy_job(rt, done, kJobs, all));
  }
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  // With a fixed small pool this would take kJobs * 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(done.load(), kJobs);
}

TEST(Runtime, ThrowingJobIsReportedAsFailedToComplete) {
  Runtime rt(2);
  std::promise<std::string> got;
  rt.spawn(failing_job(rt, got));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "failed: disk on fire");
}

TEST(Runtime, ThrowingDetachedTaskDoesNotEndTheProcess) {
  Runtime rt(2);
  rt.spawn(throwing_task(), "test task");
  std::promise<int> after;
  // A later task that still completes shows that the workers survived the exception.
  rt.spawn(sleeping_task(rt, after));
  auto f = after.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 1);
}

TEST(Runtime, TimerRunsAfterItsDelay) {
  Runtime rt(2);
  std::promise<std::chrono::steady_clock::time_point> fired;
  auto start = std::chrono::steady_clock::now();
  rt.after(50ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // Only the lower bound is checked, as a busy machine may run the timer late.
  EXPECT_GE(f.get() - start, 50ms);
}

TEST(BlockingPool, IdleThreadsRetire) {
  BlockingPool pool(8, 50ms);
  std::promise<void> ran;
  pool.submit(Job([&] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_GE(pool.thread_count(), 1u);
  // Polls for about a second at least, 100 steps of 10 ms, against an idle timeout of 50 ms.
  for (int i = 0; i < 100 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace talvo::framework
