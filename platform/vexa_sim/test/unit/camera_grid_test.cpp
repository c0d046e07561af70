// The camera's frame grid: one frame per grid time k / rate, stamped exactly with it, as the
// clock passes it, whatever the clock's steps.
#include "vexa_sim/camera_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vexa_sim;

namespace
{
// Runs the grid over clock times; returns the stamps of the frames due, and at which clock.
std::vector<std::pair<int64_t, int64_t>> frames(CameraGrid& grid, const std::vector<int64_t>& clock)
{
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t now : clock)
  {
    int64_t stamp = -1;
    if (grid.due(now, stamp))
      out.emplace_back(now, stamp);
  }
  return out;
}

std::vector<int64_t> steps(int64_t start, int64_t step, int n)
{
  std::vector<int64_t> t;
  for (int i = 0; i < n; ++i)
    t.push_back(start + i * step);
  return t;
}
}  // namespace

TEST(CameraGrid, GridTimesAreCycleTimesRoundedToTheNanosecond)
{
  CameraGrid grid(30.0);
  EXPECT_EQ(grid.gridTime(0), 0);
  EXPECT_EQ(grid.gridTime(1), 33333333);
  EXPECT_EQ(grid.gridTime(2), 66666667);
  EXPECT_EQ(grid.gridTime(30), 1000000000);
  EXPECT_EQ(grid.gridTime(30 * 3600 + 1), 3600033333333);
}

TEST(CameraGrid, OneFramePerGridTimeAsTheSimulatedClockStepsPastIt)
{
  // The simulated vehicle's clock: 1/240 s steps (rounded to 4166667 ns) from 1 s.
  CameraGrid grid(30.0);
  const auto out = frames(grid, steps(1000000000, 4166667, 240 * 2 + 1));
  ASSERT_EQ(out.size(), 61u);  // 1 s to 3 s inclusive
  for (size_t i = 0; i < out.size(); ++i)
  {
    const int64_t k = 30 + static_cast<int64_t>(i);
    EXPECT_EQ(out[i].second, grid.gridTime(k)) << i;
    // Published at the first clock step at or after the grid time.
    EXPECT_GE(out[i].first, out[i].second) << i;
    EXPECT_LT(out[i].first - out[i].second, 4166667) << i;
  }
}

TEST(CameraGrid, StartsAtTheFirstGridTimeAndTakesTheLatestAfterAJump)
{
  struct Case
  {
    const char* name;
    std::vector<int64_t> clock;
    std::vector<int64_t> stamps;
  };
  const Case cases[] = {
      {"start on a grid time", {1000000000, 1000000001}, {1000000000}},
      {"start between grid times", {1010000000, 1030000000, 1033333333, 1040000000}, {1033333333}},
      {"same time again", {1000000000, 1000000000, 1000000000}, {1000000000}},
      {"jump over four grid times", {1000000000, 1140000000}, {1000000000, 1133333333}},
      {"set back before the last stamp", {2000000000, 1500000000, 1510000000, 1533333333},
       {2000000000, 1500000000, 1533333333}},
      {"within a microsecond before a grid time", {1000000000, 1033332334, 1033333333}, {1000000000, 1033333333}},
      {"more than a microsecond before", {1000000000, 1033332332}, {1000000000}},
      {"start within a microsecond before", {999999500, 1000000000, 1020000000}, {1000000000}},
  };
  for (const Case& c : cases)
  {
    CameraGrid grid(30.0);
    std::vector<int64_t> stamps;
    for (const auto& f : frames(grid, c.clock))
      stamps.push_back(f.second);
    EXPECT_EQ(stamps, c.stamps) << c.name;
    // What the clock holds for before the camera has sent anything.
    EXPECT_EQ(CameraGrid(30.0).firstFrame(c.clock.front()), c.stamps.front()) << c.name;
  }
}

TEST(CameraGrid, OtherRates)
{
  for (double rate : {10.0, 24.0, 60.0, 7.0})
  {
    CameraGrid grid(rate);
    const auto out = frames(grid, steps(0, 1000000, 2001));  // 1 ms steps over 2 s
    ASSERT_EQ(out.size(), static_cast<size_t>(std::floor(2 * rate)) + 1) << rate;
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i].second, std::llround(i * 1e9 / rate)) << rate << " frame " << i;
  }
}

// The LiDAR's grid lies five vehicle steps (5/240 s) into each of its cycles: no cloud shares an
// instant with a cycle of the 20 Hz or 30 Hz loops, whatever the clock's steps.
TEST(CameraGrid, APhasedGridKeepsItsCyclesApartFromTheLoops)
{
  CameraGrid grid(10.0, 1000, 20833333);
  EXPECT_EQ(grid.gridTime(10), 1020833333);
  const auto out = frames(grid, steps(1000000000, 4166667, 240 * 3));  // 3 s of 1/240 s steps
  ASSERT_EQ(out.size(), 30u);
  for (size_t i = 0; i < out.size(); ++i)
  {
    EXPECT_EQ(out[i].second, 1020833333 + static_cast<int64_t>(i) * 100000000) << i;
    for (int64_t k = 0; k <= 4 * 60; ++k)  // at least 12 ms from every cycle of a 20 Hz or 30 Hz loop
    {
      EXPECT_GE(std::llabs(out[i].second - std::llround(k * 1e9 / 20.0)), 12000000) << i << " 20 Hz " << k;
      EXPECT_GE(std::llabs(out[i].second - std::llround(k * 1e9 / 30.0)), 12000000) << i << " 30 Hz " << k;
    }
  }
}
