#include "vexa_core/common/xml_params.h"
#include "vexa_core/master_fsm.h"

#include <ros/ros.h>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "sortie_director");
  try
  {
    MasterFSM fsm;
    fsm.run();
  }
  catch (const vexa::ConfigError&)
  {
    // A malformed waypoint entry (already logged): refuse to fly rather than fly a mission that
    // differs from the one configured.
    return 1;
  }
  return 0;
}
