// Checking and appending one incoming LiDAR cloud to post_scanner's accumulation. Uses the
// sensor_msgs/PointCloud2 type but no ROS master.
#pragma once

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <sensor_msgs/PointCloud2.h>

#include <cstddef>

namespace vexa
{
namespace pillar
{

enum class CloudCheck
{
  kUsable,
  // x, y or z missing, or not a single float32: pcl::fromROSMsg would leave that coordinate 0
  // (with only a PCL console warning), placing points where the LiDAR saw none.
  kMissingXyz,
  // The last point ends past the data ((height - 1) * row_step + width * point_step bytes are
  // read): the conversion would read past its end.
  kInconsistentSize,
  // More than one row, and row_step shorter than one row of points: rows would be read over each
  // other. (A single row's row_step is never used, so any value, 0 included, is fine there.)
  kOverlappingRows,
  // Marked with the other byte order than this machine's: the conversion copies bytes as they
  // are, so every coordinate would be garbage.
  kByteOrder,
};

CloudCheck checkCloud(const sensor_msgs::PointCloud2& msg);

// Converts a usable cloud with pcl::fromROSMsg into a temporary cloud and appends its finite
// points to `accumulated` (in order; its storage is reused, so only growth beyond the largest
// accumulation so far allocates). NaN or infinite points are left out: pcl::CropBox skips them
// only when the cloud is not marked dense, and a NaN point that slips through lies inside every
// box. Returns the number of points left out.
std::size_t appendFinitePoints(const sensor_msgs::PointCloud2& msg, pcl::PointCloud<pcl::PointXYZ>& accumulated);

}  // namespace pillar
}  // namespace vexa
