// rgb_monitor's per-frame arithmetic, free of ROS: when pixel statistics are due, the statistics
// of a converted frame, and the status text drawn into it.
#pragma once

#include <ros/time.h>

#include <opencv2/core.hpp>

namespace vexa
{

// What the statistics line reports of one frame.
struct ColorStats
{
  double min = 0.0;   // smallest sample over all channels
  double max = 0.0;   // largest sample over all channels
  double mean = 0.0;  // mean of the per-channel means of channels 0 to 2, weighted equally
};

// Statistics of a three-channel image (the viewer's "bgr8" work image).
ColorStats colorStats(const cv::Mat& image);

// Statistics are due when none were due before (`last` zero) or strictly more than `period`
// seconds after the last due frame; a frame exactly `period` later is not due.
bool statsDue(const ros::Time& last, const ros::Time& now, double period = 2.0);

// The status line of a frame, by whether camera info has arrived.
const char* statusText(bool camera_info_received);

}  // namespace vexa
