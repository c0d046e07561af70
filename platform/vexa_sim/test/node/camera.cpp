// The downward camera stand-in as the camera programs and the clock meet it: no frame before the
// vehicle's first pose; then one "bgr8" frame and one camera info per 1/30 s of ROS time, stamped
// exactly on the grid and published while the clock still stands at the step that passed the grid
// time; the target where the vehicle's position and heading (a quaternion) put it, a pose with a
// non-finite value ignored; the camera's mount on the body on /tf_static.
#include "sensor_test.h"
#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/Image.h>
#include <tf2_msgs/TFMessage.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace
{
using vexa_test::waitFor;

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kStepNs = 4166667;  // the simulated vehicle's clock step, 1/240 s
// The launch file's target: 0.4 m wide at (0.5, -0.25).
constexpr double kTargetX = 0.5, kTargetY = -0.25, kTargetRadius = 0.2;

// The camera's default grid: 1/240 s into each 1/30 s cycle.
int64_t gridTime(int64_t k) { return std::llround(1e9 / 240.0) + std::llround(k * 1e9 / 30.0); }

struct Blob
{
  cv::Point2d centre;
  double radius = 0;
};

// The dark blob nearest the image centre (HSV V <= 110, the detector's black).
Blob darkBlob(const sensor_msgs::Image& image)
{
  const cv::Mat frame(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                      const_cast<uint8_t*>(image.data.data()), image.step);
  cv::Mat hsv, mask;
  cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(0, 0, 0), cv::Scalar(179, 255, 110), mask);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  Blob best;
  double distance = std::numeric_limits<double>::infinity();
  for (const auto& c : contours)
  {
    const cv::Moments m = cv::moments(c);
    if (m.m00 < 100)
      continue;
    const cv::Point2d centre(m.m10 / m.m00, m.m01 / m.m00);
    if (cv::norm(centre - cv::Point2d(320, 240)) < distance)
    {
      distance = cv::norm(centre - cv::Point2d(320, 240));
      best = {centre, std::sqrt(m.m00 / kPi)};
    }
  }
  return best;
}

class CameraTest : public ::testing::Test
{
protected:
  CameraTest()
  {
    clock_pub_ = nh_.advertise<rosgraph_msgs::Clock>("/clock", 10);
    pose_pub_ = nh_.advertise<geometry_msgs::PoseStamped>("/mavros/local_position/pose", 10);
    EXPECT_TRUE(waitFor([&] {
      return clock_pub_.getNumSubscribers() > 0 && pose_pub_.getNumSubscribers() > 0 && images_.connected() &&
             infos_.connected();
    }));
  }

  void setClock(int64_t ns)
  {
    rosgraph_msgs::Clock c;
    c.clock.fromNSec(static_cast<uint64_t>(ns));
    clock_pub_.publish(c);
    now_ = ns;
  }
  void pose(double x, double y, double z, double yaw)
  {
    ros::Time stamp;
    stamp.fromNSec(static_cast<uint64_t>(now_));
    pose_pub_.publish(vexa_sim_test::levelPose(stamp, x, y, z, yaw));
  }
  bool hasInfo(int64_t stamp)
  {
    for (const auto& i : infos_.messages())
      if (static_cast<int64_t>(i.header.stamp.toNSec()) == stamp)
        return true;
    return false;
  }
  // Steps the clock as the simulated vehicle does; at every step that passes a grid time, holds
  // until that frame's camera info has come. False when one did not come.
  bool stepInLockstep(int steps)
  {
    for (int i = 0; i < steps; ++i)
    {
      const int64_t before = now_;
      setClock(now_ + kStepNs);
      const int64_t k = static_cast<int64_t>(std::floor(now_ * 30e-9));
      const int64_t grid = gridTime(k) <= now_ ? gridTime(k) : gridTime(k - 1);
      if (grid > before && !waitFor([&] { return hasInfo(grid); }, 5.0))
        return false;
    }
    return true;
  }
  std::vector<sensor_msgs::Image> images() { return images_.messages(); }
  std::vector<sensor_msgs::CameraInfo> infos() { return infos_.messages(); }
  // The last frame after two more grid times under the present pose.
  sensor_msgs::Image frameAfterPose()
  {
    const size_t before = images_.size();
    EXPECT_TRUE(stepInLockstep(16));
    EXPECT_TRUE(images_.waitForCount(before + 2));
    return images().back();
  }

  ros::NodeHandle nh_;
  ros::Publisher clock_pub_, pose_pub_;
  vexa_test::Recorder<sensor_msgs::Image> images_{nh_, "/usb_camera/image_raw", 100};
  vexa_test::Recorder<sensor_msgs::CameraInfo> infos_{nh_, "/usb_camera/camera_info", 100};
  int64_t now_ = 0;
};
}  // namespace

TEST_F(CameraTest, FramesOnTheGridFromTheFirstPoseWithTheirCameraInfo)
{
  // Half a second of clock without a pose: nothing.
  setClock(10000000000);
  for (int i = 0; i < 120; ++i)
  {
    setClock(now_ + kStepNs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pose(kTargetX, kTargetY, 1.2, 0.0);
  // The clock stands at the first grid time after the pose until its frame has come (the camera may
  // take the pose in after a clock or two: a clock running on meanwhile would have it start at a
  // later grid time); from then on, one second of the clock in lock-step.
  int64_t g = static_cast<int64_t>(std::ceil(now_ * 30e-9));
  while (gridTime(g) <= now_)
    ++g;
  const int64_t expected_first = gridTime(g);
  ASSERT_TRUE(waitFor([&] {
    setClock(expected_first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return infos_.size() > 0;
  }));
  ASSERT_TRUE(stepInLockstep(240));
  // A frame's image and its camera info come on connections of their own: the last image may be
  // taken in after its info.
  EXPECT_TRUE(images_.waitForCount(infos_.size()));

  const auto images = this->images();
  const auto infos = this->infos();
  ASSERT_FALSE(infos.empty());
  const int64_t first = static_cast<int64_t>(infos.front().header.stamp.toNSec());
  ASSERT_EQ(first, expected_first);  // none before the pose, and the first grid time after it
  const int64_t k0 = g;
  ASSERT_GE(infos.size(), 29u);
  ASSERT_EQ(images.size(), infos.size());
  for (size_t i = 0; i < infos.size(); ++i)
  {
    SCOPED_TRACE(i);
    const int64_t stamp = gridTime(k0 + static_cast<int64_t>(i));  // every grid time, once
    EXPECT_EQ(static_cast<int64_t>(infos[i].header.stamp.toNSec()), stamp);
    EXPECT_EQ(static_cast<int64_t>(images[i].header.stamp.toNSec()), stamp);
    EXPECT_EQ(images[i].header.frame_id, "downward_camera");
    EXPECT_EQ(infos[i].header.frame_id, "downward_camera");
    EXPECT_EQ(images[i].encoding, "bgr8");
    EXPECT_EQ(images[i].width, 640u);
    EXPECT_EQ(images[i].height, 480u);
    EXPECT_EQ(images[i].step, 1920u);
    EXPECT_EQ(images[i].data.size(), 1920u * 480u);
  }
  const sensor_msgs::CameraInfo& info = infos.back();
  EXPECT_EQ(info.width, 640u);
  EXPECT_EQ(info.height, 480u);
  EXPECT_EQ(info.distortion_model, "plumb_bob");
  EXPECT_EQ(info.D, std::vector<double>(5, 0.0));
  const boost::array<double, 9> K = {500, 0, 320, 0, 500, 240, 0, 0, 1};
  const boost::array<double, 9> R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const boost::array<double, 12> P = {500, 0, 320, 0, 0, 500, 240, 0, 0, 0, 1, 0};
  EXPECT_EQ(info.K, K);
  EXPECT_EQ(info.R, R);
  EXPECT_EQ(info.P, P);
}

TEST_F(CameraTest, TargetWhereTheVehiclePoseAndHeadingPutIt)
{
  setClock(20000000000);
  struct Case
  {
    const char* name;
    double x, y, z, yaw;
    double u, v, radius;
  };
  // f = 500 px: 0.12 m at 1.2 m is 50 px; the radius 0.2 m is 83.3 px at 1.2 m, 50 px at 2 m.
  const Case cases[] = {
      {"over it", kTargetX, kTargetY, 1.2, 0.0, 320, 240, 83.3},
      {"past it, heading +x", kTargetX + 0.12, kTargetY, 1.2, 0.0, 320, 290, 83.3},
      {"beside it, heading +y: it lies to the left", kTargetX + 0.12, kTargetY, 1.2, kPi / 2, 270, 240, 83.3},
      {"higher, heading -x: ahead and to the left", kTargetX + 0.2, kTargetY + 0.2, 2.0, kPi, 270, 190, 50},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    pose(c.x, c.y, c.z, c.yaw);
    const Blob target = darkBlob(frameAfterPose());
    EXPECT_NEAR(target.centre.x, c.u, 1.0);
    EXPECT_NEAR(target.centre.y, c.v, 1.0);
    EXPECT_NEAR(target.radius, c.radius, 1.5);
  }

  // A pose that is not finite is dropped: the camera stays where the last good one put it.
  pose(std::nan(""), kTargetY, 1.2, 0.0);
  pose(kTargetX, kTargetY, std::numeric_limits<double>::infinity(), 0.0);
  const Blob target = darkBlob(frameAfterPose());
  EXPECT_NEAR(target.centre.x, 270, 1.0);
  EXPECT_NEAR(target.centre.y, 190, 1.0);
  EXPECT_NEAR(target.radius, 50, 1.5);
}

TEST(CameraMount, OpticalAxesOnTheBody)
{
  ros::NodeHandle nh;
  vexa_test::Recorder<tf2_msgs::TFMessage> tf_static(nh, "/tf_static", 10);
  std::vector<geometry_msgs::TransformStamped> mounts;
  ASSERT_TRUE(waitFor([&] {
    mounts = vexa_sim_test::transforms(tf_static);
    return !mounts.empty();
  }));
  ASSERT_EQ(mounts.size(), 1u);
  const geometry_msgs::TransformStamped& t = mounts[0];
  EXPECT_EQ(t.header.frame_id, "body");
  EXPECT_EQ(t.child_frame_id, "downward_camera");
  EXPECT_EQ(t.transform.translation.x, 0.0);
  EXPECT_EQ(t.transform.translation.z, 0.0);
  // Rotate each optical axis into the body: x to the right (-y), y backwards (-x), z down (-z).
  const auto& q = t.transform.rotation;
  auto rotate = [&](double x, double y, double z) {
    const double w = q.w, a = q.x, b = q.y, c = q.z;
    return cv::Vec3d((1 - 2 * (b * b + c * c)) * x + 2 * (a * b - c * w) * y + 2 * (a * c + b * w) * z,
                     2 * (a * b + c * w) * x + (1 - 2 * (a * a + c * c)) * y + 2 * (b * c - a * w) * z,
                     2 * (a * c - b * w) * x + 2 * (b * c + a * w) * y + (1 - 2 * (a * a + b * b)) * z);
  };
  EXPECT_LT(cv::norm(rotate(1, 0, 0) - cv::Vec3d(0, -1, 0)), 1e-9);
  EXPECT_LT(cv::norm(rotate(0, 1, 0) - cv::Vec3d(-1, 0, 0)), 1e-9);
  EXPECT_LT(cv::norm(rotate(0, 0, 1) - cv::Vec3d(0, 0, -1)), 1e-9);
}

// One spinner thread: the clock here is paced on the camera infos alone, and a second thread would
// let it run ahead of the frames, which the camera (a queue of one) then drops.
int main(int argc, char** argv) { return vexa_test::runNodeTests(argc, argv, "camera_test", 1); }
