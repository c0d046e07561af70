/*
 * Steps a simulated vehicle at a fixed rate and checks its motion against its own limits. Small
 * builders make a position or velocity demand, and fly() holds it for a given time while checking
 * every step. The model keeps its state between calls, so successive fly() calls in a test
 * continue one flight. The heading test steps the model itself, because fly() does not check yaw.
 */
#include "vexa_sim/vehicle_model.h"

#include <gtest/gtest.h>

#include <cmath>

using vexa_sim::Demand;
using vexa_sim::Vec3;
using vexa_sim::VehicleLimits;
using vexa_sim::VehicleModel;

namespace
{
// Loops written as n * 240 steps cover n seconds only while this stays 1/240.
constexpr double kDt = 1.0 / 240.0;

Demand positionDemand(double x, double y, double z)
{
  Demand d;
  d.kind = Demand::Kind::Position;
  d.position.x = x;
  d.position.y = y;
  d.position.z = z;
  return d;
}

Demand velocityDemand(double vx, double vy, double vz, double yaw_rate = 0.0)
{
  Demand d;
  d.kind = Demand::Kind::Velocity;
  d.velocity.x = vx;
  d.velocity.y = vy;
  d.velocity.z = vz;
  d.yaw_rate = yaw_rate;
  return d;
}

// Flies `seconds` and checks the speed and acceleration limits at every step.
void fly(VehicleModel& v, const Demand& d, double seconds)
{
  const VehicleLimits& l = v.limits();
  // Rounding keeps a quotient just below a whole number from losing a step; a duration of kDt
  // gives exactly one.
  for (int i = 0; i < static_cast<int>(std::lround(seconds / kDt)); ++i)
  {
    // A copy, so it still holds the old velocity after step().
    const Vec3 before = v.velocity();
    v.step(d, kDt);
    const Vec3& after = v.velocity();
    // A failed ASSERT leaves fly() only; the calling test carries on.
    ASSERT_LE(std::hypot(after.x, after.y), l.max_horizontal_speed + 1e-9);
    ASSERT_LE(after.z, l.max_climb_speed + 1e-9);
    ASSERT_GE(after.z, -l.max_descent_speed - 1e-9);
    // Read after the step, so the step that touches down is exempt from the acceleration limit.
    if (!v.onGround())
    {
      ASSERT_LE(std::hypot(after.x - before.x, after.y - before.y), l.max_acceleration * kDt + 1e-9);
      ASSERT_LE(std::fabs(after.z - before.z), l.max_acceleration * kDt + 1e-9);
    }
    ASSERT_GE(v.position().z, l.ground_z);
  }
}
}  // namespace

TEST(VehicleModel, TakesOffToAPositionWithoutOvershootAndWithinItsLimits)
{
  VehicleModel v;
  double highest = 0.0;
  for (int i = 0; i < 5 * 240; ++i)
  {
    // One step per call, so that the peak height between steps is not missed.
    fly(v, positionDemand(0.0, 0.0, 0.8), kDt);
    highest = std::max(highest, v.position().z);
  }
  EXPECT_NEAR(v.position().z, 0.8, 0.01);
  EXPECT_LT(highest, 0.8 + 0.03);
  EXPECT_NEAR(v.position().x, 0.0, 1e-9);
}

TEST(VehicleModel, LongMoveRunsAtTheSpeedLimitThenSettles)
{
  VehicleModel v(VehicleLimits(), Vec3{0, 0, 1.0});
  // Three seconds must end well before arrival, while the vehicle is still cruising.
  fly(v, positionDemand(10.0, 0.0, 1.0), 3.0);
  EXPECT_NEAR(v.velocity().x, v.limits().max_horizontal_speed, 1e-3);
  fly(v, positionDemand(10.0, 0.0, 1.0), 10.0);
  EXPECT_NEAR(v.position().x, 10.0, 0.01);
  EXPECT_NEAR(v.position().z, 1.0, 1e-6);
}

TEST(VehicleModel, FollowsAVelocityDemandAndStopsWhenItIsZero)
{
  VehicleModel v(VehicleLimits(), Vec3{0, 0, 0.8});
  fly(v, velocityDemand(0.8, -0.4, 0.0), 2.0);
  EXPECT_NEAR(v.velocity().x, 0.8, 1e-3);
  EXPECT_NEAR(v.velocity().y, -0.4, 1e-3);
  // Decay from 0.8 m/s at 0.2 s covers about 0.8 * 0.2 = 0.16 m, inside the 0.2 m allowed below.
  const double x_moving = v.position().x;
  fly(v, velocityDemand(0, 0, 0), 2.0);
  EXPECT_NEAR(v.velocity().x, 0.0, 1e-3);
  // Stops within a short distance: first-order response with a 0.2 s time constant.
  EXPECT_LT(v.position().x - x_moving, 0.8 * 0.25);
  EXPECT_NEAR(v.position().z, 0.8, 1e-9);
  EXPECT_NEAR(v.yaw(), 0.0, 1e-12);  // no yaw rate asked, no turn
}

TEST(VehicleModel, TurnsToTheDemandedHeadingTheShortWayAtALimitedRate)
{
  struct Case { double from, to; };
  // The last two cross the ±pi seam: -3.1 to 3.1 is a turn of about -0.083, not 6.2, and 3.0 to
  // -2.0 is about +1.283, not -5.
  for (const Case c : {Case{0.0, 1.5707963}, Case{-3.1, 3.1}, Case{3.0, -2.0}})
  {
    SCOPED_TRACE(c.from);
    VehicleModel v(VehicleLimits(), Vec3{0, 0, 1.0}, c.from);
    Demand d = positionDemand(0, 0, 1.0);
    d.has_yaw = true;
    d.yaw = c.to;
    double travelled = 0.0, previous = v.yaw();
    for (int i = 0; i < 4 * 240; ++i)
    {
      v.step(d, kDt);
      // Without wrapping, crossing the seam would look like nearly a full turn in one step.
      const double change = vexa_sim::wrapAngle(v.yaw() - previous);
      ASSERT_LE(std::fabs(change), v.limits().max_yaw_rate * kDt + 1e-9);
      travelled += std::fabs(change);
      previous = v.yaw();
    }
    EXPECT_NEAR(vexa_sim::wrapAngle(v.yaw() - c.to), 0.0, 1e-3);
    // Summing absolute changes exposes a long way round or a swing back, which the final heading
    // alone would hide.
    EXPECT_NEAR(travelled, std::fabs(vexa_sim::wrapAngle(c.to - c.from)), 1e-3);
  }
}

TEST(VehicleModel, StaysOnTheGroundUnlessAskedToClimb)
{
  VehicleModel v;
  fly(v, Demand(), 1.0);  // idle
  fly(v, velocityDemand(0.5, 0.5, -0.5, 1.0), 1.0);  // pushed sideways and down on the ground
  // Exact equality: on the ground the demand must not move the vehicle at all.
  EXPECT_EQ(v.position().x, 0.0);
  EXPECT_EQ(v.position().y, 0.0);
  EXPECT_EQ(v.position().z, 0.0);
  EXPECT_EQ(v.yaw(), 0.0);
  EXPECT_TRUE(v.onGround());
  fly(v, velocityDemand(0, 0, 0.5), 1.0);
  EXPECT_FALSE(v.onGround());
}

TEST(VehicleModel, SinksToTheGroundWhenIdleInTheAirAndStopsThere)
{
  VehicleModel v(VehicleLimits(), Vec3{1.0, 2.0, 0.5});
  // Landing from 0.5 m within 3 s needs an average descent of at least 0.17 m/s.
  fly(v, Demand(), 3.0);
  EXPECT_TRUE(v.onGround());
  EXPECT_EQ(v.position().z, 0.0);
  EXPECT_NEAR(v.position().x, 1.0, 1e-9);
}
