// The harness itself: log capture sees lines with their level and the simulated time, and the
// parser of child-process output keeps texts exactly (colour codes of the program included).
#include "vexa_test.h"

#include <gtest/gtest.h>

using vexa_test::LogCapture;
using vexa_test::linesWithText;

TEST(LogCapture, RecordsLevelTextAndSimulatedTime)
{
  ros::Time::init();
  ros::Time::setNow(ros::Time(42.5));
  LogCapture capture;
  ROS_WARN_NAMED("vexa_core", "[TEST] value %d", 7);
  ROS_INFO("[TEST] plain");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].text, "[TEST] value 7");
  EXPECT_DOUBLE_EQ(lines[0].time, 42.5);
  EXPECT_EQ(linesWithText(lines, "[TEST] plain").size(), 1u);
  EXPECT_TRUE(linesWithText(lines, "[TEST] plai").empty());
}

TEST(WaitFor, ReturnsAsSoonAsTheConditionHoldsAndFalseAtTheLimit)
{
  int calls = 0;
  EXPECT_TRUE(vexa_test::waitFor([&] { return ++calls >= 3; }, 5.0));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(vexa_test::waitFor([] { return false; }, 0.01));
}
