// post_scanner's node object: on a trigger, accumulates registered LiDAR clouds, counts the points
// in four boxes and publishes the combination code, rescanning until a valid one is found.
#pragma once

#include "vexa_core/common/throttle.h"

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Empty.h>

#include <Eigen/Core>

#include <array>
#include <string>

struct PillarDetectorTestAccess;

class PillarDetector
{
public:
  PillarDetector();
  ~PillarDetector();

  PillarDetector(const PillarDetector&) = delete;
  PillarDetector& operator=(const PillarDetector&) = delete;

  void triggerCallback(const std_msgs::Empty::ConstPtr& msg);
  void pointCloudCallback(const sensor_msgs::PointCloud2::ConstPtr& msg);

private:
  friend struct PillarDetectorTestAccess;

  void startNewAccumulation();
  void evaluateAndPublish();
  void publishRVizMarkers(bool box1_occupied, bool box2_occupied, bool box3_occupied, bool box4_occupied);

  ros::NodeHandle nh_;
  ros::NodeHandle pnh_;
  ros::Subscriber cloud_sub_;
  ros::Subscriber trigger_sub_;
  ros::Publisher result_pub_;
  ros::Publisher marker_pub_;

  double accumulation_duration_;
  int pillar_point_threshold_;

  Eigen::Matrix<float, 4, 1, 0, 4, 1> box1_min_;
  Eigen::Matrix<float, 4, 1, 0, 4, 1> box1_max_;
  Eigen::Matrix<float, 4, 1, 0, 4, 1> box2_min_;
  Eigen::Matrix<float, 4, 1, 0, 4, 1> box2_max_;
  Eigen::Matrix<float, 4, 1, 0, 4, 1> box3_min_;
  Eigen::Matrix<float, 4, 1, 0, 4, 1> box3_max_;
  Eigen::Matrix<float, 4, 1, 0, 4, 1> box4_min_;
  Eigen::Matrix<float, 4, 1, 0, 4, 1> box4_max_;

  bool accumulating_;
  bool continuous_scan_active_;
  ros::Time accumulation_start_;
  pcl::PointCloud<pcl::PointXYZ>::Ptr accumulated_cloud_;
  std::string cloud_frame_id_;
  int frame_count_;

  // Beyond the detector's own members: one throttle per reason a cloud is dropped, so that a
  // LiDAR sending bad clouds at its full rate gives the first line of each at once, then at most
  // one a second.
  std::array<vexa::LineThrottle, 4> bad_cloud_lines_;
};
