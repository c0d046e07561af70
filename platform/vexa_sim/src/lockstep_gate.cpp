#include "vexa_sim/lockstep_gate.h"

#include <algorithm>
#include <cmath>

namespace vexa_sim
{

constexpr int64_t LockstepGate::kNever;
constexpr int64_t LockstepGate::kGridToleranceNs;

namespace
{
// A cycle time computed from a rate rounds to the nanosecond either way (ros::Rate(30) sleeps
// 33333333 ns, a grid of k / 30 s steps by 33333333 or 33333334 ns): the clock stops 1 ns after
// the nominal cycle, so that it never stops just short of one.
constexpr int64_t kRoundingNs = 1;
}  // namespace

int LockstepGate::addStream(const std::string& name, double period)
{
  Stream s;
  s.name = name;
  s.kind = Kind::kLoop;
  s.period_ns = std::max<int64_t>(1, static_cast<int64_t>(std::llround(period * 1e9)));
  streams_.push_back(s);
  return static_cast<int>(streams_.size()) - 1;
}

int64_t LockstepGate::cycleAfter(const Stream& s, int64_t t_ns)
{
  if (s.on_grid)
  {
    // Floor division also for times before the anchor.
    const int64_t d = t_ns - s.anchor_ns;
    const int64_t k = d >= 0 ? d / s.period_ns : -((-d + s.period_ns - 1) / s.period_ns);
    return s.anchor_ns + (k + 1) * s.period_ns;
  }
  int64_t next = s.next_ns;
  while (next <= t_ns)
    next += s.period_ns + kRoundingNs;
  return next;
}

void LockstepGate::setGrid(int stream, int64_t anchor_ns, bool publishing)
{
  Stream& s = streams_.at(stream);
  if (s.kind != Kind::kLoop)
    return;
  s.known = true;
  s.on_grid = true;
  s.anchor_ns = anchor_ns;
  s.next_ns = anchor_ns + s.period_ns;
  s.last_ns = anchor_ns;
  s.stop_ns = anchor_ns;
  s.state = publishing ? State::kAnswering : State::kStopped;
}

int LockstepGate::addEcho(const std::string& name, int source)
{
  Stream s;
  s.name = name;
  s.kind = Kind::kEcho;
  s.source = source;
  streams_.push_back(s);
  return static_cast<int>(streams_.size()) - 1;
}

int LockstepGate::addOneShot(const std::string& name)
{
  Stream s;
  s.name = name;
  s.kind = Kind::kOneShot;
  streams_.push_back(s);
  return static_cast<int>(streams_.size()) - 1;
}

bool LockstepGate::onMessage(int stream, int64_t stamp_ns)
{
  Stream& s = streams_.at(stream);
  switch (s.kind)
  {
    case Kind::kEcho:
      s.heard = true;
      s.last_ns = std::max(s.last_ns, stamp_ns);
      return true;
    case Kind::kOneShot:
      s.enabled = false;
      s.last_ns = stamp_ns;
      return true;
    case Kind::kLoop:
      break;
  }
  if (s.known && stamp_ns <= s.last_ns)
    return true;  // an older message overtaken by a newer one
  s.last_ns = stamp_ns;
  if ((s.state == State::kStopped || s.state == State::kExpected) && stamp_ns <= s.stop_ns)
    return true;  // a cycle from before the stop (or the expectation), arriving after its message
  bool on_grid = true;
  if (s.on_grid)
  {
    const int64_t d = stamp_ns - s.anchor_ns;
    const int64_t late = d >= 0 ? d % s.period_ns : s.period_ns - 1 - ((-d - 1) % s.period_ns);
    if (late > kGridToleranceNs)
      s.on_grid = on_grid = false;
  }
  // Off a grid, the loop woke at the first published time at or after its cycle: its next cycle is
  // at most a period later.
  s.next_ns = s.on_grid ? cycleAfter(s, stamp_ns) : stamp_ns + s.period_ns + kRoundingNs;
  // A miss counts until the loop answers exactly at one of its cycles.
  if (s.on_grid && (stamp_ns - s.anchor_ns) % s.period_ns == 0)
    s.missed = false;
  s.known = true;
  s.state = State::kAnswering;
  return on_grid;
}

int64_t LockstepGate::lateness(int stream, int64_t stamp_ns) const
{
  const Stream& s = streams_.at(stream);
  if (s.kind != Kind::kLoop || !s.on_grid)
    return 0;
  const int64_t d = stamp_ns - s.anchor_ns;
  return d >= 0 ? d % s.period_ns : s.period_ns - 1 - ((-d - 1) % s.period_ns);
}

void LockstepGate::stop(int stream, int64_t now_ns)
{
  Stream& s = streams_.at(stream);
  s.state = State::kStopped;
  s.stop_ns = now_ns;
  pass(now_ns);
}

void LockstepGate::expect(int stream, int64_t now_ns, int64_t window_ns)
{
  Stream& s = streams_.at(stream);
  if (s.kind != Kind::kLoop)
    return;
  s.state = State::kExpected;
  s.stop_ns = std::max(s.stop_ns, now_ns);
  s.expect_until_ns = now_ns + window_ns;
  if (s.known && s.next_ns <= now_ns)
    s.next_ns = cycleAfter(s, now_ns);
}

void LockstepGate::expire(int stream, int64_t now_ns)
{
  Stream& s = streams_.at(stream);
  switch (s.kind)
  {
    case Kind::kEcho:
      if (s.source >= 0)
        s.last_ns = std::max(s.last_ns, streams_.at(s.source).last_ns);
      return;
    case Kind::kOneShot:
      s.enabled = false;
      return;
    case Kind::kLoop:
      break;
  }
  // A loop that is only slow revives with its next message, whatever its stamp. One on a grid that
  // overslept its cycle is put back on its grid by that message; one that misses twice in a row is
  // not on its grid (it started late, or fell a period behind) and is followed by its messages.
  s.state = State::kStopped;
  s.stop_ns = s.last_ns;
  s.on_grid = s.on_grid && !s.missed;
  s.missed = true;
  if (s.known && s.next_ns <= now_ns)
    s.next_ns = cycleAfter(s, now_ns);
}

void LockstepGate::forget(int stream, int64_t now_ns)
{
  Stream& s = streams_.at(stream);
  if (s.kind != Kind::kLoop || s.state != State::kExpected)
    return;
  s.known = false;
  s.on_grid = s.on_grid && !s.missed;
  s.missed = true;
  s.expect_until_ns = std::max(s.expect_until_ns, now_ns + 2 * s.period_ns);
}

void LockstepGate::awaitFirst(int stream, int64_t cycle_ns)
{
  Stream& s = streams_.at(stream);
  if (s.kind != Kind::kLoop)
    return;
  s.known = true;
  s.on_grid = false;
  s.missed = false;
  s.paced = true;
  s.next_ns = cycle_ns;
  s.last_ns = cycle_ns - 1;
  s.state = State::kAnswering;
}

void LockstepGate::setPaced(int stream, bool paced, int64_t now_ns)
{
  Stream& s = streams_.at(stream);
  if (s.kind != Kind::kLoop)
    return;
  if (paced && !s.paced && s.known && s.next_ns <= now_ns)
    s.next_ns = cycleAfter(s, now_ns);
  s.paced = paced;
}

void LockstepGate::enableEcho(int echo, bool enabled)
{
  Stream& s = streams_.at(echo);
  if (s.kind != Kind::kEcho)
    return;
  // Only what the source publishes from now on is waited for.
  if (enabled && !s.enabled && s.source >= 0)
    s.last_ns = std::max(s.last_ns, streams_.at(s.source).last_ns);
  s.enabled = enabled;
}

void LockstepGate::arm(int one_shot, int64_t due_ns)
{
  Stream& s = streams_.at(one_shot);
  if (s.kind != Kind::kOneShot)
    return;
  s.enabled = true;
  s.next_ns = due_ns;
}

void LockstepGate::disarm(int one_shot)
{
  Stream& s = streams_.at(one_shot);
  if (s.kind == Kind::kOneShot)
    s.enabled = false;
}

std::vector<int> LockstepGate::awaited(int64_t now_ns) const
{
  std::vector<int> out;
  for (size_t i = 0; i < streams_.size(); ++i)
  {
    const Stream& s = streams_[i];
    bool waiting = false;
    switch (s.kind)
    {
      case Kind::kLoop:
        waiting = s.paced && s.known && (s.state == State::kAnswering || s.state == State::kExpected) &&
                  s.next_ns <= now_ns;
        break;
      case Kind::kEcho:
        waiting = s.enabled && s.source >= 0 && streams_[s.source].known && streams_[s.source].last_ns > s.last_ns &&
                  streams_[s.source].last_ns <= now_ns;
        break;
      case Kind::kOneShot:
        waiting = s.enabled && s.next_ns <= now_ns;
        break;
    }
    if (waiting)
      out.push_back(static_cast<int>(i));
  }
  return out;
}

std::vector<int> LockstepGate::lingering(int64_t now_ns) const
{
  std::vector<int> out;
  for (size_t i = 0; i < streams_.size(); ++i)
  {
    const Stream& s = streams_[i];
    if (s.kind != Kind::kLoop || !s.paced)
      continue;
    if ((s.state == State::kStopped && s.known && s.next_ns <= now_ns) ||
        (s.state == State::kExpected && !s.known && now_ns <= s.expect_until_ns))
      out.push_back(static_cast<int>(i));
  }
  return out;
}

void LockstepGate::pass(int64_t now_ns)
{
  for (Stream& s : streams_)
  {
    if (s.kind != Kind::kLoop)
      continue;
    if (s.state == State::kStopped && s.known && s.next_ns <= now_ns)
      s.next_ns = cycleAfter(s, now_ns);
    if (s.state == State::kExpected && !s.known && now_ns > s.expect_until_ns)
      s.state = State::kUnpaced;
  }
}

int64_t LockstepGate::nextStop(int64_t now_ns) const
{
  int64_t next = kNever;
  for (const Stream& s : streams_)
  {
    bool stops = false;
    switch (s.kind)
    {
      case Kind::kLoop:
        stops = s.paced && s.known && s.state != State::kUnpaced;
        break;
      case Kind::kOneShot:
        stops = s.enabled;
        break;
      case Kind::kEcho:
        break;
    }
    if (stops && s.next_ns > now_ns)
      next = std::min(next, s.next_ns);
  }
  return next;
}

}  // namespace vexa_sim
