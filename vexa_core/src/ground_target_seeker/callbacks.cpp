// The trigger, the drop-complete signal and the per-frame flow: standby, active search with
// smoothing, centring and lock, and target hold.
#include "vexa_core/common/image_frame.h"
#include "vexa_core/downward_visual_detector.h"

#include <boost/make_shared.hpp>
#include <cv_bridge/cv_bridge.h>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>

namespace
{
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kYellow(0, 255, 255);
const cv::Scalar kOrange(0, 165, 255);
const int kOverlayThickness = 3;

void drawStatusText(cv::Mat& image, const char* text, const cv::Scalar& color)
{
  cv::putText(image, text, cv::Point(20, 40), cv::FONT_HERSHEY_SIMPLEX, 0.8, color, 2, cv::LINE_AA, false);
}
}  // namespace

void DownwardVisualDetector::triggerCallback(const std_msgs::Empty::ConstPtr&)
{
  detection_active_ = true;
  target_locked_ = false;
  has_smoothed_circle_ = false;
  stable_count_ = 0;
  missed_count_ = 0;
  ROS_INFO("[DOWNWARD] Detection task activated.");
}

void DownwardVisualDetector::dropCompleteCallback(const std_msgs::Empty::ConstPtr&)
{
  detection_active_ = false;
  target_locked_ = false;
  has_smoothed_circle_ = false;
  stable_count_ = 0;
  missed_count_ = 0;
  ROS_INFO("[DOWNWARD] Drop complete. Clearing held ground-target overlay.");
}

void DownwardVisualDetector::imageCallback(const sensor_msgs::ImageConstPtr& msg)
{
  FrameResult result;
  std::string problem;
  try
  {
    if (!processFrame(msg, result, problem))
    {
      ROS_ERROR("[DOWNWARD] cv_bridge exception: %s", problem.c_str());
      return;
    }
    if (result.show_masks)
    {
      cv::imshow("Black Mask", result.raw_mask);
      cv::imshow("Processed Black Mask", result.processed_mask);
    }
  }
  catch (const cv::Exception& e)
  {
    // Nothing of the frame has been kept or sent yet: skipping it leaves the task as it was.
    ROS_ERROR("[DOWNWARD] OpenCV error, frame skipped: %s", e.what());
    return;
  }

  setTaskState(result.next);
  // Shared messages, so that a subscriber in the same process gets them without a copy.
  if (result.has_target)
    target_pub_.publish(boost::make_shared<geometry_msgs::PointStamped>(result.target));
  if (result.locked)
  {
    done_pub_.publish(boost::make_shared<std_msgs::Empty>());
    ROS_INFO("[DOWNWARD] Black target recognized and centered. Holding overlay until drop complete.");
  }
  try
  {
    publishDisplay(msg, result.display);
  }
  catch (const cv::Exception& e)
  {
    // The frame's messages are out, so its task state stands.
    ROS_ERROR("[DOWNWARD] OpenCV error while showing a frame: %s", e.what());
  }
}

bool DownwardVisualDetector::processFrame(const sensor_msgs::ImageConstPtr& msg, FrameResult& result,
                                          std::string& problem) const
{
  result = FrameResult();
  // cv_bridge wraps the message's buffer as its header describes it; a short buffer would be read
  // past its end.
  problem = vexa::imageFrameProblem(*msg);
  if (!problem.empty())
    return false;
  cv_bridge::CvImagePtr converted;
  try
  {
    converted = cv_bridge::toCvCopy(msg, "bgr8");
  }
  catch (const cv_bridge::Exception& e)
  {
    problem = e.what();
    return false;
  }
  catch (const cv::Exception& e)
  {
    // A buffer OpenCV cannot wrap (a 16-bit frame with an odd step) is a failed conversion too.
    problem = e.what();
    return false;
  }
  const cv::Mat& frame = converted->image;
  result.display = frame.clone();
  TaskState state = taskState();

  if (!state.detection_active)
  {
    if (state.target_locked && state.has_smoothed_circle)
      drawTargetOverlay(result.display, state.smoothed_circle, kGreen, kOverlayThickness);
    else
      drawStatusText(result.display, "STANDBY - LIVE VIEW", kYellow);
    result.next = state;
    return true;
  }

  cv::Vec3f circle(0.f, 0.f, 0.f);
  const bool found = detectBlackTarget(frame, circle, result.raw_mask, result.processed_mask);
  result.show_masks = show_gui_ && show_mask_debug_;
  const int centre_x = result.display.cols / 2;
  const int centre_y = result.display.rows / 2;

  if (found)
  {
    const cv::Vec3f smoothed = smoothCircle(circle);
    state.smoothed_circle = smoothed;
    state.has_smoothed_circle = true;
    state.missed_count = 0;

    const long cx = std::lround(smoothed[0]);
    const long cy = std::lround(smoothed[1]);
    const long r = std::lround(smoothed[2]);
    const long dx = cx - centre_x;
    const long dy = cy - centre_y;
    const bool centred = std::labs(dx) <= center_tolerance_px_ && std::labs(dy) <= center_tolerance_px_;

    result.has_target = true;
    result.target.header = msg->header;
    result.target.point.x = static_cast<double>(dx);
    result.target.point.y = static_cast<double>(dy);
    result.target.point.z = static_cast<double>(r);

    state.stable_count = centred ? state.stable_count + 1 : 0;
    const bool locks = state.stable_count >= required_stable_frames_;
    drawTargetOverlay(result.display, smoothed, kGreen, kOverlayThickness);
    if (locks)
    {
      result.locked = true;
      state.detection_active = false;
      state.target_locked = true;
      state.stable_count = 0;
      state.missed_count = 0;
    }
  }
  else if (state.has_smoothed_circle && state.missed_count < max_missed_frames_)
  {
    // Missed-frame grace: the last circle stays drawn and the run of centred detections stands.
    ++state.missed_count;
    drawTargetOverlay(result.display, state.smoothed_circle, kGreen, kOverlayThickness);
  }
  else
  {
    state.stable_count = 0;
    state.missed_count = 0;
    state.has_smoothed_circle = false;
    drawStatusText(result.display, "Searching for black target...", kOrange);
  }
  result.next = state;
  return true;
}

cv::Vec3f DownwardVisualDetector::smoothCircle(const cv::Vec3f& circle) const
{
  if (!has_smoothed_circle_)
    return circle;
  cv::Vec3f out;
  for (int i = 0; i < 3; ++i)
    out[i] = static_cast<float>(circle_smoothing_alpha_ * static_cast<double>(circle[i]) +
                                (1.0 - circle_smoothing_alpha_) * static_cast<double>(smoothed_circle_[i]));
  return out;
}

void DownwardVisualDetector::publishDisplay(const sensor_msgs::ImageConstPtr& msg, const cv::Mat& frame)
{
  debug_pub_.publish(cv_bridge::CvImage(msg->header, "bgr8", frame).toImageMsg());
  if (show_gui_)
  {
    cv::imshow(window_name_, frame);
    cv::waitKey(1);
  }
}
