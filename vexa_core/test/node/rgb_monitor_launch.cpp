// The shipped launch file passes its arguments to the viewer's parameters, and the viewer it
// starts republishes the stream it was pointed at.
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/Image.h>

// The parameters are read back from the parameter server first, so a wrong launch argument is
// reported by name before any frame is sent. The stream check then needs both subscriptions and
// the recorder's connection in place, because a message published before its subscriber connects
// is lost.
TEST(RgbMonitorLaunch, ArgumentsReachTheParametersAndTheStreamIsRepublished)
{
  const std::pair<const char*, const char*> strings[] = {
    { "image_topic", "/launch_test/color" },
    { "camera_info_topic", "/launch_test/color_info" },
    { "window_name", "D435 Color View" },
    { "image_transport", "raw" },
  };
  for (const auto& s : strings)
  {
    std::string value;
    ASSERT_TRUE(ros::param::get(std::string("/rgb_monitor/") + s.first, value)) << s.first;
    EXPECT_EQ(value, s.second) << s.first;
  }
  // Starts as the opposite of the expected value, so only a value that was really read can satisfy
  // the check below.
  bool show_gui = true;
  ASSERT_TRUE(ros::param::get("/rgb_monitor/show_gui", show_gui));
  EXPECT_FALSE(show_gui);

  ros::NodeHandle nh;
  vexa_test::Recorder<sensor_msgs::Image> debug(nh, "/vexa/d435/debug_image");
  ros::Publisher image = nh.advertise<sensor_msgs::Image>("/launch_test/color", 1);
  ros::Publisher info = nh.advertise<sensor_msgs::CameraInfo>("/launch_test/color_info", 1);
  ASSERT_TRUE(vexa_test::waitForSubscribers(image, 1, 30.0));
  ASSERT_TRUE(vexa_test::waitForSubscribers(info, 1, 30.0));
  ASSERT_TRUE(vexa_test::waitFor([&] { return debug.connected(); }, 30.0));

  sensor_msgs::Image frame;
  frame.header.frame_id = "launch_test";
  frame.encoding = "mono8";
  frame.width = 8;
  frame.height = 4;
  frame.step = 8;
  // 4 rows of 8 one-byte pixels make 32 bytes, which matches height x step.
  frame.data.assign(32, 100);
  image.publish(frame);
  ASSERT_TRUE(debug.waitForCount(1));
  const sensor_msgs::Image out = debug.messages()[0];
  EXPECT_EQ(out.header.frame_id, "launch_test");
  // The mono8 input comes back as bgr8, so the frame has passed through the viewer's conversion
  // and was not just relayed.
  EXPECT_EQ(out.encoding, "bgr8");
  EXPECT_EQ(out.width, 8u);
  EXPECT_EQ(out.height, 4u);
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "rgb_monitor_launch_test");
}
