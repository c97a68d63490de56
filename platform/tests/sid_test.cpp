/*
 * Checks the mapping between Unix user ids and SIDs in both directions, and the syntax a SID must
 * have.
 */
#include "platform/sid.h"

#include <gtest/gtest.h>

namespace talvo::platform {
namespace {

TEST(Sid, UnixUserForm) {
  EXPECT_EQ(userSid(1000), "S-1-22-1-1000");
  EXPECT_EQ(sidUid("S-1-22-1-1000"), 1000u);
  EXPECT_EQ(sidUid(userSid(0)), 0u);
  // The SID of the Windows system account stands for root.
  EXPECT_EQ(sidUid("S-1-5-18"), 0u);
  // 4294967295 is 2^32 - 1, which as a uid means "no user".
  for (const char* other :
       {"S-1-1-0", "S-1-5-11", "S-1-5-32-545", "S-1-22-2-1000", "S-1-22-1-1000-5",
        "S-1-22-1-4294967295", "S-1-22-1-", "S-1-22-1-x", "S-2-22-1-5", ""}) {
    EXPECT_FALSE(sidUid(other)) << other;
  }
}

TEST(Sid, Syntax) {
  EXPECT_EQ(parseSid("S-1-5-21-1-2-3-1001"), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(parseSid("s-1-5-18"), "S-1-5-18");
  EXPECT_EQ(parseSid("S-1-5"), "S-1-5");
  // Among these, 4294967296 is 2^32, one above a sub-authority's range; 281474976710656 is 2^48,
  // one above the authority's; the last has 16 sub-authorities where 15 are allowed.
  for (const char* bad :
       {"S-1", "S-1-", "S-1-5-", "S-1-5--1", "S-1-5-4294967296", "S-1-281474976710656", "X-1-5-18",
        "S-1-5-18 ", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    EXPECT_FALSE(parseSid(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvo::platform
