// sortie_director as a child process under simulated time, with the test playing MAVROS: what
// keeps a bad input or a person's decision from turning into a bad command. Non-finite poses and
// poses without an orientation never reach the setpoint; a pilot's mode switch or disarm is not
// fought, and while the pilot has the vehicle the mission holds: no waypoint is judged, nothing is
// sent and the setpoint follows the vehicle; at the hand-back a flight goes on from there, and a task
// bound to a place is done only back at its place; a refused landing is asked again while the home
// setpoint keeps streaming, but not while the pilot has the vehicle.
#include "sortie_director_fixture.h"

#include "vexa_core/master_fsm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

using director_test::Call;
using director_test::FakeWorld;
using director_test::list;
using vexa_test::linesContaining;
using vexa_test::linesWithText;
using vexa_test::NodeProcess;

namespace
{
const double kPeriod = 0.0625;  // 16 Hz: every cycle time is exact in binary
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class DirectorGuards : public ::testing::Test
{
protected:
  void SetUp() override { ros::param::del("/sortie_director"); }
  void TearDown() override { ros::param::del("/sortie_director"); }

  static void setWaypoints(const XmlRpc::XmlRpcValue& v) { ros::param::set("/sortie_director/waypoints", v); }
};

// Finite, with an orientation that is a rotation (a quaternion of zero length is none).
bool finite(const geometry_msgs::Pose& p)
{
  for (double v : {p.position.x, p.position.y, p.position.z, p.orientation.x, p.orientation.y, p.orientation.z,
                   p.orientation.w})
    if (!std::isfinite(v))
      return false;
  const auto& q = p.orientation;
  return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) > 0.5;
}

std::vector<Call> callsOf(const FakeWorld& w, const std::string& what)
{
  std::vector<Call> out;
  for (const auto& c : w.calls())
    if (c.what == what)
      out.push_back(c);
  return out;
}

const std::string kTakeoverRest =
    " The mission holds and its setpoint follows the vehicle; OFFBOARD and arming are no longer requested, and "
    "switching back to OFFBOARD (armed) hands the mission back.";

// Start-up until the vehicle has been reported in OFFBOARD and armed, and the program has seen it.
void engage(FakeWorld& w)
{
  ASSERT_TRUE(w.cycleUntil([&] { return callsOf(w, "arm").size() == 1; }, 15.0));
  // The armed state goes out with each setpoint; the program handles it at its next cycle.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(w.cycle());
}

// The hand-back line: its text starts so, and its time is that of the cycle that saw the hand-back.
ros::Time handBackTime(const NodeProcess& node)
{
  const auto lines = linesContaining(node.lines(), "[FSM] Pilot hand-back");
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? ros::Time() : ros::Time(lines[0].time);
}
}  // namespace

TEST_F(DirectorGuards, NonFiniteAndUnorientedPosesNeverReachTheSetpoint)
{
  FakeWorld w(kPeriod);
  // A pillar scan point without yaw: the setpoint's attitude comes from the pose on the way.
  setWaypoints(list({vexa_test::waypointEntry("Scan", 0.5, 0.0, 1.0, 1), vexa_test::waypointEntry("After", 0.5, 1.0, 1.0, 0)}));
  NodeProcess node("sortie_director", {"_control_rate:=16.0"});
  ASSERT_TRUE(w.connected());

  // Before any good pose a NaN one is no pose: the program keeps waiting for the first pose.
  geometry_msgs::Pose bad;
  bad.position.x = kNaN;
  bad.position.z = 1.0;
  bad.orientation.w = 1.0;
  const std::string first_warning = "[FSM] Local pose dropped: position.x not finite.";
  bool warned = false;
  for (int i = 0; i < 160 && !warned; ++i)
  {
    w.publishPoseOnce(bad);
    w.advance(kPeriod);
    warned = node.waitForLine(first_warning, 0.05);
  }
  ASSERT_TRUE(warned);
  EXPECT_EQ(linesWithText(node.lines(), first_warning).front().level, "WARN");
  w.quietSteps(32, nullptr, false);
  EXPECT_EQ(w.setpointCount(), 0u);
  // Nor is a pose without an orientation, which would make a hold of no rotation.
  geometry_msgs::Pose unoriented;
  unoriented.position.z = 1.0;
  for (int i = 0; i < 32; ++i)
  {
    w.publishPoseOnce(unoriented);
    w.advance(kPeriod);
  }
  ASSERT_TRUE(node.waitForLine("[FSM] Local pose dropped: orientation of zero length.")) << node.output();
  EXPECT_EQ(w.setpointCount(), 0u);

  // The first good pose is the initial hold.
  w.setPose(0.0, 0.0, 1.0, 0.3);
  const geometry_msgs::Pose start = w.pose();
  w.follow(true);
  ASSERT_TRUE(w.startUp());
  EXPECT_EQ(w.setpoints().front().pose, start);

  // On the way and through the first turn, a bad pose between every two good ones.
  const std::function<void(geometry_msgs::Pose&)> spoils[] = {
      [](geometry_msgs::Pose& p) { p.position.x = kNaN; },     [](geometry_msgs::Pose& p) { p.position.z = kInf; },
      [](geometry_msgs::Pose& p) { p.orientation.w = kNaN; }, [](geometry_msgs::Pose& p) { p.orientation.z = -kInf; },
      [](geometry_msgs::Pose& p) { p.orientation = geometry_msgs::Quaternion(); },
  };
  // The cycle that sends the scan trigger publishes no setpoint.
  for (int i = 0; i < 320; ++i)
  {
    geometry_msgs::Pose p = w.pose();
    spoils[i % 5](p);
    w.publishPoseOnce(p);
    if (!w.cycle())
      break;
  }
  ASSERT_TRUE(vexa_test::waitFor([&] { return w.eventCount("/vexa/trigger_detection") == 1; }));
  for (const auto& sp : w.setpoints())
    ASSERT_TRUE(finite(sp.pose)) << sp;

  // route_pilot flies; the last pose before its arrival message is a bad one. The mission takes
  // over from the last good pose.
  w.follow(false);
  w.setPose(1.5, -0.5, 0.8, 0.3 + M_PI / 2);
  const geometry_msgs::Pose flown = w.pose();
  w.quietSteps(24);
  const size_t warnings = linesContaining(node.lines(), "Local pose dropped").size();
  bad = flown;
  bad.position.y = kNaN;
  w.publishPoseOnce(bad);
  // More than a second since the last warning: the drop is logged, so it has been handled.
  ASSERT_TRUE(w.cycleUntil([&] { return linesContaining(node.lines(), "Local pose dropped").size() > warnings; },
                           5.0));
  const size_t before = w.setpointCount();
  w.publishArrived();
  ASSERT_TRUE(w.cycleUntil([&] { return w.setpointCount() > before; }, 5.0));
  const auto resumed = w.setpoints().back().pose;
  EXPECT_EQ(resumed.position, flown.position);
  EXPECT_TRUE(finite(resumed));
  node.stop();
}

TEST_F(DirectorGuards, TakeoverByModeOrDisarmIsNotFought)
{
  struct Case
  {
    const char* what;
    std::function<void(FakeWorld&)> take;
    std::string warning;
  };
  const std::string& rest = kTakeoverRest;
  const std::vector<Case> cases = {
      {"switch to POSCTL", [](FakeWorld& w) { w.setMode("POSCTL"); },
       "[FSM] Pilot takeover: mode 'POSCTL', armed." + rest},
      {"switch to AUTO.LOITER", [](FakeWorld& w) { w.setMode("AUTO.LOITER"); },
       "[FSM] Pilot takeover: mode 'AUTO.LOITER', armed." + rest},
      {"disarm", [](FakeWorld& w) { w.setArmed(false); }, "[FSM] Pilot takeover: mode 'OFFBOARD', disarmed." + rest},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ros::param::del("/sortie_director");
    FakeWorld w(kPeriod);
    w.setPose(0.0, 0.0, 1.0, 0.0);
    setWaypoints(list({vexa_test::waypointEntry("Far", 30.0, 0.0, 1.0, 0)}));
    w.follow(true);
    NodeProcess node("sortie_director", {"_control_rate:=16.0"});
    ASSERT_TRUE(w.connected());
    ASSERT_TRUE(w.startUp());
    const ros::Time start = w.setpoints().front().header.stamp;

    // Start-up as ever: OFFBOARD in the first cycle beyond 5 s, arming beyond 5 s after it.
    ASSERT_TRUE(w.cycleUntil([&] { return w.calls().size() >= 2; }, 15.0));
    // The armed state goes out with each setpoint; the program handles it at its next cycle.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(w.cycle());
    const auto startup = w.calls();
    ASSERT_EQ(startup.size(), 2u);
    EXPECT_EQ(startup[0].what, "OFFBOARD");
    EXPECT_EQ(startup[0].time, start + ros::Duration(5.0 + kPeriod));
    EXPECT_EQ(startup[1].what, "arm");
    EXPECT_EQ(startup[1].time, startup[0].time + ros::Duration(5.0 + kPeriod));
    EXPECT_TRUE(linesContaining(node.lines(), "takeover").empty());

    // The pilot takes over and flies back and sideways, then hovers: 12 s (more than two request
    // intervals) of setpoints and no request; the setpoint follows the vehicle, not the waypoint.
    c.take(w);
    w.follow(false);
    w.setPose(-1.5, 2.0, 1.25, 0.5);
    const geometry_msgs::Pose flown = w.pose();
    for (int i = 0; i < 192; ++i)
    {
      w.publishVehicle();
      ASSERT_TRUE(w.cycle()) << "cycle " << i;
    }
    EXPECT_EQ(w.calls().size(), 2u);
    auto warned = linesContaining(node.lines(), "takeover");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, "WARN");
    EXPECT_EQ(warned[0].text, c.warning);
    EXPECT_EQ(w.setpoints().back().pose, flown);

    // Switching back to OFFBOARD (armed) hands the mission back: from the vehicle's pose the setpoint
    // flies on toward the waypoint at flight_speed.
    w.setMode("OFFBOARD");
    w.setArmed(true);
    w.follow(true);
    const size_t before = w.setpointCount();
    for (int i = 0; i < 192; ++i)
      ASSERT_TRUE(w.cycle()) << "cycle " << i;
    const ros::Time back = handBackTime(node);
    const auto sent = w.setpoints();
    int stepped = 0;
    geometry_msgs::Point at_back;
    for (size_t i = before; i < sent.size(); ++i)
    {
      if (sent[i].header.stamp == back)
        at_back = sent[i].pose.position;
      if (sent[i].header.stamp > back)
        ++stepped;
    }
    ASSERT_GT(stepped, 100);
    EXPECT_EQ(at_back, flown.position);
    const auto& last = sent.back().pose.position;
    EXPECT_NEAR(std::hypot(last.x - at_back.x, last.y - at_back.y), 0.45 * kPeriod * stepped, 1e-6);
    EXPECT_EQ(w.calls().size(), 2u);
    EXPECT_EQ(linesContaining(node.lines(), "takeover").size(), 1u);
    node.stop();
  }
}

TEST_F(DirectorGuards, RefusedLandingIsAskedAgainWhileHomeKeepsStreaming)
{
  FakeWorld w(kPeriod);
  w.setPose(0.0, 0.0, 1.0, 0.0);
  // 5 m at 0.45 m/s: home is reached after the vehicle has flown in OFFBOARD and armed.
  setWaypoints(list({vexa_test::waypointEntry("Out", 5.0, 0.0, 1.0, 0), vexa_test::waypointEntry("Home", 5.0, 0.0, 1.0, 5)}));
  w.follow(true);
  // AUTO.LAND: refused, then the call fails, then accepted.
  std::atomic<int> land{0};
  w.failModeCalls([&](const std::string& mode, int) { return mode == "AUTO.LAND" && ++land == 2; });
  w.answerMode([&](const std::string& mode, int) { return mode != "AUTO.LAND" || land >= 3; });
  NodeProcess node("sortie_director", {"_control_rate:=16.0"});
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.startUp());

  ASSERT_TRUE(w.cycleUntil([&] { return callsOf(w, "AUTO.LAND").size() == 1; }, 30.0));
  const ros::Time first = callsOf(w, "AUTO.LAND")[0].time;
  EXPECT_EQ(callsOf(w, "arm").size(), 1u);  // engaged before home
  // Asked again once a second; meanwhile the home setpoint streams every cycle.
  for (int i = 0; i < 31; ++i)
    ASSERT_TRUE(w.cycle()) << "cycle " << i;
  ASSERT_TRUE(w.cycleUntil([&] { return callsOf(w, "AUTO.LAND").size() == 3; }, 1.0));
  const auto lands = callsOf(w, "AUTO.LAND");
  EXPECT_EQ(lands[1].time, first + ros::Duration(1.0));
  EXPECT_EQ(lands[2].time, first + ros::Duration(2.0));
  for (const auto& sp : w.setpoints())
    if (sp.header.stamp >= first)
    {
      EXPECT_EQ(sp.pose.position.x, 5.0);
      EXPECT_EQ(sp.pose.position.z, 1.0);
    }
  ASSERT_FALSE(w.setpoints().empty());
  EXPECT_EQ(w.setpoints().back().header.stamp, lands[2].time - ros::Duration(kPeriod));

  // Accepted: from its cycle on no setpoint and no request, also after touchdown and disarm.
  const size_t sent = w.setpointCount();
  const size_t calls = w.calls().size();
  w.follow(false);
  w.quietSteps(32);
  w.setArmed(false);
  w.quietSteps(32);
  EXPECT_EQ(w.setpointCount(), sent);
  EXPECT_EQ(w.calls().size(), calls);

  std::vector<std::string> landing;
  for (const auto& l : node.lines())
    if (l.text.find("AUTO.LAND") != std::string::npos || l.text.find("takeover") != std::string::npos)
      landing.push_back(l.level + " " + l.text);
  const std::vector<std::string> expected = {
      "ERROR [FSM] AUTO.LAND refused by the autopilot. Holding at home and asking again in 1 s.",
      "ERROR [FSM] AUTO.LAND request failed (no answer). Holding at home and asking again in 1 s.",
      "INFO [FSM] Home reached. AUTO.LAND requested.",
  };
  EXPECT_EQ(landing, expected);
  node.stop();
}

TEST_F(DirectorGuards, ThePilotOverATaskWaypointSetsNothingOffUntilTheHandBack)
{
  struct Case
  {
    const char* what;
    int task;
    // The step's own output: how many have been sent, and when the first one was.
    std::function<size_t(const FakeWorld&)> sent;
    std::function<ros::Time(const FakeWorld&)> first;
  };
  auto event = [](const std::string& topic, const std::string& data) {
    return Case{nullptr, 0,
                [=](const FakeWorld& w) {
                  const auto d = w.eventData(topic);
                  return static_cast<size_t>(std::count(d.begin(), d.end(), data));
                },
                [=](const FakeWorld& w) {
                  for (const auto& e : w.events())
                    if (e.topic == topic && e.data == data)
                      return e.time;
                  return ros::Time();
                }};
  };
  Case home{"home: AUTO.LAND", TASK_HOME_LAND,
            [](const FakeWorld& w) { return callsOf(w, "AUTO.LAND").size(); },
            [](const FakeWorld& w) { return callsOf(w, "AUTO.LAND").front().time; }};
  Case ground = event("/vexa/trigger_downward_detection", "");
  ground.what = "ground target: downward detection";
  ground.task = TASK_GROUND_TARGET;
  Case strike = event("/payload_drop_cmd", "servo_2");
  strike.what = "laser strike: servo_2";
  strike.task = TASK_LASER_STRIKE;

  for (const Case& c : {home, ground, strike})
  {
    SCOPED_TRACE(c.what);
    ros::param::del("/sortie_director");
    FakeWorld w(kPeriod);
    w.setPose(0.0, 0.0, 1.0, 0.0);
    setWaypoints(list({vexa_test::waypointEntry("Task", 20.0, 0.0, 1.0, c.task)}));
    w.follow(true);
    NodeProcess node("sortie_director", {"_control_rate:=16.0"});
    ASSERT_TRUE(w.connected());
    ASSERT_TRUE(w.startUp());
    engage(w);

    // The pilot takes over in POSCTL, flies onto the waypoint and hovers there for 5 s.
    w.setMode("POSCTL");
    w.follow(false);
    w.setPose(20.0, 0.0, 1.0, 0.0);
    bool streamed = true;
    for (int i = 0; i < 80 && streamed; ++i)
    {
      w.publishVehicle();
      streamed = w.cycle();
    }
    EXPECT_TRUE(streamed);
    EXPECT_EQ(c.sent(w), 0u);
    EXPECT_EQ(w.calls().size(), 2u);  // OFFBOARD and arming only
    EXPECT_EQ(w.setpoints().back().pose, w.pose());

    // Handed back where the pilot left it: the arrival dwell starts again there, and the step is
    // taken once it has held (0.35 s, the sixth cycle at 16 Hz).
    w.setMode("OFFBOARD");
    w.follow(true);
    w.publishVehicle();
    ASSERT_TRUE(w.cycleUntil([&] { return c.sent(w) > 0; }, 2.0));
    const ros::Time back = handBackTime(node);
    if (c.task == TASK_HOME_LAND)
    {
      EXPECT_EQ(c.first(w), back + ros::Duration(6 * kPeriod));
    }
    else
    {
      // A topic's message is stamped when it comes in, which may be a cycle late.
      EXPECT_GE(c.first(w), back + ros::Duration(6 * kPeriod));
    }
    EXPECT_EQ(c.sent(w), 1u);
    EXPECT_EQ(linesWithText(node.lines(), "[FSM] Pilot hand-back: OFFBOARD and armed. Flying on from the vehicle's "
                                          "pose (20.00, 0.00, 1.00) to waypoint 'Task' (20.00, 0.00, 1.00).")
                  .size(),
              1u);
    node.stop();
  }
}

// A state whose work belongs to one place: the pilot takes over there and hands back 4.24 m away,
// 1.5 m higher and turned. The vehicle first flies back, the setpoint moving no more than a carrot
// step per cycle, and only then does the task's trigger, release or retry go out, at its place.
TEST_F(DirectorGuards, AfterTheHandBackTheTaskGoesOutAtItsPlace)
{
  struct Row
  {
    const char* what;
    int task;                                         // of the one waypoint, 'Task' at (6, 0, 1.5)
    std::function<bool(const FakeWorld&)> begun;      // the state to take over in has begun
    std::string topic, data;                          // the task's output after the hand-back
    size_t nth;                                       // which one of those
    double z;                                         // the height the state holds
    const char* heading;                              // the heading it holds, as logged
    int descents;                                     // the drop's own 0.1 m steps on the way
  };
  auto lastSetpoint = [](const FakeWorld& w) { return w.setpoints().back().pose; };
  const std::vector<Row> rows = {
      {"first turn at the scan point", TASK_PILLAR_SCAN,
       [&](const FakeWorld& w) { return director_test::yawOf(lastSetpoint(w).orientation) > 1.0; },
       "/vexa/trigger_detection", "", 1, 1.5, "90.0", 0},
      {"waiting for the ground target", TASK_GROUND_TARGET,
       [](const FakeWorld& w) { return w.eventCount("/vexa/trigger_downward_detection") == 1; }, "/payload_drop_cmd",
       "servo_1", 1, 1.5, "0.0", 1},
      {"descending for the release", TASK_GROUND_TARGET,
       [&](const FakeWorld& w) { return lastSetpoint(w).position.z < 1.45; }, "/payload_drop_cmd", "servo_1", 1, 1.4,
       "0.0", 0},
      {"waiting to retry the recognition at the hover point", TASK_LAYOUT_RECOGNITION,
       [](const FakeWorld& w) { return w.eventCount("/vexa/target_recognition_cmd") == 2; },  // START, STOP
       "/vexa/target_recognition_cmd", "START_AB_LAYOUT", 2, 1.5, "0.0", 0},
  };

  for (const Row& r : rows)
  {
    SCOPED_TRACE(r.what);
    ros::param::del("/sortie_director");
    FakeWorld w(kPeriod);
    w.setPose(0.0, 0.0, 1.5, 0.0);
    setWaypoints(list({vexa_test::waypointEntry("Task", 6.0, 0.0, 1.5, r.task)}));
    w.follow(true);
    // The recognizer's first answer is invalid; the ground target is seen after 1 s over it.
    std::atomic<int> starts{0};
    w.onEvent([&](const director_test::Event& e) {
      if (e.data == "START_AB_LAYOUT" && ++starts == 1)
        w.publishResult("B");
    });
    int in_view = 0;
    auto cycle = [&](const std::function<bool()>& done) {
      const geometry_msgs::Point p = w.pose().position;
      in_view = std::hypot(p.x - 6.0, p.y) < 0.3 && std::fabs(p.z - 1.5) < 0.3 ? in_view + 1 : 0;
      if (in_view == 16 && w.eventCount("/vexa/trigger_downward_detection") > 0)
        w.publishDownwardDone();
      w.advance(kPeriod);
      const ros::Time t = w.now();
      vexa_test::waitFor([&] { return w.lastStamp() >= t || (done && done()); }, 5.0);
    };
    auto outputs = [&] {
      const auto d = w.eventData(r.topic);
      return static_cast<size_t>(std::count(d.begin(), d.end(), r.data));
    };
    NodeProcess node("sortie_director", {"_control_rate:=16.0"});
    ASSERT_TRUE(w.connected());
    ASSERT_TRUE(w.startUp());
    engage(w);
    for (int i = 0; i < 800 && !r.begun(w); ++i)
      cycle([&] { return r.begun(w); });
    ASSERT_TRUE(r.begun(w));

    // The pilot takes over and holds 2 s at (9, 3, 3), heading 1 rad.
    w.setMode("POSCTL");
    w.follow(false);
    w.setPose(9.0, 3.0, 3.0, 1.0);
    for (int i = 0; i < 32; ++i)
    {
      w.publishVehicle();
      cycle(nullptr);
    }
    ASSERT_LT(outputs(), r.nth);

    w.setMode("OFFBOARD");
    w.follow(true);
    const size_t before = w.setpointCount();
    for (int i = 0; i < 640 && outputs() < r.nth; ++i)
      cycle([&] { return outputs() >= r.nth; });
    ASSERT_EQ(outputs(), r.nth) << node.output();
    ros::Time out_time;
    for (const auto& e : w.events())
      if (e.topic == r.topic && e.data == r.data)
        out_time = e.time;

    // From the pilot's last setpoint to the output: carrot steps only, and the drop's own descent;
    // at the output, the place.
    const auto sent = w.setpoints();
    size_t last = before - 1;
    int descents = 0;
    for (size_t i = before; i < sent.size() && sent[i].header.stamp <= out_time; ++i)
    {
      const auto& a = sent[i - 1].pose.position;
      const auto& b = sent[i].pose.position;
      const double dt = (sent[i].header.stamp - sent[i - 1].header.stamp).toSec();
      EXPECT_LE(std::hypot(b.x - a.x, b.y - a.y), 0.45 * dt + 1e-9) << "setpoint " << i;
      if (std::fabs(a.z - b.z - 0.1) < 1e-9)
        ++descents;
      else
        EXPECT_LE(std::fabs(b.z - a.z), 0.25 * dt + 1e-9) << "setpoint " << i;
      last = i;
    }
    EXPECT_EQ(descents, r.descents);
    const auto& at = sent[last].pose.position;
    EXPECT_LT(std::hypot(at.x - 6.0, at.y), 0.15) << at;
    EXPECT_LE(std::fabs(at.z - (r.z - 0.1 * r.descents)), 0.04) << at;
    EXPECT_EQ(linesWithText(node.lines(),
                            vexa_test::formatText("[FSM] Pilot hand-back: OFFBOARD and armed. Flying back from the "
                                                  "vehicle's pose (9.00, 3.00, 3.00) to the held place (6.00, 0.00, "
                                                  "%.2f), heading %s degrees; the mission goes on there at waypoint "
                                                  "'Task'.",
                                                  r.z, r.heading))
                  .size(),
              1u)
        << node.output();
    node.stop();
  }
}

TEST_F(DirectorGuards, RefusedLandingIsNotAskedAgainWhileThePilotHasControl)
{
  FakeWorld w(kPeriod);
  w.setPose(0.0, 0.0, 1.0, 0.0);
  setWaypoints(
      list({vexa_test::waypointEntry("Out", 5.0, 0.0, 1.0, 0), vexa_test::waypointEntry("Home", 5.0, 0.0, 1.0, 5)}));
  w.follow(true);
  std::atomic<bool> accept{false};
  w.answerMode([&](const std::string& mode, int) { return mode != "AUTO.LAND" || accept; });
  NodeProcess node("sortie_director", {"_control_rate:=16.0"});
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.startUp());

  ASSERT_TRUE(w.cycleUntil([&] { return callsOf(w, "AUTO.LAND").size() == 1; }, 30.0));
  w.setMode("POSCTL");

  // 5 s with the pilot in control: the setpoint streams at the vehicle, the landing is not asked again.
  const size_t sent = w.setpointCount();
  for (int i = 0; i < 80; ++i)
    ASSERT_TRUE(w.cycle()) << "cycle " << i;
  EXPECT_EQ(callsOf(w, "AUTO.LAND").size(), 1u);
  EXPECT_GE(w.setpointCount(), sent + 79);
  EXPECT_EQ(w.setpoints().back().pose.position.x, 5.0);

  // Handed back in OFFBOARD at home: asked again once home has held for the arrival dwell, and accepted.
  accept = true;
  w.setMode("OFFBOARD");
  ASSERT_TRUE(w.cycleUntil([&] { return callsOf(w, "AUTO.LAND").size() == 2; }, 1.0));
  EXPECT_EQ(callsOf(w, "AUTO.LAND")[1].time, handBackTime(node) + ros::Duration(6 * kPeriod));
  EXPECT_TRUE(callsOf(w, "OFFBOARD").size() == 1 && callsOf(w, "arm").size() == 1);
  // The call is answered before the program logs its outcome.
  ASSERT_TRUE(node.waitForLine("[FSM] Home reached. AUTO.LAND requested."));

  std::vector<std::string> lines;
  for (const auto& l : node.lines())
    if (l.text.find("AUTO.LAND") != std::string::npos || l.text.find("takeover") != std::string::npos ||
        l.text.find("hand-back") != std::string::npos)
      lines.push_back(l.level + " " + l.text);
  const std::vector<std::string> expected = {
      "ERROR [FSM] AUTO.LAND refused by the autopilot. Holding at home and asking again in 1 s.",
      "WARN [FSM] Pilot takeover: mode 'POSCTL', armed." + kTakeoverRest,
      "INFO [FSM] Pilot hand-back: OFFBOARD and armed. Flying on from the vehicle's pose (5.00, 0.00, 1.00) to "
      "waypoint 'Home' (5.00, 0.00, 1.00).",
      "INFO [FSM] Home reached. AUTO.LAND requested.",
  };
  EXPECT_EQ(lines, expected);
  node.stop();
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "sortie_director_guards_test");
}
