// Log lines throttled in ROS time that let their first line through at once.
//
// rosconsole's ROS_*_THROTTLE stays silent until ROS time passes the period, which under a
// simulation clock starting at 0 (or before the first clock message) hides exactly the first
// line a user needs to see.
#pragma once

namespace vexa
{

// Whether a line throttled to one per `period` seconds is due at `now` (seconds of ROS time);
// records it when it is. The first line is always due, and so is the next one after time went
// backwards (a restarted simulation).
bool throttledLineDue(bool& logged_before, double& last, double now, double period);

// The state of one throttled line.
class LineThrottle
{
public:
  // Due at the current ROS time.
  bool due(double period);
  bool dueAt(double now, double period) { return throttledLineDue(logged_, last_, now, period); }

private:
  bool logged_ = false;
  double last_ = 0.0;
};

}  // namespace vexa
