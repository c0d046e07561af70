// The LiDAR odometry stand-in's frames, as RViz puts them together: "camera_init" placed in the
// pose frame "map" so that the clouds land on the pillars of the pose frame, the body in
// "camera_init" so that the two together give back the vehicle's pose, and the flown path.
#include "sensor_test.h"
#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <gtest/gtest.h>
#include <nav_msgs/Path.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <sensor_msgs/PointCloud2.h>
#include <tf2_msgs/TFMessage.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace
{
using vexa_sim_test::transforms;
using vexa_test::waitFor;

struct Vec
{
  double x, y, z;
};

// A rigid transform as a message carries it, applied to a point.
Vec apply(const geometry_msgs::Transform& t, const Vec& p)
{
  const double w = t.rotation.w, a = t.rotation.x, b = t.rotation.y, c = t.rotation.z;
  return {(1 - 2 * (b * b + c * c)) * p.x + 2 * (a * b - c * w) * p.y + 2 * (a * c + b * w) * p.z + t.translation.x,
          2 * (a * b + c * w) * p.x + (1 - 2 * (a * a + c * c)) * p.y + 2 * (b * c - a * w) * p.z + t.translation.y,
          2 * (a * c - b * w) * p.x + 2 * (b * c + a * w) * p.y + (1 - 2 * (a * a + b * b)) * p.z + t.translation.z};
}

double yawOf(const geometry_msgs::Quaternion& q)
{
  return std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
}

class LidarTest : public ::testing::Test
{
protected:
  LidarTest()
  {
    clock_pub_ = nh_.advertise<rosgraph_msgs::Clock>("/clock", 10);
    pose_pub_ = nh_.advertise<geometry_msgs::PoseStamped>("/mavros/local_position/pose", 10);
    EXPECT_TRUE(waitFor([&] {
      setClock(now_);  // the LiDAR sets up once it has a valid time
      return pose_pub_.getNumSubscribers() > 0 && tf_.connected() && tf_static_.connected() && paths_.connected() &&
             clouds_.connected();
    }));
  }

  void setClock(double t)
  {
    rosgraph_msgs::Clock c;
    c.clock = ros::Time(t);
    clock_pub_.publish(c);
    now_ = t;
  }
  void pose(double x, double y, double z, double yaw)
  {
    pose_pub_.publish(vexa_sim_test::levelPose(ros::Time(now_), x, y, z, yaw));
  }
  // The latest body transform stamped at `t`, once it has come.
  bool bodyAt(double t, geometry_msgs::TransformStamped& out)
  {
    return waitFor([&] {
      for (const auto& b : transforms(tf_))
        if (b.header.stamp == ros::Time(t))
        {
          out = b;
          return true;
        }
      return false;
    });
  }
  // Advances the clock by `seconds` in 10 ms steps, giving the LiDAR's timer a moment at each.
  void advance(double seconds)
  {
    const double end = now_ + seconds;
    while (now_ < end - 1e-9)
    {
      setClock(now_ + 0.01);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  ros::NodeHandle nh_;
  ros::Publisher clock_pub_, pose_pub_;
  vexa_test::Recorder<tf2_msgs::TFMessage> tf_{nh_, "/tf", 100};
  vexa_test::Recorder<tf2_msgs::TFMessage> tf_static_{nh_, "/tf_static", 10};
  vexa_test::Recorder<nav_msgs::Path> paths_{nh_, "/path", 100};
  vexa_test::Recorder<sensor_msgs::PointCloud2> clouds_{nh_, "/cloud_registered", 10};
  double now_ = 100.0;
};
}  // namespace

TEST_F(LidarTest, FramesJoinCloudsAndPoseAndThePathFollowsTheBody)
{
  // "camera_init" in "map": the clouds' pillar points land on the occupied places 1 and 4.
  ASSERT_TRUE(waitFor([&] { return !transforms(tf_static_).empty(); }));
  const geometry_msgs::TransformStamped placed = transforms(tf_static_).front();
  EXPECT_EQ(placed.header.frame_id, "map");
  EXPECT_EQ(placed.child_frame_id, "camera_init");

  // This side counts a publisher as connected before the LiDAR has taken in the connection, and
  // what it publishes before then is lost: the clock moves on until a cloud, a path and a body
  // transform have come, each from the pose below.
  ASSERT_TRUE(waitFor(
      [&] {
        pose(0.0, -2.1, 0.8, 0.0);
        advance(0.1);
        return clouds_.size() > 0 && paths_.size() > 0 && tf_.size() > 0;
      },
      30.0));
  // The next cloud, in lock-step: scanned from the pose, which the LiDAR has taken in.
  const size_t before = clouds_.size();
  advance(0.1);
  ASSERT_TRUE(clouds_.waitForCount(before + 1));
  const sensor_msgs::PointCloud2 cloud = clouds_.messages().back();
  ASSERT_EQ(cloud.header.frame_id, placed.child_frame_id);
  ASSERT_EQ(cloud.point_step, 12u);
  const double places[2][2] = {{-0.8, -2.4}, {-2.05, -1.8}};  // positions 1 and 4
  int on_pillars = 0, pillar_points = 0;
  for (size_t i = 0; i < cloud.width; ++i)
  {
    float xyz[3];
    std::memcpy(xyz, &cloud.data[i * cloud.point_step], sizeof(xyz));
    const Vec p = apply(placed.transform, {xyz[0], xyz[1], xyz[2]});
    if (p.z < 0.2)
      continue;  // ground returns
    ++pillar_points;
    for (const auto& place : places)
      on_pillars += std::fabs(std::hypot(p.x - place[0], p.y - place[1]) - 0.1) < 0.05;
  }
  EXPECT_GT(pillar_points, 1000);
  EXPECT_EQ(on_pillars, pillar_points);

  // Each cloud is stamped with its cycle, 5/240 s into the LiDAR's 100 ms: never in the same instant
  // as a cycle of the programs' 20 Hz and 30 Hz loops (a trigger sent then could reach the scan before
  // or after the cloud).
  for (const auto& c : clouds_.messages())
  {
    const int64_t ns = static_cast<int64_t>(c.header.stamp.toNSec());
    EXPECT_EQ(ns % 100000000, 20833333) << c.header.stamp;
  }

  // The body in "camera_init", put through "camera_init" in "map", is the vehicle's pose.
  struct Case
  {
    double x, y, z, yaw;
  };
  for (const Case& c : {Case{0.3, -1.2, 0.8, 0.4}, Case{-2.5, 0.7, 1.5, -2.9}, Case{0, 0, 0, 0}})
  {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << ", " << c.z << ", " << c.yaw);
    advance(0.01);
    pose(c.x, c.y, c.z, c.yaw);
    geometry_msgs::TransformStamped body;
    ASSERT_TRUE(bodyAt(now_, body));
    EXPECT_EQ(body.header.frame_id, "camera_init");
    EXPECT_EQ(body.child_frame_id, "body");
    const Vec origin = apply(placed.transform, apply(body.transform, {0, 0, 0}));
    EXPECT_NEAR(origin.x, c.x, 1e-9);
    EXPECT_NEAR(origin.y, c.y, 1e-9);
    EXPECT_NEAR(origin.z, c.z, 1e-9);
    const Vec ahead = apply(placed.transform, apply(body.transform, {1, 0, 0}));
    EXPECT_NEAR(std::atan2(ahead.y - origin.y, ahead.x - origin.x), c.yaw, 1e-9);
  }

  // The path: one point per scan while the body moves 1 cm or more, none while it hovers.
  paths_.clear();
  for (int i = 1; i <= 5; ++i)
  {
    pose(0.05 * i, 0.0, 0.8, 0.0);
    advance(0.1);
  }
  advance(0.5);  // hovering at the last place
  const std::vector<nav_msgs::Path> paths = paths_.messages();
  ASSERT_FALSE(paths.empty());
  const nav_msgs::Path& path = paths.back();
  EXPECT_EQ(path.header.frame_id, "camera_init");
  ASSERT_GE(path.poses.size(), 6u);
  const geometry_msgs::TransformStamped last_body = transforms(tf_).back();
  const auto& end = path.poses.back().pose;
  EXPECT_NEAR(end.position.x, last_body.transform.translation.x, 1e-9);
  EXPECT_NEAR(end.position.y, last_body.transform.translation.y, 1e-9);
  EXPECT_NEAR(yawOf(end.orientation), yawOf(last_body.transform.rotation), 1e-9);
  // The last five points are the five places, 5 cm apart; the hover added none.
  for (size_t i = path.poses.size() - 4; i < path.poses.size(); ++i)
  {
    const auto& a = path.poses[i - 1].pose.position;
    const auto& b = path.poses[i].pose.position;
    EXPECT_NEAR(std::hypot(b.x - a.x, b.y - a.y), 0.05, 1e-9) << i;
  }
}

int main(int argc, char** argv) { return vexa_test::runNodeTests(argc, argv, "lidar_test", 1); }
