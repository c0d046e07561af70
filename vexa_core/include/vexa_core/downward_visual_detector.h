// ground_target_seeker's node object: finds the round black target in the downward camera image,
// publishes its offset from the image centre while a detection task runs, reports once when it has
// stayed centred, holds its overlay until the drop is complete, and republishes every frame with
// its overlay or status text as a debug image.
#pragma once

#include "vexa_core/black_target.h"
#include "vexa_core/downward_frame.h"

#include <geometry_msgs/PointStamped.h>
#include <image_transport/image_transport.h>
#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>
#include <ros/ros.h>
#include <sensor_msgs/Image.h>
#include <std_msgs/Empty.h>

#include <string>
#include <vector>

// Declared at global scope ahead of the class so that the friend line inside names this struct,
// which gives its members access to the private task state and steps.
struct DownwardVisualDetectorTestAccess;

class DownwardVisualDetector
{
public:
  using CircleCandidate = vexa::CircleCandidate;

  DownwardVisualDetector();
  ~DownwardVisualDetector();

  // ROS handles are reference counted, so a copy would share the subscriptions and publishers
  // while carrying its own, diverging task state.
  DownwardVisualDetector(const DownwardVisualDetector&) = delete;
  DownwardVisualDetector& operator=(const DownwardVisualDetector&) = delete;

  // callbacks.cpp
  void triggerCallback(const std_msgs::Empty::ConstPtr& msg);
  void dropCompleteCallback(const std_msgs::Empty::ConstPtr& msg);
  // When vexa::processDownwardFrame returns false, the result is left unset, so neither a display
  // nor a next state may be taken from it.
  void imageCallback(const sensor_msgs::ImageConstPtr& msg);

  // Detection (delegating to vexa:: with the corrected parameters).
  void buildBlackMask(const cv::Mat& frame, cv::Mat& raw_mask, cv::Mat& processed_mask) const;
  // Being const, it leaves the task members alone; everything it finds goes out through the three
  // reference arguments.
  bool detectBlackTarget(const cv::Mat& frame, cv::Vec3f& target, cv::Mat& raw_mask, cv::Mat& processed_mask) const;
  double calculateCircularity(const std::vector<cv::Point>& contour) const;
  double calculateEllipticalBlackBandRatio(const cv::Mat& mask, const cv::RotatedRect& ellipse) const;
  double calculateCircularBlackBandRatio(const cv::Mat& mask, const cv::Vec3f& circle) const;
  CircleCandidate findBestContourCandidate(const cv::Mat& mask) const;
  CircleCandidate findBestHoughCandidate(const cv::Mat& mask) const;

  // Overlay (overlay.cpp).
  void drawChineseOrFallbackText(cv::Mat& image, const std::string& chinese_text, const std::string& fallback_text,
                                 const cv::Point& origin, const cv::Scalar& color) const;
  void drawTargetOverlay(cv::Mat& image, const cv::Vec3f& circle, const cv::Scalar& color, int thickness) const;

private:
  friend struct DownwardVisualDetectorTestAccess;

  // node.cpp
  void sanitizeParameters();
  vexa::BlackTargetParams blackTargetParams() const;
  // Expects members that sanitizeParameters() has already corrected, since the frame code takes
  // these values as corrected.
  vexa::DownwardFrameSettings frameSettings() const;
  vexa::DownwardTaskState taskState() const;
  // Counterpart of taskState(): the two must cover the same six fields. One left out of either
  // would not carry over from frame to frame.
  void setTaskState(const vexa::DownwardTaskState& state);

  // overlay.cpp
  bool fileExists(const std::string& path) const;
  void initializeChineseFont();

  // callbacks.cpp
  cv::Vec3f smoothCircle(const cv::Vec3f& circle) const;
  void publishDisplay(const sensor_msgs::ImageConstPtr& msg, const cv::Mat& frame);

  ros::NodeHandle nh_;
  ros::NodeHandle pnh_;
  // Members are constructed in declaration order, and ImageTransport needs a NodeHandle, so it has
  // to stay below the handles.
  image_transport::ImageTransport it_;
  image_transport::Subscriber image_sub_;
  image_transport::Publisher debug_pub_;
  ros::Subscriber trigger_sub_;
  ros::Subscriber drop_complete_sub_;
  ros::Publisher target_pub_;
  ros::Publisher done_pub_;

  bool detection_active_;
  // A setting, not part of the task state that each frame replaces.
  bool show_gui_;
  bool target_locked_;
  bool has_smoothed_circle_;
  // Meaningful only while has_smoothed_circle_ is true; without it, smoothing returns the new
  // measurement unchanged.
  cv::Vec3f smoothed_circle_;
  int stable_count_;
  int missed_count_;

  std::string image_topic_;
  std::string window_name_;
  double dp_;
  double min_dist_;
  double param1_;
  double param2_;
  int min_radius_;
  int max_radius_;
  // In pixels, so the ground distance it allows grows with the camera's height.
  int center_tolerance_px_;
  // Counted in frames, not seconds: 6 frames last 0.2 s at 30 frames per second, but 0.6 s at 10.
  int required_stable_frames_;
  int median_blur_size_;
  int max_missed_frames_;
  int target_box_padding_px_;
  double circle_smoothing_alpha_;
  int black_v_max_;
  int morphology_kernel_size_;
  int close_iterations_;
  int open_iterations_;
  double min_contour_area_;
  double min_contour_circularity_;
  double min_ellipse_aspect_ratio_;
  double min_black_band_ratio_;
  double contour_score_weight_;
  double black_ratio_score_weight_;
  bool show_mask_debug_;
  std::string font_path_;
  cv::Ptr<cv::freetype::FreeType2> chinese_font_;
  // OpenCV's built-in putText fonts cannot render Chinese characters, which is why the text
  // drawing also takes a fallback string.
  bool chinese_font_ready_;
};
