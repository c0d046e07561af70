#include "vexa_sim/lockstep_gate.h"

#include <gtest/gtest.h>

using vexa_sim::LockstepGate;

namespace
{
constexpr int64_t kMs = 1000000;
}

TEST(LockstepGate, AwaitsALoopFromItsNextCycleUntilItsMessageComes)
{
  LockstepGate gate;
  const int fsm = gate.addStream("fsm", 1.0 / 20.0);
  const int pilot = gate.addStream("pilot", 1.0 / 30.0);
  EXPECT_TRUE(gate.awaited(10000 * kMs).empty());  // nothing heard yet: nothing paced

  gate.onMessage(fsm, 1000 * kMs);
  gate.onMessage(pilot, 1000 * kMs);
  EXPECT_TRUE(gate.awaited(1033 * kMs).empty());
  // ros::Rate(30) sleeps 33333333 ns: its next cycle at that time counts as due.
  EXPECT_EQ(gate.awaited(1000 * kMs + 33333333), std::vector<int>{pilot});
  EXPECT_EQ(gate.awaited(1050 * kMs), (std::vector<int>{fsm, pilot}));

  gate.onMessage(pilot, 1000 * kMs + 33333333);
  EXPECT_EQ(gate.awaited(1050 * kMs), std::vector<int>{fsm});
  gate.onMessage(fsm, 990 * kMs);  // older than the last: changes nothing
  EXPECT_EQ(gate.awaited(1050 * kMs), std::vector<int>{fsm});
  gate.onMessage(fsm, 1050 * kMs);
  EXPECT_TRUE(gate.awaited(1050 * kMs).empty());
  EXPECT_FALSE(gate.quiet(fsm));
}

TEST(LockstepGate, AQuietLoopIsStillAwaitedOnItsGridForAWhileAndUntilItPublishesAgain)
{
  LockstepGate gate(1.0);
  const int fsm = gate.addStream("fsm", 0.05);
  gate.onMessage(fsm, 1000 * kMs);
  ASSERT_EQ(gate.awaited(1050 * kMs), std::vector<int>{fsm});
  gate.expire(fsm, 1050 * kMs);  // no message for the cycle at 1050
  EXPECT_TRUE(gate.quiet(fsm));
  EXPECT_TRUE(gate.awaited(1099 * kMs).empty());
  EXPECT_EQ(gate.awaited(1100 * kMs), std::vector<int>{fsm});
  gate.expire(fsm, 1230 * kMs);  // the clock went on: every cycle up to 1230 is given up
  EXPECT_TRUE(gate.awaited(1249 * kMs).empty());
  EXPECT_EQ(gate.awaited(1250 * kMs), std::vector<int>{fsm});

  gate.expire(fsm, 2000 * kMs);
  EXPECT_EQ(gate.awaited(2050 * kMs), std::vector<int>{fsm});  // 1 s after the first quiet cycle
  gate.expire(fsm, 2050 * kMs);
  EXPECT_TRUE(gate.awaited(2100 * kMs).empty());
  EXPECT_TRUE(gate.awaited(9000 * kMs).empty());

  gate.onMessage(fsm, 1262 * kMs);  // publishing again, on a new grid
  EXPECT_FALSE(gate.quiet(fsm));
  EXPECT_TRUE(gate.awaited(1311 * kMs).empty());
  EXPECT_EQ(gate.awaited(1312 * kMs), std::vector<int>{fsm});
}
