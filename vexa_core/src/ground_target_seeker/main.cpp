#include "vexa_core/downward_visual_detector.h"

#include "vexa_core/common/bgr8_frame.h"
#include "vexa_core/common/xml_params.h"

#include <ros/ros.h>

#include <cstdio>

int main(int argc, char** argv)
{
  // Lines reach a log file or pipe as they are written, and are not lost when the program dies.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ros::init(argc, argv, "ground_target_seeker");
  // The detection's frame-sized buffers stay in the heap from frame to frame.
  vexa::retainFrameBuffers();
  try
  {
    DownwardVisualDetector detector;
    ros::spin();
  }
  catch (const vexa::ConfigError&)
  {
    // A parameter that is not finite (already logged): do not start.
    return 1;
  }
  return 0;
}
