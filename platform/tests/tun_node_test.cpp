#include "platform/tun_node.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace talvo::platform {
namespace {

// The desktop program's question is whether the node is there, which a user
// who is not root can answer even where the node is kept to root.
TEST(TunNode, PresentMeansACharacterDeviceAtThePath) {
  char tmpl[] = "/tmp/tun-node-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(tunDevicePresent(tmpl)) << "a regular file";
  unlink(tmpl);
  EXPECT_FALSE(tunDevicePresent(tmpl)) << "nothing";
  EXPECT_TRUE(tunDevicePresent("/dev/null"));
  EXPECT_FALSE(tunDeviceUsable(tmpl));
}

}  // namespace
}  // namespace talvo::platform
