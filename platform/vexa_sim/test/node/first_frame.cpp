// The camera's first frame as a slow receiver meets it: the colour view logs its first camera info
// at the time it reads then, so the clock stands at that frame until every receiver is done with
// it, and that frame is the first one on the camera's grid after the clock's start.
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <ros/ros.h>
#include <sensor_msgs/CameraInfo.h>

#include <chrono>
#include <mutex>

namespace
{
using vexa_test::waitFor;

// The clock's start (1 s) and the camera's grid 1/240 s into each 1/30 s cycle.
constexpr int64_t kFirstFrameNs = 1000000000 + 4166667;

TEST(FirstFrame, TheClockStandsAtTheFirstFrameUntilABusyReceiverIsDone)
{
  ros::NodeHandle nh;
  std::mutex mutex;
  bool got = false;
  int64_t stamp = 0, read_at = 0;
  const ros::Subscriber sub = nh.subscribe<sensor_msgs::CameraInfo>(
      "/usb_camera/camera_info", 10, [&](const sensor_msgs::CameraInfo::ConstPtr& info) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (got)
            return;
        }
        // A receiver on a loaded machine: busy for 0.3 s of wall time before it reads the time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until)
        {
        }
        std::lock_guard<std::mutex> lock(mutex);
        got = true;
        stamp = static_cast<int64_t>(info->header.stamp.toNSec());
        read_at = static_cast<int64_t>(ros::Time::now().toNSec());
      });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return got;
  }, 30.0));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(stamp, kFirstFrameNs);
  EXPECT_EQ(read_at, stamp);
}

}  // namespace

int main(int argc, char** argv) { return vexa_test::runNodeTests(argc, argv, "first_frame_test", 1); }
