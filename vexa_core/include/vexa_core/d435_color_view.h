// rgb_monitor's node object: converts the colour camera stream to bgr8, logs the camera's
// intrinsics once and pixel statistics at most every 2 s, draws a status line into each frame,
// republishes it on "/vexa/d435/debug_image" and shows it when a window is wanted and possible.
#pragma once

#include "vexa_core/common/throttle.h"

#include <image_transport/image_transport.h>
#include <ros/ros.h>
#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/Image.h>

#include <cstdint>
#include <string>

struct D435ColorViewTestAccess;

class D435ColorView
{
public:
  D435ColorView();
  ~D435ColorView();

  D435ColorView(const D435ColorView&) = delete;
  D435ColorView& operator=(const D435ColorView&) = delete;

  void cameraInfoCallback(const sensor_msgs::CameraInfo::ConstPtr& msg);
  void imageCallback(const sensor_msgs::Image::ConstPtr& msg);

private:
  friend struct D435ColorViewTestAccess;

  ros::NodeHandle nh_;
  ros::NodeHandle pnh_;
  image_transport::ImageTransport it_;
  image_transport::Subscriber image_sub_;
  image_transport::Publisher debug_pub_;
  ros::Subscriber camera_info_sub_;

  std::string image_topic_;
  std::string camera_info_topic_;
  std::string window_name_;
  bool show_gui_;

  bool camera_info_received_;
  int32_t frame_count_;
  ros::Time last_stats_time_;

  // The refused-frame ERROR, at most once a second; its first line passes at any ROS time.
  vexa::LineThrottle conversion_error_throttle_;
};
