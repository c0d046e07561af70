#include "vexa_core/common/xml_params.h"
#include "vexa_core/trajectory_executor.h"

#include <ros/ros.h>

#include <cstdio>

int main(int argc, char** argv)
{
  // Lines reach a log file or pipe as they are written, and are not lost when the program dies.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ros::init(argc, argv, "route_pilot");
  try
  {
    vexa::TrajectoryExecutor executor;
    executor.run();
  }
  catch (const vexa::ConfigError&)
  {
    // A pillar list of the wrong shape or a parameter that is not finite could send the vehicle
    // anywhere: do not start. What is wrong has been logged.
    return 1;
  }
  return 0;
}
