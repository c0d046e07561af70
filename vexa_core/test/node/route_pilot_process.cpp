// The route_pilot program as its own process under a simulated clock: start-up failures, and
// both avoidance flights in lock-step with its setpoint stream while this test plays the vehicle.
#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <gtest/gtest.h>
#include <nav_msgs/Path.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int32.h>

#include <cmath>
#include <functional>

using vexa_test::LogLine;
using vexa_test::NodeProcess;
using vexa_test::Recorder;
using vexa_test::SimClock;
using vexa_test::linesContaining;
using vexa_test::linesWithText;
using vexa_test::waitFor;
using XmlRpc::XmlRpcValue;

namespace
{
const double kDt = 1.0 / 30.0;

XmlRpcValue agreedField()
{
  XmlRpcValue list;
  list[0] = vexa_test::pillarEntry(1, -0.8, -2.4);
  list[1] = vexa_test::pillarEntry(2, -0.8, -1.8);
  list[2] = vexa_test::pillarEntry(3, -2.05, -2.4);
  list[3] = vexa_test::pillarEntry(4, -2.05, -1.8);
  return list;
}

std::vector<LogLine> executorLines(const NodeProcess& p)
{
  return linesContaining(p.lines(), "[EXECUTOR]");
}

TEST(RoutePilotProcess, MalformedPillarEntryStopsTheProgram)
{
  struct Case
  {
    std::function<void(XmlRpcValue&)> spoil;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[](XmlRpcValue& l) { l[1] = std::string("pillar"); },
       "[EXECUTOR] Invalid pillar list: 'pillars' entry 1 is not a struct"},
      {[](XmlRpcValue& l) { l[0]["id"] = std::string("one"); },
       "[EXECUTOR] Invalid pillar list: 'pillars' entry 0: key 'id' is not an integer"},
      {[](XmlRpcValue& l) { l[1]["x"] = std::string("-0.8"); },
       "[EXECUTOR] Invalid pillar list: 'pillars' entry 1: key 'x' is not a number"},
      {[](XmlRpcValue& l) { XmlRpcValue e; e["id"] = 4; e["x"] = 1.0; l[3] = e; },
       "[EXECUTOR] Invalid pillar list: 'pillars' entry 3: key 'y' is missing"},
  };
  for (const auto& c : cases)
  {
    ros::param::del("/route_pilot");
    XmlRpcValue list = agreedField();
    c.spoil(list);
    ros::param::set("/route_pilot/pillars", list);
    NodeProcess p("route_pilot");
    ASSERT_TRUE(p.waitForExit(60.0)) << c.line;
    EXPECT_EQ(p.exitStatus(), 1) << c.line;
    const auto errors = [&] {
      std::vector<LogLine> out;
      for (const auto& l : p.lines())
        if (l.level == "ERROR")
          out.push_back(l);
      return out;
    }();
    ASSERT_EQ(errors.size(), 1u) << p.output();
    EXPECT_EQ(errors[0].text, c.line);
    // It never got as far as its ready line.
    EXPECT_TRUE(linesContaining(p.lines(), "executor ready").empty());
  }
  ros::param::del("/route_pilot");
}

TEST(RoutePilotProcess, MissingPillarListKeepsRunning)
{
  ros::param::del("/route_pilot");
  NodeProcess p("route_pilot");
  ASSERT_TRUE(p.waitForLine("[EXECUTOR] Fixed-route velocity executor ready. Cruise speed: 0.80 m/s.", 30.0))
      << p.output();
  const auto lines = executorLines(p);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].text, "[EXECUTOR] Parameter '~pillars' is missing or invalid.");
  EXPECT_TRUE(p.running());
  p.stop();
}

class Flight : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ros::param::del("/route_pilot");
    ros::param::set("/route_pilot/pillars", agreedField());
    ros::param::set("/route_pilot/configuration_ready", true);
    ros::param::set("/route_pilot/start_y", -2.1);
    node_.reset(new NodeProcess("route_pilot"));
    ASSERT_TRUE(node_->waitForLine("[EXECUTOR] Fixed-route velocity executor ready. Cruise speed: 0.80 m/s.", 30.0))
        << node_->output();
    for (auto* pub : {&pose_pub_, &trigger_pub_, &combo_pub_, &return_pub_})
      ASSERT_TRUE(vexa_test::waitForSubscribers(*pub, 1, 30.0));
    ASSERT_TRUE(waitFor([&] { return cmd_.connected() && arrived_.connected(); }, 30.0));
  }
  void TearDown() override
  {
    node_->stop();
    ros::param::del("/route_pilot");
  }

  void publishPose()
  {
    geometry_msgs::PoseStamped m;
    m.header.stamp = clock_.now();
    m.header.frame_id = "map";
    m.pose.position.x = x_;
    m.pose.position.y = y_;
    m.pose.position.z = z_;
    m.pose.orientation.w = 1.0;
    pose_pub_.publish(m);
  }
  bool hasLine(const std::string& text) const { return !linesWithText(node_->lines(), text).empty(); }
  // Steps the clock until the node has answered with `text`.
  bool stepUntilLine(const std::string& text)
  {
    return clock_.stepUntil([&] { return hasLine(text); }, kDt, 30.0);
  }
  bool setpointAt(const ros::Time& t) const
  {
    const auto e = cmd_.entries();
    return !e.empty() && e.back().msg.header.stamp == t;
  }
  // After a change of mode: steps until a setpoint comes, then until one comes at the clock's time,
  // so that from here on every step gives one cycle.
  bool catchUp(std::size_t before)
  {
    if (!clock_.stepUntil([&] { return cmd_.size() > before; }, kDt, 30.0))
      return false;
    return waitFor([&] { return setpointAt(clock_.now()); }, 10.0);
  }
  // One cycle as the vehicle: move along the last setpoint, report the pose, step the clock, and
  // wait for the node's setpoint of that cycle, or for an arrival message from an earlier cycle
  // (after which the idle node publishes no more setpoints).
  bool flyCycle(std::size_t arrivals_before)
  {
    const auto e = cmd_.entries();
    const auto& v = e.back().msg.twist.linear;
    x_ += v.x * kDt;
    y_ += v.y * kDt;
    z_ += v.z * kDt;
    publishPose();
    clock_.advance(kDt);
    const ros::Time t = clock_.now();
    return waitFor([&] { return setpointAt(t) || arrived_.size() > arrivals_before; }, 10.0);
  }
  // Flies until the route's arrival message; the completion cycle has published two setpoints with
  // one stamp, the follower's zero and the completion's (waited for, since the arrival may overtake
  // them on its own connection). Returns the number of cycles flown, or -1.
  int flyToCompletion()
  {
    const std::size_t arrivals_before = arrived_.size();
    for (int i = 0; i < 3000; ++i)
    {
      if (!flyCycle(arrivals_before))
        return -1;
      if (arrived_.size() > arrivals_before)
      {
        const bool pair = waitFor([&] {
          const auto e = cmd_.entries();
          return e.size() >= 2 && e[e.size() - 2].msg.header.stamp == e.back().msg.header.stamp;
        });
        return pair ? i + 1 : -1;
      }
    }
    return -1;
  }

  ros::NodeHandle nh_;
  SimClock clock_{nh_, 1000.0};
  ros::Publisher pose_pub_ = nh_.advertise<geometry_msgs::PoseStamped>("/mavros/local_position/pose", 10);
  ros::Publisher trigger_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/trigger_detection", 1);
  ros::Publisher combo_pub_ = nh_.advertise<std_msgs::Int32>("/vexa/detection_result", 1);
  ros::Publisher return_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/trigger_return_avoidance", 1);
  Recorder<geometry_msgs::TwistStamped> cmd_{nh_, "/mavros/setpoint_velocity/cmd_vel"};
  Recorder<std_msgs::Empty> arrived_{nh_, "/vexa/arrived_at_drop_zone"};
  std::unique_ptr<NodeProcess> node_;
  double x_ = 0.0, y_ = -2.1, z_ = 0.8;
};

TEST_F(Flight, ForwardAndReturnAvoidance)
{
  // A trigger before any pose is refused and nothing is published.
  trigger_pub_.publish(std_msgs::Empty());
  ASSERT_TRUE(stepUntilLine("[EXECUTOR] Refusing to fly: no local pose received."));
  for (int i = 0; i < 10; ++i)
    clock_.advance(kDt);

  // The pose has arrived once the return trigger is refused for want of a forward route.
  const std::string no_route = "[EXECUTOR] Return avoidance refused: no recorded forward empty-pillar route.";
  ASSERT_TRUE(clock_.stepUntil(
      [&] {
        if (hasLine(no_route))
          return true;
        publishPose();
        return_pub_.publish(std_msgs::Empty());
        return false;
      },
      kDt, 30.0));
  EXPECT_EQ(cmd_.size(), 0u);

  // Holding: one zero setpoint in every cycle.
  trigger_pub_.publish(std_msgs::Empty());
  ASSERT_TRUE(catchUp(0));
  EXPECT_TRUE(hasLine(
      "[EXECUTOR] Triggered at configured start. Holding position while waiting for pillar combination."));
  const std::size_t held = cmd_.size();
  ASSERT_TRUE(clock_.stepInLockstep(15, kDt, [&](const ros::Time& t) { return setpointAt(t); }));
  const auto holding = cmd_.messages();
  ASSERT_EQ(holding.size(), held + 15);
  for (const auto& s : holding)
  {
    EXPECT_EQ(s.header.frame_id, "map");
    EXPECT_EQ(s.twist.linear.x, 0.0);
    EXPECT_EQ(s.twist.linear.y, 0.0);
    EXPECT_EQ(s.twist.linear.z, 0.0);
  }

  // Code 13: fly through position 2 to position 4.
  std_msgs::Int32 code;
  code.data = 13;
  combo_pub_.publish(code);
  ASSERT_TRUE(clock_.stepUntil([&] { return hasLine("[EXECUTOR] Combination 13 selected. Following fixed route "
                                                    "with 2 intermediate points at 0.80 m/s."); },
                               kDt, 30.0, [&](const ros::Time& t) { return setpointAt(t); }));
  ASSERT_GT(flyToCompletion(), 0);
  EXPECT_TRUE(hasLine("[EXECUTOR] Route 13: turn point 1/1 reached."));
  EXPECT_TRUE(hasLine("[EXECUTOR] Forward route 13 complete. Returning control."));
  EXPECT_LE(std::hypot(x_ + 2.05, y_ + 1.8), 0.15 + 0.03);  // the pose may trail one cycle
  ASSERT_TRUE(arrived_.waitForCount(1));
  const auto forward = cmd_.entries();
  const ros::Time finished = forward.back().msg.header.stamp;

  // Idle: nothing until the return trigger; then the route back through 4 to 2.
  for (int i = 0; i < 10; ++i)
  {
    publishPose();
    clock_.advance(kDt);
  }
  const ros::Time return_sent = clock_.now();
  return_pub_.publish(std_msgs::Empty());
  ASSERT_TRUE(catchUp(forward.size()));
  const auto after = cmd_.entries();
  EXPECT_GE(after[forward.size()].msg.header.stamp, return_sent);
  EXPECT_GT(after[forward.size()].msg.header.stamp, finished + ros::Duration(kDt * 5));
  {
    Recorder<nav_msgs::Path> path(nh_, "/vexa/avoidance_route");
    ASSERT_TRUE(path.waitForCount(1));
    const auto poses = path.messages().back().poses;
    ASSERT_EQ(poses.size(), 3u);
    EXPECT_NEAR(poses[1].pose.position.x, -2.05, 1e-12);
    EXPECT_NEAR(poses[1].pose.position.y, -1.8, 1e-12);
    EXPECT_NEAR(poses[2].pose.position.x, -0.8, 1e-12);
    EXPECT_NEAR(poses[2].pose.position.y, -1.8, 1e-12);
  }
  ASSERT_GT(flyToCompletion(), 0);
  EXPECT_TRUE(hasLine("[EXECUTOR] Return avoidance started. Reversing 2 recorded empty-pillar points."));
  EXPECT_TRUE(hasLine("[EXECUTOR] Return route 13 complete. Returning control."));
  EXPECT_LE(std::hypot(x_ + 0.8, y_ + 1.8), 0.15 + 0.03);
  ASSERT_TRUE(arrived_.waitForCount(2));
  EXPECT_EQ(arrived_.size(), 2u);  // the forward route's came before the return's, and only once
  // Past the refusals before the accepted trigger, nothing was logged at ERROR.
  bool accepted = false;
  for (const auto& l : node_->lines())
  {
    accepted = accepted || l.text == "[EXECUTOR] Triggered at configured start. Holding position while waiting "
                                     "for pillar combination.";
    if (accepted)
      EXPECT_NE(l.level, "ERROR") << l.text;
  }
  EXPECT_TRUE(accepted);
}

}  // namespace

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "route_pilot_process_test");
}
