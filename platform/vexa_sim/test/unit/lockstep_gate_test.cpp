#include "vexa_sim/lockstep_gate.h"

#include <gtest/gtest.h>

using vexa_sim::LockstepGate;

namespace
{
constexpr int64_t kMs = 1000000;
}

TEST(LockstepGate, AwaitsALiveLoopFromItsNextCycleUntilItsMessageComes)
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
}

TEST(LockstepGate, ADormantLoopIsNotAwaitedUntilItPublishesAgain)
{
  LockstepGate gate;
  const int fsm = gate.addStream("fsm", 0.05);
  gate.onMessage(fsm, 1000 * kMs);
  gate.setDormant(fsm);
  EXPECT_FALSE(gate.live(fsm));
  EXPECT_TRUE(gate.awaited(5000 * kMs).empty());
  gate.onMessage(fsm, 900 * kMs);  // any message wakes it, with its own stamp
  EXPECT_TRUE(gate.live(fsm));
  EXPECT_EQ(gate.awaited(950 * kMs), std::vector<int>{fsm});
}
