#include "vexa_sim/lockstep_gate.h"

#include <cmath>

namespace vexa_sim
{

namespace
{
// Slack for the nanosecond rounding of a rate's period (ros::Rate rounds 1/30 s down).
constexpr int64_t kSlackNs = 10000;
}  // namespace

int LockstepGate::addStream(const std::string& name, double period)
{
  Stream s;
  s.name = name;
  s.period_ns = static_cast<int64_t>(std::llround(period * 1e9));
  streams_.push_back(s);
  return static_cast<int>(streams_.size()) - 1;
}

void LockstepGate::onMessage(int stream, int64_t stamp_ns)
{
  Stream& s = streams_.at(stream);
  if (s.live && stamp_ns < s.last_ns)
    return;  // an older message overtaken by a newer one
  s.last_ns = stamp_ns;
  s.live = true;
}

std::vector<int> LockstepGate::awaited(int64_t now_ns) const
{
  std::vector<int> out;
  for (size_t i = 0; i < streams_.size(); ++i)
  {
    const Stream& s = streams_[i];
    if (s.live && now_ns >= s.last_ns + s.period_ns - kSlackNs)
      out.push_back(static_cast<int>(i));
  }
  return out;
}

void LockstepGate::setDormant(int stream) { streams_.at(stream).live = false; }

}  // namespace vexa_sim
