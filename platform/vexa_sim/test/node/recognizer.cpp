// The A/B recognizer stand-in answers each START_AB_LAYOUT after its delay in simulated time, and
// STOP cancels an answer not yet given.
#include <gtest/gtest.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <std_msgs/String.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace
{
class RecognizerTest : public ::testing::Test
{
protected:
  RecognizerTest()
  {
    clock_pub_ = nh_.advertise<rosgraph_msgs::Clock>("/clock", 10);
    cmd_pub_ = nh_.advertise<std_msgs::String>("/vexa/target_recognition_cmd", 10);
    result_sub_ = nh_.subscribe<std_msgs::String>("/vexa/target_recognition_result", 10,
                                                  [this](const std_msgs::String::ConstPtr& m) {
                                                    std::lock_guard<std::mutex> lock(mutex_);
                                                    answers_.emplace_back(ros::Time::now().toSec(), m->data);
                                                  });
    // The recognizer sets up once it has a valid time.
    waitUntil([&] {
      set(100.0);
      return cmd_pub_.getNumSubscribers() > 0 && result_sub_.getNumPublishers() > 0;
    });
  }

  // The subscription goes first: shutdown waits for a callback in progress, which must not
  // outlive the storage it writes to.
  ~RecognizerTest() override { result_sub_.shutdown(); }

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
  static void waitUntil(const std::function<bool()>& condition)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::pair<double, std::string>> answers()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

  ros::NodeHandle nh_;
  ros::Publisher clock_pub_, cmd_pub_;
  ros::Subscriber result_sub_;
  std::mutex mutex_;
  std::vector<std::pair<double, std::string>> answers_;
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
  waitUntil([&] { return !answers().empty(); });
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

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "recognizer_test");
  ros::AsyncSpinner spinner(1);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return result;
}
