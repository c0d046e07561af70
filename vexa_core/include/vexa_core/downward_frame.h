// One downward camera frame through the detection task, without a ROS node: the conversion, the
// drawing, and in active search the detection, smoothing, centring test and lock, as a function of
// the task state before the frame. DownwardVisualDetector's image callback runs it and then
// publishes what it gives.
#pragma once

#include "vexa_core/black_target.h"
#include "vexa_core/target_overlay.h"

#include <opencv2/core.hpp>
#include <sensor_msgs/Image.h>

#include <string>

namespace vexa
{

// The task: standby (nothing active, nothing held), active search, or target hold (locked with a
// smoothed circle).
struct DownwardTaskState
{
  bool detection_active = false;
  bool target_locked = false;
  bool has_smoothed_circle = false;
  cv::Vec3f smoothed_circle{ 0.f, 0.f, 0.f };
  int stable_count = 0;  // centred detections in a row
  int missed_count = 0;  // frames of the missed-frame grace so far
};

// The corrected parameters a frame needs (defaults as the node's).
struct DownwardFrameSettings
{
  BlackTargetParams detection;
  int center_tolerance_px = 70;
  int required_stable_frames = 6;
  int max_missed_frames = 5;
  double circle_smoothing_alpha = 0.35;
  int target_box_padding_px = 10;
  LabelFont label;
  bool show_masks = false;  // show_gui and show_mask_debug
};

// What one frame gives: the drawn frame, the masks to show, the target offsets, the lock, and the
// task state after the frame.
struct DownwardFrameResult
{
  cv::Mat display;
  bool show_masks = false;
  cv::Mat raw_mask;
  cv::Mat processed_mask;
  bool has_target = false;
  long dx = 0;      // px, right of the image centre
  long dy = 0;      // px, below it
  long radius = 0;  // px
  bool locked = false;
  DownwardTaskState next;
};

// The exponential smoothing of a new measurement against the state's smoothed circle (in double
// precision, stored as float); the measurement itself when the task has no smoothed circle yet.
cv::Vec3f smoothCircle(const DownwardTaskState& state, const cv::Vec3f& measured, double alpha);

// False, with `problem` saying why, for a frame that cannot be converted to "bgr8" (a buffer
// shorter than its header says included); nothing else is then set. OpenCV errors of the
// detection or the drawing are thrown as cv::Exception.
bool processDownwardFrame(const DownwardFrameSettings& settings, const DownwardTaskState& state,
                          const sensor_msgs::ImageConstPtr& msg, DownwardFrameResult& result, std::string& problem);

}  // namespace vexa
