// The shipped configuration holds the program's own defaults, the launch arguments reach the
// node, and the node started by the launch file subscribes to the camera topic it was given.
#include "ground_target_defaults.h"
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <sensor_msgs/Image.h>
#include <std_msgs/Empty.h>

TEST(GroundTargetSeekerLaunch, LoadsTheDefaultsAndTheArgumentsIntoTheNodesNamespace)
{
  const std::string ns = "/ground_target_seeker/";
  for (const auto& n : vexa_test::groundTargetDefaults())
  {
    double value = 0.0;
    ASSERT_TRUE(ros::param::get(ns + n.first, value)) << n.first;
    EXPECT_DOUBLE_EQ(value, n.second) << n.first;
  }
  // The integer parameters are written as integers: the program reads them as int.
  for (const char* name : { "min_radius", "max_radius", "center_tolerance_px", "required_stable_frames",
                            "median_blur_size", "max_missed_frames", "target_box_padding_px", "black_v_max",
                            "morphology_kernel_size", "close_iterations", "open_iterations" })
  {
    XmlRpc::XmlRpcValue v;
    ASSERT_TRUE(ros::param::get(ns + name, v)) << name;
    EXPECT_EQ(v.getType(), XmlRpc::XmlRpcValue::TypeInt) << name;
  }
  bool flag = true;
  ASSERT_TRUE(ros::param::get(ns + "show_gui", flag));
  EXPECT_FALSE(flag);  // the argument over the file's true
  ASSERT_TRUE(ros::param::get(ns + "show_mask_debug", flag));
  EXPECT_TRUE(flag);
  std::string text;
  ASSERT_TRUE(ros::param::get(ns + "image_topic", text));
  EXPECT_EQ(text, "/sim_downward/image_raw");
  ASSERT_TRUE(ros::param::get(ns + "window_name", text));
  EXPECT_EQ(text, "VEXA Downward Ground Target Detection");
  ASSERT_TRUE(ros::param::get(ns + "font_path", text));
  EXPECT_EQ(text, "");
  ASSERT_TRUE(ros::param::get(ns + "image_transport", text));
  EXPECT_EQ(text, "raw");
}

TEST(GroundTargetSeekerLaunch, TheNodeListensOnTheGivenCameraTopicAndItsTrigger)
{
  ros::NodeHandle nh;
  ros::Publisher image = nh.advertise<sensor_msgs::Image>("/sim_downward/image_raw", 1);
  ros::Publisher trigger = nh.advertise<std_msgs::Empty>("/vexa/trigger_downward_detection", 1);
  EXPECT_TRUE(vexa_test::waitForSubscribers(image, 1, 30.0));
  EXPECT_TRUE(vexa_test::waitForSubscribers(trigger, 1, 30.0));
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "ground_target_seeker_launch_test");
}
