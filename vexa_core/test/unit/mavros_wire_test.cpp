// The MAVROS types sortie_director is compiled against must be the autopilot bridge's own types on
// the wire. ROS 1 connects a subscriber or a service client only when type name and MD5 sum agree
// with the other side, and the sum covers every constant: a type that differs in one mode name
// leaves the mission waiting for /mavros/state forever. The sums below are the real MAVROS ones;
// this passes against the stand-in and against an installed mavros_msgs alike.
#include <mavros_msgs/CommandBool.h>
#include <mavros_msgs/SetMode.h>
#include <mavros_msgs/State.h>

#include <gtest/gtest.h>

#include <string>

TEST(MavrosWire, TypesMatchTheAutopilotBridgeByNameAndMd5)
{
  struct Case
  {
    std::string type;  // as compiled in
    std::string md5;
    const char* expected_type;
    const char* expected_md5;
  };
  const Case cases[] = {
      {ros::message_traits::datatype<mavros_msgs::State>(), ros::message_traits::md5sum<mavros_msgs::State>(),
       "mavros_msgs/State", "65cd0a9fff993b062b91e354554ec7e9"},
      {ros::service_traits::datatype<mavros_msgs::SetMode>(), ros::service_traits::md5sum<mavros_msgs::SetMode>(),
       "mavros_msgs/SetMode", "e4f18fa93379f9ff1780d270ce110203"},
      {ros::service_traits::datatype<mavros_msgs::CommandBool>(),
       ros::service_traits::md5sum<mavros_msgs::CommandBool>(), "mavros_msgs/CommandBool",
       "e09abbb4e5bae6b558e5010966eb6e9e"},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(c.type, c.expected_type);
    EXPECT_EQ(c.md5, c.expected_md5) << c.expected_type
                                     << ": a real MAVROS refuses this type (md5sum mismatch); its fields and "
                                        "constants must be exactly the bridge's, in order";
  }
}
