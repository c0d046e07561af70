// The simulated vehicle as a mission program meets it: OFFBOARD only with a setpoint stream, a
// take-off to the streamed position with every 20 Hz cycle of the program run (lock-step clock),
// the drop out of OFFBOARD after 0.5 s without setpoints, and AUTO.LAND ending disarmed on the
// ground.
#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <gtest/gtest.h>
#include <mavros_msgs/CommandBool.h>
#include <mavros_msgs/SetMode.h>
#include <mavros_msgs/State.h>
#include <ros/ros.h>

namespace
{
using vexa_test::waitFor;

constexpr double kWait = 20.0;  // wall seconds: only bounds a hung wait

class VehicleTest : public ::testing::Test
{
protected:
  VehicleTest()
  {
    setpoint_pub_ = nh_.advertise<geometry_msgs::PoseStamped>("/mavros/setpoint_position/local", 10);
  }

  mavros_msgs::State state()
  {
    const auto all = states_.messages();
    return all.empty() ? mavros_msgs::State() : all.back();
  }
  geometry_msgs::PoseStamped pose()
  {
    const auto all = poses_.messages();
    return all.empty() ? geometry_msgs::PoseStamped() : all.back();
  }
  bool setMode(const std::string& mode)
  {
    mavros_msgs::SetMode srv;
    srv.request.custom_mode = mode;
    return ros::service::call("/mavros/set_mode", srv) && srv.response.mode_sent;
  }
  bool arm(bool value)
  {
    mavros_msgs::CommandBool srv;
    srv.request.value = value;
    return ros::service::call("/mavros/cmd/arming", srv) && srv.response.success;
  }
  // Streams (0, 0, 0.8) at 20 Hz for `seconds` of simulated time, like the mission's loop.
  void stream(double seconds)
  {
    ros::Rate rate(20.0);
    const ros::Time end = ros::Time::now() + ros::Duration(seconds);
    while (ros::ok() && ros::Time::now() < end)
    {
      geometry_msgs::PoseStamped sp;
      sp.header.stamp = ros::Time::now();
      sp.header.frame_id = "map";
      sp.pose.position.z = 0.8;
      sp.pose.orientation.w = 1.0;
      setpoint_pub_.publish(sp);
      sent_.push_back(sp.header.stamp.toSec());
      rate.sleep();
    }
  }

  ros::NodeHandle nh_;
  ros::Publisher setpoint_pub_;
  vexa_test::Recorder<mavros_msgs::State> states_{nh_, "/mavros/state", 100};
  vexa_test::Recorder<geometry_msgs::PoseStamped> poses_{nh_, "/mavros/local_position/pose", 100};
  std::vector<double> sent_;
};
}  // namespace

TEST_F(VehicleTest, OffboardFlightStreamLossAndLanding)
{
  ASSERT_TRUE(waitFor([&] { return state().connected; }, kWait));
  ASSERT_TRUE(ros::service::waitForService("/mavros/set_mode", 10000));
  EXPECT_EQ(state().mode, "MANUAL");
  EXPECT_FALSE(state().armed);
  EXPECT_FALSE(setMode("OFFBOARD"));  // no setpoints yet

  stream(1.0);
  ASSERT_TRUE(setMode("OFFBOARD"));
  ASSERT_TRUE(arm(true));
  const double poses_before = poses_.size();
  const double t0 = ros::Time::now().toSec();
  stream(1.5);
  EXPECT_FALSE(arm(false));  // refused in the air
  sent_.clear();
  stream(3.0);
  const double t1 = ros::Time::now().toSec();
  EXPECT_GE((poses_.size() - poses_before) / (t1 - t0), 30.0);  // local pose rate in simulated time
  EXPECT_NEAR(pose().pose.position.z, 0.8, 0.03);
  EXPECT_EQ(pose().header.frame_id, "map");
  ASSERT_TRUE(waitFor([&] { return state().mode == "OFFBOARD" && state().armed; }, kWait));

  // Lock-step: the 20 Hz loop ran every cycle, however fast the clock went.
  ASSERT_GE(sent_.size(), 59u);
  for (size_t i = 1; i < sent_.size(); ++i)
    ASSERT_NEAR(sent_[i] - sent_[i - 1], 0.05, 1e-3) << "cycle " << i;

  // Silence: the vehicle leaves OFFBOARD once no setpoint has come for more than 0.5 s.
  const double last = sent_.back();
  ASSERT_TRUE(waitFor([&] { return state().mode != "OFFBOARD"; }, kWait));
  mavros_msgs::State dropped;
  const auto states = states_.messages();
  for (auto it = states.rbegin(); it != states.rend() && it->mode != "OFFBOARD"; ++it)
    dropped = *it;  // the first state report after the change
  EXPECT_EQ(dropped.mode, "AUTO.LOITER");
  EXPECT_GT(dropped.header.stamp.toSec() - last, 0.5);
  EXPECT_LT(dropped.header.stamp.toSec() - last, 0.52);
  EXPECT_TRUE(dropped.armed);
  const double held_since = ros::Time::now().toSec();
  ASSERT_TRUE(waitFor([&] { return ros::Time::now().toSec() > held_since + 2.0; }, kWait));
  EXPECT_NEAR(pose().pose.position.z, 0.8, 0.03);  // holds where it was

  ASSERT_TRUE(setMode("AUTO.LAND"));
  ASSERT_TRUE(waitFor([&] { return !state().armed; }, kWait));
  const mavros_msgs::State disarmed = state();
  EXPECT_EQ(disarmed.mode, "AUTO.LAND");
  // The state and the pose travel on separate connections: the pose of the disarm's moment is the
  // first one stamped at or after it, which may still be on its way.
  geometry_msgs::PoseStamped at_disarm;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& p : poses_.messages())
      if (p.header.stamp >= disarmed.header.stamp)
      {
        at_disarm = p;
        return true;
      }
    return false;
  }, kWait));
  EXPECT_EQ(at_disarm.pose.position.z, 0.0);
}

int main(int argc, char** argv) { return vexa_test::runNodeTests(argc, argv, "vehicle_test", 1); }
