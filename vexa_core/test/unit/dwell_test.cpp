// Dwell timing: the boundary counts, the timer only reports once it has run, and configured times
// outside a ROS duration's range neither throw nor fire.
#include "vexa_core/common/dwell.h"

#include <gtest/gtest.h>

#include <limits>

TEST(ElapsedAtLeast, BoundaryAndOutOfRangeTimes)
{
  const ros::Time since(100.0);
  struct Case
  {
    double now;
    double seconds;
    bool elapsed;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
    { 100.35, 0.35, true },    // equal counts
    { 100.349999999, 0.35, false },
    { 100.0, 0.0, true },
    { 100.0, -3.0, true },
    { 200.0, 1e10, false },    // beyond a ROS duration: never, and no exception
    { 200.0, inf, false },
    { 200.0, nan, false },
    { 100.0, -1e10, true },
    { 100.0, -inf, true },
  };
  for (const auto& c : cases)
  {
    bool elapsed = false;
    EXPECT_NO_THROW(elapsed = vexa::elapsedAtLeast(since, ros::Time(c.now), c.seconds)) << c.seconds;
    EXPECT_EQ(elapsed, c.elapsed) << "now " << c.now << " seconds " << c.seconds;
  }
}

TEST(DwellHeld, StartsOnTheFirstCallAndReportsOnceTheHoldHasPassed)
{
  bool running = false;
  ros::Time since;
  EXPECT_FALSE(vexa::dwellHeld(running, since, ros::Time(10.0), 0.3));
  EXPECT_TRUE(running);
  EXPECT_EQ(since, ros::Time(10.0));
  EXPECT_FALSE(vexa::dwellHeld(running, since, ros::Time(10.29), 0.3));
  EXPECT_TRUE(vexa::dwellHeld(running, since, ros::Time(10.3), 0.3));
  EXPECT_TRUE(vexa::dwellHeld(running, since, ros::Time(11.0), 0.3));  // keeps reporting until stopped
  EXPECT_EQ(since, ros::Time(10.0));

  // A zero hold still needs one call to start the timer.
  running = false;
  EXPECT_FALSE(vexa::dwellHeld(running, since, ros::Time(20.0), 0.0));
  EXPECT_TRUE(vexa::dwellHeld(running, since, ros::Time(20.0), 0.0));
}
