#include "vexa_core/color_stats.h"

#include <cmath>
#include <cstdint>

namespace vexa
{

ColorStats colorStats(const cv::Mat& image)
{
  ColorStats stats;
  const cv::Scalar means = cv::mean(image);
  stats.mean = (means[0] + means[1] + means[2]) / 3.0;
  // One channel, same rows: the extremes over every sample of every channel.
  cv::minMaxLoc(image.reshape(1), &stats.min, &stats.max);
  return stats;
}

bool statsDue(const ros::Time& last, const ros::Time& now, double period)
{
  if (last.isZero())
    return true;
  // In whole nanoseconds: exact at the boundary, and no ros::Duration range exception should the
  // clock jump by decades.
  const std::int64_t elapsed = static_cast<std::int64_t>(now.toNSec()) - static_cast<std::int64_t>(last.toNSec());
  return elapsed > static_cast<std::int64_t>(std::llround(period * 1e9));
}

const char* statusText(bool camera_info_received)
{
  return camera_info_received ? "D435 COLOR LIVE" : "D435 COLOR LIVE - waiting camera_info";
}

}  // namespace vexa
