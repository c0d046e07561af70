// sim_camera: the downward USB camera under the vehicle. Renders the floor with the black target
// from the vehicle's pose ("/mavros/local_position/pose") and publishes "bgr8" frames on
// "/usb_camera/image_raw" with their camera info on "/usb_camera/camera_info", at `rate` Hz of
// ROS time. Each frame is stamped with its cycle time on the rate's grid (`phase` + k / rate) and
// published as soon as /clock passes that time, so that a clock paced on the frames never waits
// long. The default phase (1/240 s, one step of the simulated vehicle) keeps every frame out of
// the instants of the programs' 20 Hz and 30 Hz cycles: a done message sent on a frame in the same
// instant as a mission cycle would be taken in that cycle or the next as the processes happen to run.
#include "vexa_sim/camera_grid.h"
#include "vexa_sim/ground_camera.h"
#include "vexa_sim/vehicle_pose.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TransformStamped.h>
#include <opencv2/core/utility.hpp>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/Image.h>
#include <tf2_msgs/TFMessage.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vexa_sim
{

class SimCamera
{
public:
  SimCamera() : pnh_("~")
  {
    GroundConfig g;
    g.target_x = pnh_.param("target_x", g.target_x);
    g.target_y = pnh_.param("target_y", g.target_y);
    g.target_diameter = pnh_.param("target_diameter", g.target_diameter);
    g.seed = static_cast<unsigned>(pnh_.param("seed", static_cast<int>(g.seed)));
    g.min_x = pnh_.param("ground_min_x", g.min_x);
    g.max_x = pnh_.param("ground_max_x", g.max_x);
    g.min_y = pnh_.param("ground_min_y", g.min_y);
    g.max_y = pnh_.param("ground_max_y", g.max_y);
    g.pixels_per_metre = pnh_.param("ground_resolution", g.pixels_per_metre);
    g.patches = pnh_.param("patches", g.patches);
    g.patches_near_target = pnh_.param("patches_near_target", g.patches_near_target);
    CameraIntrinsics c;
    c.width = pnh_.param("width", c.width);
    c.height = pnh_.param("height", c.height);
    c.fx = pnh_.param("fx", c.fx);
    c.fy = pnh_.param("fy", c.fy);
    c.cx = pnh_.param("cx", c.width / 2.0);
    c.cy = pnh_.param("cy", c.height / 2.0);
    pnh_.param<std::string>("frame_id", frame_id_, "downward_camera");
    pnh_.param<std::string>("body_frame_id", body_frame_id_, "body");
    const double rate = pnh_.param("rate", 30.0);
    if (!(rate > 0 && rate <= 1000))
      throw std::invalid_argument("rate must lie in (0, 1000] Hz");
    const double phase = pnh_.param("phase", 1.0 / 240.0);
    grid_ = CameraGrid(rate, 1000, static_cast<int64_t>(std::llround(phase * 1e9)));
    camera_.reset(new GroundCamera(g, c));  // throws std::invalid_argument on a bad configuration

    info_ = cameraInfo(c);
    image_pub_ = nh_.advertise<sensor_msgs::Image>(pnh_.param<std::string>("image_topic", "/usb_camera/image_raw"), 1);
    info_pub_ = nh_.advertise<sensor_msgs::CameraInfo>(
        pnh_.param<std::string>("camera_info_topic", "/usb_camera/camera_info"), 1);
    tf_static_pub_ = nh_.advertise<tf2_msgs::TFMessage>("/tf_static", 1, true);
    publishMount();
    pose_sub_ = nh_.subscribe("/mavros/local_position/pose", 1, &SimCamera::poseCallback, this);
    clock_sub_ = nh_.subscribe("/clock", 1, &SimCamera::clockCallback, this, ros::TransportHints().tcpNoDelay());
    ROS_INFO("[CAMERA] %dx%d bgr8 at %.1f Hz on %s (fx %.1f, fy %.1f); target %.2f m wide at (%.2f, %.2f), %zu dark patches.",
             c.width, c.height, rate, image_pub_.getTopic().c_str(), c.fx, c.fy, g.target_diameter, g.target_x,
             g.target_y, camera_->patches().size());
  }

private:
  static sensor_msgs::CameraInfo cameraInfo(const CameraIntrinsics& c)
  {
    sensor_msgs::CameraInfo info;
    info.width = static_cast<uint32_t>(c.width);
    info.height = static_cast<uint32_t>(c.height);
    info.distortion_model = "plumb_bob";
    info.D.assign(5, 0.0);
    info.K = {c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1};
    info.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    info.P = {c.fx, 0, c.cx, 0, 0, c.fy, c.cy, 0, 0, 0, 1, 0};
    return info;
  }

  // The camera on the body, looking down: optical x to the body's right, y backwards, z down.
  void publishMount()
  {
    geometry_msgs::TransformStamped t;
    t.header.stamp = ros::Time(0);
    t.header.frame_id = body_frame_id_;
    t.child_frame_id = frame_id_;
    // Rotation matrix columns (0,-1,0), (-1,0,0), (0,0,-1): a half turn about (1,-1,0)/sqrt(2).
    t.transform.rotation.x = std::sqrt(0.5);
    t.transform.rotation.y = -std::sqrt(0.5);
    t.transform.rotation.z = 0.0;
    t.transform.rotation.w = 0.0;
    tf2_msgs::TFMessage msg;
    msg.transforms.push_back(t);
    tf_static_pub_.publish(msg);
  }

  void poseCallback(const geometry_msgs::PoseStamped::ConstPtr& msg)
  {
    VehiclePose v;
    if (!readVehiclePose(msg->pose, v))
    {
      ROS_WARN_THROTTLE(1.0, "[CAMERA] Pose with a non-finite value ignored.");
      return;
    }
    pose_.x = v.x;
    pose_.y = v.y;
    pose_.z = v.z;
    pose_.yaw = v.yaw;
    has_pose_ = true;
  }

  void clockCallback(const rosgraph_msgs::Clock::ConstPtr& msg)
  {
    int64_t stamp_ns = 0;
    if (!has_pose_ || !grid_.due(static_cast<int64_t>(msg->clock.toNSec()), stamp_ns))
      return;
    ros::Time stamp;
    stamp.fromNSec(static_cast<uint64_t>(stamp_ns));
    if (image_pub_.getNumSubscribers() > 0)
    {
      sensor_msgs::ImagePtr image(new sensor_msgs::Image);
      image->header.stamp = stamp;
      image->header.frame_id = frame_id_;
      image->height = info_.height;
      image->width = info_.width;
      image->encoding = "bgr8";
      image->is_bigendian = 0;
      image->step = 3 * info_.width;
      image->data.resize(static_cast<size_t>(image->step) * image->height);
      cv::Mat frame(static_cast<int>(image->height), static_cast<int>(image->width), CV_8UC3, image->data.data(),
                    image->step);
      camera_->render(pose_, frame);
      image_pub_.publish(image);
    }
    // The camera info goes every cycle, after its frame: a clock paced on it never outruns them.
    sensor_msgs::CameraInfoPtr info(new sensor_msgs::CameraInfo(info_));
    info->header.stamp = stamp;
    info->header.frame_id = frame_id_;
    info_pub_.publish(info);
  }

  ros::NodeHandle nh_, pnh_;
  std::unique_ptr<GroundCamera> camera_;
  CameraGrid grid_{30.0};
  sensor_msgs::CameraInfo info_;
  std::string frame_id_, body_frame_id_;
  ros::Publisher image_pub_, info_pub_, tf_static_pub_;
  ros::Subscriber pose_sub_, clock_sub_;
  CameraPose pose_;
  bool has_pose_ = false;
};

}  // namespace vexa_sim

int main(int argc, char** argv)
{
  // Lines reach a log file or pipe as they are written, and are not lost when the program dies.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ros::init(argc, argv, "sim_camera");
  // A frame renders in about a millisecond on one thread, no slower than on a pool of them, whose
  // threads go on spinning after each frame: the clock, which waits for the camera to be done, would
  // wait for them too.
  cv::setNumThreads(1);
  try
  {
    vexa_sim::SimCamera camera;
    ros::spin();
  }
  catch (const std::invalid_argument& e)
  {
    ROS_FATAL("[CAMERA] Bad configuration: %s", e.what());
    return 1;
  }
  return 0;
}
