#include "vexa_sim/lockstep_gate.h"

#include <algorithm>
#include <cmath>

namespace vexa_sim
{

namespace
{
// Slack for the nanosecond rounding of a rate's period (ros::Rate rounds 1/30 s down).
constexpr int64_t kSlackNs = 10000;
}  // namespace

LockstepGate::LockstepGate(double quiet_window)
  : quiet_window_ns_(static_cast<int64_t>(std::llround(std::max(0.0, quiet_window) * 1e9)))
{
}

int LockstepGate::addStream(const std::string& name, double period)
{
  Stream s;
  s.name = name;
  s.period_ns = std::max<int64_t>(1, static_cast<int64_t>(std::llround(period * 1e9)));
  streams_.push_back(s);
  return static_cast<int>(streams_.size()) - 1;
}

void LockstepGate::onMessage(int stream, int64_t stamp_ns)
{
  Stream& s = streams_.at(stream);
  if (s.seen && stamp_ns < s.last_ns)
    return;  // an older message overtaken by a newer one
  s.last_ns = stamp_ns;
  s.next_due_ns = stamp_ns + s.period_ns;
  s.seen = true;
  s.quiet = false;
}

std::vector<int> LockstepGate::awaited(int64_t now_ns) const
{
  std::vector<int> out;
  for (size_t i = 0; i < streams_.size(); ++i)
  {
    const Stream& s = streams_[i];
    if (s.seen && now_ns >= s.next_due_ns - kSlackNs &&
        (!s.quiet || s.next_due_ns - s.quiet_since_ns <= quiet_window_ns_))
      out.push_back(static_cast<int>(i));
  }
  return out;
}

void LockstepGate::expire(int stream, int64_t now_ns)
{
  Stream& s = streams_.at(stream);
  if (!s.quiet)
    s.quiet_since_ns = s.next_due_ns;
  while (now_ns >= s.next_due_ns - kSlackNs)
    s.next_due_ns += s.period_ns;
  s.quiet = true;
}

}  // namespace vexa_sim
