// post_scanner as its own process: start-up line, trigger handling and one scan over the real
// topics. The detailed behaviour is covered in-process (post_scanner_detector).
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <pcl_conversions/pcl_conversions.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int32.h>

namespace
{
using vexa_test::linesWithText;

const char* kTriggered = "[RADAR] Triggered. Hover and scan continuously until a valid combination is found.";

sensor_msgs::PointCloud2 pillarCloud()
{
  // 60 points in box 2 and in box 3 of the default boxes.
  pcl::PointCloud<pcl::PointXYZ> c;
  for (int i = 0; i < 60; ++i)
  {
    c.push_back({ 1.8f, -0.8f, 1.0f });
    c.push_back({ 2.4f, -2.05f, 1.0f });
  }
  sensor_msgs::PointCloud2 msg;
  pcl::toROSMsg(c, msg);
  msg.header.frame_id = "camera_init";
  return msg;
}

TEST(PostScannerProcess, ScansOnTriggerIgnoresTriggersMeanwhileAndPublishesTheCodeOnce)
{
  ros::NodeHandle nh;
  vexa_test::SimClock clock(nh, 50.0);
  vexa_test::Recorder<std_msgs::Int32> results(nh, "/vexa/detection_result");
  ros::Publisher trigger = nh.advertise<std_msgs::Empty>("/vexa/trigger_detection", 1);
  ros::Publisher cloud = nh.advertise<sensor_msgs::PointCloud2>("/cloud_registered", 1);

  // Duration 0: the first cloud after the trigger ends the accumulation, whatever the clock.
  vexa_test::NodeProcess node("post_scanner", { "_accumulation_duration:=0.0" });
  ASSERT_TRUE(node.waitForLine("\033[1;36m[RADAR] Absolute Vision Radar Online. Frames locked.\033[0m"));
  ASSERT_TRUE(vexa_test::waitForSubscribers(trigger));
  ASSERT_TRUE(vexa_test::waitForSubscribers(cloud));
  ASSERT_TRUE(vexa_test::waitFor([&] { return results.connected(); }));

  trigger.publish(std_msgs::Empty());
  ASSERT_TRUE(node.waitForLine(kTriggered));
  trigger.publish(std_msgs::Empty());
  ASSERT_TRUE(node.waitForLine("[RADAR] Trigger ignored: continuous scan is active."));

  cloud.publish(pillarCloud());
  ASSERT_TRUE(results.waitForCount(1));
  EXPECT_EQ(results.messages()[0].data, 23);
  ASSERT_TRUE(node.waitForLine("\033[1;32m[RADAR] Valid combination found. Dispatching Code: [23]\033[0m"));

  // The scan has ended: the next trigger is accepted again.
  trigger.publish(std_msgs::Empty());
  ASSERT_TRUE(vexa_test::waitFor([&] { return linesWithText(node.lines(), kTriggered).size() == 2; }));
  EXPECT_EQ(results.size(), 1u);

  for (const auto& l : node.lines())
    EXPECT_NE(l.level, "ERROR") << l.text;
  EXPECT_EQ(linesWithText(node.lines(), "[RADAR] ROI counts: box1=0 box2=60 box3=60 box4=0; threshold=50.").size(), 1u);
  node.stop();
  ros::param::del("/post_scanner");
}

}  // namespace

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "post_scanner_process_test");
}
