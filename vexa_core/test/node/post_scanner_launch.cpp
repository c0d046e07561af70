// The shipped configuration describes the agreed field: the boxes around the four pillar
// positions (camera_init frame) and the same values the program uses when nothing is set.
#include "vexa_test.h"

#include <gtest/gtest.h>

TEST(PostScannerLaunch, LoadsTheDefaultBoxesIntoTheNodesNamespace)
{
  const std::pair<const char*, double> expected[] = {
    { "accumulation_duration", 1.0 }, { "z_min", 0.2 },       { "z_max", 1.8 },         { "box1_x_min", 2.2 },
    { "box1_x_max", 2.6 },            { "box1_y_min", -1.0 }, { "box1_y_max", -0.6 },   { "box2_x_min", 1.6 },
    { "box2_x_max", 2.0 },            { "box2_y_min", -1.0 }, { "box2_y_max", -0.6 },   { "box3_x_min", 2.2 },
    { "box3_x_max", 2.6 },            { "box3_y_min", -2.25 }, { "box3_y_max", -1.85 }, { "box4_x_min", 1.6 },
    { "box4_x_max", 2.0 },            { "box4_y_min", -2.25 }, { "box4_y_max", -1.85 },
  };
  for (const auto& e : expected)
  {
    double value = 0.0;
    ASSERT_TRUE(ros::param::get(std::string("/post_scanner/") + e.first, value)) << e.first;
    EXPECT_DOUBLE_EQ(value, e.second) << e.first;
  }
  int threshold = 0;
  ASSERT_TRUE(ros::param::get("/post_scanner/pillar_point_threshold", threshold));
  EXPECT_EQ(threshold, 50);
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "post_scanner_launch_test");
}
