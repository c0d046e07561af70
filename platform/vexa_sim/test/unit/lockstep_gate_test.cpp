#include "vexa_sim/lockstep_gate.h"

#include <gtest/gtest.h>

#include <cmath>

using vexa_sim::LockstepGate;

namespace
{
constexpr int64_t kMs = 1000000;
const std::vector<int> kNone;
}  // namespace

TEST(LockstepGate, AwaitsALoopFromItsNextCycleUntilItsMessageComes)
{
  LockstepGate gate;
  const int fsm = gate.addStream("fsm", 1.0 / 20.0);
  const int pilot = gate.addStream("pilot", 1.0 / 30.0);
  EXPECT_TRUE(gate.awaited(10000 * kMs).empty());  // nothing heard yet: nothing paced
  EXPECT_EQ(gate.nextStop(0), LockstepGate::kNever);

  gate.onMessage(fsm, 1000 * kMs);
  gate.onMessage(pilot, 1000 * kMs);
  EXPECT_TRUE(gate.awaited(1033 * kMs).empty());
  // ros::Rate(30) sleeps 33333333 ns: the clock stops 1 ns after that, apart from any other loop.
  EXPECT_EQ(gate.nextStop(1000 * kMs), 1000 * kMs + 33333334);
  EXPECT_EQ(gate.awaited(1000 * kMs + 33333333), kNone);
  EXPECT_EQ(gate.awaited(1000 * kMs + 33333334), std::vector<int>{pilot});
  EXPECT_EQ(gate.awaited(1050 * kMs + 1), (std::vector<int>{fsm, pilot}));

  gate.onMessage(pilot, 1000 * kMs + 33333334);
  EXPECT_EQ(gate.nextStop(1000 * kMs + 33333334), 1050 * kMs + 1);
  EXPECT_EQ(gate.awaited(1050 * kMs + 1), std::vector<int>{fsm});
  gate.onMessage(fsm, 990 * kMs);  // older than the last: changes nothing
  EXPECT_EQ(gate.awaited(1050 * kMs + 1), std::vector<int>{fsm});
  gate.onMessage(fsm, 1050 * kMs + 1);
  EXPECT_TRUE(gate.awaited(1050 * kMs + 1).empty());
  EXPECT_EQ(gate.nextStop(1050 * kMs + 1), 1000 * kMs + 2 * 33333334);
  EXPECT_TRUE(gate.lingering(1050 * kMs + 1).empty());
  EXPECT_FALSE(gate.stopped(fsm));
}

// A ros::Rate that started at a known time runs its cycles at start + k * period exactly: the
// clock stops there whatever the stamps, so a loop that woke late does not shift its later cycles,
// and a silent loop is lingered for at its cycles.
TEST(LockstepGate, ALoopOnAGivenGridIsStoppedForAtItsExactCycles)
{
  LockstepGate gate;
  const int pilot = gate.addStream("pilot", 1.0 / 30.0);
  const int fsm = gate.addStream("fsm", 0.05);
  gate.setGrid(pilot, 1000 * kMs, true);
  gate.setGrid(fsm, 1000 * kMs, false);
  EXPECT_EQ(gate.nextStop(1000 * kMs), 1000 * kMs + 33333333);
  EXPECT_EQ(gate.awaited(1000 * kMs + 33333333), std::vector<int>{pilot});
  gate.onMessage(pilot, 1000 * kMs + 33333333 + 4166667);  // woke a step late
  EXPECT_EQ(gate.nextStop(1040 * kMs), 1050 * kMs);         // fsm, silent
  EXPECT_EQ(gate.lingering(1050 * kMs), std::vector<int>{fsm});
  gate.pass(1050 * kMs);
  EXPECT_EQ(gate.nextStop(1050 * kMs), 1000 * kMs + 2 * 33333333);
  EXPECT_EQ(gate.awaited(1000 * kMs + 2 * 33333333), std::vector<int>{pilot});
  gate.onMessage(pilot, 1000 * kMs + 2 * 33333333);
  gate.stop(pilot, 1000 * kMs + 2 * 33333333);
  gate.expect(pilot, 1200 * kMs, 0);  // 6 cycles later: on the grid still
  EXPECT_EQ(gate.nextStop(1200 * kMs), 1000 * kMs + 7 * 33333333);
  EXPECT_EQ(gate.awaited(1000 * kMs + 7 * 33333333), std::vector<int>{pilot});

  gate.onMessage(pilot, 1000 * kMs + 7 * 33333333);
  gate.expire(pilot, 1000 * kMs + 8 * 33333333);  // overslept: back on its grid with its message
  gate.onMessage(pilot, 1000 * kMs + 8 * 33333333 + 4166667);
  EXPECT_EQ(gate.nextStop(1270 * kMs), 1000 * kMs + 9 * 33333333);
  gate.expire(pilot, 1000 * kMs + 9 * 33333333);  // missed again: off its grid
  gate.onMessage(pilot, 1310 * kMs);
  EXPECT_EQ(gate.nextStop(1310 * kMs), 1310 * kMs + 33333334);
  gate.stop(pilot, 1000 * kMs + 7 * 33333333);

  // A loop that reads the time twice to sleep and sees the clock move in between wakes a little
  // after its cycle: lingered for at every step, then back on its grid.
  gate.expect(fsm, 1200 * kMs, 100 * kMs);
  EXPECT_EQ(gate.awaited(1250 * kMs), std::vector<int>{fsm});
  gate.forget(fsm, 1250 * kMs);
  EXPECT_EQ(gate.lingering(1252 * kMs), std::vector<int>{fsm});
  gate.onMessage(fsm, 1254 * kMs);
  EXPECT_EQ(gate.awaited(1299 * kMs), kNone);
  EXPECT_EQ(gate.awaited(1300 * kMs), std::vector<int>{fsm});
  // Missing again before answering on its grid: off its grid, followed by its messages.
  gate.stop(fsm, 1300 * kMs);
  gate.expect(fsm, 1300 * kMs, 100 * kMs);
  ASSERT_EQ(gate.awaited(1350 * kMs), std::vector<int>{fsm});
  gate.forget(fsm, 1350 * kMs);
  gate.onMessage(fsm, 1362 * kMs);
  EXPECT_EQ(gate.awaited(1412 * kMs), kNone);
  EXPECT_EQ(gate.awaited(1412 * kMs + 1), std::vector<int>{fsm});
}

// A loop that fell a period behind while silent (a loaded machine) started its cycles anew: its
// first message shows it, and the clock follows its messages from then on.
TEST(LockstepGate, AMessageOffTheGridShowsALoopThatStartedANewOne)
{
  LockstepGate gate;
  const int pilot = gate.addStream("pilot", 0.03);
  gate.setGrid(pilot, 1000 * kMs, false);
  gate.expect(pilot, 1200 * kMs, 100 * kMs);
  EXPECT_TRUE(gate.onMessage(pilot, 1210 * kMs + 3 * kMs));  // a step late: on its grid still
  EXPECT_EQ(gate.nextStop(1213 * kMs), 1240 * kMs);
  EXPECT_FALSE(gate.onMessage(pilot, 1240 * kMs + 19 * kMs));  // nowhere near a cycle
  EXPECT_EQ(gate.nextStop(1259 * kMs), 1289 * kMs + 1);
}

// A camera stamps its frames on the grid round(k / 30 s), whose steps are 33333333 or 33333334 ns:
// a stop short of the next frame would wait for a frame that is not due yet.
TEST(LockstepGate, NeverStopsShortOfTheNextCycleOfAGridRoundedToTheNanosecond)
{
  LockstepGate gate;
  const int camera = gate.addStream("camera", 1.0 / 30.0);
  auto grid = [](int64_t k) { return static_cast<int64_t>(std::llround(k * 1e9 / 30.0)); };
  for (int64_t k = 30; k < 60; ++k)
  {
    gate.onMessage(camera, grid(k));
    EXPECT_GE(gate.nextStop(grid(k)), grid(k + 1)) << k;
    EXPECT_LE(gate.nextStop(grid(k)), grid(k + 1) + 1) << k;
  }
}

// The mission program stops at its trigger and resumes after the route executor's arrival: the
// clock neither waits for the silent loop nor lets its cycles go by unrun.
TEST(LockstepGate, AStoppedLoopIsLingeredForAtItsCyclesAndAwaitedAgainOnceExpected)
{
  LockstepGate gate;
  const int fsm = gate.addStream("fsm", 0.05);
  gate.onMessage(fsm, 1000 * kMs);
  ASSERT_EQ(gate.awaited(1050 * kMs + 1), std::vector<int>{fsm});
  gate.stop(fsm, 1050 * kMs + 1);  // its message for this cycle is the trigger
  EXPECT_TRUE(gate.stopped(fsm));
  EXPECT_EQ(gate.awaited(1050 * kMs + 1), kNone);
  EXPECT_EQ(gate.lingering(1050 * kMs + 1), kNone);  // that cycle has run
  EXPECT_EQ(gate.nextStop(1050 * kMs + 1), 1100 * kMs + 2);
  EXPECT_EQ(gate.lingering(1100 * kMs + 2), std::vector<int>{fsm});
  EXPECT_EQ(gate.awaited(1100 * kMs + 2), kNone);
  gate.pass(1100 * kMs + 2);
  EXPECT_EQ(gate.lingering(1120 * kMs), kNone);
  EXPECT_EQ(gate.nextStop(1100 * kMs + 2), 1150 * kMs + 3);

  gate.onMessage(fsm, 1050 * kMs);  // a cycle up to the stop, arriving late: still stopped
  EXPECT_TRUE(gate.stopped(fsm));

  gate.expect(fsm, 1130 * kMs, 0);  // the arrival came at 1130
  EXPECT_FALSE(gate.stopped(fsm));
  EXPECT_EQ(gate.awaited(1150 * kMs), kNone);
  EXPECT_EQ(gate.awaited(1150 * kMs + 3), std::vector<int>{fsm});
  EXPECT_EQ(gate.lingering(1150 * kMs + 3), kNone);
  gate.onMessage(fsm, 1150 * kMs + 3);
  EXPECT_EQ(gate.awaited(1150 * kMs + 3), kNone);
  EXPECT_EQ(gate.awaited(1200 * kMs + 4), std::vector<int>{fsm});

  // A message after a stop that nobody announced makes the loop publishing again.
  gate.stop(fsm, 1200 * kMs + 4);
  gate.onMessage(fsm, 1250 * kMs);
  EXPECT_FALSE(gate.stopped(fsm));
  EXPECT_EQ(gate.awaited(1300 * kMs + 1), std::vector<int>{fsm});
}

TEST(LockstepGate, AnExpectedLoopOfUnknownCyclesIsLingeredForAtEveryTimeUntilItsFirstMessageOrTheWindowEnds)
{
  const struct
  {
    const char* what;
    bool publishes;
  } cases[] = {{"answers within the window", true}, {"never answers", false}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    LockstepGate gate;
    const int pilot = gate.addStream("pilot", 1.0 / 30.0);
    EXPECT_EQ(gate.lingering(1000 * kMs), kNone);  // not expected: unpaced
    gate.expect(pilot, 1000 * kMs, 100 * kMs);
    for (int64_t t = 1001 * kMs; t <= 1100 * kMs; t += 7 * kMs)
      EXPECT_EQ(gate.lingering(t), std::vector<int>{pilot}) << t;
    EXPECT_EQ(gate.awaited(1100 * kMs), kNone);
    EXPECT_EQ(gate.nextStop(1000 * kMs), LockstepGate::kNever);  // no cycle known to stop at
    if (c.publishes)
    {
      gate.onMessage(pilot, 1020 * kMs);
      EXPECT_EQ(gate.lingering(1030 * kMs), kNone);
      EXPECT_EQ(gate.nextStop(1020 * kMs), 1020 * kMs + 33333334);
      EXPECT_EQ(gate.awaited(1020 * kMs + 33333334), std::vector<int>{pilot});
    }
    else
    {
      gate.pass(1101 * kMs);
      EXPECT_EQ(gate.lingering(1101 * kMs), kNone);
      EXPECT_EQ(gate.awaited(5000 * kMs), kNone);
    }
  }
}

// A loop that fell a period behind while silent (a loaded machine) starts a new grid: the cycle its
// old messages give is not where it answers.
TEST(LockstepGate, AnExpectedLoopOnAnotherGridIsLingeredForAtEveryStepUntilItAnswers)
{
  LockstepGate gate;
  const int pilot = gate.addStream("pilot", 0.03);
  gate.onMessage(pilot, 1000 * kMs);
  gate.stop(pilot, 1000 * kMs);
  gate.expect(pilot, 1200 * kMs, 90 * kMs);
  EXPECT_EQ(gate.awaited(1210 * kMs), kNone);
  ASSERT_EQ(gate.awaited(1210 * kMs + 7), std::vector<int>{pilot});  // 7 cycles of 30 ms + 1 ns
  gate.forget(pilot, 1210 * kMs + 7);  // nothing came then
  EXPECT_FALSE(gate.known(pilot));
  EXPECT_EQ(gate.awaited(1210 * kMs + 7), kNone);
  EXPECT_EQ(gate.nextStop(1210 * kMs + 7), LockstepGate::kNever);
  for (int64_t t = 1211 * kMs; t <= 1270 * kMs; t += 4 * kMs)  // at least two periods on
    EXPECT_EQ(gate.lingering(t), std::vector<int>{pilot}) << t;
  gate.onMessage(pilot, 1225 * kMs);
  EXPECT_EQ(gate.lingering(1226 * kMs), kNone);
  EXPECT_EQ(gate.nextStop(1225 * kMs), 1255 * kMs + 1);
  EXPECT_EQ(gate.awaited(1255 * kMs + 1), std::vector<int>{pilot});
}

TEST(LockstepGate, AnExpiredLoopIsLingeredForAtItsCyclesAndRevivesWithItsNextMessage)
{
  LockstepGate gate;
  const int fsm = gate.addStream("fsm", 0.05);
  gate.onMessage(fsm, 1000 * kMs);
  gate.expire(fsm, 1230 * kMs);  // the clock went on: every cycle up to 1230 is given up
  EXPECT_TRUE(gate.stopped(fsm));
  EXPECT_EQ(gate.awaited(1250 * kMs + 5), kNone);
  EXPECT_EQ(gate.nextStop(1230 * kMs), 1250 * kMs + 5);
  EXPECT_EQ(gate.lingering(1250 * kMs + 5), std::vector<int>{fsm});
  gate.onMessage(fsm, 1050 * kMs);  // the slow loop's late message: publishing again
  EXPECT_FALSE(gate.stopped(fsm));
  EXPECT_EQ(gate.awaited(1250 * kMs + 5), std::vector<int>{fsm});
}

// The camera's frames matter only while a detection task runs: unpaced in between, it is neither
// stopped at nor waited for, and paced again from its first frame after that.
TEST(LockstepGate, ALoopThatIsNotPacedIsNeitherStoppedAtNorAwaited)
{
  LockstepGate gate;
  const int camera = gate.addStream("camera", 0.03);
  gate.onMessage(camera, 1000 * kMs);
  gate.setPaced(camera, false, 1000 * kMs);
  EXPECT_EQ(gate.nextStop(1000 * kMs), LockstepGate::kNever);
  EXPECT_EQ(gate.awaited(1100 * kMs), kNone);
  gate.onMessage(camera, 1090 * kMs);  // frames still come, some skipped
  gate.setPaced(camera, true, 1200 * kMs);
  EXPECT_EQ(gate.awaited(1200 * kMs), kNone);
  const int64_t next = gate.nextStop(1200 * kMs);
  EXPECT_GT(next, 1200 * kMs);
  EXPECT_LE(next, 1230 * kMs + 10);  // the frame after 1200 on the grid of 1090, within rounding
  EXPECT_EQ(gate.awaited(next), std::vector<int>{camera});
}

// The camera's first frame after the clock's start is held for, whatever came before it; then the
// camera goes back to unpaced.
TEST(LockstepGate, ASensorsFirstFrameIsHeldForAndNothingStampedBeforeItCounts)
{
  LockstepGate gate;
  const int camera = gate.addStream("camera", 1.0 / 30.0);
  gate.setPaced(camera, false, 0);
  const int64_t first = 1000 * kMs + 4166667;
  gate.awaitFirst(camera, first);
  EXPECT_EQ(gate.nextStop(1000 * kMs), first);
  EXPECT_EQ(gate.awaited(first - 1), kNone);
  EXPECT_EQ(gate.awaited(first), std::vector<int>{camera});
  gate.onMessage(camera, 970 * kMs);  // a frame of the standby time before the start
  EXPECT_EQ(gate.awaited(first), std::vector<int>{camera});
  EXPECT_TRUE(gate.onMessage(camera, first));
  EXPECT_EQ(gate.awaited(first), kNone);
  gate.setPaced(camera, false, first);
  EXPECT_EQ(gate.nextStop(first), LockstepGate::kNever);
  EXPECT_EQ(gate.awaited(first + 100 * kMs), kNone);
}

// The downward detector republishes every camera frame: while a detection task runs, the clock
// does not pass a frame before its echo has come.
TEST(LockstepGate, AnEnabledEchoHoldsUntilTheSourcesLastMessageIsAnswered)
{
  LockstepGate gate;
  const int camera = gate.addStream("camera", 1.0 / 30.0);
  const int debug = gate.addEcho("debug", camera);
  gate.onMessage(camera, 1000 * kMs);
  EXPECT_EQ(gate.awaited(1000 * kMs), kNone);  // disabled
  gate.enableEcho(debug, true);
  EXPECT_EQ(gate.awaited(1000 * kMs), kNone);  // frames before the task are not waited for
  gate.onMessage(camera, 1033 * kMs);
  EXPECT_EQ(gate.awaited(1033 * kMs), std::vector<int>{debug});
  gate.onMessage(debug, 1000 * kMs);  // the echo of an older frame
  EXPECT_EQ(gate.awaited(1033 * kMs), std::vector<int>{debug});
  gate.onMessage(debug, 1033 * kMs);
  EXPECT_EQ(gate.awaited(1033 * kMs), kNone);
  EXPECT_EQ(gate.nextStop(1033 * kMs), 1066 * kMs + 333334);  // the echo adds no stop of its own

  gate.onMessage(camera, 1066 * kMs);
  gate.expire(debug, 1066 * kMs);  // a frame the detector dropped
  EXPECT_EQ(gate.awaited(1066 * kMs), kNone);
  gate.onMessage(camera, 1100 * kMs);
  EXPECT_EQ(gate.awaited(1100 * kMs), std::vector<int>{debug});
  gate.enableEcho(debug, false);
  EXPECT_EQ(gate.awaited(1100 * kMs), kNone);
}

TEST(LockstepGate, AnArmedOneShotStopsTheClockAtItsTimeUntilItsMessageOrCancellation)
{
  const struct
  {
    const char* what;
    bool answered;
  } cases[] = {{"answered", true}, {"cancelled", false}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    LockstepGate gate;
    const int fsm = gate.addStream("fsm", 0.05);
    const int answer = gate.addOneShot("answer");
    gate.onMessage(fsm, 1000 * kMs);
    gate.arm(answer, 1020 * kMs);
    EXPECT_EQ(gate.nextStop(1000 * kMs), 1020 * kMs);
    EXPECT_EQ(gate.awaited(1019 * kMs), kNone);
    EXPECT_EQ(gate.awaited(1020 * kMs), std::vector<int>{answer});
    if (c.answered)
      gate.onMessage(answer, 1020 * kMs);
    else
      gate.disarm(answer);
    EXPECT_EQ(gate.awaited(1020 * kMs), kNone);
    EXPECT_EQ(gate.nextStop(1020 * kMs), 1050 * kMs + 1);
  }
}

// A loop on its grid that stamps a message after its cycle woke late (it overslept): it stays on
// its grid within the tolerance, but the clock says how late it ran, so that the run is reported as
// not repeatable.
TEST(LockstepGate, TellsHowLateALoopOnItsGridRanItsCycle)
{
  LockstepGate gate;
  const int pilot = gate.addStream("pilot", 1.0 / 30.0);
  const int fsm = gate.addStream("fsm", 0.05);
  gate.setGrid(pilot, 1000 * kMs, true);
  struct Case
  {
    const char* name;
    int stream;
    int64_t stamp, late;
  };
  const Case cases[] = {
      {"on its cycle", pilot, 1000 * kMs + 2 * 33333333, 0},
      {"a step late", pilot, 1000 * kMs + 33333333 + 4166667, 4166667},
      {"a nanosecond late", pilot, 1000 * kMs + 33333334, 1},
      {"before the anchor", pilot, 1000 * kMs - 33333333 + 2 * kMs, 2 * kMs},
      {"not on a grid", fsm, 1003 * kMs, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gate.lateness(c.stream, c.stamp), c.late) << c.name;
  gate.onMessage(pilot, 1000 * kMs + 33333333 + 4166667);
  EXPECT_EQ(gate.lastStamp(pilot), 1000 * kMs + 33333333 + 4166667);
  EXPECT_EQ(gate.awaited(1000 * kMs + 2 * 33333333), std::vector<int>{pilot});  // still on its grid
}
