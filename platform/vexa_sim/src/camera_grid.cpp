/*
 * Tells a polling caller when a frame is due and stamps it with its grid time, computed afresh
 * from the index so that rounding never accumulates.
 */
#include "vexa_sim/camera_grid.h"

#include <cmath>

namespace vexa_sim
{

CameraGrid::CameraGrid(double rate, int64_t tolerance_ns, int64_t phase_ns)
  : rate_(rate), tolerance_ns_(tolerance_ns), phase_ns_(phase_ns)
{
}

int64_t CameraGrid::gridTime(int64_t k) const
{
  return phase_ns_ + static_cast<int64_t>(std::llround(static_cast<double>(k) * 1e9 / rate_));
}

int64_t CameraGrid::floorIndex(int64_t now_ns) const
{
  // The double estimate can be one off at a grid time: settle it against the rounded grid.
  int64_t k = static_cast<int64_t>(std::floor(static_cast<double>(now_ns - phase_ns_) * rate_ / 1e9));
  while (gridTime(k + 1) <= now_ns)
    ++k;
  while (gridTime(k) > now_ns)
    --k;
  return k;
}

int64_t CameraGrid::firstIndex(int64_t now_ns) const
{
  const int64_t k = floorIndex(now_ns + tolerance_ns_);
  return gridTime(k) >= now_ns ? k : k + 1;
}

bool CameraGrid::due(int64_t now_ns, int64_t& stamp_ns)
{
  const int64_t k = floorIndex(now_ns + tolerance_ns_);
  // While waiting, k equals next_ - 1; anything lower means the clock went back, so the grid
  // restarts from now.
  if (!started_ || k < next_ - 1)
  {
    started_ = true;
    next_ = firstIndex(now_ns);
  }
  if (k < next_)
    return false;
  // After a late poll only the newest frame is given; the skipped ones are dropped.
  stamp_ns = gridTime(k);
  next_ = k + 1;
  return true;
}

}  // namespace vexa_sim
