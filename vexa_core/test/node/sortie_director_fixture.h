// Plays MAVROS and the helper programs for sortie_director running as a child process under
// simulated time: publishes /mavros/state and the local pose, serves the mode and arming
// services, records every output of the mission program, and steps /clock in lock-step with the
// setpoint stream.
#pragma once

#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <mavros_msgs/CommandBool.h>
#include <mavros_msgs/SetMode.h>
#include <mavros_msgs/State.h>
#include <std_msgs/Empty.h>
#include <std_msgs/String.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace director_test
{

inline XmlRpc::XmlRpcValue list(const std::vector<XmlRpc::XmlRpcValue>& entries)
{
  XmlRpc::XmlRpcValue out;
  out.setSize(static_cast<int>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i)
    out[static_cast<int>(i)] = entries[i];
  return out;
}

inline double yawOf(const geometry_msgs::Quaternion& q)
{
  return std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
}

struct Call
{
  std::string what;  // mode name, or "arm"
  ros::Time time;    // the test's clock when the call came in
};

// Ordered record of what the mission program sent to the other programs.
struct Event
{
  std::string topic;
  std::string data;
  ros::Time time;
};

class FakeWorld
{
public:
  explicit FakeWorld(double period, double start = 1000.0)
      : period_(period), clock_(nh_, start)
  {
    now_ns_ = clock_.now().toNSec();
    state_.connected = true;
    state_.mode = "MANUAL";
    pose_.orientation.w = 1.0;

    state_pub_ = nh_.advertise<mavros_msgs::State>("/mavros/state", 10);
    pose_pub_ = nh_.advertise<geometry_msgs::PoseStamped>("/mavros/local_position/pose", 10);
    arrived_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/arrived_at_drop_zone", 1);
    downward_done_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/downward_detection_done", 1);
    result_pub_ = nh_.advertise<std_msgs::String>("/vexa/target_recognition_result", 1);

    mode_srv_ = nh_.advertiseService("/mavros/set_mode", &FakeWorld::setMode, this);
    arm_srv_ = nh_.advertiseService("/mavros/cmd/arming", &FakeWorld::arming, this);

    setpoint_sub_ = nh_.subscribe("/mavros/setpoint_position/local", 100, &FakeWorld::setpointCallback, this);
    subs_.push_back(eventSub<std_msgs::Empty>("/vexa/trigger_detection"));
    subs_.push_back(eventSub<std_msgs::Empty>("/vexa/trigger_return_avoidance"));
    subs_.push_back(eventSub<std_msgs::Empty>("/vexa/trigger_downward_detection"));
    subs_.push_back(eventSub<std_msgs::Empty>("/vexa/drop_complete"));
    subs_.push_back(eventSub<std_msgs::String>("/payload_drop_cmd"));
    subs_.push_back(eventSub<std_msgs::String>("/vexa/target_recognition_cmd"));
  }

  // ------------------------------------------------------------------ vehicle and autopilot
  void setPose(double x, double y, double z, double yaw)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pose_.position.x = x;
    pose_.position.y = y;
    pose_.position.z = z;
    pose_.orientation.x = 0.0;
    pose_.orientation.y = 0.0;
    pose_.orientation.z = std::sin(yaw / 2.0);
    pose_.orientation.w = std::cos(yaw / 2.0);
  }
  void setOrientation(const geometry_msgs::Quaternion& q)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pose_.orientation = q;
  }
  geometry_msgs::Pose pose() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return pose_;
  }
  void setMode(const std::string& mode)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.mode = mode;
  }
  void setArmed(bool armed)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.armed = armed;
  }
  // The vehicle flies exactly to each setpoint it receives.
  void follow(bool on) { follow_ = on; }
  // Answers of the services: given the call's number (from 0 per service), accept or refuse.
  void answerMode(std::function<bool(const std::string&, int)> f)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_answer_ = std::move(f);
  }
  void answerArming(std::function<bool(int)> f)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    arm_answer_ = std::move(f);
  }
  // Mode calls for which the service itself fails (the call returns false), by mode and number.
  void failModeCalls(std::function<bool(const std::string&, int)> f)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_fails_ = std::move(f);
  }
  // Whether an accepted request changes the reported mode or arming state.
  void autopilotObeys(bool on) { obeys_ = on; }

  void publishVehicle() { publishPoseOnce(pose()); }

  // Publishes the state and this pose once, leaving the vehicle's own pose as it is.
  void publishPoseOnce(const geometry_msgs::Pose& pose)
  {
    mavros_msgs::State s;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      s = state_;
    }
    geometry_msgs::PoseStamped p;
    p.pose = pose;
    p.header.stamp = now();
    p.header.frame_id = "map";
    state_pub_.publish(s);
    pose_pub_.publish(p);
  }

  // ------------------------------------------------------------------ helper programs
  void publishArrived() { arrived_pub_.publish(std_msgs::Empty()); }
  void publishDownwardDone() { downward_done_pub_.publish(std_msgs::Empty()); }
  void publishResult(const std::string& word)
  {
    std_msgs::String s;
    s.data = word;
    result_pub_.publish(s);
  }
  // Called (on a spinner thread) for each event the mission program sends.
  void onEvent(std::function<void(const Event&)> f)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_event_ = std::move(f);
  }

  // ------------------------------------------------------------------ records
  std::vector<geometry_msgs::PoseStamped> setpoints() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return setpoints_;
  }
  size_t setpointCount() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return setpoints_.size();
  }
  std::vector<Call> calls() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Event> events() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> eventData(const std::string& topic) const
  {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.topic == topic)
        out.push_back(e.data);
    return out;
  }
  size_t eventCount(const std::string& topic) const { return eventData(topic).size(); }

  // ------------------------------------------------------------------ time
  ros::Time now() const { return ros::Time().fromNSec(now_ns_.load()); }
  double period() const { return period_; }

  // The fixture's time moves before /clock does, so that whatever the node answers to the new
  // clock is recorded at the new time.
  void advance(double seconds)
  {
    const ros::Time next = clock_.now() + ros::Duration(seconds);
    now_ns_ = next.toNSec();
    clock_.set(next);
  }

  // Start-up: MAVROS up and the pose published at every step until the first setpoint arrives.
  // The node publishes no output while it waits, so after each step the test gives it ample wall
  // time to reach its first cycle before it moves the clock again: the initial hold and the first
  // cycle then see the same clock.
  bool startUp(double limit = 10.0)
  {
    const ros::Time end = now() + ros::Duration(limit);
    while (setpointCount() == 0)
    {
      if (now() >= end)
        return false;
      publishVehicle();
      advance(period_);
      vexa_test::waitFor([&] { return setpointCount() > 0; }, 0.5);
    }
    return true;
  }

  // One control cycle in lock-step: the clock moves one period and the setpoint of that cycle
  // arrives. Returns false when none came (the node publishes none in that state).
  bool cycle(double wall = 5.0)
  {
    advance(period_);
    const ros::Time t = now();
    return vexa_test::waitFor([&] { return lastStamp() >= t; }, wall);
  }

  // Lock-step cycles until `done` holds; false if it does not within `limit` seconds.
  bool cycleUntil(const std::function<bool()>& done, double limit)
  {
    const ros::Time end = now() + ros::Duration(limit);
    while (!done())
    {
      if (now() >= end)
        return false;
      advance(period_);
      const ros::Time t = now();
      vexa_test::waitFor([&] { return lastStamp() >= t || done(); }, 5.0);
    }
    return true;
  }

  // Steps the clock while the node publishes no setpoint (avoidance flights, landing, start-up
  // waits): each step gives the node time to run its cycle; stops early when `done` holds. With
  // `publish`, the vehicle's state and pose go out before each step.
  void quietSteps(int steps, const std::function<bool()>& done = nullptr, bool publish = true)
  {
    for (int i = 0; i < steps; ++i)
    {
      if (done && done())
        return;
      if (publish)
        publishVehicle();
      advance(period_);
      vexa_test::waitFor([&] { return done && done(); }, 0.005);
    }
  }

  ros::Time lastStamp() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return setpoints_.empty() ? ros::Time() : setpoints_.back().header.stamp;
  }

  bool connected(double wall = 10.0)
  {
    return vexa_test::waitFor(
        [&] {
          return state_pub_.getNumSubscribers() > 0 && pose_pub_.getNumSubscribers() > 0 &&
                 setpoint_sub_.getNumPublishers() > 0;
        },
        wall);
  }

  ros::NodeHandle& nh() { return nh_; }

private:
  template <class M>
  ros::Subscriber eventSub(const std::string& topic)
  {
    return nh_.subscribe<M>(topic, 100, [this, topic](const boost::shared_ptr<const M>& m) {
      Event e{topic, dataOf(*m), now()};
      std::function<void(const Event&)> f;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        f = on_event_;
      }
      if (f)
        f(e);
    });
  }
  static std::string dataOf(const std_msgs::Empty&) { return ""; }
  static std::string dataOf(const std_msgs::String& s) { return s.data; }

  void setpointCallback(const geometry_msgs::PoseStamped::ConstPtr& msg)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      setpoints_.push_back(*msg);
      if (follow_)
        pose_ = msg->pose;
    }
    if (follow_)
      publishVehicle();
  }

  bool setMode(mavros_msgs::SetMode::Request& req, mavros_msgs::SetMode::Response& res)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Call{req.custom_mode, now()});
    const int n = mode_calls_++;
    if (mode_fails_ && mode_fails_(req.custom_mode, n))
      return false;
    res.mode_sent = mode_answer_ ? mode_answer_(req.custom_mode, n) : true;
    if (res.mode_sent && obeys_)
      state_.mode = req.custom_mode;
    return true;
  }

  bool arming(mavros_msgs::CommandBool::Request& req, mavros_msgs::CommandBool::Response& res)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Call{req.value ? "arm" : "disarm", now()});
    res.success = arm_answer_ ? arm_answer_(arm_calls_++) : true;
    if (res.success && obeys_)
      state_.armed = req.value;
    return true;
  }

  ros::NodeHandle nh_;
  double period_;
  vexa_test::SimClock clock_;
  std::atomic<int64_t> now_ns_{0};

  mutable std::mutex mutex_;
  mavros_msgs::State state_;
  geometry_msgs::Pose pose_;
  std::atomic<bool> follow_{false};
  std::atomic<bool> obeys_{true};
  std::function<bool(const std::string&, int)> mode_answer_;
  std::function<bool(const std::string&, int)> mode_fails_;
  std::function<bool(int)> arm_answer_;
  int mode_calls_ = 0;
  int arm_calls_ = 0;
  std::function<void(const Event&)> on_event_;

  std::vector<geometry_msgs::PoseStamped> setpoints_;
  std::vector<Call> calls_;
  std::vector<Event> events_;

  ros::Publisher state_pub_, pose_pub_, arrived_pub_, downward_done_pub_, result_pub_;
  ros::ServiceServer mode_srv_, arm_srv_;
  ros::Subscriber setpoint_sub_;
  std::vector<ros::Subscriber> subs_;
};

}  // namespace director_test
