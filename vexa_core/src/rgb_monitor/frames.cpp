// Each camera frame: conversion, statistics, status text, republishing and the window.
#include "vexa_core/d435_color_view.h"

#include "vexa_core/color_stats.h"
#include "vexa_core/common/bgr8_frame.h"

#include <cv_bridge/cv_bridge.h>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <sensor_msgs/image_encodings.h>

void D435ColorView::imageCallback(const sensor_msgs::Image::ConstPtr& msg)
{
  std::string error;
  const cv_bridge::CvImagePtr converted = vexa::toBgr8Copy(msg, error);
  if (!converted)
  {
    if (conversion_error_throttle_.due(1.0))
      ROS_ERROR("[D435_VIEW] cv_bridge exception: %s", error.c_str());
    return;
  }

  cv::Mat work = converted->image.clone();
  ++frame_count_;
  const ros::Time now = ros::Time::now();

  if (vexa::statsDue(last_stats_time_, now))
  {
    const vexa::ColorStats stats = vexa::colorStats(work);
    ROS_INFO("[D435_VIEW] frame #%d topic=%s encoding=%s size=%ux%u min=%.0f max=%.0f mean=%.1f", frame_count_,
             image_topic_.c_str(), msg->encoding.c_str(), msg->width, msg->height, stats.min, stats.max, stats.mean);
    // Advanced even when the logger filters INFO, so that lowering the level later gives the
    // next line only when it is due.
    last_stats_time_ = now;
  }

  cv::putText(work, vexa::statusText(camera_info_received_), cv::Point(20, 40), cv::FONT_HERSHEY_SIMPLEX, 0.8,
              cv::Scalar(0, 255, 255), 2, cv::LINE_8, false);

  debug_pub_.publish(cv_bridge::CvImage(msg->header, sensor_msgs::image_encodings::BGR8, work).toImageMsg());

  if (show_gui_)
  {
    cv::imshow(window_name_, work);
    cv::waitKey(1);
  }
}
