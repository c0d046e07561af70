/*
 * Times how long a condition has held; the flag and start time belong to the caller, who clears
 * the flag to restart.
 */
#include "vexa_core/common/dwell.h"

#include <cmath>

namespace vexa
{

bool elapsedAtLeast(const ros::Time& since, const ros::Time& now, double seconds)
{
  // ros::Duration holds 32-bit seconds and throws beyond them.
  constexpr double kLongest = 2.0e9;
  if (std::isnan(seconds) || seconds > kLongest)
    return false;
  if (seconds < -kLongest)
    return true;
  return now - since >= ros::Duration(seconds);
}

bool dwellHeld(bool& running, ros::Time& since, const ros::Time& now, double hold)
{
  // The first call only starts the clock, so even a zero hold needs a second call.
  if (!running)
  {
    running = true;
    since = now;
    return false;
  }
  return elapsedAtLeast(since, now, hold);
}

}  // namespace vexa
