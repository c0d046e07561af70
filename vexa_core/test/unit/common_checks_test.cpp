// The checks shared by the programs: the first-line throttle, the display check of the camera
// programs, the frame buffer check before cv_bridge and the exception text of log lines.
#include "vexa_core/common/display.h"
#include "vexa_core/common/error_text.h"
#include "vexa_core/common/finite_params.h"
#include "vexa_core/common/image_frame.h"
#include "vexa_core/common/throttle.h"

#include "vexa_test.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdlib>
#include <limits>
#include <string>

TEST(ThrottledLine, FirstAtOnceThenOncePerPeriodAtAnyClock)
{
  struct Step
  {
    double now;
    bool due;
  };
  // A simulation clock starting at 0: the first line must not wait for the clock to pass the period.
  const Step steps[] = {
      {0.0, true},   {0.5, false}, {1.99, false}, {2.0, true},  // exactly one period later counts
      {3.0, false},  {4.5, true},
      {1.0, true},   // time went backwards: let the next line through
      {2.5, false},
  };
  bool logged = false;
  double last = 0.0;
  vexa::LineThrottle throttle;
  for (const auto& s : steps)
  {
    EXPECT_EQ(vexa::throttledLineDue(logged, last, s.now, 2.0), s.due) << "at " << s.now;
    EXPECT_EQ(throttle.dueAt(s.now, 2.0), s.due) << "at " << s.now;
  }
}

namespace
{
sensor_msgs::Image frame(const std::string& encoding, unsigned width, unsigned height, unsigned step,
                         std::size_t data_size)
{
  sensor_msgs::Image image;
  image.encoding = encoding;
  image.width = width;
  image.height = height;
  image.step = step;
  image.data.resize(data_size);
  return image;
}
}  // namespace

TEST(ImageFrameProblem, RefusesFramesWhoseBufferIsShorterThanTheirHeaderSays)
{
  struct Case
  {
    const char* what;
    sensor_msgs::Image image;
    const char* fragment;  // nullptr: the frame is fine
  };
  const Case cases[] = {
      {"complete bgr8", frame("bgr8", 4, 3, 12, 36), nullptr},
      {"padded rows", frame("bgr8", 4, 3, 16, 48), nullptr},
      {"more data than needed", frame("mono8", 4, 3, 4, 100), nullptr},
      {"16-bit depth", frame("mono16", 4, 2, 8, 16), nullptr},
      {"one byte short", frame("bgr8", 4, 3, 12, 35), "shorter than height x step"},
      {"no data", frame("rgb8", 640, 480, 1920, 0), "data of 0 bytes"},
      {"step below a row", frame("bgr8", 4, 3, 11, 36), "step 11 is shorter than one row"},
      {"16-bit step of 8-bit size", frame("mono16", 4, 2, 4, 8), "step 4"},
      {"zero width", frame("bgr8", 0, 3, 0, 0), "zero width or height"},
      {"zero height", frame("bgr8", 4, 0, 12, 0), "zero width or height"},
      // Pixel size unknown here: only the data length is checked.
      {"unknown encoding complete", frame("weird", 4, 3, 2, 6), nullptr},
      {"unknown encoding short", frame("weird", 4, 3, 2, 5), "shorter than height x step"},
      // height x step beyond 32 bits must not wrap round to a small number.
      {"huge header", frame("mono8", 65536, 65536, 65536, 16), "shorter than height x step"},
  };
  for (const auto& c : cases)
  {
    const std::string problem = vexa::imageFrameProblem(c.image);
    if (c.fragment == nullptr)
      EXPECT_EQ(problem, "") << c.what;
    else
      EXPECT_NE(problem.find(c.fragment), std::string::npos) << c.what << ": " << problem;
  }
}

TEST(DisplayAvailable, NoDisplayIsReportedWithItsReason)
{
  const vexa_test::ScopedEnv no_platform("QT_QPA_PLATFORM", nullptr), no_display("DISPLAY", nullptr);

  std::string reason;
  EXPECT_FALSE(vexa::displayAvailable(reason));
  EXPECT_EQ(reason, "DISPLAY is not set");

  // A display number no server listens on.
  reason.clear();
  setenv("DISPLAY", ":97", 1);
  EXPECT_FALSE(vexa::displayAvailable(reason));
  EXPECT_NE(reason.find(":97"), std::string::npos) << reason;

  // Qt's offscreen platform needs no display at all.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EXPECT_TRUE(vexa::displayAvailable(reason));
}

TEST(ErrorText, EndsWithoutTheLineBreakThatWouldSplitTheLogLine)
{
  struct Case
  {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"OpenCV's closing break\n", "OpenCV's closing break"},
      {"several kinds \t\r\n\n ", "several kinds"},
      {"inside\nkept\n", "inside\nkept"},
      {"\n\n", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vexa::trimmedText(c.text), c.expected) << c.text;

  // OpenCV's own text does end in a line break; the trimmed one is the same text without it.
  const cv::Exception e(cv::Error::StsBadArg, "bad argument", "someFunction", "some_file.cpp", 42);
  const std::string raw = e.what();
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_EQ(vexa::errorText(e), raw.substr(0, raw.find_last_not_of('\n') + 1));
  EXPECT_NE(vexa::errorText(e).find("bad argument"), std::string::npos);
}

TEST(NonFiniteParameter, NamesTheFirstParameterThatIsNotFiniteOrBeyondAnInt)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    std::vector<vexa::NumericParameter> parameters;
    const char* expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"a", 0.0}, {"b", -1e300}, {"c", std::numeric_limits<double>::max()}}, ""},
      {{{"a", 1.0}, {"avoidance_altitude", nan}}, "'~avoidance_altitude' is nan, not a finite number"},
      {{{"start_z", inf}}, "'~start_z' is inf, not a finite number"},
      {{{"drop_descent", -inf}}, "'~drop_descent' is -inf, not a finite number"},
      // One line, for the first in reading order.
      {{{"a", 1.0}, {"b", inf}, {"c", nan}}, "'~b' is inf, not a finite number"},
      // An integer one must also round into an int as roscpp rounds it: half up, but any fraction of
      // a negative value down.
      {{{"a", 2147483647.4, true}, {"b", -2147483648.0, true}, {"c", 1e30}}, ""},
      {{{"black_v_max", 1e30, true}}, "'~black_v_max' is 1e+30, outside the range of an int"},
      {{{"a", 2147483647.5, true}}, "'~a' is 2147483647.5, outside the range of an int"},
      {{{"a", -2147483648.25, true}}, "'~a' is -2147483648.25, outside the range of an int"},
      {{{"a", 5.0, true}, {"b", nan, true}}, "'~b' is nan, not a finite number"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vexa::nonFiniteParameter(c.parameters), c.expected);

  EXPECT_NO_THROW(vexa::requireFiniteParameters("[T]", {{"a", 1.0}}));
  EXPECT_THROW(vexa::requireFiniteParameters("[T]", {{"a", nan}}), vexa::ConfigError);
  EXPECT_THROW(vexa::requireFiniteParameters("[T]", {{"a", -3e9, true}}), vexa::ConfigError);
}
