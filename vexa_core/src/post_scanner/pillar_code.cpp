/*
 * Turns a cloud and four axis-aligned boxes into point counts, and four occupancy flags into a
 * two-digit code; it also forms box corners and the centre and size used to draw them. The
 * functions share no state. The detector makes the corners at set-up, then counts, derives flags
 * and asks for the code once per finished accumulation.
 */
#include "vexa_core/pillar_code.h"

#include <pcl/filters/crop_box.h>

#include <vector>

namespace vexa
{
namespace pillar
{

void makeBoxCorners(float x_min, float x_max, float y_min, float y_max, float z_min, float z_max,
                    BoxCorner& min, BoxCorner& max)
{
  min = BoxCorner(x_min, y_min, z_min, 1.0f);
  max = BoxCorner(x_max, y_max, z_max, 1.0f);
}

int combinationCode(bool box1, bool box2, bool box3, bool box4)
{
  // The order settles scans with more than two occupied boxes: box1 goes before box2 and box3
  // before box4, so four occupied boxes give 13. Box3 or box4 without a partner falls through to
  // 0.
  if (box1 && box3) return 13;
  if (box1 && box4) return 14;
  if (box2 && box3) return 23;
  if (box2 && box4) return 24;
  if (box1) return 10;
  if (box2) return 20;
  return 0;
}

bool isValidCombination(int code)
{
  return code == 13 || code == 14 || code == 23 || code == 24;
}

std::array<std::uint64_t, 4> countPointsInBoxes(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud,
                                                const std::array<Box, 4>& boxes)
{
  // One filter for all four boxes; only the sizes of the index lists are used.
  pcl::CropBox<pcl::PointXYZ> crop(false);
  crop.setInputCloud(cloud);
  std::array<std::uint64_t, 4> counts{};
  for (size_t i = 0; i < boxes.size(); ++i)
  {
    crop.setMin(boxes[i].min);
    crop.setMax(boxes[i].max);
    std::vector<int> indices;
    crop.filter(indices);
    counts[i] = indices.size();
  }
  return counts;
}

CubeGeometry cubeGeometry(const BoxCorner& min, const BoxCorner& max)
{
  CubeGeometry g{};
  for (int axis = 0; axis < 3; ++axis)
  {
    const float sum = min[axis] + max[axis];
    const float extent = max[axis] - min[axis];
    g.center[axis] = static_cast<double>(sum) / 2.0;
    g.scale[axis] = static_cast<double>(extent);
  }
  return g;
}

}  // namespace pillar
}  // namespace vexa
