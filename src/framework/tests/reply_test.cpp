/*
 * Checks that a ReplyChannel and its copies deliver exactly one answer between them, whether a
 * command replies twice or not at all.
 */
#include <gtest/gtest.h>

#include <vector>

#include "src/framework/invocation.h"

namespace talvo::framework {
namespace {

TEST(ReplyChannel, FirstAnswerWinsAndLaterOnesAreDropped) {
  std::vector<Answer> got;
  ReplyChannel reply([&](Answer a) { got.push_back(std::move(a)); });
  ReplyChannel copy = reply;
  EXPECT_TRUE(reply.resolve(42));
  EXPECT_FALSE(copy.reject("late"));
  EXPECT_FALSE(reply.resolve(43));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].ok());
  EXPECT_EQ(got[0].value(), 42);
  EXPECT_TRUE(copy.answered());
}

TEST(ReplyChannel, DroppedUnansweredStillAnswersOnce) {
  std::vector<Answer> got;
  {
    ReplyChannel reply([&](Answer a) { got.push_back(std::move(a)); });
    // Both handles go out of scope unanswered, yet the callback gets a single error, not one per
    // copy.
    ReplyChannel copy = reply;
  }
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(got[0].error().message, "command ended without an answer");
}

}  // namespace
}  // namespace talvo::framework
