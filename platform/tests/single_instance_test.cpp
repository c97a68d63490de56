#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace talvo::platform {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/talvo-si-" + std::to_string(getpid()) + "-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(SingleInstance, SecondStartHandsItsCommandLineToTheFirst) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path, "app.test", {"a"}, "/");
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_TRUE(first->primary);
  struct stat st {};
  ASSERT_EQ(stat(first->primary->socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  std::optional<SecondStart> got;
  std::thread acceptor([&] {
    for (int i = 0; i < 200 && !got; ++i) {
      got = first->primary->acceptOne();
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto second = SingleInstance::acquire(dir.path, "app.test", {"talvo", "--x", "é \"q\""}, "/home");
  acceptor.join();
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_FALSE(second->primary);
  EXPECT_TRUE(second->handedOver);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, (std::vector<std::string>{"talvo", "--x", "é \"q\""}));
  EXPECT_EQ(got->cwd, "/home");
}

TEST(SingleInstance, AnotherUsersConnectionIsDropped) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path, "app.test", {}, "/");
  ASSERT_TRUE(first.ok() && first->primary);
  first->primary->setPeerCheck([](uid_t) { return false; });
  std::optional<SecondStart> got;
  bool any = false;
  std::thread acceptor([&] {
    for (int i = 0; i < 100; ++i) {
      got = first->primary->acceptOne();
      any = any || got.has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto second = SingleInstance::acquire(dir.path, "app.test", {"talvo"}, "/");
  acceptor.join();
  EXPECT_FALSE(any);
}

TEST(SingleInstance, AStaleSocketIsReplacedAndTheLockIsReleasedWithTheInstance) {
  TempDir dir;
  { std::ofstream(dir.path / "app.test.sock") << "left behind"; }
  {
    auto first = SingleInstance::acquire(dir.path, "app.test", {}, "/");
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_TRUE(first->primary);
  }
  auto again = SingleInstance::acquire(dir.path, "app.test", {}, "/");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_TRUE(again->primary);
}

}  // namespace
}  // namespace talvo::platform
