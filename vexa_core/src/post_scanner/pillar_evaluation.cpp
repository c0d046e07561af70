// Evaluation of a finished accumulation: box counts, occupancy, the combination code, and either
// the published code or a new accumulation.
#include "vexa_core/pillar_code.h"
#include "vexa_core/pillar_detector.h"

#include <pcl/common/common.h>
#include <std_msgs/Int32.h>

#include <array>

// Ends one accumulation in one of two ways: a valid code is published and the detector goes idle,
// or a new accumulation starts and the scan goes on. It runs inside the cloud callback, so the
// next cloud waits until it returns.
void PillarDetector::evaluateAndPublish()
{
  // Leaving early also keeps the minimum and maximum search below from running on a cloud without
  // points, where it has no real range to report.
  if (accumulated_cloud_->empty())
  {
    ROS_WARN("[RADAR] Empty scan. Starting another accumulation.");
    startNewAccumulation();
    return;
  }

  // The position in this array fixes the meaning of counts and occupied: index 0 is box1 and index
  // 3 is box4. The marker and code calls below rely on that order.
  const std::array<vexa::pillar::Box, 4> boxes{ { { box1_min_, box1_max_ },
                                                  { box2_min_, box2_max_ },
                                                  { box3_min_, box3_max_ },
                                                  { box4_min_, box4_max_ } } };
  const std::array<std::uint64_t, 4> counts = vexa::pillar::countPointsInBoxes(accumulated_cloud_, boxes);
  bool occupied[4];
  for (int i = 0; i < 4; ++i)
    occupied[i] = vexa::pillar::boxOccupied(counts[i], pillar_point_threshold_);

  publishRVizMarkers(occupied[0], occupied[1], occupied[2], occupied[3]);

  pcl::PointXYZ min_pt, max_pt;
  pcl::getMinMax3D(*accumulated_cloud_, min_pt, max_pt);

  ROS_INFO("[RADAR] Accumulated %d frames, %lu points, frame='%s'.", frame_count_,
           static_cast<unsigned long>(accumulated_cloud_->size()), cloud_frame_id_.c_str());
  ROS_INFO("[RADAR] Cloud range X[%.2f, %.2f] Y[%.2f, %.2f] Z[%.2f, %.2f].", min_pt.x, max_pt.x, min_pt.y, max_pt.y,
           min_pt.z, max_pt.z);
  ROS_INFO("[RADAR] ROI counts: box1=%lu box2=%lu box3=%lu box4=%lu; threshold=%d.",
           static_cast<unsigned long>(counts[0]), static_cast<unsigned long>(counts[1]),
           static_cast<unsigned long>(counts[2]), static_cast<unsigned long>(counts[3]), pillar_point_threshold_);

  const int code = vexa::pillar::combinationCode(occupied[0], occupied[1], occupied[2], occupied[3]);
  // Zero means that neither box1 nor box2 is occupied, though box3 or box4 may be. Codes 10 and 20
  // skip this hint and get only the general warning at the end.
  if (code == 0)
  {
    if (occupied[2] || occupied[3])
      ROS_WARN("[RADAR] A right-column pillar was detected, but no left-column pillar passed the threshold.");
    else
      ROS_WARN("[RADAR] No valid pillar combination. Check ROI coordinates, point-cloud frame and threshold.");
  }

  if (vexa::pillar::isValidCombination(code))
  {
    ROS_INFO("\033[1;32m[RADAR] Valid combination found. Dispatching Code: [%02d]\033[0m", code);
    // Shared, so that a subscriber in the same process gets it without a copy.
    const std_msgs::Int32::Ptr result(new std_msgs::Int32);
    result->data = code;
    result_pub_.publish(result);
    // accumulating_ is already false here, so later clouds are dropped until the next trigger.
    accumulated_cloud_->clear();
    continuous_scan_active_ = false;
    return;
  }

  ROS_WARN("[RADAR] Invalid combination [%02d]. Aircraft remains hovering; rescanning automatically.", code);
  // This also publishes all four markers as free, so the green boxes of a failed scan are soon
  // replaced.
  startNewAccumulation();
}
