// rgb_monitor's per-frame arithmetic: the statistics of a frame and when they are due.
#include "vexa_core/color_stats.h"

#include <gtest/gtest.h>

TEST(ColorStats, ExtremesOverAllSamplesAndTheMeanOfTheChannelMeans)
{
  struct Case
  {
    const char* what;
    cv::Mat image;
    double min, max, mean;
  };
  cv::Mat one_bright(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
  one_bright.at<cv::Vec3b>(1, 0) = cv::Vec3b(255, 0, 0);
  cv::Mat wide(4, 6, CV_8UC3, cv::Scalar(9, 9, 9));
  wide.at<cv::Vec3b>(3, 5) = cv::Vec3b(1, 2, 200);
  // A view into a larger frame: rows are not contiguous.
  cv::Mat big(8, 8, CV_8UC3, cv::Scalar(250, 250, 250));
  cv::Mat roi = big(cv::Rect(2, 2, 3, 3));
  roi.setTo(cv::Scalar(30, 60, 90));

  const Case cases[] = {
      {"uniform", cv::Mat(3, 5, CV_8UC3, cv::Scalar(77, 77, 77)), 77, 77, 77},
      // Each channel counts a third, whatever its values: (10 + 20 + 60) / 3.
      {"channels differ", cv::Mat(3, 5, CV_8UC3, cv::Scalar(10, 20, 60)), 10, 60, 30},
      {"one bright sample", one_bright, 0, 255, 255.0 / 4 / 3},
      // The extremes sit in different channels of the last pixel.
      {"extremes in one pixel", wide, 1, 200, (9 * 23 + 1 + 9 * 23 + 2 + 9 * 23 + 200) / 24.0 / 3},
      {"non-contiguous view", roi, 30, 90, 60},
  };
  for (const auto& c : cases)
  {
    const vexa::ColorStats s = vexa::colorStats(c.image);
    EXPECT_EQ(s.min, c.min) << c.what;
    EXPECT_EQ(s.max, c.max) << c.what;
    EXPECT_NEAR(s.mean, c.mean, 1e-9) << c.what;
  }
}

TEST(StatsDue, FirstFrameThenStrictlyMoreThanThePeriodAfterTheLastDueFrame)
{
  struct Case
  {
    ros::Time last;
    ros::Time now;
    bool due;
  };
  const Case cases[] = {
      {ros::Time(), ros::Time(), true},  // ROS time still zero: every frame
      {ros::Time(), ros::Time(50, 0), true},
      {ros::Time(50, 0), ros::Time(50, 0), false},
      {ros::Time(50, 0), ros::Time(51, 999999999), false},
      {ros::Time(50, 0), ros::Time(52, 0), false},  // exactly the period is not due
      {ros::Time(50, 0), ros::Time(52, 1), true},
      {ros::Time(1700000000, 123456789), ros::Time(1700000002, 123456789), false},  // exact at epoch times
      {ros::Time(1700000000, 123456789), ros::Time(1700000002, 123456790), true},
      {ros::Time(50, 0), ros::Time(49, 0), false},  // time went back: counted from the stored time
      {ros::Time(1, 0), ros::Time(4000000000u, 0), true},  // a jump beyond a ROS duration's range
  };
  for (const auto& c : cases)
  {
    bool due = false;
    EXPECT_NO_THROW(due = vexa::statsDue(c.last, c.now)) << c.last << " -> " << c.now;
    EXPECT_EQ(due, c.due) << c.last << " -> " << c.now;
  }
  EXPECT_FALSE(vexa::statsDue(ros::Time(10, 0), ros::Time(10, 500000000), 0.5));
  EXPECT_TRUE(vexa::statsDue(ros::Time(10, 0), ros::Time(10, 500000001), 0.5));
}
