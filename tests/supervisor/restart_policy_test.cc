/*
 * Checks how RestartBackoff::next decides on a restart from the policy, whether the run failed,
 * the maximum of attempts and the time it was up. The attempt count and the wait carry over
 * between calls on one object, so the order of calls matters within a test.
 */
#include "supervisor/restart_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace ze::supervisor {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

TEST(RestartBackoff, FollowsThePolicy) {
  struct Case {
    RestartPolicy Policy;
    bool Failed;
    bool Restarts;
  };
  for (auto c : {Case{RestartPolicy::no, true, false}, Case{RestartPolicy::no, false, false},
                 Case{RestartPolicy::onFailure, true, true}, Case{RestartPolicy::onFailure, false, false},
                 Case{RestartPolicy::always, true, true}, Case{RestartPolicy::always, false, true}}) {
    RestartBackoff backoff;
    EXPECT_EQ(backoff.next(c.Policy, c.Failed, 5, 0ms).has_value(), c.Restarts)
        << static_cast<int>(c.Policy) << " " << c.Failed;
  }
}

TEST(RestartBackoff, DoublesTheWaitUpToThirtySecondsAndStopsAtTheMaximum) {
  RestartBackoff backoff;
  std::vector<long long> delays;
  std::vector<int> attempts;
  while (auto plan = backoff.next(RestartPolicy::onFailure, true, 8, 100ms)) {
    delays.push_back(plan->Delay.count());
    attempts.push_back(plan->Attempt);
  }
  // Doubling 16000 would give 32000, so the sixth wait is held at 30000; the ninth call gives no
  // plan, which ends the loop.
  EXPECT_EQ(delays, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RestartBackoff, StartsTheWaitAgainAfterAMinuteUpButKeepsCounting) {
  RestartBackoff backoff;
  (void)backoff.next(RestartPolicy::always, true, 5, 0ms);
  (void)backoff.next(RestartPolicy::always, true, 5, 0ms);
  // After waits of 1000 and 2000, a shorter uptime would give 4000 here.
  auto afterSteady = backoff.next(RestartPolicy::always, true, 5, 60s);
  ASSERT_TRUE(afterSteady);
  EXPECT_EQ(afterSteady->Delay, 1000ms);
  EXPECT_EQ(afterSteady->Attempt, 3);
  // One second short of the minute, the wait doubles from 1000; as attempt 4 of 5 it still has a
  // plan to dereference.
  EXPECT_EQ(backoff.next(RestartPolicy::always, true, 5, 59s)->Delay, 2000ms);
}

TEST(RestartBackoff, NoRestartWithAMaximumOfZero) {
  RestartBackoff backoff;
  EXPECT_FALSE(backoff.next(RestartPolicy::always, true, 0, 0ms));
}

}  // namespace
}  // namespace ze::supervisor
