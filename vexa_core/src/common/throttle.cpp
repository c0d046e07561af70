/*
 * Rate-limits repeated log lines by ROS time.
 */
#include "vexa_core/common/throttle.h"

#include <ros/time.h>

namespace vexa
{

bool throttledLineDue(bool& logged_before, double& last, double now, double period)
{
  // A clock that has gone backwards makes the line due at once.
  if (logged_before && now >= last && now - last < period)
    return false;
  logged_before = true;
  last = now;
  return true;
}

bool LineThrottle::due(double period)
{
  return dueAt(ros::Time::now().toSec(), period);
}

}  // namespace vexa
