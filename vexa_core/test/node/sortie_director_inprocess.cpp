// MasterFSM built inside the test process, with time set by ros::Time::setNow: parameters and
// their corrections, the waypoint loader, the dwell timers and carrot step clock, what an A/B
// result does in each state, the recognition retry, and the strike hold's skip.
#include "vexa_core/master_fsm.h"

#include "vexa_test.h"

#include <gtest/gtest.h>
#include <ros/callback_queue.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

// Reads and sets the node object's members for the tests.
class MasterFSMTestAccess
{
public:
  explicit MasterFSMTestAccess(MasterFSM& f) : f_(f) {}

  double& field(const std::string& name)
  {
    static const std::map<std::string, double MasterFSM::*> fields = {
        {"arrival_threshold", &MasterFSM::arrival_threshold_},
        {"arrival_z_tolerance", &MasterFSM::arrival_z_tolerance_},
        {"arrival_stable_time", &MasterFSM::arrival_stable_time_},
        {"control_rate", &MasterFSM::control_rate_},
        {"flight_speed", &MasterFSM::flight_speed_},
        {"vertical_speed", &MasterFSM::vertical_speed_},
        {"target_retry_delay", &MasterFSM::target_retry_delay_},
        {"laser_hold_time", &MasterFSM::laser_hold_time_},
        {"stabilize_before_drop_time", &MasterFSM::stabilize_before_drop_time_},
        {"drop_descent", &MasterFSM::drop_descent_},
        {"drop_linger_time", &MasterFSM::drop_linger_time_},
        {"drop_height_tolerance", &MasterFSM::drop_height_tolerance_},
        {"drop_height_stable_time", &MasterFSM::drop_height_stable_time_},
        {"first_turn_angle", &MasterFSM::first_turn_angle_},
        {"second_turn_angle", &MasterFSM::second_turn_angle_},
        {"turn_yaw_tolerance", &MasterFSM::turn_yaw_tolerance_},
        {"turn_yaw_stable_time", &MasterFSM::turn_yaw_stable_time_},
        {"pose_z_jump_warn_threshold", &MasterFSM::pose_z_jump_warn_threshold_},
    };
    return f_.*(fields.at(name));
  }
  std::string& text(const std::string& name)
  {
    if (name == "target_left_waypoint")
      return f_.target_left_waypoint_;
    if (name == "target_right_waypoint")
      return f_.target_right_waypoint_;
    return f_.laser_command_;
  }

  const std::vector<Waypoint>& waypoints() const { return f_.waypoints_; }
  int& state() { return f_.state_; }
  int& index() { return f_.current_index_; }
  int& strikeIndex() { return f_.strike_index_; }
  bool& recognitionActive() { return f_.recognition_active_; }
  bool& retryPending() { return f_.recognition_retry_pending_; }
  bool& holdingForLayout() { return f_.holding_for_layout_; }
  bool& arrivalTiming() { return f_.arrival_timing_; }
  ros::Time& lastCommandTime() { return f_.last_command_time_; }
  ros::Time& phaseStart() { return f_.phase_start_time_; }
  geometry_msgs::PoseStamped& setpoint() { return f_.setpoint_; }
  geometry_msgs::Pose& pose() { return f_.current_pose_; }

  void result(const std::string& word)
  {
    std_msgs::String s;
    s.data = word;
    f_.targetResultCallback(boost::make_shared<std_msgs::String>(s));
  }
  void update(const ros::Time& now) { f_.updateMission(now); }
  void poseMessage(const geometry_msgs::Pose& pose)
  {
    auto m = boost::make_shared<geometry_msgs::PoseStamped>();
    m->header.frame_id = "map";
    m->pose = pose;
    f_.poseCallback(m);
  }
  bool poseReceived() const { return f_.pose_received_; }
  void avoidanceDone() { f_.avoidanceDoneCallback(boost::make_shared<std_msgs::Empty>()); }
  void downwardDone() { f_.downwardDoneCallback(boost::make_shared<std_msgs::Empty>()); }
  double& turnTargetYaw() { return f_.turn_target_yaw_; }
  double& dropAltitude() { return f_.drop_altitude_; }
  bool& yawTiming() { return f_.yaw_timing_; }
  ros::Time& retryTime() { return f_.recognition_retry_time_; }
  // What MAVROS reports, and the cycle's look at it (run does it before the mission step).
  void vehicleState(const std::string& mode, bool armed)
  {
    auto m = boost::make_shared<mavros_msgs::State>();
    m->connected = true;
    m->mode = mode;
    m->armed = armed;
    f_.stateCallback(m);
  }
  void checkPilotControl(const ros::Time& now) { f_.checkPilotControl(now); }
  bool& heightTiming() { return f_.height_timing_; }
  void commandWaypoint(const Waypoint& wp, const ros::Time& now) { f_.commandWaypoint(wp, now); }
  const geometry_msgs::Pose& commandedPose() const { return f_.commandedPose(); }
  bool arrivalStableAt(double x, double y, double z, double tol, const ros::Time& now)
  {
    return f_.arrivalStableAt(x, y, z, tol, now);
  }
  bool heightStableAt(double z, const ros::Time& now) { return f_.heightStableAt(z, now); }
  bool yawStableAt(double yaw, const ros::Time& now) { return f_.yawStableAt(yaw, now); }

private:
  MasterFSM& f_;
};

namespace
{
using vexa_test::LogLine;

double normalized(double a)
{
  return std::atan2(std::sin(a), std::cos(a));
}

std::string privateName(const std::string& key)
{
  return ros::this_node::getName() + "/" + key;
}

// The mission used by the recognition tests: adjacent strike waypoints, a transit, and a strike
// waypoint of a repeated name further on.
XmlRpc::XmlRpcValue strikeMission()
{
  XmlRpc::XmlRpcValue l;
  l[0] = vexa_test::waypointEntry("Start", 0, 0, 1, 0);
  l[1] = vexa_test::waypointEntry("Hover", 1, 0, 1, 2);
  l[2] = vexa_test::waypointEntry("Drop", 2, 0, 1, 3);
  l[3] = vexa_test::waypointEntry("Target_Left", 3, 0, 1, 4);
  l[4] = vexa_test::waypointEntry("Target_Right", 3, 1, 1, 4);
  l[5] = vexa_test::waypointEntry("Mid", 4, 0, 1, 0);
  l[6] = vexa_test::waypointEntry("Target_Left", 5, 0, 1, 4);
  l[7] = vexa_test::waypointEntry("Home", 0, 0, 1, 5);
  return l;
}

std::vector<std::string> fsmLines(const vexa_test::LogCapture& capture)
{
  std::vector<std::string> out;
  for (const LogLine& l : capture.lines())
    if (l.text.rfind("[FSM]", 0) == 0)
      out.push_back(l.level + " " + l.text);
  return out;
}

class InProcess : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ros::param::del(ros::this_node::getName());
    ros::Time::setNow(ros::Time(100.0));
    // The recognizer and payload commands. Messages of one topic sent inside this process share
    // one queue in send order, so a marker sent by the test after the node object has acted
    // arrives after everything the object sent: no wait on a guess.
    ros::SubscribeOptions ops;
    ops.init<std_msgs::String>("/vexa/target_recognition_cmd", 100,
                               [this](const std_msgs::String::ConstPtr& m) { commands_.push_back(m->data); });
    ops.callback_queue = &queue_;
    cmd_sub_ = nh_.subscribe(ops);
    ops.init<std_msgs::String>("/payload_drop_cmd", 100,
                               [this](const std_msgs::String::ConstPtr& m) { payload_.push_back(m->data); });
    payload_sub_ = nh_.subscribe(ops);
    cmd_marker_ = nh_.advertise<std_msgs::String>("/vexa/target_recognition_cmd", 100);
    payload_marker_ = nh_.advertise<std_msgs::String>("/payload_drop_cmd", 100);
  }
  void TearDown() override { ros::param::del(ros::this_node::getName()); }

  std::unique_ptr<MasterFSM> build(const XmlRpc::XmlRpcValue& waypoints)
  {
    ros::param::set(privateName("waypoints"), waypoints);
    return std::unique_ptr<MasterFSM>(new MasterFSM());
  }
  std::vector<std::string> commands() { return drain(cmd_marker_, commands_); }
  std::vector<std::string> payload() { return drain(payload_marker_, payload_); }
  void clearOutputs()
  {
    drain(cmd_marker_, commands_);
    drain(payload_marker_, payload_);
    commands_.clear();
    payload_.clear();
  }

  // Everything received so far on the topic, up to a marker sent now.
  std::vector<std::string> drain(ros::Publisher& marker, std::vector<std::string>& received)
  {
    static const std::string kMark = "#marker";
    std_msgs::String m;
    m.data = kMark;
    marker.publish(m);
    const bool seen = vexa_test::waitFor([&] {
      queue_.callAvailable();
      return !received.empty() && received.back() == kMark;
    });
    EXPECT_TRUE(seen) << "marker lost";
    std::vector<std::string> out;
    for (const auto& r : received)
      if (r != kMark)
        out.push_back(r);
    received.erase(std::remove(received.begin(), received.end(), kMark), received.end());
    return out;
  }

  ros::NodeHandle nh_;
  ros::CallbackQueue queue_;
  ros::Subscriber cmd_sub_, payload_sub_;
  ros::Publisher cmd_marker_, payload_marker_;
  std::vector<std::string> commands_, payload_;
};
}  // namespace

TEST_F(InProcess, ParametersTakeDefaultsAndTheSixCorrections)
{
  struct Case
  {
    std::vector<std::pair<std::string, XmlRpc::XmlRpcValue>> set;
    std::map<std::string, double> expected;  // every other field keeps its default
  };
  const std::map<std::string, double> defaults = {
      {"arrival_threshold", 0.15},       {"arrival_z_tolerance", 0.25},
      {"arrival_stable_time", 0.35},     {"control_rate", 20.0},
      {"flight_speed", 0.45},            {"vertical_speed", 0.25},
      {"target_retry_delay", 1.0},       {"laser_hold_time", 1.0},
      {"stabilize_before_drop_time", 1.0}, {"drop_descent", 0.1},
      {"drop_linger_time", 1.0},         {"drop_height_tolerance", 0.04},
      {"drop_height_stable_time", 0.3},  {"first_turn_angle", 1.5707963267948966},
      {"second_turn_angle", 1.9198621771937625}, {"turn_yaw_tolerance", 0.08},
      {"turn_yaw_stable_time", 0.6},     {"pose_z_jump_warn_threshold", 0.2},
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"control_rate", 2.0}, {"flight_speed", 0.0}, {"vertical_speed", -1.0}},
       {{"control_rate", 5.0}, {"flight_speed", 0.05}, {"vertical_speed", 0.05}}},
      {{{"arrival_stable_time", -3.0}, {"target_retry_delay", -3.0}, {"laser_hold_time", -3.0}},
       {{"arrival_stable_time", 0.0}, {"target_retry_delay", 0.0}, {"laser_hold_time", 0.0}}},
      // At the bound, and above it, the value stays; an integer is read as a number.
      {{{"control_rate", 5.0}, {"flight_speed", 0.05}, {"arrival_stable_time", 0}, {"vertical_speed", 2}},
       {{"control_rate", 5.0}, {"flight_speed", 0.05}, {"arrival_stable_time", 0.0}, {"vertical_speed", 2.0}}},
      // Not-a-number ends up at the bound.
      {{{"control_rate", std::nan("")}, {"laser_hold_time", std::nan("")}},
       {{"control_rate", 5.0}, {"laser_hold_time", 0.0}}},
      // Uncorrected values are taken as read, negative or zero.
      {{{"drop_descent", -0.2}, {"arrival_threshold", -1.0}, {"first_turn_angle", -1.0},
        {"stabilize_before_drop_time", -2.0}, {"turn_yaw_tolerance", 0.0}},
       {{"drop_descent", -0.2}, {"arrival_threshold", -1.0}, {"first_turn_angle", -1.0},
        {"stabilize_before_drop_time", -2.0}, {"turn_yaw_tolerance", 0.0}}},
      // A value of the wrong type falls back to the default.
      {{{"flight_speed", "fast"}, {"control_rate", true}}, {}},
  };

  for (size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE("case " + std::to_string(i));
    ros::param::del(ros::this_node::getName());
    for (const auto& kv : cases[i].set)
      ros::param::set(privateName(kv.first), kv.second);
    auto fsm = build(strikeMission());
    MasterFSMTestAccess a(*fsm);
    for (const auto& kv : defaults)
    {
      const auto it = cases[i].expected.find(kv.first);
      EXPECT_EQ(a.field(kv.first), it == cases[i].expected.end() ? kv.second : it->second) << kv.first;
    }
    EXPECT_EQ(a.text("target_left_waypoint"), "Target_Left");
    EXPECT_EQ(a.text("target_right_waypoint"), "Target_Right");
    EXPECT_EQ(a.text("laser_command"), "servo_2");
    EXPECT_EQ(a.state(), FLY_TO_WAYPOINT);
    EXPECT_EQ(a.index(), 0);
    EXPECT_EQ(a.strikeIndex(), -1);
  }
}

TEST_F(InProcess, LoaderConvertsNumbersAndFillsOptionalKeys)
{
  XmlRpc::XmlRpcValue l;
  l[0]["name"] = "Ints";
  l[0]["x"] = 1;
  l[0]["y"] = 2.5;
  l[0]["z"] = 1;
  l[0]["yaw"] = 0;
  l[0]["task"] = 3;
  l[0]["colour"] = "ignored";
  l[1]["x"] = -1.5;
  l[1]["y"] = 0.0;
  l[1]["z"] = 0.75;
  l[2] = vexa_test::waypointEntry("Ints", 9, 9, 9, 4);  // duplicate names are kept
  l[2]["yaw"] = std::numeric_limits<double>::infinity();  // a non-finite yaw keeps the attitude
  vexa_test::LogCapture capture;
  auto fsm = build(l);
  MasterFSMTestAccess a(*fsm);
  const auto& w = a.waypoints();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].name, "Ints");
  EXPECT_EQ(w[0].x, 1.0);
  EXPECT_EQ(w[0].y, 2.5);
  EXPECT_EQ(w[0].z, 1.0);
  EXPECT_EQ(w[0].yaw, 0.0);
  EXPECT_EQ(w[0].task, 3);
  EXPECT_EQ(w[1].name, "");
  EXPECT_EQ(w[1].x, -1.5);
  EXPECT_TRUE(std::isnan(w[1].yaw));
  EXPECT_EQ(w[1].task, 0);
  EXPECT_EQ(w[2].task, 4);
  EXPECT_FALSE(std::isfinite(w[2].yaw));
  EXPECT_EQ(fsmLines(capture), std::vector<std::string>{"INFO [FSM] Loaded 3 waypoints."});
}

TEST_F(InProcess, DwellTimersAndTheStepClock)
{
  auto fsm = build(strikeMission());
  MasterFSMTestAccess a(*fsm);
  // Values exact in binary, so that "equal to the tolerance" is exactly equal.
  a.pose().position.x = 0.0;
  a.pose().position.y = 0.0;
  a.pose().position.z = 0.5;
  a.pose().orientation.w = 1.0;
  const ros::Time t0(200.0);
  auto at = [&](double s) { return t0 + ros::Duration(s); };

  // Arrival: the first call inside starts the timer; the hold time exactly reached counts.
  a.field("arrival_threshold") = 0.125;
  a.field("arrival_z_tolerance") = 0.25;
  EXPECT_FALSE(a.arrivalStableAt(0.0, 0.0, 0.5, 0.125, at(0.0)));
  EXPECT_FALSE(a.arrivalStableAt(0.0, 0.0, 0.5, 0.125, at(0.30)));
  EXPECT_TRUE(a.arrivalStableAt(0.0, 0.0, 0.5, 0.125, at(0.35)));
  // One call outside restarts it: a distance equal to the tolerance is outside.
  EXPECT_FALSE(a.arrivalStableAt(0.125, 0.0, 0.5, 0.125, at(0.40)));
  EXPECT_FALSE(a.arrivalStableAt(0.0, 0.0, 0.5, 0.125, at(0.45)));
  EXPECT_FALSE(a.arrivalStableAt(0.0, 0.0, 0.75, 0.125, at(0.50)));  // height error == z tolerance
  EXPECT_FALSE(a.arrivalStableAt(0.0, 0.0, 0.5, 0.125, at(0.55)));
  EXPECT_FALSE(a.arrivalStableAt(0.0, 0.0, 0.5, 0.125, at(0.85)));
  EXPECT_TRUE(a.arrivalStableAt(0.0, 0.0, 0.5, 0.125, at(0.90)));
  // A hold of at most 1e-6 s reports at once without starting the timer.
  a.arrivalTiming() = false;
  a.field("arrival_stable_time") = 1e-6;
  EXPECT_TRUE(a.arrivalStableAt(0.0, 0.0, 0.5, 0.125, at(1.0)));
  EXPECT_FALSE(a.arrivalTiming());

  // Height: an error equal to the tolerance is inside; zero hold succeeds on the second call.
  a.field("drop_height_tolerance") = 0.0625;
  a.field("drop_height_stable_time") = 0.0;
  EXPECT_FALSE(a.heightStableAt(0.5625, at(2.0)));
  EXPECT_TRUE(a.heightStableAt(0.4375, at(2.0)));
  EXPECT_FALSE(a.heightStableAt(0.5626, at(2.1)));
  EXPECT_FALSE(a.heightStableAt(0.5, at(2.2)));  // restarted by the call outside

  // Heading across the wrap at pi: 3.1 against -3.1 is about 0.083 rad.
  a.pose().orientation.z = std::sin(-3.1 / 2);
  a.pose().orientation.w = std::cos(-3.1 / 2);
  EXPECT_FALSE(a.yawStableAt(3.1, at(3.0)));  // 0.083 > 0.08
  a.field("turn_yaw_tolerance") = 0.09;
  EXPECT_FALSE(a.yawStableAt(3.1, at(3.0)));
  EXPECT_FALSE(a.yawStableAt(3.1, at(3.5)));
  EXPECT_TRUE(a.yawStableAt(3.1, at(3.6)));

  // Step clock: one period while no step was made, then the time since the last step.
  a.setpoint().pose.position.x = 0.0;
  a.setpoint().pose.position.y = 0.0;
  a.setpoint().pose.position.z = 1.0;
  a.lastCommandTime() = ros::Time();
  Waypoint far{"Far", 10.0, 0.0, 1.0, 0.0, 0};
  a.commandWaypoint(far, at(4.0));
  EXPECT_NEAR(a.setpoint().pose.position.x, 0.45 / 20.0, 1e-12);
  EXPECT_EQ(a.lastCommandTime(), at(4.0));
  // Heading from the waypoint's yaw 0: (0, 0, 0, 1).
  EXPECT_EQ(a.setpoint().pose.orientation.z, 0.0);
  EXPECT_EQ(a.setpoint().pose.orientation.w, 1.0);
  a.commandWaypoint(far, at(4.1));
  EXPECT_NEAR(a.setpoint().pose.position.x, 0.45 * 0.15, 1e-9);
  // A gap of 2 s counts as 0.25 s.
  far.yaw = std::nan("");
  a.commandWaypoint(far, at(6.1));
  EXPECT_NEAR(a.setpoint().pose.position.x, 0.45 * 0.4, 1e-9);
  // Without a yaw the setpoint follows the vehicle's attitude.
  EXPECT_EQ(a.setpoint().pose.orientation.z, a.pose().orientation.z);
  EXPECT_EQ(a.setpoint().pose.orientation.w, a.pose().orientation.w);
}

TEST_F(InProcess, NonFiniteAndUnorientedPosesAreDroppedOnArrival)
{
  auto fsm = build(strikeMission());
  MasterFSMTestAccess a(*fsm);
  vexa_test::LogCapture capture;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  geometry_msgs::Pose good;
  good.position.x = 1.0;
  good.position.y = -2.0;
  good.position.z = 0.5;
  good.orientation.w = 1.0;
  auto spoilt = [&](const std::function<void(geometry_msgs::Pose&)>& spoil) {
    geometry_msgs::Pose p = good;
    spoil(p);
    return p;
  };

  // Before the first good pose a bad one is no pose at all.
  ros::Time::setNow(ros::Time(300.0));
  a.poseMessage(spoilt([&](geometry_msgs::Pose& p) { p.position.z = nan; }));
  EXPECT_FALSE(a.poseReceived());
  a.poseMessage(spoilt([&](geometry_msgs::Pose& p) { p.orientation = geometry_msgs::Quaternion(); }));
  EXPECT_FALSE(a.poseReceived());
  a.poseMessage(good);
  EXPECT_TRUE(a.poseReceived());

  // Every component: the last good pose stays.
  const std::function<void(geometry_msgs::Pose&)> spoils[] = {
      [&](geometry_msgs::Pose& p) { p.position.x = inf; },     [&](geometry_msgs::Pose& p) { p.position.y = nan; },
      [&](geometry_msgs::Pose& p) { p.position.z = -inf; },    [&](geometry_msgs::Pose& p) { p.orientation.x = nan; },
      [&](geometry_msgs::Pose& p) { p.orientation.y = inf; }, [&](geometry_msgs::Pose& p) { p.orientation.z = nan; },
      [&](geometry_msgs::Pose& p) { p.orientation.w = nan; },
      // No rotation at all, exactly or within rounding of it.
      [&](geometry_msgs::Pose& p) { p.orientation = geometry_msgs::Quaternion(); },
      [&](geometry_msgs::Pose& p) {
        p.orientation.x = p.orientation.y = p.orientation.z = 1e-9;
        p.orientation.w = -1e-9;
      },
      [&](geometry_msgs::Pose& p) { p.orientation.w = 0.9e-3; },
  };
  for (const auto& spoil : spoils)
  {
    a.poseMessage(spoilt(spoil));
    EXPECT_EQ(a.pose(), good);
  }
  // A quaternion of another length than 1 still names a rotation, and is taken as it is.
  geometry_msgs::Pose short_but_oriented = good;
  short_but_oriented.orientation.w = 0.5;
  a.poseMessage(short_but_oriented);
  EXPECT_EQ(a.pose(), short_but_oriented);
  a.poseMessage(good);

  // A NaN height or heading must not pass the dwells: the vehicle is 0.5 m below and 1 rad off.
  a.field("drop_height_stable_time") = 0.0;
  a.field("turn_yaw_stable_time") = 0.0;
  a.poseMessage(spoilt([&](geometry_msgs::Pose& p) {
    p.position.z = nan;
    p.orientation.z = nan;
  }));
  for (double t : {301.0, 301.1, 301.2})
  {
    EXPECT_FALSE(a.heightStableAt(1.0, ros::Time(t)));
    EXPECT_FALSE(a.yawStableAt(1.0, ros::Time(t)));
  }
  // A waypoint without yaw takes the attitude of the last good pose.
  Waypoint keep{"Keep", 5.0, 0.0, 1.0, nan, 0};
  a.commandWaypoint(keep, ros::Time(301.2));
  EXPECT_EQ(a.setpoint().pose.orientation, good.orientation);

  // The warning names the components, at once and then at most once a second.
  ros::Time::setNow(ros::Time(301.5));
  a.poseMessage(spoilt([&](geometry_msgs::Pose& p) { p.position.x = nan; }));
  ros::Time::setNow(ros::Time(302.0));
  a.poseMessage(spoilt([&](geometry_msgs::Pose& p) { p.orientation = geometry_msgs::Quaternion(); }));
  ros::Time::setNow(ros::Time(302.5));
  a.poseMessage(spoilt([&](geometry_msgs::Pose& p) { p.orientation = geometry_msgs::Quaternion(); }));
  const std::vector<std::string> expected = {
      "WARN [FSM] Local pose dropped: position.z not finite.",
      "WARN [FSM] Local pose dropped: position.x not finite.",
      "WARN [FSM] Local pose dropped: orientation of zero length.",
  };
  EXPECT_EQ(fsmLines(capture), expected);
}

// What an A/B result does in each state.
TEST_F(InProcess, RecognitionResultInEachState)
{
  struct Row
  {
    const char* what;
    int state;
    bool running;
    bool holding;
    int strike;  // before
    int index;   // before
    std::string word;
    std::string left_name;  // target_left_waypoint
    std::string right_name;
    // expected
    bool stop;
    int strike_after;
    int state_after;
    int index_after;
    bool retry_after;
    std::vector<std::string> lines;
  };
  const std::string stored_left = "INFO [FSM] Recognition stored while flying: A_LEFT -> 'Target_Left'.";
  const std::string stored_right = "INFO [FSM] Recognition stored while flying: A_RIGHT -> 'Target_Right'.";
  const std::string hover = "INFO [FSM] A/B recognition completed at hover point. Continuing to the ground target.";
  auto warn = [](const std::string& w) {
    return "WARN [FSM] A/B layout result '" + w + "' is invalid or incomplete. Recognition will retry.";
  };
  const std::string L = "Target_Left", R = "Target_Right";

  const std::vector<Row> rows = {
      {"flying after the second turn, valid", FLY_TO_WAYPOINT, true, false, -1, 1, "A_LEFT", L, R,
       true, 3, FLY_TO_WAYPOINT, 1, false, {stored_left}},
      {"flying, invalid", FLY_TO_WAYPOINT, true, false, -1, 1, "B", L, R,
       true, -1, FLY_TO_WAYPOINT, 1, true, {warn("B")}},
      {"holding at the hover point, valid", HOLD_AT_RECOGNITION_POINT, true, true, -1, 1, "A_RIGHT", L, R,
       true, 4, FLY_TO_WAYPOINT, 2, false, {stored_right, hover}},
      {"holding at the hover point, trailing blank", HOLD_AT_RECOGNITION_POINT, true, true, -1, 1, "A_LEFT ", L,
       R, true, -1, LAYOUT_RETRY_WAIT, 1, true, {warn("A_LEFT ")}},
      {"holding at the hover point, lower case", HOLD_AT_RECOGNITION_POINT, true, true, -1, 1, "a_left", L, R,
       true, -1, LAYOUT_RETRY_WAIT, 1, true, {warn("a_left")}},
      {"retried at the hover point, valid", HOLD_FOR_LAYOUT, true, true, -1, 1, "A_LEFT", L, R,
       true, 3, FLY_TO_WAYPOINT, 2, false, {stored_left, hover}},
      {"retried at the hover point, invalid", HOLD_FOR_LAYOUT, true, true, -1, 1, "", L, R,
       true, -1, LAYOUT_RETRY_WAIT, 1, true, {warn("")}},
      {"holding after the drop, valid", HOLD_FOR_LAYOUT, true, false, -1, 2, "A_RIGHT", L, R,
       true, 4, FLY_TO_WAYPOINT, 4, false, {stored_right}},
      {"holding after the drop, invalid", HOLD_FOR_LAYOUT, true, false, -1, 2, "A_UP", L, R,
       true, -1, LAYOUT_RETRY_WAIT, 2, true, {warn("A_UP")}},
      {"waiting for the retry", LAYOUT_RETRY_WAIT, false, false, -1, 2, "A_LEFT", L, R,
       false, -1, LAYOUT_RETRY_WAIT, 2, false, {}},
      {"during the downward detection, valid", DOWNWARD_DETECTION, true, false, -1, 2, "A_LEFT", L, R,
       true, 3, DOWNWARD_DETECTION, 2, false, {stored_left}},
      {"during the drop, valid", DROP_DESCEND, true, false, -1, 2, "A_RIGHT", L, R,
       true, 4, DROP_DESCEND, 2, false, {stored_right}},
      {"during the drop, invalid", DROP_LINGER, true, false, -1, 2, "x", L, R,
       true, -1, DROP_LINGER, 2, true, {warn("x")}},
      {"forward avoidance, not running", FORWARD_AVOIDANCE, false, false, -1, 1, "A_LEFT", L, R,
       false, -1, FORWARD_AVOIDANCE, 1, false, {}},
      {"strike waypoint already known", FLY_TO_WAYPOINT, false, false, 3, 2, "A_RIGHT", L, R,
       false, 3, FLY_TO_WAYPOINT, 2, false, {}},
      {"any other state while running", LASER_STRIKE_HOLD, true, false, -1, 5, "A_LEFT", L, R,
       true, 3, LASER_STRIKE_HOLD, 5, false, {stored_left}},
      {"name of a waypoint that is no strike waypoint", HOLD_AT_RECOGNITION_POINT, true, true, -1, 1, "A_LEFT",
       "Drop", R, true, -1, LAYOUT_RETRY_WAIT, 1, true,
       {"ERROR [FSM] Laser strike waypoint 'Drop' was not found.", warn("A_LEFT")}},
      {"name of no waypoint", FLY_TO_WAYPOINT, true, false, -1, 1, "A_RIGHT", L, "Nowhere",
       true, -1, FLY_TO_WAYPOINT, 1, true,
       {"ERROR [FSM] Laser strike waypoint 'Nowhere' was not found.", warn("A_RIGHT")}},
      {"empty right name", FLY_TO_WAYPOINT, true, false, -1, 1, "A_RIGHT", L, "",
       true, -1, FLY_TO_WAYPOINT, 1, true, {warn("A_RIGHT")}},
  };

  for (const Row& r : rows)
  {
    SCOPED_TRACE(r.what);
    auto fsm = build(strikeMission());
    MasterFSMTestAccess a(*fsm);
    a.state() = r.state;
    a.recognitionActive() = r.running;
    a.holdingForLayout() = r.holding;
    a.strikeIndex() = r.strike;
    a.index() = r.index;
    a.text("target_left_waypoint") = r.left_name;
    a.text("target_right_waypoint") = r.right_name;
    a.arrivalTiming() = true;
    a.lastCommandTime() = ros::Time(1.0);
    clearOutputs();
    const ros::Time now(150.5);
    ros::Time::setNow(now);
    vexa_test::LogCapture capture;

    a.result(r.word);

    EXPECT_EQ(commands(), r.stop ? std::vector<std::string>{"STOP"} : std::vector<std::string>{});
    EXPECT_EQ(a.strikeIndex(), r.strike_after);
    EXPECT_EQ(a.state(), r.state_after);
    EXPECT_EQ(a.index(), r.index_after);
    EXPECT_EQ(a.retryPending(), r.retry_after);
    EXPECT_FALSE(a.recognitionActive());
    EXPECT_EQ(fsmLines(capture), r.lines);
    const bool redirected = r.state_after == FLY_TO_WAYPOINT && r.state != FLY_TO_WAYPOINT;
    EXPECT_EQ(a.arrivalTiming(), !redirected);
    EXPECT_EQ(a.lastCommandTime(), redirected ? now : ros::Time(1.0));
    if (r.holding && r.strike_after >= 0)
    {
      EXPECT_FALSE(a.holdingForLayout());
    }
  }
}

TEST_F(InProcess, RetryRestartsRecognitionAfterTheDelay)
{
  struct Row
  {
    int state;
    std::string suffix;
    int state_after;
  };
  const std::vector<Row> rows = {
      {LAYOUT_RETRY_WAIT, " while holding at the drop point", HOLD_FOR_LAYOUT},
      {FLY_TO_WAYPOINT, " while flying toward the drop point", FLY_TO_WAYPOINT},
      {DROP_LINGER, " while flying toward the drop point", DROP_LINGER},
  };
  for (const Row& r : rows)
  {
    SCOPED_TRACE(r.state);
    auto fsm = build(strikeMission());
    MasterFSMTestAccess a(*fsm);
    a.state() = r.state;
    a.index() = 2;
    a.recognitionActive() = true;
    a.phaseStart() = ros::Time(1000.0);  // keeps DROP_LINGER waiting
    a.field("drop_linger_time") = 1e6;
    ros::Time::setNow(ros::Time(300.0));
    a.result("nonsense");
    clearOutputs();
    vexa_test::LogCapture capture;

    a.update(ros::Time(300.999));
    EXPECT_TRUE(commands().empty());
    a.update(ros::Time(301.0));  // exactly target_retry_delay later
    EXPECT_EQ(commands(), std::vector<std::string>{"START_AB_LAYOUT"});
    EXPECT_TRUE(a.recognitionActive());
    EXPECT_FALSE(a.retryPending());
    a.update(ros::Time(302.5));
    EXPECT_EQ(commands().size(), 1u);
    if (r.state_after != FLY_TO_WAYPOINT)
    {
      EXPECT_EQ(a.state(), r.state_after);
    }
    const auto lines = fsmLines(capture);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "INFO [FSM] A/B recognition started" + r.suffix + ".");
  }

  // Delay 0: the retry goes out in the very cycle that handled the invalid result.
  ros::param::set(privateName("target_retry_delay"), 0.0);
  auto fsm = build(strikeMission());
  MasterFSMTestAccess a(*fsm);
  a.state() = HOLD_AT_RECOGNITION_POINT;
  a.holdingForLayout() = true;
  a.index() = 1;
  a.recognitionActive() = true;
  ros::Time::setNow(ros::Time(400.0));
  clearOutputs();
  a.result("?");
  a.update(ros::Time(400.0));
  EXPECT_EQ(commands(), (std::vector<std::string>{"STOP", "START_AB_LAYOUT"}));
  EXPECT_EQ(a.state(), HOLD_FOR_LAYOUT);

  // Past the end of the list the retry step no longer runs.
  a.result("?");
  a.index() = static_cast<int>(a.waypoints().size());
  clearOutputs();
  a.update(ros::Time(401.0));
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(a.retryPending());
}

TEST_F(InProcess, StrikeHoldSkipsOnlyTheDirectlyFollowingStrikeWaypoints)
{
  struct Row
  {
    int from;
    int expected;
  };
  // 3 Target_Left, 4 Target_Right (adjacent), 5 Mid, 6 Target_Left again, 7 Home.
  for (const Row& r : {Row{3, 5}, Row{4, 5}, Row{6, 7}})
  {
    SCOPED_TRACE(r.from);
    auto fsm = build(strikeMission());
    MasterFSMTestAccess a(*fsm);
    a.index() = r.from;
    a.state() = LASER_STRIKE_HOLD;
    a.phaseStart() = ros::Time(500.0);
    vexa_test::LogCapture capture;
    a.update(ros::Time(500.9));
    EXPECT_EQ(a.state(), LASER_STRIKE_HOLD);
    a.update(ros::Time(501.0));
    EXPECT_EQ(a.state(), FLY_TO_WAYPOINT);
    EXPECT_EQ(a.index(), r.expected);
    EXPECT_EQ(a.lastCommandTime(), ros::Time(501.0));
    EXPECT_EQ(fsmLines(capture),
              std::vector<std::string>{"INFO [FSM] Laser strike hold complete. Starting return route."});
  }
}

// The completion messages act only in the state that waits for them.
TEST_F(InProcess, CompletionMessagesActOnlyInTheirStates)
{
  const ros::Time now(600.0);
  for (int state = FLY_TO_WAYPOINT; state <= LANDING; ++state)
  {
    for (const bool arrival : {true, false})
    {
      SCOPED_TRACE(std::string(arrival ? "arrival" : "done") + " in state " + std::to_string(state));
      auto fsm = build(strikeMission());
      MasterFSMTestAccess a(*fsm);
      a.state() = state;
      a.index() = 2;
      a.pose().position.x = -2.0;
      a.pose().position.y = 1.5;
      a.pose().position.z = 0.75;
      a.pose().orientation.z = std::sin(0.25);  // heading 0.5 rad
      a.pose().orientation.w = std::cos(0.25);
      a.setpoint().pose.position.x = 9.0;
      a.setpoint().pose.position.z = 3.0;
      a.setpoint().pose.orientation.w = 1.0;
      a.lastCommandTime() = ros::Time(1.0);
      a.yawTiming() = a.heightTiming() = a.arrivalTiming() = true;
      ros::Time::setNow(now);
      vexa_test::LogCapture capture;

      if (arrival)
        a.avoidanceDone();
      else
        a.downwardDone();

      const auto lines = fsmLines(capture);
      const auto& sp = a.setpoint().pose;
      if (arrival && state == FORWARD_AVOIDANCE)
      {
        EXPECT_EQ(a.state(), SECOND_TURN);
        EXPECT_EQ(a.index(), 3);
        EXPECT_EQ(sp.position.x, -2.0);  // taken over from the pose
        EXPECT_EQ(sp.position.z, 0.75);
        EXPECT_NEAR(a.turnTargetYaw(), normalized(0.5 + 1.9198621771937625), 1e-12);
        EXPECT_NEAR(std::atan2(sp.orientation.z, sp.orientation.w) * 2, a.turnTargetYaw(), 1e-12);
        EXPECT_FALSE(a.yawTiming());
        EXPECT_FALSE(a.arrivalTiming());
        EXPECT_EQ(a.lastCommandTime(), now);
        EXPECT_EQ(lines, std::vector<std::string>{
                             "INFO [FSM] Forward avoidance complete. Rotating counterclockwise 110.0 degrees."});
      }
      else if (arrival && state == RETURN_AVOIDANCE)
      {
        EXPECT_EQ(a.state(), FLY_TO_WAYPOINT);
        EXPECT_EQ(a.index(), 3);
        EXPECT_EQ(sp.position.x, -2.0);
        EXPECT_EQ(sp.orientation.z, a.pose().orientation.z);
        EXPECT_FALSE(a.arrivalTiming());
        EXPECT_EQ(a.lastCommandTime(), now);
        EXPECT_EQ(lines, std::vector<std::string>{"INFO [FSM] Return avoidance complete."});
      }
      else if (!arrival && state == DOWNWARD_DETECTION)
      {
        EXPECT_EQ(a.state(), STABILIZE_BEFORE_DROP);
        EXPECT_EQ(a.index(), 2);
        EXPECT_EQ(a.dropAltitude(), 1.0);  // the drop-zone waypoint's z
        EXPECT_EQ(sp.position.z, 1.0);
        EXPECT_EQ(sp.position.x, 9.0);
        EXPECT_EQ(a.phaseStart(), now);
        EXPECT_FALSE(a.heightTiming());
        EXPECT_EQ(lines, std::vector<std::string>{"INFO [FSM] Ground target confirmed. Stabilizing before drop."});
      }
      else
      {
        EXPECT_EQ(a.state(), state);
        EXPECT_EQ(a.index(), 2);
        EXPECT_EQ(sp.position.x, 9.0);
        EXPECT_EQ(sp.position.z, 3.0);
        EXPECT_EQ(a.lastCommandTime(), ros::Time(1.0));
        EXPECT_TRUE(a.yawTiming() && a.heightTiming() && a.arrivalTiming());
        EXPECT_TRUE(lines.empty());
      }
    }
  }
}

TEST_F(InProcess, DropSequenceWithZeroHolds)
{
  for (const bool recognition_running : {false, true})
  {
    SCOPED_TRACE(recognition_running ? "recognition running" : "no recognition");
    ros::param::set(privateName("stabilize_before_drop_time"), 0.0);
    ros::param::set(privateName("drop_linger_time"), 0.0);
    auto fsm = build(strikeMission());
    MasterFSMTestAccess a(*fsm);
    a.state() = DOWNWARD_DETECTION;
    a.index() = 2;
    a.recognitionActive() = recognition_running;
    a.pose().position.z = 1.0;
    a.pose().orientation.w = 1.0;
    clearOutputs();
    vexa_test::LogCapture capture;
    auto cycle = [&](double t) {
      ros::Time::setNow(ros::Time(t));
      a.update(ros::Time(t));
    };
    auto vehicleFollows = [&] { a.pose().position.z = a.setpoint().pose.position.z; };

    ros::Time::setNow(ros::Time(700.0));
    a.downwardDone();
    cycle(700.0);
    // No hold before the descent: commanded in the cycle that handled the done message.
    EXPECT_EQ(a.state(), DROP_DESCEND);
    EXPECT_DOUBLE_EQ(a.setpoint().pose.position.z, 0.9);
    vehicleFollows();
    cycle(700.05);  // starts the height dwell
    cycle(700.30);
    EXPECT_TRUE(payload().empty());
    cycle(700.35);  // 0.3 s in the band: release
    EXPECT_EQ(payload(), std::vector<std::string>{"servo_1"});
    EXPECT_EQ(a.state(), DROP_LINGER);
    cycle(700.40);  // no linger: the climb is commanded on the next cycle
    EXPECT_EQ(a.state(), DROP_RESTORE_ALTITUDE);
    EXPECT_EQ(a.setpoint().pose.position.z, 1.0);
    cycle(700.45);  // the vehicle is still low: outside the band
    vehicleFollows();
    cycle(700.50);
    cycle(700.75);
    EXPECT_EQ(a.state(), DROP_RESTORE_ALTITUDE);
    cycle(700.80);
    EXPECT_EQ(a.state(), HOLD_FOR_LAYOUT);
    EXPECT_EQ(a.index(), 2);
    EXPECT_EQ(payload(), std::vector<std::string>{"servo_1"});
    EXPECT_EQ(commands(),
              recognition_running ? std::vector<std::string>{} : std::vector<std::string>{"START_AB_LAYOUT"});

    std::vector<std::string> expected = {
        "INFO [FSM] Ground target confirmed. Stabilizing before drop.",
        "INFO [FSM] Descending 0.10m for payload release.",
        "INFO [FSM] Published payload command once: servo_1",
        "INFO [FSM] Payload hold complete. Restoring altitude.",
    };
    if (!recognition_running)
      expected.push_back("INFO [FSM] A/B recognition started while holding at the drop point.");
    expected.push_back("WARN [FSM] Drop complete but A/B layout is not ready. Holding position without rotating.");
    EXPECT_EQ(fsmLines(capture), expected);
    ros::param::del(ros::this_node::getName());
  }
}

// From a pilot's takeover until the hand-back the mission holds in every state: nothing is judged
// or sent, a message from another program is kept as ever, what goes out follows the vehicle, and the
// state's setpoint stays the place it holds. After the hand-back a flight goes on from the vehicle's
// pose; a state bound to its place first comes back there; then its waits start again.
TEST_F(InProcess, TakeoverHoldsTheMissionUntilTheHandBack)
{
  struct Row
  {
    const char* what;
    std::function<void(MasterFSMTestAccess&)> setup;  // the vehicle and setpoint where the step would act
    std::function<void(MasterFSMTestAccess&)> meanwhile;
    int state_meanwhile;
    std::vector<std::string> commands_meanwhile;
    bool back;   // flies back to the held place first
    double wait; // from the hand-back until the step acts (s)
    int state_after;
    std::vector<std::string> payload_after;
    std::vector<std::string> commands_after;
  };
  auto place = [](MasterFSMTestAccess& a, double x, double y, double z) {
    a.pose().position.x = x;
    a.pose().position.y = y;
    a.pose().position.z = z;
    a.setpoint().pose = a.pose();
  };
  // A place-bound state's waits start once the vehicle has held its place for the arrival dwell
  // (0.35 s), from the cycle after that.
  const double back = 0.35 + 0.05;
  const std::vector<Row> rows = {
      {"over the strike waypoint",
       [&](MasterFSMTestAccess& a) {
         a.index() = 3;
         place(a, 3.0, 0.0, 1.0);
       },
       nullptr, FLY_TO_WAYPOINT, {}, false, 0.35, LASER_STRIKE_HOLD, {"servo_2"}, {}},
      {"descended for the release",
       [&](MasterFSMTestAccess& a) {
         a.state() = DROP_DESCEND;
         a.index() = 2;
         a.dropAltitude() = 1.0;
         place(a, 2.0, 0.0, 0.92);
         a.setpoint().pose.position.z = 0.9;
       },
       nullptr, DROP_DESCEND, {}, true, back + 0.3, DROP_LINGER, {"servo_1"}, {}},
      {"holding at the strike point",
       [&](MasterFSMTestAccess& a) {
         a.state() = LASER_STRIKE_HOLD;
         a.index() = 3;
         a.phaseStart() = ros::Time(800.0);
         place(a, 3.0, 0.0, 1.0);
       },
       nullptr, LASER_STRIKE_HOLD, {}, true, back - 0.05 + 1.0, FLY_TO_WAYPOINT, {}, {}},
      {"waiting to retry the recognition",
       [&](MasterFSMTestAccess& a) {
         a.state() = LAYOUT_RETRY_WAIT;
         a.index() = 2;
         a.retryPending() = true;
         a.retryTime() = ros::Time(800.0);
         place(a, 2.0, 0.0, 1.0);
       },
       nullptr, LAYOUT_RETRY_WAIT, {}, true, back - 0.05 + 1.0, HOLD_FOR_LAYOUT, {}, {"START_AB_LAYOUT"}},
      {"ground target confirmed meanwhile",
       [&](MasterFSMTestAccess& a) {
         a.state() = DOWNWARD_DETECTION;
         a.index() = 2;
         place(a, 2.0, 0.0, 1.02);
       },
       [](MasterFSMTestAccess& a) { a.downwardDone(); }, STABILIZE_BEFORE_DROP, {}, true, back - 0.05 + 1.0,
       DROP_DESCEND, {}, {}},
      {"forward avoidance ended meanwhile",
       [&](MasterFSMTestAccess& a) {
         a.state() = FORWARD_AVOIDANCE;
         a.index() = 0;
         place(a, 0.5, 0.5, 1.0);
       },
       // The pilot then turns the vehicle onto the second turn's heading and holds it.
       [](MasterFSMTestAccess& a) {
         a.avoidanceDone();
         a.pose().orientation.z = std::sin(a.turnTargetYaw() / 2);
         a.pose().orientation.w = std::cos(a.turnTargetYaw() / 2);
       },
       SECOND_TURN, {}, true, back + 0.6, FLY_TO_WAYPOINT, {}, {"START_AB_LAYOUT"}},
      {"A/B result at the hover point meanwhile, the pilot over the drop zone",
       [&](MasterFSMTestAccess& a) {
         a.state() = HOLD_AT_RECOGNITION_POINT;
         a.index() = 1;
         a.holdingForLayout() = true;
         a.recognitionActive() = true;
         place(a, 1.0, 0.0, 1.0);
         a.pose().position.x = 2.0;
       },
       [](MasterFSMTestAccess& a) { a.result("A_LEFT"); }, FLY_TO_WAYPOINT, {"STOP"}, false, 0.35, DOWNWARD_DETECTION,
       {}, {}},
  };

  const double period = 0.05;
  for (const Row& r : rows)
  {
    SCOPED_TRACE(r.what);
    auto fsm = build(strikeMission());
    MasterFSMTestAccess a(*fsm);
    a.pose().orientation.w = 1.0;
    r.setup(a);
    clearOutputs();
    vexa_test::LogCapture capture;
    ros::Time t(800.0);
    ros::Time::setNow(t);
    a.vehicleState("OFFBOARD", true);
    a.checkPilotControl(t);
    const double x0 = a.pose().position.x;
    const int state0 = a.state();
    // One control cycle: the messages of its spin, the look at the vehicle's state, the mission step.
    auto cycle = [&](const std::string& mode, const std::function<void(MasterFSMTestAccess&)>& message) {
      t += ros::Duration(period);
      ros::Time::setNow(t);
      if (message)
        message(a);
      a.vehicleState(mode, true);
      a.checkPilotControl(t);
      a.update(t);
    };

    // 3 s in POSCTL: the pilot holds the vehicle where the step would act, a little unsteadily; the
    // other program's message comes in the second cycle.
    int sent_elsewhere = -1;  // the first cycle whose outgoing pose is not the vehicle's
    int setpoint_moved = -1;  // the first cycle that moved the state's setpoint with no message
    int state_moved = -1;     // the first cycle whose state is not the one the messages leave
    for (int i = 0; i < 60; ++i)
    {
      const geometry_msgs::Pose held = a.setpoint().pose;
      a.pose().position.x = x0 + 0.01 * (i % 3);
      cycle("POSCTL", i == 1 ? r.meanwhile : nullptr);
      if (sent_elsewhere < 0 && !(a.commandedPose() == a.pose()))
        sent_elsewhere = i;
      if (setpoint_moved < 0 && i != 1 && !(a.setpoint().pose == held))
        setpoint_moved = i;
      if (state_moved < 0 && a.state() != (i == 0 ? state0 : r.state_meanwhile))
        state_moved = i;
    }
    EXPECT_EQ(sent_elsewhere, -1);
    EXPECT_EQ(setpoint_moved, -1);
    EXPECT_EQ(state_moved, -1);
    EXPECT_EQ(a.state(), r.state_meanwhile);
    EXPECT_EQ(commands(), r.commands_meanwhile);
    EXPECT_TRUE(payload().empty());
    clearOutputs();

    // Handed back: what goes out starts at the vehicle; the held place stays, or the flight starts there.
    a.pose().position.x = x0 + 0.02;
    const geometry_msgs::Pose held = a.setpoint().pose;
    cycle("OFFBOARD", nullptr);
    const ros::Time handed = t;
    EXPECT_EQ(a.commandedPose().position, a.pose().position);
    if (r.back)
    {
      EXPECT_EQ(a.setpoint().pose, held);
      EXPECT_EQ(a.commandedPose().orientation, held.orientation);
    }
    else
    {
      EXPECT_EQ(a.setpoint().pose.position, a.pose().position);
    }
    while (a.state() == r.state_meanwhile && t - handed < ros::Duration(r.wait + 1.0))
      cycle("OFFBOARD", nullptr);
    EXPECT_EQ(a.state(), r.state_after);
    EXPECT_NEAR((t - handed).toSec(), r.wait, 1e-9);
    EXPECT_EQ(payload(), r.payload_after);
    EXPECT_EQ(commands(), r.commands_after);

    const auto lines = fsmLines(capture);
    auto starting = [&](const std::string& prefix) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(starting("WARN [FSM] Pilot takeover: mode 'POSCTL', armed."), 1);
    const std::string pose =
        vexa_test::formatText("(%.2f, %.2f, %.2f)", x0 + 0.02, a.pose().position.y, a.pose().position.z);
    EXPECT_EQ(starting("INFO [FSM] Pilot hand-back: OFFBOARD and armed. " +
                       std::string(r.back ? "Flying back" : "Flying on") + " from the vehicle's pose " + pose),
              1);
    EXPECT_EQ(starting("INFO [FSM] Back at the held place ("), r.back ? 1 : 0);
  }
}

// The way back keeps its place through another takeover, and an A/B result that sends the mission on
// meanwhile takes the flight on from where the way back is: no step beyond the carrot's.
TEST_F(InProcess, TheWayBackOutlastsATakeoverAndGivesWayToAResult)
{
  auto fsm = build(strikeMission());
  MasterFSMTestAccess a(*fsm);
  a.state() = HOLD_AT_RECOGNITION_POINT;
  a.index() = 1;
  a.holdingForLayout() = true;
  a.recognitionActive() = true;
  a.pose().position.x = 1.0;
  a.pose().position.z = 1.0;
  a.pose().orientation.w = 1.0;
  a.setpoint().pose = a.pose();
  const geometry_msgs::Pose hover = a.setpoint().pose;
  ros::Time t(900.0);
  const double step = 0.45 * 0.05 + 1e-9;
  geometry_msgs::Point last = hover.position;
  int too_far = -1;
  // One cycle; the vehicle follows what goes out unless the pilot flies.
  auto cycle = [&](const std::string& mode, int i) {
    t += ros::Duration(0.05);
    ros::Time::setNow(t);
    a.vehicleState(mode, true);
    a.checkPilotControl(t);
    a.update(t);
    const geometry_msgs::Point p = a.commandedPose().position;
    if (mode == "OFFBOARD")
    {
      const bool beyond = std::hypot(p.x - last.x, p.y - last.y) > step || std::fabs(p.z - last.z) > 0.25 * 0.05 + 1e-9;
      if (too_far < 0 && beyond)
        too_far = i;
      a.pose().position = p;
    }
    last = p;
  };
  auto pilotTo = [&](double x, double y, double z) {
    a.pose().position.x = x;
    a.pose().position.y = y;
    a.pose().position.z = z;
    for (int i = 0; i < 10; ++i)
      cycle("POSCTL", -1);
  };

  cycle("OFFBOARD", 0);
  pilotTo(4.0, 4.0, 2.0);
  for (int i = 0; i < 20; ++i)
    cycle("OFFBOARD", i);
  EXPECT_EQ(a.setpoint().pose, hover);
  pilotTo(3.0, 4.0, 2.5);
  EXPECT_EQ(a.setpoint().pose, hover);
  for (int i = 0; i < 20; ++i)
    cycle("OFFBOARD", 100 + i);
  EXPECT_EQ(a.state(), HOLD_AT_RECOGNITION_POINT);
  const double left = std::hypot(last.x - 1.0, last.y);
  EXPECT_GT(left, 2.0);  // still on the way back

  // The result: 1 s on toward the drop zone (2, 0, 1) from the way back, at flight_speed.
  const geometry_msgs::Point from = last;
  a.result("A_LEFT");
  for (int i = 0; i < 20; ++i)
    cycle("OFFBOARD", 200 + i);
  EXPECT_EQ(a.state(), FLY_TO_WAYPOINT);
  EXPECT_EQ(a.index(), 2);
  EXPECT_EQ(too_far, -1);
  EXPECT_NEAR(std::hypot(last.x - 2.0, last.y), std::hypot(from.x - 2.0, from.y) - 0.45, 1e-9);
}

// The hand-back line names where the mission goes on, also where no setpoint of this program flies.
TEST_F(InProcess, TheHandBackLineSaysWhatHappens)
{
  struct Row
  {
    int state;
    int index;
    std::string rest;  // after "[FSM] Pilot hand-back: OFFBOARD and armed. "
  };
  const std::vector<Row> rows = {
      {FORWARD_AVOIDANCE, 0,
       "route_pilot flies its forward route on from the vehicle's position (1.50, -2.00, 3.00); it was not told of "
       "the takeover."},
      {RETURN_AVOIDANCE, 5,
       "route_pilot flies its return route on from the vehicle's position (1.50, -2.00, 3.00); it was not told of "
       "the takeover."},
      {FLY_TO_WAYPOINT, 5,
       "Flying on from the vehicle's pose (1.50, -2.00, 3.00) to waypoint 'Mid' (4.00, 0.00, 1.00)."},
      {FLY_TO_WAYPOINT, 8,
       "Flying back from the vehicle's pose (1.50, -2.00, 3.00) to the held place (0.00, 0.00, 1.00), heading -90.0 "
       "degrees; the mission holds there past the last waypoint."},
      {FIRST_TURN, 1,
       "Flying back from the vehicle's pose (1.50, -2.00, 3.00) to the held place (0.00, 0.00, 1.00), heading -90.0 "
       "degrees; the mission goes on there at waypoint 'Hover'."},
  };
  for (const Row& r : rows)
  {
    SCOPED_TRACE(r.rest);
    auto fsm = build(strikeMission());
    MasterFSMTestAccess a(*fsm);
    a.state() = r.state;
    a.index() = r.index;
    a.setpoint().pose.position.z = 1.0;
    a.setpoint().pose.orientation.z = -std::sqrt(0.5);
    a.setpoint().pose.orientation.w = std::sqrt(0.5);
    a.pose().position.x = 1.5;
    a.pose().position.y = -2.0;
    a.pose().position.z = 3.0;
    a.pose().orientation.w = 1.0;
    ros::Time::setNow(ros::Time(900.0));
    a.vehicleState("OFFBOARD", true);
    a.checkPilotControl(ros::Time(900.0));
    a.vehicleState("POSCTL", true);
    a.checkPilotControl(ros::Time(900.05));
    vexa_test::LogCapture capture;
    a.vehicleState("OFFBOARD", true);
    a.checkPilotControl(ros::Time(900.1));
    EXPECT_EQ(fsmLines(capture),
              std::vector<std::string>{"INFO [FSM] Pilot hand-back: OFFBOARD and armed. " + r.rest});
  }
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "sortie_director_inprocess_test");
}
