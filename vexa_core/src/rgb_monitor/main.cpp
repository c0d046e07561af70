#include "vexa_core/d435_color_view.h"

#include <ros/ros.h>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "rgb_monitor");
  D435ColorView view;
  ros::spin();
  return 0;
}
