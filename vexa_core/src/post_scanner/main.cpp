/*
 * Starts the post_scanner node and keeps a PillarDetector alive while ROS spins.
 */
#include "vexa_core/pillar_detector.h"

#include <ros/ros.h>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "post_scanner");
  PillarDetector detector;
  ros::spin();
  return 0;
}
