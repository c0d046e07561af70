// sim_lidar: the LiDAR odometry. Publishes the registered clouds of the pillar field on
// "/cloud_registered" and, as a LiDAR odometry does, the vehicle's body in its frame: the
// transform "camera_init" -> "body" on /tf with every vehicle pose, the flown path on "/path", and
// how "camera_init" sits in the pose frame "map" on /tf_static (turned by `cloud_yaw` against
// it, the same turn that puts the clouds in "camera_init").
//
// The clouds lie on the grid `phase` + k / `rate` of ROS time, each stamped with its cycle time and
// published as /clock passes it. The default phase (5/240 s, five steps of the simulated vehicle)
// keeps every cloud at least 12 ms from the cycles of the programs' 20 Hz and 30 Hz loops: a cloud
// in the same instant as a trigger (the pillar scan's) would be taken in before it or after it as
// the processes happen to run; and its time lies between two hundredths of a second, so that a
// receiver whose clock is a step behind still logs the same time.
#include "vexa_sim/camera_grid.h"
#include "vexa_sim/vehicle_pose.h"
#include "vexa_sim/world_params.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TransformStamped.h>
#include <nav_msgs/Path.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <sensor_msgs/PointCloud2.h>
#include <tf2_msgs/TFMessage.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vexa_sim
{


class SimLidar
{
public:
  SimLidar() : pnh_("~"), world_(loadConfig(), static_cast<unsigned>(pnh_.param("seed", 7)))
  {
    pnh_.param<std::string>("frame_id", frame_id_, "camera_init");
    pnh_.param<std::string>("map_frame_id", map_frame_id_, "map");
    pnh_.param<std::string>("body_frame_id", body_frame_id_, "body");
    const double rate = std::min(std::max(pnh_.param("rate", 10.0), 0.1), 1000.0);
    const double phase = pnh_.param("phase", 5.0 / 240.0);
    grid_ = CameraGrid(rate, 1000, static_cast<int64_t>(std::llround(phase * 1e9)));
    cloud_pub_ = nh_.advertise<sensor_msgs::PointCloud2>("/cloud_registered", 1);
    tf_pub_ = nh_.advertise<tf2_msgs::TFMessage>("/tf", 10);
    tf_static_pub_ = nh_.advertise<tf2_msgs::TFMessage>("/tf_static", 1, true);
    path_pub_ = nh_.advertise<nav_msgs::Path>("/path", 1);
    path_.header.frame_id = frame_id_;
    publishMapFrame();
    pose_sub_ = nh_.subscribe("/mavros/local_position/pose", 10, &SimLidar::poseCallback, this);
    clock_sub_ = nh_.subscribe("/clock", 1, &SimLidar::clockCallback, this, ros::TransportHints().tcpNoDelay());
    std::ostringstream ids;
    for (int id : world_.config().occupied)
      ids << " " << id;
    ROS_INFO("[LIDAR] Pillars at positions%s; clouds in '%s' at %.1f Hz (%.1f ms into each cycle).",
             ids.str().c_str(), frame_id_.c_str(), rate, phase * 1e3);
  }

private:
  WorldConfig loadConfig()
  {
    WorldConfig c;
    c.places = loadPlaces(pnh_.getNamespace());
    // `occupied` lists the positions that hold a pillar; else `layout` (13, 14, 23, 24) names them.
    c.occupied = loadOccupied(pnh_.getNamespace());
    if (c.occupied.empty())
      ROS_WARN("[LIDAR] No pillar position occupied: the clouds hold only the ground.");
    c.pillar_radius = pnh_.param("pillar_radius", c.pillar_radius);
    c.pillar_height = pnh_.param("pillar_height", c.pillar_height);
    c.points_per_pillar = pnh_.param("points_per_pillar", c.points_per_pillar);
    c.ground_points = pnh_.param("ground_points", c.ground_points);
    c.noise = pnh_.param("noise", c.noise);
    c.cloud_yaw = pnh_.param("cloud_yaw", c.cloud_yaw);
    return c;
  }

  static geometry_msgs::Quaternion yawQuaternion(double yaw)
  {
    geometry_msgs::Quaternion q;
    q.z = std::sin(yaw / 2.0);
    q.w = std::cos(yaw / 2.0);
    return q;
  }

  // The pose frame seen from "camera_init": a point p of "map" is Rz(cloud_yaw) p there, so
  // "camera_init" is "map" turned by -cloud_yaw.
  void publishMapFrame()
  {
    geometry_msgs::TransformStamped t;
    t.header.frame_id = map_frame_id_;
    t.child_frame_id = frame_id_;
    t.transform.rotation = yawQuaternion(-world_.config().cloud_yaw);
    tf2_msgs::TFMessage msg;
    msg.transforms.push_back(t);
    tf_static_pub_.publish(msg);
  }

  void poseCallback(const geometry_msgs::PoseStamped::ConstPtr& msg)
  {
    VehiclePose v;
    if (!readVehiclePose(msg->pose, v))
      return;
    sensor_.x = v.x;
    sensor_.y = v.y;
    sensor_.z = v.z;

    // The body in "camera_init", as the odometry reports it.
    const Vec3 position = toCloudFrame(sensor_, world_.config().cloud_yaw);
    geometry_msgs::TransformStamped t;
    t.header.stamp = msg->header.stamp;
    t.header.frame_id = frame_id_;
    t.child_frame_id = body_frame_id_;
    t.transform.translation.x = position.x;
    t.transform.translation.y = position.y;
    t.transform.translation.z = position.z;
    t.transform.rotation = yawQuaternion(v.yaw + world_.config().cloud_yaw);
    tf2_msgs::TFMessage tf;
    tf.transforms.push_back(t);
    tf_pub_.publish(tf);

    body_.header = t.header;
    body_.pose.position.x = position.x;
    body_.pose.position.y = position.y;
    body_.pose.position.z = position.z;
    body_.pose.orientation = t.transform.rotation;
    has_body_ = true;
  }

  // One path point per scan, once the body has moved 1 cm from the last one.
  void extendPath()
  {
    if (!has_body_)
      return;
    if (!path_.poses.empty())
    {
      const auto& last = path_.poses.back().pose.position;
      const auto& now = body_.pose.position;
      if (std::hypot(std::hypot(now.x - last.x, now.y - last.y), now.z - last.z) < 0.01)
        return;
    }
    path_.poses.push_back(body_);
    path_.header.stamp = body_.header.stamp;
    path_pub_.publish(path_);
  }

  void clockCallback(const rosgraph_msgs::Clock::ConstPtr& msg)
  {
    int64_t stamp_ns = 0;
    if (grid_.due(static_cast<int64_t>(msg->clock.toNSec()), stamp_ns))
    {
      ros::Time stamp;
      stamp.fromNSec(static_cast<uint64_t>(stamp_ns));
      scan(stamp);
    }
  }

  void scan(const ros::Time& stamp)
  {
    const std::vector<Vec3> points = world_.scan(sensor_);
    sensor_msgs::PointCloud2 cloud;
    cloud.header.stamp = stamp;
    cloud.header.frame_id = frame_id_;
    cloud.height = 1;
    cloud.width = static_cast<uint32_t>(points.size());
    const char* names[3] = {"x", "y", "z"};
    for (uint32_t i = 0; i < 3; ++i)
    {
      sensor_msgs::PointField f;
      f.name = names[i];
      f.offset = 4 * i;
      f.datatype = sensor_msgs::PointField::FLOAT32;
      f.count = 1;
      cloud.fields.push_back(f);
    }
    cloud.is_bigendian = false;
    cloud.point_step = 12;
    cloud.row_step = cloud.point_step * cloud.width;
    cloud.is_dense = true;
    cloud.data.resize(cloud.row_step);
    for (size_t i = 0; i < points.size(); ++i)
    {
      const float xyz[3] = {static_cast<float>(points[i].x), static_cast<float>(points[i].y),
                            static_cast<float>(points[i].z)};
      std::memcpy(&cloud.data[i * 12], xyz, sizeof(xyz));
    }
    cloud_pub_.publish(cloud);
    extendPath();  // after the cloud, which the clock may be waiting for
  }

  ros::NodeHandle nh_, pnh_;
  PillarWorld world_;
  std::string frame_id_, map_frame_id_, body_frame_id_;
  ros::Publisher cloud_pub_, tf_pub_, tf_static_pub_, path_pub_;
  ros::Subscriber pose_sub_, clock_sub_;
  CameraGrid grid_{10.0};
  Vec3 sensor_;
  geometry_msgs::PoseStamped body_;
  bool has_body_ = false;
  nav_msgs::Path path_;
};

}  // namespace vexa_sim

int main(int argc, char** argv)
{
  // Lines reach a log file or pipe as they are written, and are not lost when the program dies.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ros::init(argc, argv, "sim_lidar");
  ros::NodeHandle started;  // starts the node, and with it the /clock subscription
  ros::Time::waitForValid();
  vexa_sim::SimLidar lidar;
  ros::spin();
  return 0;
}
