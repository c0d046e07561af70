// Dwell timing in ROS time, shared by the mission and the route programs: a condition counts as
// reached only after it has held without a break for a set time.
#pragma once

#include <ros/time.h>

namespace vexa
{

// now - since >= seconds, compared as ROS durations (an elapsed time equal to `seconds` counts).
// A configured time too long for a ROS duration, or not a number, never elapses instead of
// throwing in the middle of a flight; a hugely negative one has always elapsed.
bool elapsedAtLeast(const ros::Time& since, const ros::Time& now, double seconds);

// One step of a dwell timer, called while its condition holds: starts a stopped timer (reporting
// false), else reports whether it has run for `hold`. Callers stop it (running = false) when the
// condition breaks or a new target is set.
bool dwellHeld(bool& running, ros::Time& since, const ros::Time& now, double hold);

}  // namespace vexa
