// The carrot step, its step time, the heading helpers and the band tests of the mission program.
#include "vexa_core/setpoint_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using vexa::Point3;

namespace
{
Point3 pt(double x, double y, double z)
{
  Point3 p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(CarrotStepDt, FallbackOnlyWithoutPreviousStepAndClampedToQuarterSecond)
{
  struct Case
  {
    bool have_previous;
    double since;
    double rate;
    double expected;
  };
  const Case cases[] = {
      {false, 0.0, 20.0, 0.05},    // first step: one period
      {false, 7.0, 20.0, 0.05},    // the elapsed value is ignored without a previous step
      {false, 0.0, 5.0, 0.2},      // slowest loop
      {true, 0.0, 20.0, 0.0},      // same time twice: no movement, no fallback
      {true, 0.03, 20.0, 0.03},    // elapsed time, not the period
      {true, 0.25, 20.0, 0.25},    // at the clamp
      {true, 2.0, 20.0, 0.25},     // long gap counts as 0.25 s
      {true, -0.5, 20.0, 0.0},     // time went backwards
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(vexa::carrotStepDt(c.have_previous, c.since, c.rate), c.expected)
        << "have_previous " << c.have_previous << " since " << c.since << " rate " << c.rate;
}

TEST(CarrotStep, LimitsHorizontalAndVerticalSpeedIndependently)
{
  // 20 Hz, default speeds: 0.0225 m horizontally and 0.0125 m vertically per step.
  const Point3 diag = vexa::carrotStep(pt(0, 0, 0), pt(3, 4, 2), 0.05, 0.45, 0.25);
  EXPECT_NEAR(diag.x, 0.0225 * 0.6, 1e-12);
  EXPECT_NEAR(diag.y, 0.0225 * 0.8, 1e-12);
  EXPECT_NEAR(diag.z, 0.0125, 1e-12);

  const Point3 down = vexa::carrotStep(pt(1, 1, 2), pt(1, 1, 0), 0.05, 0.45, 0.25);
  EXPECT_DOUBLE_EQ(down.x, 1.0);
  EXPECT_DOUBLE_EQ(down.y, 1.0);
  EXPECT_NEAR(down.z, 2.0 - 0.0125, 1e-12);

  // Gap of 2 s clamped to 0.25 s: 0.1125 m and 0.0625 m.
  const double dt = vexa::carrotStepDt(true, 2.0, 20.0);
  const Point3 gap = vexa::carrotStep(pt(0, 0, 0), pt(10, 0, 10), dt, 0.45, 0.25);
  EXPECT_NEAR(gap.x, 0.1125, 1e-12);
  EXPECT_NEAR(gap.z, 0.0625, 1e-12);
}

TEST(CarrotStep, TakesTheTargetExactlyWithinReach)
{
  // 0.01 m away, 0.0225 m step: reached in one step, exactly.
  const Point3 near = vexa::carrotStep(pt(0.1, 0.2, 1.0), pt(0.11, 0.2, 1.005), 0.05, 0.45, 0.25);
  EXPECT_EQ(near.x, 0.11);
  EXPECT_EQ(near.y, 0.2);
  EXPECT_EQ(near.z, 1.005);

  // Less than 1e-6 m away: taken even with dt 0; farther away, dt 0 does not move at all.
  const Point3 tiny = vexa::carrotStep(pt(1.0, 1.0, 1.0), pt(1.0 + 5e-7, 1.0, 1.5), 0.0, 0.45, 0.25);
  EXPECT_EQ(tiny.x, 1.0 + 5e-7);
  EXPECT_EQ(tiny.z, 1.0);
  const Point3 still = vexa::carrotStep(pt(1.0, 1.0, 1.0), pt(2.0, 1.0, 1.5), 0.0, 0.45, 0.25);
  EXPECT_EQ(still.x, 1.0);
  EXPECT_EQ(still.z, 1.0);
}

TEST(Heading, YawFromQuaternionAndBack)
{
  for (double yaw : {0.0, 0.3, -1.2, 3.0, -3.0})
  {
    const vexa::Quaternion q = vexa::yawQuaternion(yaw);
    EXPECT_EQ(q.x, 0.0);
    EXPECT_EQ(q.y, 0.0);
    EXPECT_NEAR(vexa::yawFromQuaternion(q), yaw, 1e-12);
  }
  const vexa::Quaternion zero = vexa::yawQuaternion(0.0);
  EXPECT_EQ(zero.z, 0.0);
  EXPECT_EQ(zero.w, 1.0);

  // A tilted attitude: roll 0.4 about x after yaw 0.7 about z keeps yaw 0.7.
  const double cy = std::cos(0.35), sy = std::sin(0.35), cr = std::cos(0.2), sr = std::sin(0.2);
  vexa::Quaternion tilted;
  tilted.w = cy * cr;
  tilted.x = cy * sr;
  tilted.y = sy * sr;
  tilted.z = sy * cr;
  EXPECT_NEAR(vexa::yawFromQuaternion(tilted), 0.7, 1e-12);
}

TEST(Heading, NormalizeAngleWrapsIntoMinusPiToPi)
{
  EXPECT_NEAR(vexa::normalizeAngle(0.5), 0.5, 1e-12);
  EXPECT_NEAR(vexa::normalizeAngle(2 * M_PI + 0.5), 0.5, 1e-12);
  EXPECT_NEAR(vexa::normalizeAngle(-2 * M_PI - 0.5), -0.5, 1e-12);
  EXPECT_NEAR(vexa::normalizeAngle(3 * M_PI / 2), -M_PI / 2, 1e-12);
  // Target 3.1 with the vehicle at -3.1: about 0.083 rad across the wrap.
  EXPECT_NEAR(std::fabs(vexa::normalizeAngle(3.1 - (-3.1))), 2 * M_PI - 6.2, 1e-12);
}

TEST(Bands, ArrivalIsStrictHeightAndHeadingIncludeTheTolerance)
{
  // Arrival: a distance equal to the tolerance is not arrival, in either direction.
  EXPECT_FALSE(vexa::insideArrivalBand(0.15, 0.0, 0.0, 0.15, 0.25));
  EXPECT_FALSE(vexa::insideArrivalBand(0.0, 0.0, 0.25, 0.15, 0.25));
  EXPECT_FALSE(vexa::insideArrivalBand(0.0, 0.0, -0.25, 0.15, 0.25));
  EXPECT_TRUE(vexa::insideArrivalBand(0.09, -0.11, 0.2499, 0.15, 0.25));
  EXPECT_FALSE(vexa::insideArrivalBand(0.09, -0.121, 0.0, 0.15, 0.25));  // hypot > 0.15

  // Height and heading: an error equal to the tolerance is inside.
  EXPECT_TRUE(vexa::insideBand(0.04, 0.04));
  EXPECT_TRUE(vexa::insideBand(-0.08, 0.08));
  EXPECT_FALSE(vexa::insideBand(0.0400001, 0.04));
  EXPECT_FALSE(vexa::insideBand(-0.0800001, 0.08));
}

TEST(Corrections, ValuesAtOrBelowTheBoundAndNaNBecomeTheBound)
{
  EXPECT_EQ(vexa::atLeast(2.0, 5.0), 5.0);
  EXPECT_EQ(vexa::atLeast(5.0, 5.0), 5.0);
  EXPECT_EQ(vexa::atLeast(5.5, 5.0), 5.5);
  EXPECT_EQ(vexa::atLeast(-3.0, 0.0), 0.0);
  EXPECT_EQ(vexa::atLeast(kNaN, 0.05), 0.05);
}
