// Lock-step bookkeeping for the simulated clock. Each paced stream is the output of a node that
// runs a fixed-rate loop under simulated time and stamps its message with its cycle time. Once the
// clock stands at or past a stream's next cycle (last stamp + period), the clock holds until that
// cycle's message has come, so a loop runs every cycle however fast the clock goes.
//
// A loop may go quiet on purpose (the mission program hands the vehicle to the route executor and
// back). When a due message does not come within the caller's wall-time limit, the caller expires
// the cycle and the stream turns quiet: for `quiet_window` of simulated time its later cycles, on
// the same grid, are still held for, but only briefly, so that the loops keep running on time
// while the vehicle passes from one to the other; after that the quiet stream is not paced. Its
// next message makes it answering again, on that message's grid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa_sim
{

class LockstepGate
{
public:
  explicit LockstepGate(double quiet_window = 1.0);
  // Returns the stream's index.
  int addStream(const std::string& name, double period);
  // A message of the stream with its stamp (ns of simulated time).
  void onMessage(int stream, int64_t stamp_ns);
  // Streams whose next cycle is due at or before `now_ns` and has neither been answered nor expired.
  std::vector<int> awaited(int64_t now_ns) const;
  // Gives up waiting for the stream's cycles due at or before `now_ns`; the stream turns quiet.
  void expire(int stream, int64_t now_ns);
  bool quiet(int stream) const { return streams_.at(stream).quiet; }
  const std::string& name(int stream) const { return streams_.at(stream).name; }
  size_t size() const { return streams_.size(); }

private:
  struct Stream
  {
    std::string name;
    int64_t period_ns = 0;
    int64_t last_ns = 0;      // stamp of the last message
    int64_t next_due_ns = 0;  // the cycle waited for next
    bool seen = false;        // unpaced until its first message: its grid is unknown before
    bool quiet = false;
    int64_t quiet_since_ns = 0;
  };
  int64_t quiet_window_ns_;
  std::vector<Stream> streams_;
};

}  // namespace vexa_sim
