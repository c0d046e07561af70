#include "vexa_core/common/bgr8_frame.h"
#include "vexa_core/d435_color_view.h"

#include <ros/ros.h>

#include <cstdio>

int main(int argc, char** argv)
{
  // Lines reach a log file or pipe as they are written, and are not lost when the program dies.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ros::init(argc, argv, "rgb_monitor");
  // The frame-sized buffers stay in the heap from frame to frame.
  vexa::retainFrameBuffers();
  D435ColorView view;
  ros::spin();
  return 0;
}
