// Lock-step bookkeeping for the simulated clock. Each paced stream is the output of a node that
// runs a fixed-rate loop under simulated time and stamps its message with its cycle time. Once the
// clock stands at or past a stream's next cycle (last stamp + period), the clock holds until that
// cycle's message has come, so a loop runs every cycle however fast the clock goes. A stream that
// stops publishing (its node went quiet on purpose) is set dormant by the caller after a wall-time
// limit and is paced again from its next message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa_sim
{

class LockstepGate
{
public:
  // Returns the stream's index.
  int addStream(const std::string& name, double period);
  // A message of the stream with its stamp (ns of simulated time); makes the stream live.
  void onMessage(int stream, int64_t stamp_ns);
  // Live streams whose next cycle is due at or before `now_ns` and has not been seen yet.
  std::vector<int> awaited(int64_t now_ns) const;
  void setDormant(int stream);
  bool live(int stream) const { return streams_.at(stream).live; }
  const std::string& name(int stream) const { return streams_.at(stream).name; }
  size_t size() const { return streams_.size(); }

private:
  struct Stream
  {
    std::string name;
    int64_t period_ns = 0;
    int64_t last_ns = 0;
    bool live = false;
  };
  std::vector<Stream> streams_;
};

}  // namespace vexa_sim
