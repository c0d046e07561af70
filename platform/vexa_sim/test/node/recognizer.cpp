// The A/B recognizer stand-in answers each START_AB_LAYOUT after its delay in simulated time, and
// STOP cancels an answer not yet given.
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <rosgraph_msgs/Log.h>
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
    // The recognizer sets up once it has a valid time. Its answer and its log lines are sent once:
    // they need its side of the links.
    EXPECT_TRUE(waitFor([&] {
      set(100.0);
      return cmd_pub_.getNumSubscribers() > 0 && results_.connected();
    }, 30.0));
    EXPECT_TRUE(vexa_test::waitForPublisherLink("/sim_recognizer", "/vexa/target_recognition_result"));
    EXPECT_TRUE(vexa_test::waitForPublisherLink("/sim_recognizer", "/rosout"));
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
    const size_t before = commandsTaken();
    cmd_pub_.publish(m);
    // Time moves on once the recognizer has taken the command in.
    EXPECT_TRUE(waitFor([&] { return commandsTaken() > before; }, 30.0)) << word;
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
  vexa_test::Recorder<rosgraph_msgs::Log> logs_{nh_, "/rosout", 100};
  // The recognizer logs each command it takes in ("... received").
  size_t commandsTaken() const
  {
    size_t n = 0;
    for (const auto& l : logs_.messages())
      n += l.name == "/sim_recognizer" && l.msg.find(" received") != std::string::npos;
    return n;
  }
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
