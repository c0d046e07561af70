// The local pose check of the mission and route programs: which components are reported, and which
// orientations count as none.
#include "vexa_core/common/pose_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

// The result is one string: the names of the bad components joined by ", ", position before
// orientation, and empty for a finite pose.
TEST(NonFinitePoseFields, NamesEveryComponentThatIsNotFinite)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    // Changes a valid pose in place, so each case states only what is wrong with it.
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
    // A new pose for each case, so that a component spoiled in one does not show up in the next.
    geometry_msgs::Pose pose;
    pose.position.x = 1.0;
    pose.position.y = -2.0;
    pose.position.z = 0.8;
    pose.orientation.w = 1.0;
    c.spoil(pose);
    EXPECT_EQ(vexa::nonFinitePoseFields(pose), c.expected);
  }
}

TEST(PoseProblem, NonFiniteComponentsAndOrientationsOfZeroLength)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    // Only the orientation varies in this table; the position stays finite, so that a reported
    // problem comes from these four numbers.
    double x, y, z, w;  // the orientation
    const char* expected;
  };
  // The limit for the length lies between 0.9e-3, which is refused, and 1.1e-3, which passes. Four
  // components of 1e-9 have a length of only 2e-9. The square of 5e-324 underflows to zero, so
  // that case must end in the same answer.
  const Case cases[] = {
      {0.0, 0.0, 0.0, 1.0, ""},
      {0.0, 0.0, 0.7071067811865476, 0.7071067811865476, ""},
      // Not unit, but a rotation all the same: its heading does not depend on its length.
      {0.0, 0.0, 0.0, 0.5, ""},
      {0.0, 0.0, 0.0, 2.0, ""},
      {0.0, 0.0, 1.1e-3, 0.0, ""},
      {0.0, 0.0, 0.0, 0.0, "orientation of zero length"},
      {0.0, 0.0, 0.0, -0.0, "orientation of zero length"},
      {1e-9, -1e-9, 1e-9, 1e-9, "orientation of zero length"},
      {0.0, 0.0, 0.0, 0.9e-3, "orientation of zero length"},
      {5e-324, 0.0, 0.0, 0.0, "orientation of zero length"},
      // Non-finite components are named first, as before.
      {0.0, 0.0, 0.0, nan, "orientation.w not finite"},
      {nan, 0.0, 0.0, 0.0, "orientation.x not finite"},
  };
  for (const auto& c : cases)
  {
    geometry_msgs::Pose pose;
    pose.position.z = 0.8;
    pose.orientation.x = c.x;
    pose.orientation.y = c.y;
    pose.orientation.z = c.z;
    pose.orientation.w = c.w;
    EXPECT_EQ(vexa::poseProblem(pose), c.expected) << c.x << " " << c.y << " " << c.z << " " << c.w;
  }
  // A bad position with a valid orientation is reported too, in the wording of the field check
  // followed by "not finite".
  geometry_msgs::Pose pose;
  pose.position.x = nan;
  pose.orientation.w = 1.0;
  EXPECT_EQ(vexa::poseProblem(pose), "position.x not finite");
}
