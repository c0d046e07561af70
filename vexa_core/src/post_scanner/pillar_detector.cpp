// Set-up and the scan cycle: trigger, start of an accumulation, incoming clouds.
#include "vexa_core/pillar_detector.h"

#include "vexa_core/common/finite_params.h"

#include "vexa_core/pillar_cloud.h"
#include "vexa_core/pillar_code.h"

#include <std_msgs/Int32.h>
#include <visualization_msgs/MarkerArray.h>

// Reads and checks the parameters before any topic is connected, so no cloud or trigger is handled
// with unchecked limits. The detector starts idle: clouds are dropped until a trigger opens an
// accumulation.
PillarDetector::PillarDetector()
  : nh_()
  , pnh_("~")
  , accumulation_duration_(1.0)
  , pillar_point_threshold_(50)
  , accumulating_(false)
  , continuous_scan_active_(false)
  , accumulation_start_()
  , accumulated_cloud_(new pcl::PointCloud<pcl::PointXYZ>)
  , cloud_frame_id_()
  , frame_count_(0)
{
  pnh_.param("accumulation_duration", accumulation_duration_, 1.0);
  pnh_.param("pillar_point_threshold", pillar_point_threshold_, 50);
  // Both heights are shared by the four boxes, so they must be read before the first readBox call,
  // which already builds corners from them.
  float z_min = 0.2f, z_max = 1.8f;
  pnh_.param("z_min", z_min, 0.2f);
  pnh_.param("z_max", z_max, 1.8f);
  // The box limits as held (single precision: a double beyond its range is infinite there too).
  std::vector<vexa::NumericParameter> numbers = { { "accumulation_duration", accumulation_duration_ },
                                                  vexa::integerParameter(pnh_, "pillar_point_threshold"),
                                                  { "z_min", z_min },
                                                  { "z_max", z_max } };

  // Each box's corners are formed as soon as its four limits are read, box by box.
  auto readBox = [&](const std::string& box, float x_min, float x_max, float y_min, float y_max,
                     Eigen::Matrix<float, 4, 1, 0, 4, 1>& min, Eigen::Matrix<float, 4, 1, 0, 4, 1>& max) {
    // Each limit is both the default and the destination, so a parameter that is not set leaves
    // the value passed by the caller.
    pnh_.param(box + "_x_min", x_min, x_min);
    pnh_.param(box + "_x_max", x_max, x_max);
    pnh_.param(box + "_y_min", y_min, y_min);
    pnh_.param(box + "_y_max", y_max, y_max);
    numbers.insert(numbers.end(), { { box + "_x_min", x_min },
                                    { box + "_x_max", x_max },
                                    { box + "_y_min", y_min },
                                    { box + "_y_max", y_max } });
    vexa::pillar::makeBoxCorners(x_min, x_max, y_min, y_max, z_min, z_max, min, max);
  };
  // By default box1 and box2 share the y range -1.0 to -0.6, and box3 and box4 share -2.25 to
  // -1.85; within each pair only x differs. A valid code names one box from each pair.
  readBox("box1", 2.2f, 2.6f, -1.0f, -0.6f, box1_min_, box1_max_);
  readBox("box2", 1.6f, 2.0f, -1.0f, -0.6f, box2_min_, box2_max_);
  readBox("box3", 2.2f, 2.6f, -2.25f, -1.85f, box3_min_, box3_max_);
  readBox("box4", 1.6f, 2.0f, -2.25f, -1.85f, box4_min_, box4_max_);
  // Comes after the last readBox call because each call adds its four limits to the list being
  // checked.
  vexa::requireFiniteParameters("[RADAR]", numbers);

  // With a queue of one, a callback that falls behind gets the newest cloud instead of a backlog
  // of old ones.
  cloud_sub_ = nh_.subscribe("/cloud_registered", 1, &PillarDetector::pointCloudCallback, this);
  trigger_sub_ = nh_.subscribe("/vexa/trigger_detection", 1, &PillarDetector::triggerCallback, this);
  result_pub_ = nh_.advertise<std_msgs::Int32>("/vexa/detection_result", 1);
  marker_pub_ = nh_.advertise<visualization_msgs::MarkerArray>("/vexa/pillar_markers", 1);

  ROS_INFO("\033[1;36m[RADAR] Absolute Vision Radar Online. Frames locked.\033[0m");
}

PillarDetector::~PillarDetector() = default;

// Opens a scan that may span many accumulations. The flag set here is cleared by
// evaluateAndPublish() only when a valid code goes out, so triggers that arrive during rescans do
// not restart the running accumulation.
void PillarDetector::triggerCallback(const std_msgs::Empty::ConstPtr&)
{
  if (continuous_scan_active_)
  {
    ROS_WARN("[RADAR] Trigger ignored: continuous scan is active.");
    return;
  }
  continuous_scan_active_ = true;
  ROS_INFO("[RADAR] Triggered. Hover and scan continuously until a valid combination is found.");
  startNewAccumulation();
}

// Resets what belongs to a single accumulation and lets pointCloudCallback() take clouds again. It
// serves both the first scan after a trigger and each rescan after a failed evaluation.
void PillarDetector::startNewAccumulation()
{
  // clear() keeps the point storage, so rescans do not reallocate.
  accumulated_cloud_->clear();
  // An empty name makes the next usable cloud count as the first, so its frame and size are logged
  // again. Until then the markers fall back to their default frame.
  cloud_frame_id_.clear();
  frame_count_ = 0;
  // Time runs from here and not from the first cloud. If the first usable cloud comes 1.2 s later
  // and the duration is 1.0 s, that cloud alone is evaluated.
  accumulation_start_ = ros::Time::now();
  accumulating_ = true;
  publishRVizMarkers(false, false, false, false);
}

// Gathers points while an accumulation is open and closes it when the time is up. There is no
// timer: the end is noticed only when a usable cloud arrives. With a duration of 1.0 s and clouds
// at 0.4, 0.9 and 1.3 s, all three are added and the third starts the evaluation.
void PillarDetector::pointCloudCallback(const sensor_msgs::PointCloud2::ConstPtr& msg)
{
  if (!accumulating_)
    return;

  // A cloud that cannot be read as x, y, z points is treated as never received: it neither adds
  // points nor frames nor ends the accumulation.
  using vexa::pillar::CloudCheck;
  const CloudCheck check = vexa::pillar::checkCloud(*msg);
  if (check != CloudCheck::kUsable)
  {
    const char* frame = msg->header.frame_id.c_str();
    switch (check)
    {
      case CloudCheck::kMissingXyz:
        // Each reason has its own limiter, so a steady stream of one kind of bad cloud does not
        // silence the warning for another.
        if (bad_cloud_lines_[0].due(1.0))
          ROS_WARN("[RADAR] Cloud dropped: no float32 x, y and z fields (frame_id='%s').", frame);
        break;
      case CloudCheck::kInconsistentSize:
        if (bad_cloud_lines_[1].due(1.0))
          ROS_WARN("[RADAR] Cloud dropped: its data is shorter than its width, height and steps (frame_id='%s').",
                   frame);
        break;
      case CloudCheck::kOverlappingRows:
        if (bad_cloud_lines_[2].due(1.0))
          ROS_WARN("[RADAR] Cloud dropped: row_step %u is shorter than a row of %u points of %u bytes, so its %u "
                   "rows overlap (frame_id='%s').",
                   msg->row_step, msg->width, msg->point_step, msg->height, frame);
        break;
      case CloudCheck::kByteOrder:
        if (bad_cloud_lines_[3].due(1.0))
          ROS_WARN("[RADAR] Cloud dropped: its data is %s-endian and would be read as %s-endian (frame_id='%s').",
                   msg->is_bigendian ? "big" : "little", msg->is_bigendian ? "little" : "big", frame);
        break;
      case CloudCheck::kUsable:
        break;
    }
    return;
  }

  if (cloud_frame_id_.empty())
  {
    cloud_frame_id_ = msg->header.frame_id;
    ROS_INFO("[RADAR] PointCloud frame_id='%s', width=%u, height=%u.", cloud_frame_id_.c_str(), msg->width,
             msg->height);
  }
  else if (msg->header.frame_id != cloud_frame_id_)
  {
    ROS_WARN("[RADAR] PointCloud frame changed: '%s' -> '%s'.", cloud_frame_id_.c_str(), msg->header.frame_id.c_str());
    cloud_frame_id_ = msg->header.frame_id;
  }

  vexa::pillar::appendFinitePoints(*msg, *accumulated_cloud_);
  ++frame_count_;

  const double elapsed = (ros::Time::now() - accumulation_start_).toSec();
  if (elapsed >= accumulation_duration_)
  {
    // Must be cleared before the evaluation, which may call startNewAccumulation() and set it
    // again. In the other order the rescan would be switched off as soon as it began.
    accumulating_ = false;
    evaluateAndPublish();
  }
}
