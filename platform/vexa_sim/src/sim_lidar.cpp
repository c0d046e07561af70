// sim_lidar: the LiDAR odometry's registered clouds of the pillar field on "/cloud_registered".
#include "vexa_sim/world_params.h"

#include <geometry_msgs/PoseStamped.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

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
    const double rate = pnh_.param("rate", 10.0);
    cloud_pub_ = nh_.advertise<sensor_msgs::PointCloud2>("/cloud_registered", 1);
    pose_sub_ = nh_.subscribe("/mavros/local_position/pose", 1, &SimLidar::poseCallback, this);
    timer_ = nh_.createTimer(ros::Duration(1.0 / std::max(rate, 0.1)), &SimLidar::scan, this);
    std::ostringstream ids;
    for (int id : world_.config().occupied)
      ids << " " << id;
    ROS_INFO("[LIDAR] Pillars at positions%s; clouds in '%s' at %.1f Hz.", ids.str().c_str(), frame_id_.c_str(), rate);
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

  void poseCallback(const geometry_msgs::PoseStamped::ConstPtr& msg)
  {
    sensor_.x = msg->pose.position.x;
    sensor_.y = msg->pose.position.y;
    sensor_.z = msg->pose.position.z;
  }

  void scan(const ros::TimerEvent&)
  {
    const std::vector<Vec3> points = world_.scan(sensor_);
    sensor_msgs::PointCloud2 cloud;
    cloud.header.stamp = ros::Time::now();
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
  }

  ros::NodeHandle nh_, pnh_;
  PillarWorld world_;
  std::string frame_id_;
  ros::Publisher cloud_pub_;
  ros::Subscriber pose_sub_;
  ros::Timer timer_;
  Vec3 sensor_;
};

}  // namespace vexa_sim

int main(int argc, char** argv)
{
  ros::init(argc, argv, "sim_lidar");
  ros::NodeHandle started;  // starts the node, and with it the /clock subscription
  ros::Time::waitForValid();
  vexa_sim::SimLidar lidar;
  ros::spin();
  return 0;
}
