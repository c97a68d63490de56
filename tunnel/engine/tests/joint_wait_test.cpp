#include "tunnel/engine/joint_wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tunnel/engine/tests/mem_bind.h"

namespace talvo::engine {
namespace {

// One packet thread waits in the kernel; the other parks until it is sent
// back to work (it did not become the waiter), and once the waiter is done
// the next thread to come takes its place.
TEST(JointWait, OneThreadWaitsTheOtherParksUntilWoken) {
  JointWait wait;
  auto never = [] { return false; };
  ASSERT_TRUE(wait.BecomeWaiter(never));
  std::atomic<int> second{-1};
  std::thread other([&] { second = wait.BecomeWaiter(never) ? 1 : 0; });
  while (!wait.AnyParked()) std::this_thread::yield();
  EXPECT_EQ(second.load(), -1);
  wait.WakeParked();
  other.join();
  EXPECT_EQ(second.load(), 0);
  EXPECT_FALSE(wait.AnyParked());
  wait.EndWait();
  EXPECT_TRUE(wait.BecomeWaiter(never));
}

// The wait comes back for a Wake with no side ready, and names the TUN side
// when its descriptor is readable; without a running receiver the bind's
// sockets are not polled.
TEST(JointWait, WaitReportsWakeAndTheReadySide) {
  int tun[2];
  ASSERT_EQ(pipe(tun), 0);
  auto net = std::make_shared<testing::MemNetwork>();
  std::unique_ptr<Bind> bind = net->NewBind();
  Lifecycle life;
  JointWait wait;
  ASSERT_TRUE(wait.Open());
  wait.Wake();
  EXPECT_EQ(wait.Wait(tun[0], *bind, life), 0u);
  ASSERT_EQ(write(tun[1], "x", 1), 1);
  EXPECT_EQ(wait.Wait(tun[0], *bind, life), kTunSide);
  close(tun[0]);
  close(tun[1]);
}

}  // namespace
}  // namespace talvo::engine
