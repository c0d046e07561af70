// The shipped configuration holds the program's own defaults, the launch arguments reach the
// node, and the node started by the launch file subscribes to the camera topic it was given.
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <sensor_msgs/Image.h>
#include <std_msgs/Empty.h>

TEST(GroundTargetSeekerLaunch, LoadsTheDefaultsAndTheArgumentsIntoTheNodesNamespace)
{
  const std::pair<const char*, double> numbers[] = {
    { "dp", 1.2 },
    { "min_dist", 100.0 },
    { "param1", 70.0 },
    { "param2", 16.0 },
    { "min_radius", 30 },
    { "max_radius", 350 },
    { "center_tolerance_px", 70 },
    { "required_stable_frames", 6 },
    { "median_blur_size", 5 },
    { "max_missed_frames", 5 },
    { "target_box_padding_px", 10 },
    { "circle_smoothing_alpha", 0.35 },
    { "black_v_max", 110 },
    { "morphology_kernel_size", 5 },
    { "close_iterations", 2 },
    { "open_iterations", 1 },
    { "min_contour_area", 800.0 },
    { "min_contour_circularity", 0.42 },
    { "min_ellipse_aspect_ratio", 0.52 },
    { "min_black_band_ratio", 0.18 },
    { "contour_score_weight", 180.0 },
    { "black_ratio_score_weight", 300.0 },
  };
  const std::string ns = "/ground_target_seeker/";
  for (const auto& n : numbers)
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
