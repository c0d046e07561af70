#include "vexa_core/downward_visual_detector.h"

#include <ros/ros.h>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "ground_target_seeker");
  DownwardVisualDetector detector;
  ros::spin();
  return 0;
}
