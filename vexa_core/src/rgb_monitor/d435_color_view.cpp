// Set-up, the window, and the camera info.
#include "vexa_core/d435_color_view.h"

#include "vexa_core/common/display.h"

#include <opencv2/highgui.hpp>

D435ColorView::D435ColorView()
  : nh_()
  , pnh_("~")
  , it_(nh_)
  , image_sub_()
  , debug_pub_()
  , camera_info_sub_()
  , image_topic_()
  , camera_info_topic_()
  , window_name_()
  , show_gui_(true)
  , camera_info_received_(false)
  , frame_count_(0)
  , last_stats_time_()
{
  pnh_.param<std::string>("image_topic", image_topic_, "/usb_camera/image_raw");
  pnh_.param<std::string>("camera_info_topic", camera_info_topic_, "/usb_camera/camera_info");
  pnh_.param<std::string>("window_name", window_name_, "D435 Color View");
  pnh_.param("show_gui", show_gui_, true);

  // Building the hints reads the private parameter image_transport (default "raw").
  const image_transport::TransportHints hints("raw", ros::TransportHints(), ros::NodeHandle("~"), "image_transport");
  image_sub_ = it_.subscribe(image_topic_, 1, &D435ColorView::imageCallback, this, hints);
  debug_pub_ = it_.advertise("/vexa/d435/debug_image", 1);
  camera_info_sub_ = nh_.subscribe(camera_info_topic_, 1, &D435ColorView::cameraInfoCallback, this);

  if (show_gui_)
  {
    // Without a display Qt aborts the whole process inside cv::namedWindow; the republished
    // stream is worth keeping, so the viewer carries on without its window.
    std::string reason;
    if (vexa::displayAvailable(reason))
    {
      cv::namedWindow(window_name_, cv::WINDOW_NORMAL);
      cv::resizeWindow(window_name_, 960, 720);
    }
    else
    {
      ROS_WARN("[D435_VIEW] No display (%s): window is off; running as with show_gui false.", reason.c_str());
      show_gui_ = false;
    }
  }

  ROS_INFO("[D435_VIEW] Ready. image=%s camera_info=%s", image_topic_.c_str(), camera_info_topic_.c_str());
}

D435ColorView::~D435ColorView()
{
  if (show_gui_)
    cv::destroyWindow(window_name_);
}

void D435ColorView::cameraInfoCallback(const sensor_msgs::CameraInfo::ConstPtr& msg)
{
  if (!camera_info_received_)
  {
    ROS_INFO("[D435_VIEW] CameraInfo received: %ux%u fx=%.2f fy=%.2f cx=%.2f cy=%.2f", msg->width, msg->height,
             msg->K[0], msg->K[4], msg->K[2], msg->K[5]);
  }
  camera_info_received_ = true;
}
