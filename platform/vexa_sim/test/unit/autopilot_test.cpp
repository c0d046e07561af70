/*
 * Checks the autopilot's mode, arming, setpoint and landing rules without ROS, on a clock the
 * tests advance by hand in 1/240 s steps. The fixture's run() feeds position setpoints and steps
 * the autopilot, and its time carries over from one call to the next, so mode and arming requests
 * between runs are made at the current time. The flight tests share one order: a second of
 * streaming, OFFBOARD, arming, then a climb. Notes returned by the steps inside run() pile up for
 * the tests to inspect.
 */
#include "vexa_sim/autopilot.h"

#include <gtest/gtest.h>

#include <cmath>

using vexa_sim::Autopilot;
using vexa_sim::AutopilotConfig;
using vexa_sim::Vec3;
using vexa_sim::VehicleLimits;

namespace
{
constexpr double kDt = 1.0 / 240.0;

class AutopilotTest : public ::testing::Test
{
protected:
  Autopilot ap{AutopilotConfig(), VehicleLimits()};
  double t = 10.0;
  std::vector<std::string> notes;

  // Runs for `seconds`, sending a position setpoint every `period` seconds when period > 0.
  void run(double seconds, double period, const Vec3& target = Vec3{0, 0, 0.8})
  {
    // The first setpoint goes out at once, so back-to-back runs with the same period continue one
    // even stream.
    double next = t;
    const double end = t + seconds;
    // The 1e-9 absorbs the rounding that builds up from adding kDt, which could otherwise add a
    // step or send a setpoint one step late: a 0.05 s period is exactly 12 steps.
    while (t < end - 1e-9)
    {
      if (period > 0 && t >= next - 1e-9)
      {
        ap.positionSetpoint(t, target, false, 0.0);
        next += period;
      }
      for (const auto& n : ap.step(t, kDt))
        notes.push_back(n);
      t += kDt;
    }
  }
};
}  // namespace

TEST_F(AutopilotTest, OffboardNeedsAStreamOfSetpoints)
{
  EXPECT_EQ(ap.mode(), "MANUAL");
  EXPECT_FALSE(ap.requestMode(t, "OFFBOARD"));  // nothing sent yet
  run(1.0, 0.05);
  EXPECT_TRUE(ap.requestMode(t, "OFFBOARD"));
  EXPECT_EQ(ap.mode(), "OFFBOARD");

  Autopilot stale{AutopilotConfig(), VehicleLimits()};
  stale.positionSetpoint(1.0, Vec3{0, 0, 0.8}, false, 0.0);
  EXPECT_TRUE(stale.requestMode(1.5, "OFFBOARD"));  // exactly 0.5 s old still streams
  Autopilot late{AutopilotConfig(), VehicleLimits()};
  late.positionSetpoint(1.0, Vec3{0, 0, 0.8}, false, 0.0);
  EXPECT_FALSE(late.requestMode(1.6, "OFFBOARD"));
  EXPECT_FALSE(late.requestMode(1.6, "POSCTL"));  // not one this autopilot flies
  EXPECT_EQ(late.mode(), "MANUAL");
}

TEST_F(AutopilotTest, FliesOnlyWhenArmedInOffboard)
{
  run(1.0, 0.05);
  ASSERT_TRUE(ap.requestMode(t, "OFFBOARD"));
  run(2.0, 0.05);
  EXPECT_TRUE(ap.vehicle().onGround());  // not armed
  EXPECT_TRUE(ap.requestArming(t, true));
  run(4.0, 0.05);
  EXPECT_NEAR(ap.vehicle().position().z, 0.8, 0.02);
  EXPECT_TRUE(notes.empty());
  EXPECT_NEAR(ap.largestOffboardGap(), 0.05, 1e-6);
}

TEST_F(AutopilotTest, SilenceOfMoreThanHalfASecondLeavesOffboardAndHolds)
{
  run(1.0, 0.05);
  ap.requestMode(t, "OFFBOARD");
  ap.requestArming(t, true);
  run(4.0, 0.05);
  // The last setpoint went out 0.05 s before this silence began, so the final step here sees it
  // just under 0.5 s old; the next run crosses the limit.
  run(0.45, 0.0);
  EXPECT_EQ(ap.mode(), "OFFBOARD");
  run(0.2, 0.0);
  ASSERT_EQ(ap.mode(), "AUTO.LOITER");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("leaving OFFBOARD for AUTO.LOITER"), std::string::npos);
  EXPECT_GT(ap.largestOffboardGap(), 0.5);
  EXPECT_LT(ap.largestOffboardGap(), 0.5 + 2 * kDt);
  const Vec3 held = ap.vehicle().position();
  run(3.0, 0.0);
  EXPECT_NEAR(ap.vehicle().position().z, held.z, 0.02);
  EXPECT_TRUE(ap.armed());
}

TEST_F(AutopilotTest, FollowsTheMostRecentOfPositionAndVelocitySetpoints)
{
  run(1.0, 0.05);
  ap.requestMode(t, "OFFBOARD");
  ap.requestArming(t, true);
  run(4.0, 0.05);
  for (int i = 0; i < 60; ++i)  // 2 s of velocity setpoints at 30 Hz
  {
    ap.velocitySetpoint(t, Vec3{0.5, 0.0, 0.0}, 0.0);
    // Eight steps of 1/240 s make one 1/30 s period, and t advances here because run() is not
    // used.
    for (int k = 0; k < 8; ++k, t += kDt)
      ap.step(t, kDt);
  }
  EXPECT_NEAR(ap.vehicle().velocity().x, 0.5, 1e-3);
  EXPECT_GT(ap.vehicle().position().x, 0.7);
  run(6.0, 0.05, Vec3{0, 0, 0.8});  // back to a position stream
  EXPECT_NEAR(ap.vehicle().position().x, 0.0, 0.01);
  EXPECT_EQ(ap.mode(), "OFFBOARD");
}

TEST_F(AutopilotTest, LandTouchesDownThenDisarms)
{
  run(1.0, 0.05);
  ap.requestMode(t, "OFFBOARD");
  ap.requestArming(t, true);
  // A target away from the origin shows that landing comes down where the vehicle was, not at the
  // start point.
  run(4.0, 0.05, Vec3{1.0, -1.0, 0.8});
  EXPECT_FALSE(ap.requestArming(t, false));  // not in the air
  EXPECT_TRUE(ap.armed());
  ASSERT_TRUE(ap.requestMode(t, "AUTO.LAND"));
  const double start = t;
  double touchdown = -1, disarm = -1;
  while (t < start + 10.0 && disarm < 0)
  {
    for (const auto& n : ap.step(t, kDt))
    {
      if (n.find("Touchdown") != std::string::npos)
        touchdown = t + kDt;
      if (n.find("disarmed") != std::string::npos)
        disarm = t + kDt;
    }
    t += kDt;
  }
  ASSERT_GT(touchdown, 0);
  ASSERT_GT(disarm, 0);
  // 0.8 m at 0.5 m/s, plus the time to reach that speed.
  EXPECT_NEAR(touchdown - start, 0.8 / 0.5, 0.3);
  EXPECT_NEAR(disarm - touchdown, 1.0, 2 * kDt);
  EXPECT_FALSE(ap.armed());
  EXPECT_EQ(ap.mode(), "AUTO.LAND");
  EXPECT_NEAR(ap.vehicle().position().x, 1.0, 0.02);
  EXPECT_NEAR(ap.vehicle().position().y, -1.0, 0.02);
  EXPECT_EQ(ap.vehicle().position().z, 0.0);
}

TEST(YawFromQuaternion, ReadsHeadingAndRejectsAZeroQuaternion)
{
  double yaw = 0;
  // A rotation about z holds the half angle, so sin and cos of 0.75 give a yaw of 1.5.
  ASSERT_TRUE(vexa_sim::yawFromQuaternion(0, 0, std::sin(0.75), std::cos(0.75), yaw));
  EXPECT_NEAR(yaw, 1.5, 1e-12);
  ASSERT_TRUE(vexa_sim::yawFromQuaternion(0, 0, 2 * std::sin(-1.0), 2 * std::cos(-1.0), yaw));  // not normalised
  EXPECT_NEAR(yaw, -2.0, 1e-12);
  EXPECT_FALSE(vexa_sim::yawFromQuaternion(0, 0, 0, 0, yaw));
}
