#include "vexa_core/common/xml_params.h"
#include "vexa_core/master_fsm.h"

#include <ros/ros.h>

#include <cstdio>

int main(int argc, char** argv)
{
  // Lines reach a log file or pipe as they are written, and are not lost when the program dies.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ros::init(argc, argv, "sortie_director");
  try
  {
    MasterFSM fsm;
    fsm.run();
  }
  catch (const vexa::ConfigError&)
  {
    // A malformed waypoint entry or a parameter that is not finite (already logged): refuse to fly
    // rather than fly a mission that differs from the one configured.
    return 1;
  }
  return 0;
}
