// Lock-step bookkeeping for the simulated clock: at which simulated times the clock must stop, and
// for what.
//
// A paced stream is the output of a node that runs a fixed-rate loop (or timer) under simulated
// time and stamps each message with its cycle time. The clock stops at each of its cycles, so that
// the loop wakes exactly at its own time, and holds there until that cycle's message has come. The
// cycles are known either from a grid given by the caller (a ros::Rate or ros::Timer that started
// at a known time: anchor + k * period) or from the loop's messages (last stamp + period).
//
// A loop may stop publishing on purpose (the mission program hands the vehicle to the route
// executor and back, and stops at the landing request). The caller says so (`stop`) when it sees
// the message that hands over, and says when the loop is to publish again (`expect`). A stopped
// loop still runs its cycles without publishing: the clock lingers briefly at each of them
// (`lingering`), so that the loop has run that cycle before anything later can happen. A loop
// that is expected before its cycles are known (its first message) is lingered for at every step
// of the clock until its message comes or its expectation window ends.
//
// An echo stream answers each message of another stream (a node that republishes every frame it
// gets): while enabled, the clock holds until the echo of the source's last message has come.
//
// A one-shot is a single message due at a known time (an answer after a fixed delay); the clock
// stops at that time and holds until it has come or it is cancelled.
//
// Times are nanoseconds of simulated time.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vexa_sim
{

class LockstepGate
{
public:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // A loop with the given period (s). Returns the stream's index.
  int addStream(const std::string& name, double period);
  // A stream that answers every message of `source` with a message of the same stamp; disabled
  // until `enableEcho`.
  int addEcho(const std::string& name, int source);
  // A single message at a time given later by `arm`.
  int addOneShot(const std::string& name);

  // The loop's cycles are anchor + k * period from now on; `publishing`: it publishes at each of
  // them (awaited), else it is silent until `expect` or its first message (lingered for).
  void setGrid(int stream, int64_t anchor_ns, bool publishing);
  // A message of the stream with its stamp. Returns false when it shows that a loop left its grid
  // (a stamp more than `kGridToleranceNs` after its last cycle): it is followed by its messages.
  bool onMessage(int stream, int64_t stamp_ns);
  // How late after its cycle a loop on its grid may stamp a message: it woke at the first time the
  // clock published at or after that cycle, a clock step or two later when it overslept it.
  static constexpr int64_t kGridToleranceNs = 10000000;
  // How long after its last cycle a loop on its grid stamped `stamp_ns` (0 when exactly on a cycle,
  // or when the loop is not on a grid): a loop that woke late by less than kGridToleranceNs stays on
  // its grid, but ran that cycle at another time than in other runs.
  int64_t lateness(int stream, int64_t stamp_ns) const;
  // The loop publishes nothing after `now_ns` until `expect`; messages stamped up to `now_ns`
  // still count, later ones make it publishing again.
  void stop(int stream, int64_t now_ns);
  // The loop is to publish again at its first cycle after `now_ns` (messages stamped up to `now_ns`
  // do not count); where its cycles are not known yet, it is lingered for at every step until
  // `now_ns + window_ns`.
  void expect(int stream, int64_t now_ns, int64_t window_ns);
  // Gives up waiting for the stream's cycles due at or before `now_ns` (its message did not come);
  // it is treated as stopped until its next message, which puts a loop on a grid back on it unless
  // it missed twice in a row.
  void expire(int stream, int64_t now_ns);
  // An expected loop did not answer at its cycle. A ros::Rate reads the time twice to sleep: when
  // the clock moves between the two, the loop wakes a little after its next cycle, still on its
  // grid; a loop that fell a period behind starts a new grid. It is lingered for at every step
  // from `now_ns`, for at least two periods, until its next message; on a grid, that message
  // puts it back on its grid, and a second miss in a row drops the grid.
  void forget(int stream, int64_t now_ns);
  bool expected(int stream) const { return streams_.at(stream).state == State::kExpected; }

  // A loop not heard yet whose first message is due at `cycle_ns` (a sensor's first frame after
  // the clock's start): the clock stops there and holds for it; messages stamped before it do not
  // count, and its later cycles follow its messages.
  void awaitFirst(int stream, int64_t cycle_ns);
  // A loop not paced is neither stopped at nor waited for; its messages still give its cycles. Paced
  // again, it is waited for from its first cycle after `now_ns`.
  void setPaced(int stream, bool paced, int64_t now_ns);
  void enableEcho(int echo, bool enabled);
  void arm(int one_shot, int64_t due_ns);
  void disarm(int one_shot);

  // Streams whose message for a time at or before `now_ns` has not come yet: the clock holds.
  std::vector<int> awaited(int64_t now_ns) const;
  // Stopped loops whose cycle is at `now_ns`, and expected loops of unknown cycles: the clock
  // lingers briefly.
  std::vector<int> lingering(int64_t now_ns) const;
  // The clock moves on from `now_ns`: the cycles of stopped loops up to it are past.
  void pass(int64_t now_ns);
  // The earliest time after `now_ns` at which the clock must stop, or kNever.
  int64_t nextStop(int64_t now_ns) const;

  bool stopped(int stream) const { return streams_.at(stream).state == State::kStopped; }
  bool paced(int stream) const { return streams_.at(stream).paced; }
  bool known(int stream) const { return streams_.at(stream).known; }
  int64_t lastStamp(int stream) const { return streams_.at(stream).last_ns; }
  const std::string& name(int stream) const { return streams_.at(stream).name; }
  size_t size() const { return streams_.size(); }

private:
  enum class Kind
  {
    kLoop,
    kEcho,
    kOneShot,
  };
  enum class State
  {
    kUnpaced,    // a loop not heard yet and not expected: its cycles are unknown
    kAnswering,  // publishing: awaited at each cycle
    kStopped,    // silent on purpose (or expired): lingered for at its cycles
    kExpected,   // to publish again; awaited at its next cycle, or lingered for while unknown
  };
  struct Stream
  {
    std::string name;
    Kind kind = Kind::kLoop;
    int64_t period_ns = 0;
    State state = State::kUnpaced;
    bool known = false;      // the cycles are known (a grid or a message)
    bool on_grid = false;    // ... from a grid: anchor_ns + k * period_ns
    int64_t anchor_ns = 0;
    int64_t last_ns = 0;     // stamp of the last message
    int64_t next_ns = 0;     // the next cycle
    int64_t stop_ns = 0;     // messages stamped up to this do not end a stop
    int64_t expect_until_ns = 0;
    int source = -1;         // echo: the stream it answers
    bool enabled = false;    // echo: held for; one-shot: armed
    bool heard = false;      // echo: a message has come
    bool paced = true;       // loop: stopped at and waited for
    bool missed = false;     // loop: missed its last expected cycle
  };
  // The stream's first cycle after `t_ns`.
  static int64_t cycleAfter(const Stream& s, int64_t t_ns);
  std::vector<Stream> streams_;
};

}  // namespace vexa_sim
