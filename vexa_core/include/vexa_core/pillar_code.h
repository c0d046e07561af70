// Pillar detection arithmetic shared by post_scanner and its tests: box occupancy, the
// combination code, the box counts of one accumulation and the geometry of a box marker.
// Nothing here needs ROS.
#pragma once

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>

namespace vexa
{
namespace pillar
{

// Box corner (x, y, z, 1), single precision, the form pcl::CropBox takes.
using BoxCorner = Eigen::Matrix<float, 4, 1, 0, 4, 1>;

struct Box
{
  BoxCorner min;
  BoxCorner max;
};

// min = (x_min, y_min, z_min, 1), max = (x_max, y_max, z_max, 1); values are used as given.
void makeBoxCorners(float x_min, float x_max, float y_min, float y_max, float z_min, float z_max,
                    BoxCorner& min, BoxCorner& max);

// A box is occupied from `threshold` points on. The comparison is between unsigned 64-bit sizes:
// the threshold is sign-extended and then taken as unsigned, so 0 makes every box occupied and a
// negative threshold (a huge unsigned value) makes none occupied.
inline bool boxOccupied(std::uint64_t count, int threshold)
{
  return count >= static_cast<std::uint64_t>(static_cast<std::int64_t>(threshold));
}

// Tens digit: the lower occupied box of the left column (1, 2); units digit: the lower occupied
// box of the right column (3, 4). 10 or 20 when the right column is free, 0 when the left is.
int combinationCode(bool box1, bool box2, bool box3, bool box4);

// Only 13, 14, 23 and 24 are ever published.
bool isValidCombination(int code);

// Points of `cloud` inside each box (bounds inclusive), counted with one pcl::CropBox over the
// whole cloud; a point in two boxes counts in both. The cloud is shared with the filter, not copied.
std::array<std::uint64_t, 4> countPointsInBoxes(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud,
                                                const std::array<Box, 4>& boxes);

// Pose and scale of a box's cube marker: the midpoint and the extent per axis. Sum and extent are
// taken in single precision (the corners' precision); the sum is halved in double precision.
struct CubeGeometry
{
  double center[3];
  double scale[3];
};
CubeGeometry cubeGeometry(const BoxCorner& min, const BoxCorner& max);

}  // namespace pillar
}  // namespace vexa
