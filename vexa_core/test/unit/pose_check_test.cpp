// The local pose check of the mission and route programs: which components are reported.
#include "vexa_core/common/pose_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

TEST(NonFinitePoseFields, NamesEveryComponentThatIsNotFinite)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    std::function<void(geometry_msgs::Pose&)> spoil;
    const char* expected;
  };
  const Case cases[] = {
      {[](geometry_msgs::Pose&) {}, ""},
      {[&](geometry_msgs::Pose& p) { p.position.x = nan; }, "position.x"},
      {[&](geometry_msgs::Pose& p) { p.position.y = -inf; }, "position.y"},
      {[&](geometry_msgs::Pose& p) { p.position.z = inf; }, "position.z"},
      {[&](geometry_msgs::Pose& p) { p.orientation.x = nan; }, "orientation.x"},
      {[&](geometry_msgs::Pose& p) { p.orientation.y = inf; }, "orientation.y"},
      {[&](geometry_msgs::Pose& p) { p.orientation.z = nan; }, "orientation.z"},
      {[&](geometry_msgs::Pose& p) { p.orientation.w = nan; }, "orientation.w"},
      {[&](geometry_msgs::Pose& p) { p.position.z = nan; p.orientation.w = -inf; }, "position.z, orientation.w"},
      // Large but finite values are a pose like any other.
      {[](geometry_msgs::Pose& p) { p.position.x = std::numeric_limits<double>::max(); }, ""},
  };
  for (const auto& c : cases)
  {
    geometry_msgs::Pose pose;
    pose.position.x = 1.0;
    pose.position.y = -2.0;
    pose.position.z = 0.8;
    pose.orientation.w = 1.0;
    c.spoil(pose);
    EXPECT_EQ(vexa::nonFinitePoseFields(pose), c.expected);
  }
}
