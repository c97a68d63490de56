/*
 * Checks the failure planting that the platform fakes share: which calls a set of plans makes
 * fail, that the error arrives unchanged, that clearing the plans keeps the record, and that
 * counting holds with several threads. The tests drive Faults directly through hit(), as a fake
 * would.
 */
#include "platform/testing/faults.h"

#include <gtest/gtest.h>

#include <thread>

namespace talvo::platform::testing {
namespace {

Error err(const char* text) { return Error::make(Errc::System, text); }

// Which of the next `calls` calls of op fail, as the texts of their errors
// ("" for a call that goes through).
std::vector<std::string> outcomes(Faults& f, std::string_view op, int calls) {
  std::vector<std::string> out;
  // Each hit counts down the plans and is recorded, so a second round on the same object would go
  // on from where this one ended.
  for (int i = 0; i < calls; ++i) out.push_back(f.hit(op).text);
  return out;
}

TEST(Faults, PlansFailTheCallsTheyName) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, const char*>> plans;  // nth, error text, for op "addRoute"
    std::vector<std::string> expected;               // six calls
  };
  // For {4, "b"}, {2, "a"} the plans start with 3 and 1 calls to let through. Call 1 leaves 2 and
  // 0, call 2 fails with "a" and drops that plan while b goes to 1, call 3 takes b to 0, and call
  // 4 fails with "b".
  const Case cases[] = {
      {"nothing planted", {}, {"", "", "", "", "", ""}},
      {"the next call", {{1, "a"}}, {"a", "", "", "", "", ""}},
      {"the third call, once", {{3, "a"}}, {"", "", "a", "", "", ""}},
      {"every call", {{0, "a"}}, {"a", "a", "a", "a", "a", "a"}},
      {"two plans count the same calls", {{2, "a"}, {4, "b"}}, {"", "a", "", "b", "", ""}},
      {"planted out of order", {{4, "b"}, {2, "a"}}, {"", "a", "", "b", "", ""}},
      {"two on one call: the first planted wins", {{2, "a"}, {2, "b"}}, {"", "a", "", "", "", ""}},
      {"every call over a counted one", {{0, "a"}, {2, "b"}}, {"a", "a", "a", "a", "a", "a"}},
      {"a counted one before every call", {{2, "b"}, {0, "a"}}, {"a", "b", "a", "a", "a", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Faults f;
    // Planted in the order listed, which decides the winner when two fall on one call.
    for (const auto& [nth, text] : c.plans) f.failOn("addRoute", err(text), nth);
    EXPECT_EQ(outcomes(f, "addRoute", 6), c.expected);
  }
}

TEST(Faults, OnlyTheNamedOperationFailsAndTheErrorIsKeptWhole) {
  Faults f;
  f.failOn("addRoute", Error::fromErrno(EEXIST, "add route 0.0.0.0/1"), 2);
  // Calls of other operations do not use up the plan: it still lets one addRoute through and fails
  // the second.
  EXPECT_FALSE(f.hit("addAddress"));
  EXPECT_FALSE(f.hit("addRoutes")) << "a name that merely starts alike is another op";
  EXPECT_FALSE(f.hit("addRoute"));
  Error e = f.hit("addRoute");
  EXPECT_EQ(e.code, Errc::Exists);
  EXPECT_EQ(e.sys, EEXIST);
  EXPECT_EQ(e.text, "add route 0.0.0.0/1: File exists");
}

TEST(Faults, ClearingForgetsThePlansButNotTheRecord) {
  Faults f;
  f.failOn("run", err("a"), 0);
  // The plan is matched on the operation alone, whatever the detail.
  EXPECT_TRUE(f.hit("run", "/usr/bin/resolvectl"));
  f.clearFailures();
  EXPECT_FALSE(f.hit("run", "/usr/bin/resolvectl"));
  EXPECT_FALSE(f.hit("kill"));
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"run /usr/bin/resolvectl",
                                                 "run /usr/bin/resolvectl", "kill"}));
  EXPECT_EQ(f.count("run"), 2) << "failed calls are recorded too";
  EXPECT_EQ(f.count("kill"), 1);
  // An entry counts when it is the name itself or the name followed by a space, so "ru" does not
  // match "run".
  EXPECT_EQ(f.count("ru"), 0);
}

TEST(Faults, CallsFromSeveralThreadsAreEachCountedOnce) {
  Faults f;
  // Four threads make 250 calls each, 1000 in all, so the 500th comes whichever way they
  // interleave, and only one thread may see it fail.
  f.failOn("op", err("x"), 500);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i)
        if (f.hit("op")) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(f.count("op"), 1000);
}

}  // namespace
}  // namespace talvo::platform::testing
