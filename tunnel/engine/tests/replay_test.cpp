/*
 * Feeds sequences of packet counters to a ReplayWindow and compares each answer with a table.
 * Every step in a case uses the same window, so its expected answer depends on the steps before
 * it. A separate test tells the two calls apart: Check only asks, while Accept also records the
 * counter.
 */
#include "tunnel/engine/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvo::engine {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
};

struct ReplayCase {
  const char* name;
  std::vector<Step> steps;
};

class ReplayTable : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTable, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  for (const auto& s : GetParam().steps) {
    // Check has to go first: once Accept has recorded the counter, Check refuses it.
    EXPECT_EQ(w.Check(s.counter), s.accepted) << "check " << s.counter;
    EXPECT_EQ(w.Accept(s.counter), s.accepted) << "accept " << s.counter;
  }
}

constexpr std::uint64_t W = ReplayWindow::kWindow;  // 8128

// With W = 8128, a counter exactly W behind the newest still passes and one further back is
// refused: after 8138, 10 passes and 9 does not. After 8193 the oldest to pass is 65, so 64 is
// refused though it was never seen.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayTable,
    ::testing::Values(
        ReplayCase{"in_order", {{0, true}, {1, true}, {2, true}, {3, true}}},
        ReplayCase{"duplicate", {{0, true}, {0, false}, {1, true}, {1, false}}},
        ReplayCase{"reordered", {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}}},
        ReplayCase{"zero_after_others", {{10, true}, {0, true}, {0, false}}},
        ReplayCase{"edge_of_window", {{W + 10, true}, {10, true}, {9, false}, {11, true}}},
        ReplayCase{"far_jump_clears",
                   {{1, true},
                    {100000, true},
                    {1, false},
                    {100000 - W, true},
                    {100000 - W - 1, false},
                    {99999, true}}},
        ReplayCase{"word_boundaries",
                   {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}, {65, true}}},
        ReplayCase{"jump_by_whole_ring",
                   {{0, true},
                    {64 * 128, true},
                    {64 * 128 + 1, true},
                    {64 * 128 + 1 - W, true},
                    {64 * 128 - W, false},
                    {0, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replay, CheckDoesNotMarkAndResetForgets) {
  ReplayWindow w;
  EXPECT_TRUE(w.Check(7));
  EXPECT_TRUE(w.Check(7));
  EXPECT_TRUE(w.Accept(7));
  EXPECT_FALSE(w.Check(7));
  w.Reset();
  EXPECT_TRUE(w.Accept(7));
}

}  // namespace
}  // namespace talvo::engine
