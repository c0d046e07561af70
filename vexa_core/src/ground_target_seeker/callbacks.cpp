// The trigger, the drop-complete signal and the camera image: the frame's work is
// vexa::processDownwardFrame; here its outputs are published and shown.
#include "vexa_core/downward_visual_detector.h"

#include "vexa_core/common/error_text.h"

#include <boost/make_shared.hpp>
#include <cv_bridge/cv_bridge.h>
#include <opencv2/highgui.hpp>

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
  vexa::DownwardFrameResult result;
  std::string problem;
  try
  {
    if (!vexa::processDownwardFrame(frameSettings(), taskState(), msg, result, problem))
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
    ROS_ERROR("[DOWNWARD] OpenCV error, frame skipped: %s", vexa::errorText(e).c_str());
    return;
  }

  setTaskState(result.next);
  // Shared messages, so that a subscriber in the same process gets them without a copy.
  if (result.has_target)
  {
    auto target = boost::make_shared<geometry_msgs::PointStamped>();
    target->header = msg->header;
    target->point.x = static_cast<double>(result.dx);
    target->point.y = static_cast<double>(result.dy);
    target->point.z = static_cast<double>(result.radius);
    target_pub_.publish(target);
  }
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
    ROS_ERROR("[DOWNWARD] OpenCV error while showing a frame: %s", vexa::errorText(e).c_str());
  }
}

cv::Vec3f DownwardVisualDetector::smoothCircle(const cv::Vec3f& circle) const
{
  return vexa::smoothCircle(taskState(), circle, circle_smoothing_alpha_);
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
