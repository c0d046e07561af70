// routes.launch, made ready as the simulation makes it, configures the program completely: it
// starts without a configuration complaint, and every code of the example field gives a route
// that passes its clearance check.
#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <gtest/gtest.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int32.h>

using vexa_test::NodeProcess;
using vexa_test::linesContaining;
using vexa_test::linesWithText;

TEST(RoutesLaunch, ExampleFieldIsReadyAndEveryCodeClears)
{
  ros::NodeHandle nh;
  vexa_test::SimClock clock(nh, 1000.0);
  auto pose_pub = nh.advertise<geometry_msgs::PoseStamped>("/mavros/local_position/pose", 10);
  auto trigger_pub = nh.advertise<std_msgs::Empty>("/vexa/trigger_detection", 1);
  auto combo_pub = nh.advertise<std_msgs::Int32>("/vexa/detection_result", 1);

  NodeProcess p("route_pilot");
  ASSERT_TRUE(p.waitForLine("[EXECUTOR] Fixed-route velocity executor ready. Cruise speed: 0.80 m/s.", 30.0))
      << p.output();
  EXPECT_EQ(linesContaining(p.lines(), "[EXECUTOR]").size(), 1u) << p.output();  // no warning, no error
  for (auto* pub : {&pose_pub, &trigger_pub, &combo_pub})
    ASSERT_TRUE(vexa_test::waitForSubscribers(*pub, 1, 30.0));

  geometry_msgs::PoseStamped pose;
  pose.header.frame_id = "map";
  pose.pose.position.y = -2.1;
  pose.pose.position.z = 0.8;
  pose.pose.orientation.w = 1.0;
  const std::string at_start =
      "[EXECUTOR] Triggered at configured start. Holding position while waiting for pillar combination.";
  ASSERT_TRUE(clock.stepUntil(
      [&] {
        if (!linesWithText(p.lines(), at_start).empty())
          return true;
        pose_pub.publish(pose);
        trigger_pub.publish(std_msgs::Empty());  // refused until the pose has arrived
        return false;
      },
      1.0 / 30, 30.0));
  // Each code rebuilds the route from the start point while the route is flown; each must clear.
  for (int code : {13, 14, 23, 24})
  {
    std_msgs::Int32 m;
    m.data = code;
    combo_pub.publish(m);
    const std::string selected = "[EXECUTOR] Combination " + std::to_string(code) +
                                 " selected. Following fixed route with 2 intermediate points at 0.80 m/s.";
    ASSERT_TRUE(clock.stepUntil([&] { return !linesWithText(p.lines(), selected).empty(); }, 1.0 / 30, 30.0))
        << p.output();
  }
  EXPECT_TRUE(linesContaining(p.lines(), "clearance").empty());
  p.stop();
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "route_pilot_launch_test");
}
