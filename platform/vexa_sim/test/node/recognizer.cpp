// The A/B recognizer stand-in answers each START_AB_LAYOUT after its delay in simulated time, and
// STOP cancels an answer not yet given.
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <std_msgs/String.h>

#include <chrono>
#include <thread>

namespace
{
using vexa_test::waitFor;

class RecognizerTest : public ::testing::Test
{
protected:
  RecognizerTest()
  {
    clock_pub_ = nh_.advertise<rosgraph_msgs::Clock>("/clock", 10);
    cmd_pub_ = nh_.advertise<std_msgs::String>("/vexa/target_recognition_cmd", 10);
    // The recognizer sets up once it has a valid time.
    waitFor([&] {
      set(100.0);
      return cmd_pub_.getNumSubscribers() > 0 && results_.connected();
    }, 20.0);
  }

  void set(double t)
  {
    now_ = t;
    rosgraph_msgs::Clock c;
    c.clock = ros::Time(t);
    clock_pub_.publish(c);
    ros::Time::setNow(c.clock);
  }
  // Advances in 10 ms steps, giving the recognizer a moment of wall time at each.
  void advance(double seconds)
  {
    const double end = now_ + seconds;
    while (now_ < end - 1e-9)
    {
      set(now_ + 0.01);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void command(const std::string& word)
  {
    std_msgs::String m;
    m.data = word;
    cmd_pub_.publish(m);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < deadline)  // let it arrive before time moves on
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Each answer with the ROS time it came at.
  std::vector<std::pair<double, std::string>> answers()
  {
    std::vector<std::pair<double, std::string>> out;
    for (const auto& e : results_.entries())
      out.emplace_back(e.received.toSec(), e.msg.data);
    return out;
  }

  ros::NodeHandle nh_;
  ros::Publisher clock_pub_, cmd_pub_;
  vexa_test::Recorder<std_msgs::String> results_{nh_, "/vexa/target_recognition_result", 10};
  double now_ = 0;
};
}  // namespace

TEST_F(RecognizerTest, AnswersAfterItsDelayAndNotAfterStop)
{
  command("START_AB_LAYOUT");
  advance(1.9);
  EXPECT_TRUE(answers().empty());
  // Just past the delay, then the clock stands still until the answer is in: it is stamped when it
  // arrives, and a clock that ran on meanwhile would stamp a late arrival, not a late answer.
  advance(0.12);
  results_.waitForCount(1, 20.0);
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].second, "A_RIGHT");
  EXPECT_NEAR(answers()[0].first, 102.0, 0.05);

  command("STOP");
  command("START_AB_LAYOUT");
  advance(1.0);
  command("STOP");
  advance(3.0);
  EXPECT_EQ(answers().size(), 1u);
}

int main(int argc, char** argv) { return vexa_test::runNodeTests(argc, argv, "recognizer_test", 1); }
