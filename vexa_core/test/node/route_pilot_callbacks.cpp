// route_pilot's executor built in this process under simulated time: its callbacks and control
// cycles are called one by one, so every setpoint, route and log line can be checked exactly.
#include "vexa_core/common/xml_params.h"
#include "vexa_core/trajectory_executor.h"
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <nav_msgs/Path.h>
#include <visualization_msgs/Marker.h>

#include <boost/make_shared.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using vexa_test::LogCapture;
using vexa_test::LogLine;
using vexa_test::Recorder;
using vexa_test::linesContaining;
using vexa_test::linesWithText;
using XmlRpc::XmlRpcValue;

namespace vexa
{
// Drives one executor's callbacks and control cycles and reads its state.
class TrajectoryExecutorProbe
{
public:
  // The probe keeps only a reference, so it must be destroyed before the executor it drives. That
  // is why the fixture and the tests reset probe_ first and exec_ second.
  explicit TrajectoryExecutorProbe(TrajectoryExecutor& e) : e_(e) {}

  void pose(double x, double y, double z, const std::string& frame = "map")
  {
    // The orientation is the unit quaternion because a pose whose quaternion has zero length is
    // dropped on arrival. A default-constructed pose passed to the other overload would therefore
    // not count as a pose at all.
    geometry_msgs::Pose p;
    p.position.x = x;
    p.position.y = y;
    p.position.z = z;
    p.orientation.w = 1.0;
    pose(p, frame);
  }
  void pose(const geometry_msgs::Pose& pose, const std::string& frame = "map")
  {
    auto m = boost::make_shared<geometry_msgs::PoseStamped>();
    m->header.frame_id = frame;
    // The stamp is the simulated time of the call, so a pose grows older only when the test
    // advances the clock. Tests that run for long must send poses again or the route stops on a
    // stale one.
    m->header.stamp = ros::Time::now();
    m->pose = pose;
    e_.poseCallback(m);
  }
  // The callbacks are called directly on the test's thread, so their effect on the executor's
  // state is complete when the call returns. Only what they publish travels through ROS and has to
  // be waited for.
  void trigger() { e_.triggerCallback(boost::make_shared<std_msgs::Empty>()); }
  void returnTrigger() { e_.returnTriggerCallback(boost::make_shared<std_msgs::Empty>()); }
  void code(int c)
  {
    auto m = boost::make_shared<std_msgs::Int32>();
    m->data = c;
    e_.comboCallback(m);
  }
  // Runs one control step at whatever the simulated time is now. It does not advance the clock
  // itself; the fixture's cycle() does that first.
  void cycle() { e_.controlStep(); }

  bool active() const { return e_.active_; }
  bool following() const { return e_.following_route_; }
  std::size_t index() const { return e_.route_index_; }
  const std::vector<RoutePoint>& route() const { return e_.route_; }
  const std::vector<Pillar>& pillars() const { return e_.pillars_; }
  const std::vector<Point2D>& emptyPoints() const { return e_.empty_points_; }
  const geometry_msgs::TwistStamped& lastCommand() const { return e_.last_command_; }
  geometry_msgs::Point position() const { return e_.current_pose_.pose.position; }
  // True once both the setpoint and the arrival publishers have a subscriber. Messages published
  // before that would be lost to the recorders, and tests that count them exactly would fail.
  bool connected() const
  {
    return e_.velocity_pub_.getNumSubscribers() > 0 && e_.arrived_pub_.getNumSubscribers() > 0;
  }
  // Gathers the executor's members into one RouteParams, so a test sees the values in force after
  // the constructor's corrections and not the ones that were set on the parameter server.
  route::RouteParams params() const
  {
    route::RouteParams p;
    p.configuration_ready = e_.configuration_ready_;
    p.start_x = e_.start_.x;
    p.start_y = e_.start_.y;
    p.start_z = e_.start_.z;
    p.avoidance_altitude = e_.avoidance_altitude_;
    p.control_rate = e_.control_rate_;
    p.cruise_speed = e_.cruise_speed_;
    p.corner_speed = e_.corner_speed_;
    p.corner_slowdown_distance = e_.corner_slowdown_distance_;
    p.maximum_acceleration = e_.maximum_acceleration_;
    p.maximum_vertical_speed = e_.maximum_vertical_speed_;
    p.altitude_kp = e_.altitude_kp_;
    p.altitude_arrival_tolerance = e_.altitude_arrival_tolerance_;
    p.waypoint_switch_radius = e_.waypoint_switch_radius_;
    p.goal_tolerance = e_.goal_tolerance_;
    p.final_approach_kp = e_.final_approach_kp_;
    p.final_minimum_speed = e_.final_minimum_speed_;
    p.route_arrival_stable_time = e_.route_arrival_stable_time_;
    p.route_goal_hold_time = e_.route_goal_hold_time_;
    p.start_tolerance = e_.start_tolerance_;
    p.minimum_clearance = e_.minimum_clearance_;
    p.validate_route_clearance = e_.validate_route_clearance_;
    p.publish_octomap_route = e_.publish_octomap_route_;
    p.octomap_route_x = e_.octomap_route_x_;
    p.octomap_route_y = e_.octomap_route_y_;
    p.octomap_route_z = e_.octomap_route_z_;
    p.octomap_route_yaw = e_.octomap_route_yaw_;
    return p;
  }
  std::string octomapFrame() const { return e_.octomap_route_frame_; }

private:
  TrajectoryExecutor& e_;
};
}  // namespace vexa

namespace
{
using vexa::TrajectoryExecutor;
using vexa::TrajectoryExecutorProbe;

// One period of the default control rate of 30 Hz. The expected numbers in the tests build on it:
// the default ramp step of 0.04 m/s per cycle corresponds to 1.2 m/s² over 1/30 s.
const double kDt = 1.0 / 30.0;

// The agreed field, listed in the given order of ids.
XmlRpcValue field(const std::vector<int>& order)
{
  // Row i holds the position of pillar id i + 1, so the ids in the order must lie in 1 to 4. The
  // order changes only the place in the list, not where a pillar stands: {4, 3, 2, 1} puts pillar
  // 4 at (-2.05, -1.8) first.
  const double pos[4][2] = {{-0.8, -2.4}, {-0.8, -1.8}, {-2.05, -2.4}, {-2.05, -1.8}};
  XmlRpcValue list;
  list.setSize(static_cast<int>(order.size()));
  for (std::size_t i = 0; i < order.size(); ++i)
    list[static_cast<int>(i)] = vexa_test::pillarEntry(order[i], pos[order[i] - 1][0], pos[order[i] - 1][1]);
  return list;
}

// Each test gets an empty private namespace, a simulated clock at 1000 s and recorders that listen
// before an executor exists. The usual order is to set parameters, call make(), send a pose,
// trigger, send a code and then run cycles. The executor reads its parameters when it is built, so
// a parameter set after make() needs another make().
class RoutePilot : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The parameter server outlives a single test, so leftovers from the one before are removed
    // here as well as in TearDown().
    ros::param::del(ns());
    now_ = ros::Time(1000.0);
    // Setting the time by hand switches roscpp to simulated time. From here on the clock stands
    // still until advance() moves it, which makes stamps and dwell times exact.
    ros::Time::setNow(now_);
  }
  void TearDown() override
  {
    // The probe refers to the executor, so it goes first.
    probe_.reset();
    exec_.reset();
    ros::param::del(ns());
  }
  static std::string ns() { return ros::this_node::getName(); }
  template <class T>
  void param(const std::string& key, const T& value)
  {
    ros::param::set(ns() + "/" + key, value);
  }
  // The agreed field and start point, ready to fly.
  void fieldParams(const std::vector<int>& order = {1, 2, 3, 4})
  {
    param("configuration_ready", true);
    param("start_x", 0.0);
    param("start_y", -2.1);
    param("start_z", 0.8);
    XmlRpcValue list = field(order);
    param("pillars", list);
  }
  // Builds the executor from the current parameters and waits until its publishers are connected
  // to cmd_ and arrived_. A failed ASSERT here returns from make() only, not from the calling
  // test.
  void make()
  {
    exec_.reset(new TrajectoryExecutor);
    probe_.reset(new TrajectoryExecutorProbe(*exec_));
    ASSERT_TRUE(vexa_test::waitFor([&] { return probe_->connected(); }));
  }
  // Moves the clock without running a control step. ros::Duration rounds to whole nanoseconds, so
  // sums of kDt are compared with a tolerance, while steps such as 0.1 s add up exactly.
  void advance(double dt = kDt)
  {
    now_ += ros::Duration(dt);
    ros::Time::setNow(now_);
  }
  // One control cycle at the next cycle time.
  void cycle()
  {
    advance();
    probe_->cycle();
  }
  // Waits until the setpoint of the current time has arrived, so every earlier one has too.
  std::vector<geometry_msgs::TwistStamped> settledSetpoints()
  {
    // Messages from one publisher arrive in order, so the newest stamp shows that the earlier ones
    // are in. This needs a control step that published at now_; after an idle cycle the wait would
    // run out. If a cycle publishes two setpoints, the first one already satisfies the wait.
    EXPECT_TRUE(vexa_test::waitFor([&] {
      const auto m = cmd_.messages();
      return !m.empty() && m.back().header.stamp == now_;
    })) << "no setpoint at " << now_;
    return cmd_.messages();
  }
  // Flies by moving the pose along each commanded velocity, until the executor is idle.
  int flyUntilIdle(int limit = 3000)
  {
    int cycles = 0;
    // The limit keeps a route that does not end from hanging the test: 3000 cycles are 100 s of
    // simulated time. Callers check that the result is below the limit to know that the route
    // ended.
    while (probe_->active() && cycles < limit)
    {
      cycle();
      ++cycles;
      const auto& v = probe_->lastCommand().twist.linear;
      const auto p = probe_->position();
      // The new pose is the old one plus velocity times one period, for example 0.8 m/s moves it
      // about 0.027 m. It also renews the pose stamp in every cycle, so the flight does not stop
      // on a stale pose.
      probe_->pose(p.x + v.x * kDt, p.y + v.y * kDt, p.z + v.z * kDt);
    }
    return cycles;
  }
  // Subscribes after the fact and relies on latching, which hands a new subscriber the last
  // message of a live publisher. If none arrives the test is marked as failed and an empty path is
  // returned, so callers check the number of poses before they index them.
  nav_msgs::Path latchedPath(const std::string& topic = "/vexa/avoidance_route")
  {
    Recorder<nav_msgs::Path> rec(nh_, topic);
    EXPECT_TRUE(rec.waitForCount(1));
    return rec.size() ? rec.messages().back() : nav_msgs::Path();
  }

  // Members are built in this order and destroyed in reverse. The node handle must precede the
  // recorders that subscribe through it, and the log capture and recorders must precede the
  // executor so that its first lines and messages are caught.
  ros::NodeHandle nh_;
  ros::Time now_;
  LogCapture log_;
  Recorder<geometry_msgs::TwistStamped> cmd_{nh_, "/mavros/setpoint_velocity/cmd_vel"};
  Recorder<std_msgs::Empty> arrived_{nh_, "/vexa/arrived_at_drop_zone"};
  std::unique_ptr<TrajectoryExecutor> exec_;
  std::unique_ptr<TrajectoryExecutorProbe> probe_;
};

std::vector<LogLine> executorLines(const LogCapture& log)
{
  // Keeps only the executor's own lines, so output from elsewhere in the process does not disturb
  // the checks on exact line counts and positions.
  return linesContaining(log.lines(), "[EXECUTOR]");
}

// ------------------------------------------------------------------ parameters and pillar list

TEST_F(RoutePilot, DefaultsAndStartUpLines)
{
  // No parameter is set, so what follows are the built-in defaults. The three start-up lines are
  // checked by index, which fixes their order too: the pillar list first, then the readiness flag,
  // then the ready line.
  make();
  const auto p = probe_->params();
  EXPECT_FALSE(p.configuration_ready);
  EXPECT_DOUBLE_EQ(p.start_z, 0.8);
  EXPECT_DOUBLE_EQ(p.avoidance_altitude, 0.8);
  EXPECT_DOUBLE_EQ(p.control_rate, 30.0);
  EXPECT_DOUBLE_EQ(p.octomap_route_yaw, 1.5707963267948966);
  EXPECT_EQ(probe_->octomapFrame(), "camera_init");
  EXPECT_TRUE(probe_->pillars().empty());
  const auto lines = executorLines(log_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].text, "[EXECUTOR] Parameter '~pillars' is missing or invalid.");
  EXPECT_EQ(lines[1].level, "WARN");
  EXPECT_EQ(lines[1].text,
            "[EXECUTOR] configuration_ready=false. Fill routes.launch and set it to true before flight.");
  EXPECT_EQ(lines[2].level, "INFO");
  EXPECT_EQ(lines[2].text, "[EXECUTOR] Fixed-route velocity executor ready. Cruise speed: 0.80 m/s.");
}

// Every case sets a few raw values, builds an executor and checks what it made of them. Several
// limits depend on other parameters, so a case may set two keys or check three results.
TEST_F(RoutePilot, ParameterCorrections)
{
  struct Case
  {
    const char* what;
    std::vector<std::pair<std::string, double>> set;
    std::function<bool(const vexa::route::RouteParams&)> check;
  };
  using P = vexa::route::RouteParams;
  // The limits chain. A cruise speed of 0.01 is raised to 0.05, and the corner speed and the final
  // minimum speed are then capped at that corrected 0.05. With the default cruise speed of 0.8, a
  // corner speed of 2.0 ends at 0.8. The slowdown distance is raised to the switch radius: 0.6
  // with a radius of 0.9 gives 0.9. The exact comparisons work because each result is a limit or
  // an input taken over as it is.
  const std::vector<Case> cases = {
      {"start_z 1.2, altitude unset", {{"start_z", 1.2}}, [](const P& p) { return p.avoidance_altitude == 1.2; }},
      {"altitude set", {{"start_z", 1.2}, {"avoidance_altitude", 1.5}},
       [](const P& p) { return p.avoidance_altitude == 1.5 && p.start_z == 1.2; }},
      {"control_rate 5", {{"control_rate", 5}}, [](const P& p) { return p.control_rate == 10.0; }},
      {"control_rate 50", {{"control_rate", 50}}, [](const P& p) { return p.control_rate == 50.0; }},
      {"cruise 0.01", {{"cruise_speed", 0.01}, {"final_minimum_speed", 0.5}},
       [](const P& p) { return p.cruise_speed == 0.05 && p.corner_speed == 0.05 && p.final_minimum_speed == 0.05; }},
      {"corner 2.0", {{"corner_speed", 2.0}}, [](const P& p) { return p.corner_speed == 0.8; }},
      {"corner 0", {{"corner_speed", 0.0}}, [](const P& p) { return p.corner_speed == 0.05; }},
      {"slowdown 0.1", {{"corner_slowdown_distance", 0.1}},
       [](const P& p) { return p.corner_slowdown_distance == 0.25; }},
      {"slowdown below a larger switch radius", {{"corner_slowdown_distance", 0.6}, {"waypoint_switch_radius", 0.9}},
       [](const P& p) { return p.corner_slowdown_distance == 0.9; }},
      {"acceleration 0", {{"maximum_acceleration", 0.0}}, [](const P& p) { return p.maximum_acceleration == 0.05; }},
      {"final kp 0", {{"final_approach_kp", 0.0}}, [](const P& p) { return p.final_approach_kp == 0.05; }},
      {"final minimum -1", {{"final_minimum_speed", -1.0}}, [](const P& p) { return p.final_minimum_speed == 0.0; }},
      {"final minimum 5", {{"final_minimum_speed", 5.0}}, [](const P& p) { return p.final_minimum_speed == 0.8; }},
      {"hold times -1", {{"route_arrival_stable_time", -1.0}, {"route_goal_hold_time", -1.0}},
       [](const P& p) { return p.route_arrival_stable_time == 0.0 && p.route_goal_hold_time == 0.0; }},
      {"kept negative", {{"maximum_vertical_speed", -0.4}, {"minimum_clearance", -1.0}},
       [](const P& p) { return p.maximum_vertical_speed == -0.4 && p.minimum_clearance == -1.0; }},
  };
  // The log is not cleared between cases. Only one case lowers the cruise speed to 0.05, so its
  // ready line must be found exactly once after the loop.
  for (const auto& c : cases)
  {
    // Without this a value from an earlier case, such as a cruise speed of 0.01, would change the
    // limits of the next one.
    ros::param::del(ns());
    for (const auto& kv : c.set)
      param(kv.first, kv.second);
    make();
    EXPECT_TRUE(c.check(probe_->params())) << c.what;
    probe_.reset();
    exec_.reset();
  }
  // The ready line reports the corrected cruise speed.
  EXPECT_EQ(linesWithText(log_.lines(), "[EXECUTOR] Fixed-route velocity executor ready. Cruise speed: 0.05 m/s.")
                .size(),
            1u);
}

TEST_F(RoutePilot, PillarListShapes)
{
  // Integer and floating-point coordinates, and an entry without an id.
  XmlRpcValue list;
  list[0] = vexa_test::pillarEntry(1, 0.0, 0.0);
  // Overwrites the floating-point coordinate with an integer. An XmlRpcValue takes the type of
  // what is assigned, so this entry holds an integer x next to a floating-point y, as a parameter
  // file with "x: 2" would give.
  list[0]["x"] = 2;
  list[0]["y"] = -1.5;
  XmlRpcValue no_id;
  no_id["x"] = 1.0;
  no_id["y"] = 2;
  list[1] = no_id;
  param("pillars", list);
  make();
  ASSERT_EQ(probe_->pillars().size(), 2u);
  EXPECT_EQ(probe_->pillars()[0].id, 1);
  EXPECT_DOUBLE_EQ(probe_->pillars()[0].x, 2.0);
  EXPECT_DOUBLE_EQ(probe_->pillars()[0].y, -1.5);
  // A missing id is read as 0, while a missing coordinate is a configuration error. Since the
  // combination codes name ids from 1 to 4, an entry with id 0 is not matched by any of them.
  EXPECT_EQ(probe_->pillars()[1].id, 0);
  EXPECT_DOUBLE_EQ(probe_->pillars()[1].y, 2.0);
  EXPECT_TRUE(linesContaining(log_.lines(), "'~pillars'").empty());
  probe_.reset();
  exec_.reset();

  // An empty list loads silently; a list of another type is the loader's ERROR.
  XmlRpcValue empty;
  // Setting the size turns the untyped value into an array without elements. Left untyped it would
  // not be a list at all.
  empty.setSize(0);
  param("pillars", empty);
  make();
  EXPECT_TRUE(linesContaining(log_.lines(), "'~pillars'").empty());
  probe_.reset();
  exec_.reset();
  param("pillars", std::string("1,2,3,4"));
  make();
  // Counted over the whole test, because the log is not cleared: neither the list with mixed
  // numbers nor the empty one may have produced this line.
  EXPECT_EQ(linesWithText(log_.lines(), "[EXECUTOR] Parameter '~pillars' is missing or invalid.").size(), 1u);
}

// A bad entry makes the constructor throw, unlike a missing list, which is only logged. The entry
// number in the message is the zero-based place in the list and not the pillar id: spoiling
// list[2], which holds pillar 3, is reported as entry 2.
TEST_F(RoutePilot, MalformedPillarEntryIsAConfigurationError)
{
  struct Case
  {
    std::function<void(XmlRpcValue&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](XmlRpcValue& l) { l[1] = 3; }, "'pillars' entry 1 is not a struct"},
      {[](XmlRpcValue& l) { l[2]["id"] = 3.0; }, "'pillars' entry 2: key 'id' is not an integer"},
      {[](XmlRpcValue& l) { l[0]["x"] = std::string("near"); }, "'pillars' entry 0: key 'x' is not a number"},
      {[](XmlRpcValue& l) { l[3] = vexa_test::pillarEntry(4, 0, 0); l[3]["y"] = true; }, "'pillars' entry 3: key 'y' is not a number"},
      {[](XmlRpcValue& l) { XmlRpcValue e; e["id"] = 2; e["y"] = 1.0; l[1] = e; }, "'pillars' entry 1: key 'x' is missing"},
      {[](XmlRpcValue& l) { l[2]["x"] = std::numeric_limits<double>::quiet_NaN(); }, "'pillars' entry 2: key 'x' is not finite"},
      {[](XmlRpcValue& l) { l[0]["y"] = -std::numeric_limits<double>::infinity(); }, "'pillars' entry 0: key 'y' is not finite"},
  };
  for (const auto& c : cases)
  {
    // Each case spoils a fresh copy of the valid list, so exactly one entry is wrong and the
    // message can be compared in full.
    XmlRpcValue list = field({1, 2, 3, 4});
    c.spoil(list);
    param("pillars", list);
    try
    {
      // Built directly and not through make(), since the exception is the expected result and
      // there is nothing to connect to. If construction succeeds, the next line records the
      // failure.
      TrajectoryExecutor e;
      ADD_FAILURE() << "accepted: " << c.message;
    }
    catch (const vexa::ConfigError& e)
    {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// ------------------------------------------------------------------ modes and the setpoint stream

TEST_F(RoutePilot, TriggerBeforePoseIsRefusedAndIdlePublishesNothing)
{
  fieldParams();
  make();
  // Drops the start-up lines, so the indexes below count from the first trigger.
  log_.clear();
  probe_->trigger();
  EXPECT_FALSE(probe_->active());
  for (int i = 0; i < 5; ++i)
    cycle();
  // While idle without a pose, a return trigger is refused with a line of its own, whereas a code
  // is ignored silently. That is why two lines are expected after three calls.
  probe_->returnTrigger();
  probe_->code(13);  // idle: ignored without a line
  for (int i = 0; i < 5; ++i)
    cycle();
  auto lines = executorLines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].text, "[EXECUTOR] Refusing to fly: no local pose received.");
  EXPECT_EQ(lines[1].text, "[EXECUTOR] Return avoidance refused: no pose.");

  // After the first pose the next trigger is accepted; from its cycle on, one zero setpoint per cycle.
  probe_->pose(0.0, -2.1, 0.8, "odom");
  // Accepting the trigger publishes nothing by itself. The first setpoint comes from the next
  // control step, so setpoint i carries the acceptance time plus (i + 1)/30 s.
  const ros::Time accepted = now_;
  probe_->trigger();
  for (int i = 0; i < 4; ++i)
    cycle();
  const auto sp = settledSetpoints();
  ASSERT_EQ(sp.size(), 4u);  // nothing from the ten idle cycles
  for (std::size_t i = 0; i < sp.size(); ++i)
  {
    EXPECT_NEAR(sp[i].header.stamp.toSec(), accepted.toSec() + kDt * (i + 1), 1e-6);
    // The setpoint takes over the frame of the last pose, here "odom" and not the helper's default
    // "map".
    EXPECT_EQ(sp[i].header.frame_id, "odom");
    EXPECT_EQ(sp[i].twist.linear.x, 0.0);
    EXPECT_EQ(sp[i].twist.linear.y, 0.0);
    EXPECT_EQ(sp[i].twist.linear.z, 0.0);
  }
  lines = executorLines(log_);
  EXPECT_EQ(lines.back().text,
            "[EXECUTOR] Triggered at configured start. Holding position while waiting for pillar combination.");

  // While holding: another trigger and a return trigger are only warned about.
  log_.clear();
  probe_->trigger();
  probe_->returnTrigger();
  lines = executorLines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].text, "[EXECUTOR] Trigger ignored: executor is already active.");
  EXPECT_EQ(lines[1].text, "[EXECUTOR] Return trigger ignored: executor is active.");
  EXPECT_TRUE(probe_->active());
  EXPECT_FALSE(probe_->following());
}

TEST_F(RoutePilot, StartCheckBoundary)
{
  param("configuration_ready", true);
  param("start_z", 1.0);
  XmlRpcValue list = field({1, 2, 3, 4});
  param("pillars", list);
  struct Case
  {
    double x, y, z;
    std::string level, text;
  };
  // The horizontal and vertical limits are checked separately and both are inclusive: 0.5 m and
  // 0.25 m together still pass. In the last case the horizontal distance is sqrt(0.09 + 0.16) =
  // 0.50 and passes, but the height is 0.30 off. The reported distance is the spatial one,
  // sqrt(0.25 + 0.09) = 0.58.
  const std::vector<Case> cases = {
      {0.5, 0.0, 1.25, "INFO",
       "[EXECUTOR] Triggered at configured start. Holding position while waiting for pillar combination."},
      {0.0, -0.5, 0.75, "INFO",
       "[EXECUTOR] Triggered at configured start. Holding position while waiting for pillar combination."},
      {0.51, 0.0, 1.0, "ERROR",
       "[EXECUTOR] Current pose is 0.51m from configured start (xy=0.51 z=0.00). Allowed: xy 0.50m, z 0.25m. "
       "Holding position; check start parameters."},
      {0.3, 0.4, 1.3, "ERROR",
       "[EXECUTOR] Current pose is 0.58m from configured start (xy=0.50 z=0.30). Allowed: xy 0.50m, z 0.25m. "
       "Holding position; check start parameters."},
  };
  for (const auto& c : cases)
  {
    make();
    probe_->pose(c.x, c.y, c.z);
    log_.clear();
    probe_->trigger();
    const auto lines = executorLines(log_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].text, c.text);
    // Held all the same, and a valid code starts the route from wherever the vehicle is.
    cycle();
    EXPECT_EQ(settledSetpoints().back().twist.linear.x, 0.0);
    // A failed start check is reported but does not lock the executor. This differs from
    // configuration_ready=false, where a code has no effect.
    probe_->code(13);
    EXPECT_TRUE(probe_->following()) << c.text;
    probe_.reset();
    exec_.reset();
  }
}

// With the flag off the trigger still activates the executor, which then sends zero setpoints, but
// a code neither selects free positions nor builds a route. It is dropped without a line, so only
// the trigger and the return trigger are logged.
TEST_F(RoutePilot, ConfigurationNotReadyHoldsWithoutEverFlying)
{
  fieldParams();
  param("configuration_ready", false);
  make();
  probe_->pose(0.0, -2.1, 0.8);
  log_.clear();
  probe_->trigger();
  cycle();
  probe_->code(13);
  cycle();
  probe_->returnTrigger();
  cycle();
  const auto lines = executorLines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].text, "[EXECUTOR] configuration_ready=false. Holding position; route execution is disabled.");
  EXPECT_EQ(lines[1].text, "[EXECUTOR] Return trigger ignored: executor is active.");
  EXPECT_FALSE(probe_->following());
  EXPECT_TRUE(probe_->route().empty());
  EXPECT_TRUE(probe_->emptyPoints().empty());
  const auto sp = settledSetpoints();
  // One setpoint for each of the three cycles. The code and the return trigger in between neither
  // add a setpoint nor end the hold.
  ASSERT_EQ(sp.size(), 3u);
  for (const auto& s : sp)
    EXPECT_EQ(std::hypot(s.twist.linear.x, s.twist.linear.y), 0.0);
  // A route published earlier would be latched and handed to this late subscriber. The extra cycle
  // and the wait for its setpoint give such a message time to arrive.
  Recorder<nav_msgs::Path> path(nh_, "/vexa/avoidance_route");
  cycle();
  settledSetpoints();
  EXPECT_EQ(path.size(), 0u);  // no route was ever displayed
}

// ------------------------------------------------------------------ the combination code

TEST_F(RoutePilot, EachCodeGivesItsRouteInListOrder)
{
  struct Case
  {
    std::vector<int> order;
    int code;
    int first, second;  // free positions in flight order; 0: refused by the clearance check
    std::string clearance_line;
  };
  // The digits of a code name the occupied pillars; the other two are flown through in list order.
  // Code 13 leaves 2 and 4, flown as 2, 4 or, with the list reversed, as 4, 2. Code 14 with the
  // reversed list flies to pillar 3 first: the line from (0, -2.1) to (-2.05, -2.4) passes pillar
  // 1 at (-0.8, -2.4) at 0.375 / 2.072 = 0.18 m, less than the required 0.35 m.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, 13, 2, 4, ""},
      {{1, 2, 3, 4}, 14, 2, 3, ""},
      {{1, 2, 3, 4}, 23, 1, 4, ""},
      {{1, 2, 3, 4}, 24, 1, 3, ""},
      {{4, 3, 2, 1}, 13, 4, 2, ""},
      {{4, 3, 2, 1}, 24, 3, 1, ""},
      // Listed 4..1 these two cut diagonally past an occupied pillar on leg 1.
      {{4, 3, 2, 1}, 14, 0, 0, "[EXECUTOR] Route 14 segment 1 passes pillar 1 at 0.18m; required 0.35m."},
      {{4, 3, 2, 1}, 23, 0, 0, "[EXECUTOR] Route 23 segment 1 passes pillar 2 at 0.18m; required 0.35m."},
  };
  // Row 0 is a filler, so the pillar ids index the table directly.
  const double pos[5][2] = {{0, 0}, {-0.8, -2.4}, {-0.8, -1.8}, {-2.05, -2.4}, {-2.05, -1.8}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " order " << c.order[0]);
    ros::param::del(ns());
    fieldParams(c.order);
    // Differs from the start height of 0.8, so the path shows which height each point takes: the
    // start point keeps 0.8 and the free positions are flown at 1.1.
    param("avoidance_altitude", 1.1);
    make();
    probe_->pose(0.0, -2.1, 0.8);
    probe_->trigger();
    log_.clear();
    probe_->code(c.code);
    const auto lines = executorLines(log_);
    if (c.first == 0)
    {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].text, c.clearance_line);
      EXPECT_EQ(lines[1].text,
                "[EXECUTOR] Route " + std::to_string(c.code) + " failed pillar clearance check. Holding position.");
      EXPECT_FALSE(probe_->following());
      EXPECT_TRUE(probe_->route().empty());
      // A refused route is discarded, but the two free positions found for the code remain stored.
      EXPECT_EQ(probe_->emptyPoints().size(), 2u);
    }
    else
    {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2].text, "[EXECUTOR] Combination " + std::to_string(c.code) +
                                   " selected. Following fixed route with 2 intermediate points at 0.80 m/s.");
      const auto path = latchedPath();
      ASSERT_EQ(path.poses.size(), 3u);
      EXPECT_DOUBLE_EQ(path.poses[0].pose.position.x, 0.0);
      EXPECT_DOUBLE_EQ(path.poses[0].pose.position.y, -2.1);
      EXPECT_DOUBLE_EQ(path.poses[0].pose.position.z, 0.8);
      const int ids[2] = {c.first, c.second};
      for (int i = 0; i < 2; ++i)
      {
        EXPECT_DOUBLE_EQ(path.poses[i + 1].pose.position.x, pos[ids[i]][0]);
        EXPECT_DOUBLE_EQ(path.poses[i + 1].pose.position.y, pos[ids[i]][1]);
        EXPECT_DOUBLE_EQ(path.poses[i + 1].pose.position.z, 1.1);
      }
      // Point 0 is the start, so the first target is point 1.
      EXPECT_EQ(probe_->index(), 1u);
    }
    probe_.reset();
    exec_.reset();
  }
}

TEST_F(RoutePilot, InvalidCodesAndWrongPillarCounts)
{
  fieldParams();
  make();
  probe_->pose(0.0, -2.1, 0.8);
  probe_->trigger();
  // The accepted codes combine a first digit of 1 or 2 with a second digit of 3 or 4, in that
  // order, so 31 and 34 are refused. The message pads to two digits, giving "00" and "07", and
  // prints longer or negative numbers as they are.
  const std::vector<std::pair<int, std::string>> invalid = {
      {10, "10"}, {20, "20"}, {0, "00"}, {31, "31"}, {34, "34"}, {113, "113"}, {-13, "-13"}, {7, "07"}};
  for (const auto& c : invalid)
  {
    log_.clear();
    probe_->code(c.first);
    const auto lines = executorLines(log_);
    ASSERT_EQ(lines.size(), 1u) << c.first;
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].text, "[EXECUTOR] Unsupported combination " + c.second + ". Holding.");
    EXPECT_TRUE(probe_->active());
    EXPECT_FALSE(probe_->following());
  }
  probe_.reset();
  exec_.reset();

  // Five positions leave three free for code 13.
  XmlRpcValue five = field({1, 2, 3, 4});
  // Codes do not name pillar 5, so it counts as free: code 13 leaves 2, 4 and 5. The route needs
  // exactly two free positions and is refused, not cut down to the first two.
  five[4] = vexa_test::pillarEntry(5, 3.0, 3.0);
  param("pillars", five);
  make();
  probe_->pose(0.0, -2.1, 0.8);
  probe_->trigger();
  log_.clear();
  probe_->code(13);
  auto lines = executorLines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "[EXECUTOR] Expected exactly two empty pillar positions, but got 3. Check '~pillars'.");
  EXPECT_FALSE(probe_->following());
  EXPECT_EQ(probe_->emptyPoints().size(), 3u);
  probe_.reset();
  exec_.reset();

  // No pillar list: every code refused.
  ros::param::del(ns() + "/pillars");
  // Only the pillar list was deleted. The readiness flag and the start point remain, so the
  // refusal is due to the empty list alone.
  make();
  probe_->pose(0.0, -2.1, 0.8);
  probe_->trigger();
  log_.clear();
  probe_->code(24);
  lines = executorLines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "[EXECUTOR] Expected exactly two empty pillar positions, but got 0. Check '~pillars'.");
}

TEST_F(RoutePilot, ClearanceBoundary)
{
  // Leg 1 runs along the x axis from (0, 0) to (2, 0), leg 2 from there to (2, 2).
  param("configuration_ready", true);
  param("start_x", 0.0);
  param("start_y", 0.0);
  struct Case
  {
    double p1x, p1y, p3x, p3y;
    std::string violation;  // empty: accepted
  };
  // Pillars 1 and 3 are the occupied ones, and (10, 10) puts one out of the way. A distance equal
  // to the required 0.35 m is accepted and 0.349 m is refused, although the message rounds it to
  // 0.35. In the last case both legs are too close, 0.20 m on leg 1 and 0.10 m on leg 2; only the
  // first violation is reported.
  const std::vector<Case> cases = {
      {1.0, 0.35, 10.0, 10.0, ""},
      {1.0, 0.349, 10.0, 10.0, "[EXECUTOR] Route 13 segment 1 passes pillar 1 at 0.35m; required 0.35m."},
      {10.0, 10.0, 2.35, 1.0, ""},
      {10.0, 10.0, 2.349, 1.0, "[EXECUTOR] Route 13 segment 2 passes pillar 3 at 0.35m; required 0.35m."},
      {1.0, -0.2, 2.1, 1.0, "[EXECUTOR] Route 13 segment 1 passes pillar 1 at 0.20m; required 0.35m."},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.p1y + c.p3x);
    XmlRpcValue list;
    list[0] = vexa_test::pillarEntry(1, c.p1x, c.p1y);
    list[1] = vexa_test::pillarEntry(2, 2.0, 0.0);
    list[2] = vexa_test::pillarEntry(3, c.p3x, c.p3y);
    list[3] = vexa_test::pillarEntry(4, 2.0, 2.0);
    param("pillars", list);
    make();
    probe_->pose(0.0, 0.0, 0.8);
    probe_->trigger();
    log_.clear();
    probe_->code(13);
    const auto lines = executorLines(log_);
    if (c.violation.empty())
    {
      EXPECT_TRUE(probe_->following());
      EXPECT_TRUE(linesContaining(lines, "passes pillar").empty());
    }
    else
    {
      EXPECT_FALSE(probe_->following());
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].level, "ERROR");
      EXPECT_EQ(lines[0].text, c.violation);
      EXPECT_EQ(lines[1].text, "[EXECUTOR] Route 13 failed pillar clearance check. Holding position.");
      // Holding: zero setpoints go on.
      cycle();
      EXPECT_EQ(settledSetpoints().back().twist.linear.x, 0.0);
    }
    probe_.reset();
    exec_.reset();
  }

  // Unchecked, the closest route is accepted without a clearance line.
  param("validate_route_clearance", false);
  XmlRpcValue list;
  // Both occupied pillars stand on the route itself, at the middle of each leg, so the clearance
  // is zero and even the smallest positive limit would refuse it.
  list[0] = vexa_test::pillarEntry(1, 1.0, 0.0);
  list[1] = vexa_test::pillarEntry(2, 2.0, 0.0);
  list[2] = vexa_test::pillarEntry(3, 2.0, 1.0);
  list[3] = vexa_test::pillarEntry(4, 2.0, 2.0);
  param("pillars", list);
  make();
  probe_->pose(0.0, 0.0, 0.8);
  probe_->trigger();
  log_.clear();
  probe_->code(13);
  EXPECT_TRUE(probe_->following());
  EXPECT_TRUE(linesContaining(log_.lines(), "clearance").empty());
}

// ------------------------------------------------------------------ flying

TEST_F(RoutePilot, RampFromRestAndPoseFrame)
{
  // One free position far along +x at the current height: x speeds 0.04, 0.08, ... up to cruise.
  param("configuration_ready", true);
  XmlRpcValue list;
  list[0] = vexa_test::pillarEntry(1, -5.0, 5.0);
  list[1] = vexa_test::pillarEntry(2, 20.0, 0.0);
  // The occupied pillars 1 and 3 lie 5 m behind and to the side of the start, so the clearance
  // check accepts the straight route through pillars 2 and 4.
  list[2] = vexa_test::pillarEntry(3, -5.0, -5.0);
  list[3] = vexa_test::pillarEntry(4, 40.0, 0.0);
  param("pillars", list);
  make();
  probe_->pose(0.0, 0.0, 0.8, "");
  probe_->trigger();
  probe_->code(13);
  // The pose streams as it would, unchanged: the ramp alone shapes the setpoints.
  for (int i = 0; i < 25; ++i)
  {
    cycle();
    // The 25 cycles last 0.83 s, longer than the default pose limit of 0.5 s. Without a renewed
    // pose the route would stop before the ramp check is complete.
    probe_->pose(0.0, 0.0, 0.8, "");
  }
  const auto sp = settledSetpoints();
  ASSERT_EQ(sp.size(), 25u);
  for (int i = 0; i < 25; ++i)
  {
    // Cruise speed is reached at cycle 20, since 20 × 0.04 = 0.8. The last five setpoints show
    // that the ramp stops there and does not overshoot.
    EXPECT_NEAR(sp[i].twist.linear.x, std::min(0.8, 0.04 * (i + 1)), 1e-9) << i;
    EXPECT_NEAR(sp[i].twist.linear.y, 0.0, 1e-12);
    EXPECT_NEAR(sp[i].twist.linear.z, 0.0, 1e-12);
    EXPECT_EQ(sp[i].twist.angular.z, 0.0);
    EXPECT_EQ(sp[i].header.frame_id, "");  // the pose's frame, empty as it came
  }
  // The display falls back to "map" for an empty pose frame.
  EXPECT_EQ(latchedPath().header.frame_id, "map");
}

TEST_F(RoutePilot, ForwardAndReturnRoutesEachArriveOnce)
{
  fieldParams();
  make();
  probe_->pose(0.0, -2.1, 0.8);
  probe_->trigger();
  cycle();
  log_.clear();
  probe_->code(13);  // free positions 2 then 4
  ASSERT_TRUE(probe_->following());
  EXPECT_LT(flyUntilIdle(), 3000);
  auto lines = executorLines(log_);
  // The checks by index rely on the log being cleared just before the code: two display lines, the
  // selection line, one line for the turn point and one for the completion.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0].text,
            "[EXECUTOR] Published OctoMap route in frame 'camera_init' (x=0.00 y=0.00 z=0.00 yaw=1.571).");
  EXPECT_EQ(lines[1].text, "[EXECUTOR] Published forward route with 3 points for RViz.");
  EXPECT_EQ(lines[3].text, "[EXECUTOR] Route 13: turn point 1/1 reached.");
  EXPECT_EQ(lines[4].text, "[EXECUTOR] Forward route 13 complete. Returning control.");
  auto p = probe_->position();
  EXPECT_LE(std::hypot(p.x + 2.05, p.y + 1.8), 0.15);  // within the goal tolerance of position 4
  ASSERT_TRUE(arrived_.waitForCount(1));

  // The completion's zero setpoint is the last: idle cycles publish nothing. The completion cycle
  // published two, the follower's zero and the completion's: both must be in before counting.
  const ros::Time finished = now_;
  // settledSetpoints() alone would be content with the first of the two setpoints that carry this
  // stamp. The count taken below would then be one too low at times.
  ASSERT_TRUE(vexa_test::waitFor([&] {
    const auto m = cmd_.messages();
    return m.size() >= 2 && m[m.size() - 2].header.stamp == finished && m.back().header.stamp == finished;
  }));
  auto sp = settledSetpoints();
  const std::size_t forward_count = sp.size();
  ASSERT_GE(forward_count, 2u);
  EXPECT_EQ(sp[forward_count - 2].header.stamp, finished);  // the follower's zero and the completion's
  EXPECT_EQ(sp.back().twist.linear.x, 0.0);
  for (int i = 0; i < 10; ++i)
    cycle();

  // Return route: current pose, then the recorded positions reversed (4, then 2).
  const auto here = probe_->position();
  // The log is cleared before the return trigger, so the return route's two display lines and its
  // start line have indexes 0 to 2.
  log_.clear();
  probe_->returnTrigger();
  const auto path = latchedPath();
  ASSERT_EQ(path.poses.size(), 3u);
  // The return route begins at the vehicle's actual position, which is within tolerance of
  // position 4 but not exactly on it.
  EXPECT_DOUBLE_EQ(path.poses[0].pose.position.x, here.x);
  EXPECT_DOUBLE_EQ(path.poses[0].pose.position.z, here.z);
  EXPECT_DOUBLE_EQ(path.poses[1].pose.position.x, -2.05);
  EXPECT_DOUBLE_EQ(path.poses[1].pose.position.y, -1.8);
  EXPECT_DOUBLE_EQ(path.poses[2].pose.position.x, -0.8);
  EXPECT_DOUBLE_EQ(path.poses[2].pose.position.y, -1.8);
  // The first cycle of the return route publishes again. Its stamp is also what settledSetpoints()
  // can wait for, because the idle cycles left nothing at the current time.
  cycle();
  sp = settledSetpoints();
  ASSERT_EQ(sp.size(), forward_count + 1);  // nothing in the ten idle cycles
  EXPECT_EQ(arrived_.size(), 1u);
  EXPECT_LT(flyUntilIdle(), 3000);
  lines = executorLines(log_);
  EXPECT_EQ(lines[2].text, "[EXECUTOR] Return avoidance started. Reversing 2 recorded empty-pillar points.");
  EXPECT_EQ(lines.back().text, "[EXECUTOR] Return route 13 complete. Returning control.");
  p = probe_->position();
  EXPECT_LE(std::hypot(p.x + 0.8, p.y + 1.8), 0.15);  // back at position 2
  ASSERT_TRUE(arrived_.waitForCount(2));

  // A second return flies the same positions again; its arrival proves the first two came once each.
  probe_->returnTrigger();
  EXPECT_LT(flyUntilIdle(), 3000);
  ASSERT_TRUE(arrived_.waitForCount(3));
  EXPECT_EQ(arrived_.size(), 3u);
}

TEST_F(RoutePilot, DwellAtTurnPointAndGoal)
{
  fieldParams();
  make();
  probe_->pose(0.0, -2.1, 0.8);
  probe_->trigger();
  probe_->code(13);
  // Inside the turn point's band (position 2 at (-0.8, -1.8)): zero setpoints; the dwell starts at
  // the first cycle inside.
  probe_->pose(-0.8, -1.6, 1.0);
  // Steps the clock by a chosen amount in place of one control period, so the dwell limits can be
  // approached to 0.1 ms.
  auto stepAt = [&](double dt) {
    advance(dt);
    probe_->cycle();
  };
  stepAt(0.1);
  stepAt(0.1);
  stepAt(0.1);
  // Here the distance is 0.26 m, just outside the radius of 0.25 m. The time already spent inside,
  // 0.2 s, must not count later.
  probe_->pose(-0.8, -1.54, 0.8);  // out for one cycle: the dwell restarts
  stepAt(0.1);
  EXPECT_NE(settledSetpoints().back().twist.linear.y, 0.0);
  probe_->pose(-0.8, -1.8, 0.8);
  stepAt(0.1);  // dwell starts again
  stepAt(0.1);
  stepAt(0.1);
  log_.clear();
  // Measured from the first step after the return, the dwell is now 0.1 + 0.1 + 0.0999 = 0.2999 s,
  // just short of the required 0.3 s.
  stepAt(0.0999);
  EXPECT_EQ(probe_->index(), 1u);
  stepAt(0.0001);  // exactly 0.3 s inside the band: advances
  EXPECT_EQ(probe_->index(), 2u);
  const auto lines = executorLines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[EXECUTOR] Route 13: turn point 1/1 reached.");
  const auto sp = settledSetpoints();
  // These are the five steps since the pose came back into the band. The vehicle is held still for
  // the whole dwell, including the step that moves on to the goal.
  for (std::size_t i = sp.size() - 5; i < sp.size(); ++i)
    EXPECT_EQ(sp[i].twist.linear.x, 0.0);

  // The goal (position 4) is held for 0.4 s within its tolerance of 0.15 m.
  probe_->pose(-2.05, -1.7, 0.7);
  stepAt(0.1);
  stepAt(0.2);
  stepAt(0.1999);
  EXPECT_TRUE(probe_->active());
  stepAt(0.0001);
  EXPECT_FALSE(probe_->active());
  EXPECT_EQ(executorLines(log_).back().text, "[EXECUTOR] Forward route 13 complete. Returning control.");
}

TEST_F(RoutePilot, ArrivalBandIsInclusiveAndZeroDwellPassesAtOnce)
{
  // Exact binary distances: turn point (2, 0) and goal (2, 2) at height 0.75.
  param("configuration_ready", true);
  // The route height follows the start height when it is not set itself, so the goal points lie at
  // 0.75 too.
  param("start_z", 0.75);
  param("route_arrival_stable_time", 0.0);
  XmlRpcValue list;
  list[0] = vexa_test::pillarEntry(1, -5.0, -5.0);
  list[1] = vexa_test::pillarEntry(2, 2.0, 0.0);
  list[2] = vexa_test::pillarEntry(3, 5.0, -5.0);
  list[3] = vexa_test::pillarEntry(4, 2.0, 2.0);
  param("pillars", list);
  struct Case
  {
    double x, z;
    bool passed;
  };
  // The band is 0.25 m horizontally and in height: 2.0 - 1.75 and 1.0 - 0.75 are exactly 0.25 in
  // binary and pass. A nanometre more on either axis fails.
  const Case cases[] = {{1.75, 1.0, true}, {1.75, 0.5, true}, {1.75 - 1e-9, 0.75, false}, {2.0, 1.0 + 1e-9, false}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.x + c.z);
    make();
    probe_->pose(0.0, 0.0, 0.75);
    probe_->trigger();
    probe_->code(13);
    probe_->pose(c.x, 0.0, c.z);
    cycle();
    // With no dwell time the first cycle inside the band moves on to the goal, and that same cycle
    // still sends a zero setpoint. Outside the band the executor keeps steering toward the turn
    // point.
    EXPECT_EQ(probe_->index(), c.passed ? 2u : 1u);
    const auto last = settledSetpoints().back().twist.linear;
    if (c.passed)
      EXPECT_EQ(std::fabs(last.x) + std::fabs(last.z), 0.0);
    else
      EXPECT_GT(std::fabs(last.x) + std::fabs(last.z), 0.0);
    probe_.reset();
    exec_.reset();
  }
}

TEST_F(RoutePilot, EachLegGetsItsSpeedProfileAndAltitudeControl)
{
  // A ramp step of 1 m/s per cycle never binds, so each setpoint is the profile's velocity itself.
  fieldParams();
  param("control_rate", 10.0);
  // At 10 Hz and 10 m/s² the velocity may change by 1 m/s in one cycle, more than the cruise speed
  // of 0.8 m/s, so one cycle is enough to reach the wanted velocity.
  param("maximum_acceleration", 10.0);
  param("route_arrival_stable_time", 0.0);
  make();
  probe_->pose(0.0, -2.1, 0.8);
  probe_->trigger();
  probe_->code(13);  // turn point (-0.8, -1.8), goal (-2.05, -1.8), both at 0.8

  // 0.255 m short of the turn point along (-0.6, 0.8), 0.3 m low: the corner slowdown.
  probe_->pose(-0.8 + 0.153, -1.8 - 0.204, 0.5);
  cycle();
  // Braking toward a corner speed of 0.25 m/s at the switch radius of 0.25 m leaves 0.255 - 0.25 =
  // 0.005 m to brake in. v² = 0.0625 + 2 × 10 × 0.005 = 0.1625 gives about 0.403 m/s, below cruise
  // speed, so this limit decides.
  const double corner = std::sqrt(0.25 * 0.25 + 2.0 * 10.0 * 0.005);
  auto v = probe_->lastCommand().twist.linear;
  EXPECT_NEAR(v.x, -0.6 * corner, 1e-9);
  EXPECT_NEAR(v.y, 0.8 * corner, 1e-9);
  // The height error of 0.3 m gives 0.3 m/s and stays below the vertical bound of 0.4 m/s. In the
  // second half the error of 1 m would give -1 m/s and is cut to -0.4.
  EXPECT_NEAR(v.z, 0.3, 1e-9);

  // On to the goal: 0.5 m away along (-0.6, 0.8), 1 m high: the final approach, vertical bound.
  probe_->pose(-0.8, -1.8, 0.8);
  cycle();
  ASSERT_EQ(probe_->index(), 2u);
  probe_->pose(-2.05 + 0.3, -1.8 - 0.4, 1.8);
  cycle();
  v = probe_->lastCommand().twist.linear;
  // At 0.5 m from the goal the speed is proportional to the distance: 0.7 × 0.5 = 0.35 m/s, split
  // over the axes by the direction (-0.6, 0.8).
  EXPECT_NEAR(v.x, -0.6 * 0.35, 1e-9);
  EXPECT_NEAR(v.y, 0.8 * 0.35, 1e-9);
  EXPECT_NEAR(v.z, -0.4, 1e-9);
  EXPECT_EQ(settledSetpoints().back().twist.linear.z, v.z);
}

TEST_F(RoutePilot, CodeWhileFlyingRestartsTheRouteFromItsLastVelocity)
{
  fieldParams();
  param("route_arrival_stable_time", 0.0);
  make();
  probe_->pose(0.0, -2.1, 0.8);
  probe_->trigger();
  probe_->code(13);
  probe_->pose(-0.8, -1.8, 0.8);  // at the turn point: on to position 4
  cycle();
  ASSERT_EQ(probe_->index(), 2u);
  for (int i = 0; i < 5; ++i)
    cycle();
  const double vx = probe_->lastCommand().twist.linear.x;
  EXPECT_NEAR(vx, -0.2, 1e-9);  // five ramp steps toward -x
  log_.clear();
  probe_->trigger();  // only warned about; the route goes on
  // A valid code is accepted in flight and builds the route anew, so the target goes back from the
  // goal to the turn point. The last velocity is kept, which avoids a jump in the setpoints.
  probe_->code(13);
  EXPECT_EQ(probe_->index(), 1u);
  EXPECT_TRUE(probe_->following());
  EXPECT_EQ(executorLines(log_).front().text, "[EXECUTOR] Trigger ignored: executor is already active.");
  // Back toward position 2 from here (+y), ramped from the velocity last sent.
  probe_->pose(-1.5, -2.2, 0.8);
  cycle();
  const auto v = probe_->lastCommand().twist.linear;
  // The ramp works on each axis by itself. The wanted x velocity is now positive, but one step
  // only takes x from -0.20 to -0.16, while y starts from zero and reaches 0.04.
  EXPECT_NEAR(v.x, vx + 0.04, 1e-9);
  EXPECT_NEAR(v.y, 0.04, 1e-9);
}

TEST_F(RoutePilot, RouteDisplays)
{
  // The first flight's recorders end with their block: a live subscription on the same topic
  // would hand the second flight's recorder its cached latched message (the forward route's).
  {
    fieldParams();
    param("octomap_route_frame", std::string(""));
    make();
    probe_->pose(0.0, -2.1, 0.8, "odom");
    probe_->trigger();
    // The clock does not move while the code is handled, so the display headers and the poses must
    // carry exactly this time.
    const ros::Time stamp = now_;
    probe_->code(13);
    // These recorders subscribe after the route was published and receive it because the topics
    // are latched.
    Recorder<visualization_msgs::Marker> marker(nh_, "/vexa/avoidance_route_marker");
    Recorder<visualization_msgs::Marker> moved_marker(nh_, "/vexa/avoidance_route_octomap_marker");
    const auto path = latchedPath();
    const auto moved = latchedPath("/vexa/avoidance_route_octomap");
    ASSERT_TRUE(marker.waitForCount(1));
    ASSERT_TRUE(moved_marker.waitForCount(1));
    EXPECT_EQ(path.header.frame_id, "odom");
    EXPECT_EQ(path.header.stamp, stamp);
    EXPECT_EQ(moved.header.frame_id, "");  // no fallback for the moved copy
    ASSERT_EQ(moved.poses.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
      const auto& a = path.poses[i].pose.position;
      const auto& b = moved.poses[i].pose.position;
      // The moved copy is turned by the default yaw of 90 degrees with no offset, so (x, y)
      // becomes (-y, x): the start (0, -2.1) appears at (2.1, 0). The height is unchanged and the
      // orientations are not turned.
      EXPECT_NEAR(b.x, -a.y, 1e-12);
      EXPECT_NEAR(b.y, a.x, 1e-12);
      EXPECT_DOUBLE_EQ(b.z, a.z);
      EXPECT_EQ(moved.poses[i].pose.orientation.w, 1.0);
      EXPECT_EQ(moved.poses[i].header.stamp, stamp);
    }
    const auto m = marker.messages().back();
    EXPECT_EQ(m.ns, "vexa_avoidance_route");
    EXPECT_EQ(m.type, visualization_msgs::Marker::LINE_STRIP);
    EXPECT_DOUBLE_EQ(m.scale.x, 0.06);
    EXPECT_FLOAT_EQ(m.color.g, 0.9f);
    EXPECT_FLOAT_EQ(m.color.b, 0.25f);
    ASSERT_EQ(m.points.size(), 3u);
    const auto mm = moved_marker.messages().back();
    EXPECT_EQ(mm.ns, "vexa_avoidance_route_octomap");
    EXPECT_DOUBLE_EQ(mm.scale.x, 0.08);
    EXPECT_FLOAT_EQ(mm.color.g, 1.0f);
    EXPECT_FLOAT_EQ(mm.color.b, 0.2f);
    probe_.reset();
    exec_.reset();
  }

  // Without the moved copy: only the pose-frame display and its line; a return route is orange.
  param("publish_octomap_route", false);
  make();
  probe_->pose(0.0, -2.1, 0.8);
  probe_->trigger();
  probe_->code(13);
  // A return trigger is ignored while the executor is active, so the forward route has to end
  // first.
  flyUntilIdle();
  Recorder<visualization_msgs::Marker> moved_after(nh_, "/vexa/avoidance_route_octomap_marker");
  log_.clear();
  probe_->returnTrigger();
  const auto lines = executorLines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "[EXECUTOR] Published return route with 3 points for RViz.");
  // Subscribing only after the return trigger yields the latched marker of the return route, not
  // that of the forward route before it.
  Recorder<visualization_msgs::Marker> back(nh_, "/vexa/avoidance_route_marker");
  ASSERT_TRUE(back.waitForCount(1));
  EXPECT_FLOAT_EQ(back.messages().back().color.r, 1.0f);
  EXPECT_FLOAT_EQ(back.messages().back().color.g, 0.35f);
  EXPECT_FLOAT_EQ(back.messages().back().color.b, 0.05f);
  // Connected to the latched topic, yet nothing was ever published on it.
  EXPECT_TRUE(vexa_test::waitFor([&] { return moved_after.numPublishers() == 1u; }));
  EXPECT_EQ(moved_after.size(), 0u);
}

// ------------------------------------------------------------------ bad and stale poses

TEST_F(RoutePilot, NonFinitePosesAreDroppedOnArrival)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  fieldParams();
  make();
  log_.clear();
  geometry_msgs::Pose good;
  good.position.x = 0.0;
  good.position.y = -2.1;
  good.position.z = 0.8;
  good.orientation.w = 1.0;
  // Applies one fault to a copy of the good pose, so each bad pose differs from it in exactly the
  // part being tested.
  auto spoilt = [&](const std::function<void(geometry_msgs::Pose&)>& spoil) {
    geometry_msgs::Pose p = good;
    spoil(p);
    return p;
  };

  // Before the first good pose a bad one is no pose: the trigger is refused. So is a pose without
  // an orientation (a quaternion of zero length).
  probe_->pose(spoilt([&](geometry_msgs::Pose& p) { p.position.x = nan; }));
  probe_->trigger();
  EXPECT_FALSE(probe_->active());
  probe_->pose(spoilt([&](geometry_msgs::Pose& p) { p.orientation = geometry_msgs::Quaternion(); }));
  probe_->trigger();
  EXPECT_FALSE(probe_->active());
  probe_->pose(good);
  probe_->trigger();
  ASSERT_TRUE(probe_->active());
  probe_->code(13);
  ASSERT_TRUE(probe_->following());

  // While flying, bad poses in every component: the last good pose stays, the setpoints are those
  // of the good pose (level flight toward the turn point) and finite.
  const std::function<void(geometry_msgs::Pose&)> spoils[] = {
      [&](geometry_msgs::Pose& p) { p.position.x = inf; },     [&](geometry_msgs::Pose& p) { p.position.y = nan; },
      [&](geometry_msgs::Pose& p) { p.position.z = nan; },     [&](geometry_msgs::Pose& p) { p.orientation.x = -inf; },
      [&](geometry_msgs::Pose& p) { p.orientation.y = nan; }, [&](geometry_msgs::Pose& p) { p.orientation.z = inf; },
      [&](geometry_msgs::Pose& p) { p.orientation.w = nan; },
      [&](geometry_msgs::Pose& p) { p.orientation = geometry_msgs::Quaternion(); },
  };
  for (const auto& spoil : spoils)
  {
    // The good pose is sent again in every round. This puts the reference back and keeps its stamp
    // fresh, so a setpoint of zero could not be blamed on a stale pose.
    probe_->pose(good);
    probe_->pose(spoilt(spoil));
    cycle();
    EXPECT_EQ(probe_->position(), good.position);
    const auto& v = probe_->lastCommand().twist.linear;
    EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y));
    // The good pose is already at the route height, so any vertical velocity would show that a
    // value from the bad pose had been used.
    EXPECT_EQ(v.z, 0.0);
    EXPECT_LT(v.x, 0.0);  // toward the turn point at (-0.8, -1.8)
  }

  // A return route starts from the last good pose, not from a bad one.
  EXPECT_LT(flyUntilIdle(), 3000);
  const auto home = probe_->position();
  probe_->pose(spoilt([&](geometry_msgs::Pose& p) { p.position.z = nan; }));
  probe_->returnTrigger();
  const auto path = latchedPath();
  ASSERT_EQ(path.poses.size(), 3u);
  EXPECT_EQ(path.poses[0].pose.position, home);

  // The warning names the components: the first at once, then at most one a second.
  const auto warned = linesContaining(log_.lines(), "Local pose dropped");
  // The two bad poses before take-off share one time stamp and give one warning. The bad pose
  // after landing comes more than a second later and gives another, so at least two are expected.
  ASSERT_GE(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, "WARN");
  EXPECT_EQ(warned[0].text, "[EXECUTOR] Local pose dropped: position.x not finite.");
  for (std::size_t i = 1; i < warned.size(); ++i)
    EXPECT_GE(warned[i].time - warned[i - 1].time, 1.0);
}

TEST_F(RoutePilot, StalePoseStopsTheRouteUntilPosesReturn)
{
  struct Case
  {
    const char* what;
    double pose_timeout;  // < 0: not set
    int first_stale;      // cycles after the last pose
    std::string warning;
  };
  const std::string rest = " Holding with zero velocity until poses return.";
  // A pose is stale when it is older than the limit. At 30 Hz, 15 cycles do not exceed 0.5 s and
  // the 16th, at 0.53 s, does. A limit below two control periods is raised to them: 0.01 becomes
  // 2/30 = 0.07 s, so the third cycle, at 0.10 s, is the first stale one.
  const Case cases[] = {
      {"default", -1.0, 16, "[EXECUTOR] No local pose for 0.53 s (limit 0.50 s)." + rest},
      {"pose_timeout 1.0", 1.0, 31, "[EXECUTOR] No local pose for 1.03 s (limit 1.00 s)." + rest},
      {"pose_timeout below two cycles", 0.01, 3, "[EXECUTOR] No local pose for 0.10 s (limit 0.07 s)." + rest},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ros::param::del(ns());
    fieldParams();
    if (c.pose_timeout >= 0.0)
      param("pose_timeout", c.pose_timeout);
    make();
    probe_->pose(0.0, -2.1, 0.8);
    probe_->trigger();
    probe_->code(13);
    // Ends with a pose at the time of the last cycle, so in the loop below cycle i sees a pose
    // that is i/30 s old.
    for (int i = 0; i < 5; ++i)
    {
      cycle();
      probe_->pose(0.0, -2.1, 0.8);
    }
    log_.clear();
    const std::size_t flying = settledSetpoints().size();

    // Poses stop: the route goes on until the pose is older than the limit, then stops.
    for (int i = 1; i <= c.first_stale + 40; ++i)
      cycle();
    const auto sp = settledSetpoints();
    // A stale pose does not end the setpoint stream. Every cycle still sends one setpoint, so the
    // messages after the first "flying" ones can be matched to cycles by index.
    ASSERT_EQ(sp.size(), flying + c.first_stale + 40);
    int moving = 0, stopped = 0, moving_after_stop = 0;
    for (int i = 1; i <= c.first_stale + 40; ++i)
    {
      const auto& v = sp[flying + i - 1].twist.linear;
      if (std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z) == 0.0)
        ++stopped;
      else
        ++(stopped ? moving_after_stop : moving);
    }
    EXPECT_EQ(moving, c.first_stale - 1);
    // The first stale cycle and the 40 after it.
    EXPECT_EQ(stopped, 41);
    EXPECT_EQ(moving_after_stop, 0);
    const auto warned = executorLines(log_);
    ASSERT_EQ(warned.size(), 2u);  // 40 cycles of 1/30 s: once at once, once a second later
    EXPECT_EQ(warned[0].level, "WARN");
    EXPECT_EQ(warned[0].text, c.warning);
    EXPECT_GE(warned[1].time - warned[0].time, 1.0);

    // Poses return: the route resumes, ramped from rest, and ends with its arrival.
    probe_->pose(0.0, -2.1, 0.8);
    // The wanted velocity points along (-0.8, 0.3) at up to 0.8 m/s, and the ramp cuts each axis
    // to 0.04 on its own. Had the velocity from before the stop been kept, x would be well beyond
    // -0.04.
    cycle();
    const auto& v = probe_->lastCommand().twist.linear;
    EXPECT_NEAR(v.x, -0.04, 1e-12);  // one ramp step on each axis toward the turn point (-0.8, -1.8)
    EXPECT_NEAR(v.y, 0.04, 1e-12);
    EXPECT_LT(flyUntilIdle(), 3000);
    EXPECT_EQ(executorLines(log_).back().text, "[EXECUTOR] Forward route 13 complete. Returning control.");
    probe_.reset();
    exec_.reset();
  }
}

}  // namespace

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "route_pilot_callbacks");
}
