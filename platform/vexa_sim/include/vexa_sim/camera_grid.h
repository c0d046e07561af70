// When a sensor running at a fixed rate of ROS time (the camera, the LiDAR) has a frame due, and
// the frame's stamp. The frames lie on the grid phase + k / rate (k whole), so that every stamp is
// a cycle time whatever the steps of the clock: as the clock passes a grid time the frame of that time is due, once; a
// clock that jumps over several grid times gets the frame of the latest one only. A clock within
// `tolerance_ns` before a grid time counts as at it: whoever waits for the frame may have rounded
// the period to the nanosecond another way (1/30 s is no whole number of ns).
#pragma once

#include <cstdint>

namespace vexa_sim
{

class CameraGrid
{
public:
  // `phase_ns` shifts the grid: the LiDAR's cycles lie between those of the programs' loops.
  explicit CameraGrid(double rate, int64_t tolerance_ns = 1000, int64_t phase_ns = 0);
  // Grid time k in ns: phase + k / rate rounded to the nearest ns.
  int64_t gridTime(int64_t k) const;
  // Given the clock (ns), true with `stamp_ns` when a frame is due. The first frame is the one
  // at the first grid time at or after the first clock; a clock set back before the last stamp
  // starts over.
  bool due(int64_t now_ns, int64_t& stamp_ns);
  // The stamp of the first frame of a camera whose first clock is `now_ns`.
  int64_t firstFrame(int64_t now_ns) const { return gridTime(firstIndex(now_ns)); }

private:
  // The last grid index at or before `now_ns`.
  int64_t floorIndex(int64_t now_ns) const;
  // The index of the first frame for a first clock of `now_ns`.
  int64_t firstIndex(int64_t now_ns) const;

  double rate_;
  int64_t tolerance_ns_;
  int64_t phase_ns_;
  bool started_ = false;
  int64_t next_ = 0;  // index of the next frame
};

}  // namespace vexa_sim
