// rgb_monitor as its own process, over its real topics: the image_transport subscription and the
// camera info, the republished frame, the start before the simulation clock, refused frames, and
// the window: kept off without a display instead of aborting, and fed when there is one.
#include "vexa_test.h"

#include <cv_bridge/cv_bridge.h>
#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/Image.h>
#include <sensor_msgs/image_encodings.h>

#include <regex>

namespace
{
using vexa_test::LogLine;
using vexa_test::linesWithText;
using vexa_test::ScopedEnv;

const char* kImageTopic = "/test_camera/color";
const char* kInfoTopic = "/test_camera/color_info";

// Frames are told apart by their stamps (roscpp numbers header.seq itself on the wire).
sensor_msgs::Image frame(const std::string& encoding, const cv::Scalar& value, uint32_t stamp_sec)
{
  // The encoding is only a label here: value fills the three channels in the order that encoding
  // names, and nothing is converted. Each frame is 48 rows of 64 pixels at 3 bytes, so the step is
  // 192 and the data 9216 bytes.
  std_msgs::Header header;
  header.stamp = ros::Time(stamp_sec, 250);
  header.frame_id = "d435_color_optical";
  return *cv_bridge::CvImage(header, encoding, cv::Mat(48, 64, CV_8UC3, value)).toImageMsg();
}

std::vector<LogLine> levelLines(const std::vector<LogLine>& lines, const std::string& level)
{
  std::vector<LogLine> out;
  for (const auto& l : lines)
    if (l.level == level)
      out.push_back(l);
  return out;
}

// Each test runs its own viewer process against publishers and a recorder that live in the test
// process. SetUp creates these before any node exists; a test then calls start() with the wanted
// show_gui value, after setting any environment the child must inherit.
class RgbMonitorProcess : public ::testing::Test
{
protected:
  void SetUp() override
  {
    debug_.reset(new vexa_test::Recorder<sensor_msgs::Image>(nh_, "/vexa/d435/debug_image"));
    image_pub_ = nh_.advertise<sensor_msgs::Image>(kImageTopic, 10);
    info_pub_ = nh_.advertise<sensor_msgs::CameraInfo>(kInfoTopic, 10);
  }
  void TearDown() override
  {
    // There is no node when a test skips before start().
    if (node_)
      node_->stop();
    node_.reset();
    // Private parameters stay on the parameter server after the node has exited, so without this
    // the next test would inherit them.
    ros::param::del("/rgb_monitor");
  }

  // A failed ASSERT here only returns from this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to end the test as well. Once it returns, all three connections are up
  // and the first published message cannot be lost for want of a subscriber.
  void start(const std::string& show_gui)
  {
    node_.reset(new vexa_test::NodeProcess(
        "rgb_monitor", { std::string("_image_topic:=") + kImageTopic, std::string("_camera_info_topic:=") + kInfoTopic,
                         "_show_gui:=" + show_gui }));
    ASSERT_TRUE(node_->waitForLine(std::string("[D435_VIEW] Ready. image=") + kImageTopic + " camera_info=" + kInfoTopic))
        << node_->output();
    ASSERT_TRUE(vexa_test::waitForSubscribers(image_pub_));
    ASSERT_TRUE(vexa_test::waitForSubscribers(info_pub_));
    ASSERT_TRUE(vexa_test::waitFor([&] { return debug_->connected(); }));
  }

  // Publishes a frame and waits until its republished copy is back.
  bool roundTrip(const sensor_msgs::Image& msg)
  {
    // Taken before publishing, so a quick reply is not missed. Any new message counts as the
    // reply, so no earlier frame may still be on its way back.
    const size_t before = debug_->size();
    image_pub_.publish(msg);
    return debug_->waitForCount(before + 1);
  }

  ros::NodeHandle nh_;
  std::unique_ptr<vexa_test::Recorder<sensor_msgs::Image>> debug_;
  ros::Publisher image_pub_;
  ros::Publisher info_pub_;
  std::unique_ptr<vexa_test::NodeProcess> node_;
};

TEST_F(RgbMonitorProcess, ConvertsAndRepublishesTheStreamBeforeTheClockStarts)
{
  ASSERT_NO_FATAL_FAILURE(start("false"));
  sensor_msgs::CameraInfo info;
  info.width = 64;
  info.height = 48;
  // Row-major 3x3 matrix: fx is K[0], cx K[2], fy K[4] and cy K[5]. The values all differ, so a
  // mixed-up index would change the logged line.
  info.K = { 61.5, 0.0, 32.25, 0.0, 62.75, 24.1, 0.0, 0.0, 1.0 };
  info_pub_.publish(info);
  ASSERT_TRUE(node_->waitForLine("[D435_VIEW] CameraInfo received: 64x48 fx=61.50 fy=62.75 cx=32.25 cy=24.10"))
      << node_->output();

  // ROS time is zero until a clock message comes: every frame logs its statistics.
  ASSERT_TRUE(roundTrip(frame(sensor_msgs::image_encodings::RGB8, cv::Scalar(200, 100, 50), 11)));
  ASSERT_TRUE(roundTrip(frame(sensor_msgs::image_encodings::BGR8, cv::Scalar(9, 9, 9), 12)));
  const auto out = debug_->messages();
  EXPECT_EQ(out[0].encoding, "bgr8");
  EXPECT_EQ(out[0].header.stamp, ros::Time(11, 250));
  EXPECT_EQ(out[0].header.frame_id, "d435_color_optical");
  // The bottom right pixel lies below the status text, whose baseline is at y = 40. RGB 200, 100,
  // 50 must come back as BGR 50, 100, 200.
  EXPECT_EQ(cv_bridge::toCvCopy(out[0])->image.at<cv::Vec3b>(47, 63), cv::Vec3b(50, 100, 200));

  // The statistics cover all channels together: (200 + 100 + 50) / 3 = 116.7.
  const std::string first = std::string("[D435_VIEW] frame #1 topic=") + kImageTopic +
                            " encoding=rgb8 size=64x48 min=50 max=200 mean=116.7";
  const std::string second = std::string("[D435_VIEW] frame #2 topic=") + kImageTopic +
                             " encoding=bgr8 size=64x48 min=9 max=9 mean=9.0";
  // Log lines arrive in order, so once the second is here the first can be looked up without
  // waiting.
  ASSERT_TRUE(node_->waitForLine(second)) << node_->output();
  EXPECT_EQ(linesWithText(node_->lines(), first).size(), 1u) << node_->output();
  EXPECT_TRUE(levelLines(node_->lines(), "WARN").empty()) << node_->output();
  EXPECT_TRUE(levelLines(node_->lines(), "ERROR").empty()) << node_->output();
}

TEST_F(RgbMonitorProcess, RefusedFramesLogAtOnceAndNeitherCountNorPublish)
{
  ASSERT_NO_FATAL_FAILURE(start("false"));
  // Claims 48 rows of 192 bytes but carries 100 bytes.
  sensor_msgs::Image truncated = frame(sensor_msgs::image_encodings::BGR8, cv::Scalar(1, 2, 3), 1);
  truncated.data.resize(100);
  image_pub_.publish(truncated);
  // ROS time is zero: rosconsole's own throttle would hold this line back until time passed 1 s.
  ASSERT_TRUE(node_->waitForLine("[D435_VIEW] cv_bridge exception: data of 100 bytes is shorter than height x step "
                                 "(48 x 192 = 9216 bytes)"))
      << node_->output();
  for (int i = 0; i < 3; ++i)
    image_pub_.publish(truncated);
  // Frames on one topic keep their order, so when this one is back none of the truncated ones is
  // still pending. It is also the first frame counted, hence #1 below.
  ASSERT_TRUE(roundTrip(frame(sensor_msgs::image_encodings::BGR8, cv::Scalar(5, 5, 5), 2)));
  EXPECT_EQ(debug_->size(), 1u);
  EXPECT_EQ(debug_->messages()[0].header.stamp, ros::Time(2, 250));
  ASSERT_TRUE(node_->waitForLine(std::string("[D435_VIEW] frame #1 topic=") + kImageTopic +
                                 " encoding=bgr8 size=64x48 min=5 max=5 mean=5.0"))
      << node_->output();
  // Four bad frames give one line: ROS time stays at zero, so the one-second limit between error
  // lines never runs out.
  EXPECT_EQ(levelLines(node_->lines(), "ERROR").size(), 1u) << node_->output();
  EXPECT_TRUE(node_->running());
}

TEST_F(RgbMonitorProcess, AFrameWhoseEncodingNamesNoChannelsIsRefusedAndTheProgramGoesOn)
{
  ASSERT_NO_FATAL_FAILURE(start("false"));
  // cv_bridge's encoding helpers throw std::runtime_error, not cv_bridge::Exception, for these.
  sensor_msgs::Image no_channels = frame(sensor_msgs::image_encodings::BGR8, cv::Scalar(1, 2, 3), 1);
  // Only the label changes; size and data still fit, so the encoding alone causes the refusal.
  no_channels.encoding = "8UC0";
  image_pub_.publish(no_channels);
  ASSERT_TRUE(node_->waitForLine("[D435_VIEW] cv_bridge exception: Unknown encoding 8UC0")) << node_->output();
  ASSERT_TRUE(roundTrip(frame(sensor_msgs::image_encodings::BGR8, cv::Scalar(5, 5, 5), 2))) << node_->output();
  EXPECT_EQ(debug_->size(), 1u);
  ASSERT_TRUE(node_->waitForLine(std::string("[D435_VIEW] frame #1 topic=") + kImageTopic +
                                 " encoding=bgr8 size=64x48 min=5 max=5 mean=5.0"))
      << node_->output();
  EXPECT_TRUE(node_->running());
}

TEST_F(RgbMonitorProcess, WithoutADisplayTheWindowStaysOffAndTheStreamGoesOn)
{
  // Both variables must be gone before start(), since the child process takes its environment at
  // launch.
  const ScopedEnv no_display("DISPLAY", nullptr);
  const ScopedEnv no_platform("QT_QPA_PLATFORM", nullptr);
  ASSERT_NO_FATAL_FAILURE(start("true"));
  ASSERT_TRUE(node_->waitForLine("[D435_VIEW] No display (DISPLAY is not set): window is off; running as with "
                                 "show_gui false."))
      << node_->output();
  ASSERT_TRUE(roundTrip(frame(sensor_msgs::image_encodings::BGR8, cv::Scalar(0, 0, 0), 1)));
  // A second frame shows that the viewer survived handling the first one.
  ASSERT_TRUE(roundTrip(frame(sensor_msgs::image_encodings::BGR8, cv::Scalar(0, 0, 0), 2)));
  EXPECT_TRUE(node_->running()) << node_->output();
  // Stopped here to read the exit status; TearDown calls stop() again on the same node.
  node_->stop();
  EXPECT_EQ(node_->exitStatus(), 0) << node_->output();
}

TEST_F(RgbMonitorProcess, WithADisplayTheWindowIsFedAndClosedAtShutdown)
{
  // Qt's offscreen platform: a display that needs no X server. OpenCV built with another GUI
  // toolkit (GTK on Ubuntu's ROS Noetic) does not know it.
  if (!std::regex_search(cv::getBuildInformation(), std::regex("QT:\\s+YES")))
    GTEST_SKIP() << "OpenCV's windows are not Qt's here";
  const ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  ASSERT_NO_FATAL_FAILURE(start("true"));
  ASSERT_TRUE(roundTrip(frame(sensor_msgs::image_encodings::BGR8, cv::Scalar(30, 60, 90), 1)));
  ASSERT_TRUE(roundTrip(frame(sensor_msgs::image_encodings::RGB8, cv::Scalar(30, 60, 90), 2)));
  EXPECT_TRUE(node_->running()) << node_->output();
  EXPECT_TRUE(levelLines(node_->lines(), "WARN").empty()) << node_->output();
  node_->stop();
  // Status 0 means that shutdown with an open window ended normally, not in an abort.
  EXPECT_EQ(node_->exitStatus(), 0) << node_->output();
}

}  // namespace

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "rgb_monitor_process_test");
}
