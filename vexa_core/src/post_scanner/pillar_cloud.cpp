/*
 * Checks that a PointCloud2 message fits its own buffer and adds its finite points to a growing
 * cloud. checkCloud has to accept a message first, because appendFinitePoints hands it to
 * pcl::fromROSMsg without looking at its layout. A message with no points is usable and adds
 * nothing.
 */
#include "vexa_core/pillar_cloud.h"

#include <pcl_conversions/pcl_conversions.h>

#include <cmath>
#include <cstdint>

namespace vexa
{
namespace pillar
{

namespace
{
bool hasFloatField(const sensor_msgs::PointCloud2& msg, const char* name)
{
  for (const auto& f : msg.fields)
  {
    // The sum is taken in 64 bits, as a large offset plus 4 could wrap in 32 bits and seem to fit.
    if (f.name == name)
      return f.datatype == sensor_msgs::PointField::FLOAT32 && (f.count == 1 || f.count == 0) &&
             static_cast<std::uint64_t>(f.offset) + 4 <= msg.point_step;
  }
  return false;
}

bool hostIsBigEndian()
{
  const std::uint16_t one = 1;
  return *reinterpret_cast<const std::uint8_t*>(&one) == 0;
}
}  // namespace

CloudCheck checkCloud(const sensor_msgs::PointCloud2& msg)
{
  if (!hasFloatField(msg, "x") || !hasFloatField(msg, "y") || !hasFloatField(msg, "z"))
    return CloudCheck::kMissingXyz;
  if (static_cast<bool>(msg.is_bigendian) != hostIsBigEndian())
    return CloudCheck::kByteOrder;
  const std::uint64_t width = msg.width, height = msg.height;
  if (width == 0 || height == 0)
    return CloudCheck::kUsable;
  // What pcl::fromROSMsg reads: point (row, col) at row * row_step + col * point_step, each point
  // within point_step bytes (checked with the fields above).
  const std::uint64_t row_bytes = width * msg.point_step;
  if (height > 1 && msg.row_step < row_bytes)
    return CloudCheck::kOverlappingRows;
  const std::uint64_t last_row_start = (height - 1) * msg.row_step;  // both factors below 2^32
  const std::uint64_t size = msg.data.size();
  // Subtracting avoids a sum that could wrap. Two rows of 100 points at 16 bytes need 3200 bytes;
  // with 3199, row_bytes 1600 exceeds the 1599 left.
  if (last_row_start > size || row_bytes > size - last_row_start)
    return CloudCheck::kInconsistentSize;
  return CloudCheck::kUsable;
}

std::size_t appendFinitePoints(const sensor_msgs::PointCloud2& msg, pcl::PointCloud<pcl::PointXYZ>& accumulated)
{
  if (static_cast<std::uint64_t>(msg.width) * msg.height == 0)
    return 0;
  pcl::PointCloud<pcl::PointXYZ> incoming;
  pcl::fromROSMsg(msg, incoming);

  std::size_t dropped = 0;
  for (const auto& p : incoming.points)
  {
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
      accumulated.points.push_back(p);
    else
      ++dropped;
  }
  // Points were pushed directly into the vector, so the dimensions must be brought back in line
  // with its size.
  accumulated.width = static_cast<std::uint32_t>(accumulated.points.size());
  accumulated.height = 1;
  accumulated.is_dense = true;
  return dropped;
}

}  // namespace pillar
}  // namespace vexa
