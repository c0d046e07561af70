// The simulated clock across the hand-overs of the mission: the test plays the mission program (a
// 20 Hz loop) and the route executor (a 30 Hz loop) as they hand the vehicle to each other. The
// vehicle's wait for a due message is set far beyond the test's time limit, so the clock may never
// wait for a loop that stopped on purpose; the clock stops at every cycle of both loops, counted
// from its start, exactly. The test's loops wake with one reading of the clock per cycle and act
// on the simulated times of the hand-overs, not on when their messages reach this process, so
// that only the vehicle decides what they see however the machine schedules them.
#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <gtest/gtest.h>
#include <mavros_msgs/CommandBool.h>
#include <mavros_msgs/SetMode.h>
#include <mavros_msgs/State.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <std_msgs/Empty.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>

namespace
{
using vexa_test::waitFor;

constexpr int64_t kStartNs = 1000000000;  // the clock's start (sim_vehicle's start_time)

ros::Time fromNs(int64_t ns)
{
  ros::Time t;
  t.fromNSec(static_cast<uint64_t>(ns));
  return t;
}

// Cycle k of a loop of the given period from the clock's start: sleeps until then and returns the
// time it woke at.
int64_t cycle(int64_t k, int64_t period_ns)
{
  ros::Time::sleepUntil(fromNs(kStartNs + k * period_ns));
  return static_cast<int64_t>(ros::Time::now().toNSec());
}

class ClockTest : public ::testing::Test
{
protected:
  ClockTest()
  {
    position_pub_ = nh_.advertise<geometry_msgs::PoseStamped>("/mavros/setpoint_position/local", 10);
    velocity_pub_ = nh_.advertise<geometry_msgs::TwistStamped>("/mavros/setpoint_velocity/cmd_vel", 10);
    trigger_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/trigger_detection", 1);
    arrival_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/arrived_at_drop_zone", 1);
    state_sub_ = nh_.subscribe<mavros_msgs::State>("/mavros/state", 100, [this](const mavros_msgs::State::ConstPtr& s) {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = *s;
      if (s->connected && link_ns_ == 0)
        link_ns_ = static_cast<int64_t>(s->header.stamp.toNSec());
    });
    // Every time the clock publishes, in order (one connection, and a subscription's callbacks run
    // one at a time in the order of its messages).
    clock_sub_ = nh_.subscribe<rosgraph_msgs::Clock>("/clock", 100000, [this](const rosgraph_msgs::Clock::ConstPtr& c) {
      record(clocks_, c->clock);
    });
  }

  ~ClockTest() override
  {
    done_ = true;
    for (auto* t : {&mission_, &route_})
      if (t->joinable())
        t->join();
    state_sub_.shutdown();
    clock_sub_.shutdown();
  }

  mavros_msgs::State state()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

  // Like the mission program: streams position setpoints from its cycle after the state that
  // reports the link, asks for OFFBOARD and arming, hands over with the scan trigger (no setpoint
  // in that cycle), takes over again in its cycle after the arrival, and after a while asks for the
  // landing and goes silent.
  void missionLoop()
  {
    constexpr int64_t kPeriod = 50000000;
    int streamed = 0, resumed = -1;
    bool handed_over = false, landing = false;
    for (int64_t k = 1; ros::ok() && !done_; ++k)
    {
      const int64_t now = cycle(k, kPeriod);
      const mavros_msgs::State s = state();
      if (link_ns_ == 0 || link_ns_ >= kStartNs + k * kPeriod || landing)
        continue;
      if (streamed == 20 && s.mode != "OFFBOARD")
      {
        mavros_msgs::SetMode mode;
        mode.request.custom_mode = "OFFBOARD";
        ros::service::call("/mavros/set_mode", mode);
      }
      if (streamed == 21 && !s.armed)
      {
        mavros_msgs::CommandBool arm;
        arm.request.value = true;
        ros::service::call("/mavros/cmd/arming", arm);
      }
      if (handed_over && resumed < 0 && arrived_ns_ > 0 && arrived_ns_ < kStartNs + k * kPeriod)
        resumed = streamed;
      if (streamed == 60 && !handed_over)
      {
        handed_over = true;
        triggered_ns_ = now;
        trigger_pub_.publish(std_msgs::Empty());
      }
      else if (resumed >= 0 && streamed - resumed == 30)
      {
        landing = true;
        mavros_msgs::SetMode mode;
        mode.request.custom_mode = "AUTO.LAND";
        ros::service::call("/mavros/set_mode", mode);
      }
      else if (!handed_over || resumed >= 0)
      {
        geometry_msgs::PoseStamped sp;
        sp.header.stamp = fromNs(now);
        sp.header.frame_id = "map";
        sp.pose.position.z = 0.5;
        sp.pose.orientation.w = 1.0;
        position_pub_.publish(sp);
        record(positions_, sp.header.stamp);
      }
      ++streamed;
    }
  }

  // Like the route executor: idle until its cycle after the trigger, then zero velocity setpoints;
  // at the 40th the arrival, and idle again.
  void routeLoop()
  {
    constexpr int64_t kPeriod = 33333333;
    int flown = -1;
    for (int64_t k = 1; ros::ok() && !done_; ++k)
    {
      const int64_t now = cycle(k, kPeriod);
      if (flown < 0 && triggered_ns_ > 0 && triggered_ns_ < kStartNs + k * kPeriod)
        flown = 0;
      if (flown < 0 || flown >= 40)
        continue;
      geometry_msgs::TwistStamped v;
      v.header.stamp = fromNs(now);
      v.header.frame_id = "map";
      velocity_pub_.publish(v);
      record(velocities_, v.header.stamp);
      if (++flown == 40)
      {
        arrived_ns_ = now;
        arrival_pub_.publish(std_msgs::Empty());
      }
    }
  }

  void record(std::vector<int64_t>& stamps, const ros::Time& t)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps.push_back(static_cast<int64_t>(t.toNSec()));
  }

  ros::NodeHandle nh_;
  ros::Publisher position_pub_, velocity_pub_, trigger_pub_, arrival_pub_;
  ros::Subscriber state_sub_, clock_sub_;
  std::mutex mutex_;
  mavros_msgs::State state_;
  // The simulated times of the hand-overs, as the loops that sent them had them.
  std::atomic<int64_t> link_ns_{0}, triggered_ns_{0}, arrived_ns_{0};
  std::atomic<bool> done_{false};
  std::vector<int64_t> positions_, velocities_, clocks_;
  std::thread mission_, route_;
};
}  // namespace

TEST_F(ClockTest, HandOversNeitherWaitForTheSilentLoopNorMoveAnyCycle)
{
  mission_ = std::thread([this] { missionLoop(); });
  route_ = std::thread([this] { routeLoop(); });
  // A wait for a loop that stopped on purpose would last beyond the test's time limit.
  ASSERT_TRUE(waitFor([&] { return state().mode == "AUTO.LAND" && !state().armed; }, 50.0));
  done_ = true;
  mission_.join();
  route_.join();

  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(velocities_.size(), 40u);
  ASSERT_GE(positions_.size(), 89u);
  // Each loop started its cycles at the clock's start and ran every one at its exact time.
  for (int64_t t : positions_)
    EXPECT_EQ((t - kStartNs) % 50000000, 0) << t;
  for (int64_t t : velocities_)
    EXPECT_EQ((t - kStartNs) % 33333333, 0) << t;
  for (size_t i = 1; i < velocities_.size(); ++i)
    EXPECT_EQ(velocities_[i] - velocities_[i - 1], 33333333) << i;
  // The route takes over at its first cycle after the trigger, the mission at its first cycle after
  // the arrival: no setpoint gap longer than one cycle of each.
  std::vector<int64_t> all(positions_);
  all.insert(all.end(), velocities_.begin(), velocities_.end());
  std::sort(all.begin(), all.end());
  int64_t largest = 0;
  for (size_t i = 1; i < all.size(); ++i)
    largest = std::max(largest, all[i] - all[i - 1]);
  EXPECT_LE(largest, 50000000 + 33333333);
  const auto first_velocity = velocities_.front();
  const auto last_before = *std::prev(std::lower_bound(positions_.begin(), positions_.end(), first_velocity));
  EXPECT_LT(first_velocity - last_before, 50000000 + 33333333);
  const auto first_after = *std::lower_bound(positions_.begin(), positions_.end(), velocities_.back());
  EXPECT_LE(first_after - velocities_.back(), 50000000);
  // Before the time of each cycle, the clock stops at most 10 us short of it (where it is not there
  // already: the loops' cycles can lie ns apart): a node that takes in the cycle's message before
  // it has applied the cycle's time reads one that prints the same.
  for (int64_t t : all)
  {
    const auto at = std::find(clocks_.begin(), clocks_.end(), t);
    ASSERT_NE(at, clocks_.end()) << t;
    ASSERT_NE(at, clocks_.begin()) << t;
    EXPECT_GE(*std::prev(at), t - 10000) << t;
    EXPECT_LT(*std::prev(at), t) << t;
  }
}

int main(int argc, char** argv) { return vexa_test::runNodeTests(argc, argv, "clock_test"); }
