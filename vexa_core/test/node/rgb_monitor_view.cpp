// D435ColorView built in this process under a ROS master, its callbacks called directly and time
// set with ros::Time::setNow: the intrinsics and statistics lines and their timing, the status
// text, the republished frame, and what frames that cannot be converted do.
#include "vexa_core/d435_color_view.h"

#include "vexa_test.h"

#include <cv_bridge/cv_bridge.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <ros/callback_queue.h>
#include <sensor_msgs/image_encodings.h>

#include <boost/make_shared.hpp>
#include <map>
#include <memory>

struct D435ColorViewTestAccess
{
  static const std::string& imageTopic(const D435ColorView& v) { return v.image_topic_; }
  static const std::string& cameraInfoTopic(const D435ColorView& v) { return v.camera_info_topic_; }
  static const std::string& windowName(const D435ColorView& v) { return v.window_name_; }
  static bool showGui(const D435ColorView& v) { return v.show_gui_; }
  static bool cameraInfoReceived(const D435ColorView& v) { return v.camera_info_received_; }
  static int frameCount(const D435ColorView& v) { return v.frame_count_; }
  static ros::Time lastStatsTime(const D435ColorView& v) { return v.last_stats_time_; }
  static std::string imageSubscription(const D435ColorView& v) { return v.image_sub_.getTopic(); }
  static std::string imageTransport(const D435ColorView& v) { return v.image_sub_.getTransport(); }
  static std::string cameraInfoSubscription(const D435ColorView& v) { return v.camera_info_sub_.getTopic(); }
  static std::string debugTopic(const D435ColorView& v) { return v.debug_pub_.getTopic(); }
};
using Access = D435ColorViewTestAccess;

namespace
{
using Lines = std::vector<std::pair<std::string, std::string>>;
using vexa_test::formatText;
namespace enc = sensor_msgs::image_encodings;

const double kT0 = 100.0;
const cv::Vec3b kYellow(0, 255, 255);

std::string statsLine(int frame, const std::string& encoding, unsigned w, unsigned h, const char* values,
                      const std::string& topic = "/usb_camera/image_raw")
{
  return formatText("[D435_VIEW] frame #%d topic=%s encoding=%s size=%ux%u %s", frame, topic.c_str(),
                    encoding.c_str(), w, h, values);
}

// A frame of one colour, given in the frame's own channel order.
sensor_msgs::ImageConstPtr uniformFrame(const std::string& encoding, int width, int height, const cv::Scalar& value,
                                        const std::string& frame_id = "d435_color", uint32_t seq = 0)
{
  std_msgs::Header header;
  header.seq = seq;
  header.stamp = ros::Time(42, 500);
  header.frame_id = frame_id;
  return cv_bridge::CvImage(header, encoding, cv::Mat(height, width, CV_8UC3, value)).toImageMsg();
}

sensor_msgs::ImageConstPtr blackFrame() { return uniformFrame(enc::BGR8, 640, 480, cv::Scalar(0, 0, 0)); }

// A frame whose header and buffer are set by hand.
sensor_msgs::ImageConstPtr rawFrame(const std::string& encoding, unsigned width, unsigned height, unsigned step,
                                    std::size_t data_size)
{
  auto m = boost::make_shared<sensor_msgs::Image>();
  m->encoding = encoding;
  m->width = width;
  m->height = height;
  m->step = step;
  m->data.assign(data_size, 128);
  return m;
}

sensor_msgs::CameraInfoConstPtr cameraInfo(unsigned width, unsigned height, double base)
{
  auto m = boost::make_shared<sensor_msgs::CameraInfo>();
  m->width = width;
  m->height = height;
  for (int i = 0; i < 9; ++i)
    m->K[i] = base + i * 1.111;  // every element different, so a wrong index shows
  return m;
}

class ColorView : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ros::param::del(ros::this_node::getName());
    nh_.setCallbackQueue(&queue_);
    debug_.reset(new vexa_test::Recorder<sensor_msgs::Image>(nh_, "/vexa/d435/debug_image"));
    setNow(kT0);
  }
  void TearDown() override
  {
    view_.reset();
    ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Info);
    ros::console::notifyLoggerLevelsChanged();
    ros::param::del(ros::this_node::getName());
  }

  void setNow(double t) { ros::Time::setNow(ros::Time(t)); }

  // Builds the viewer with these private parameters; without a window unless asked for.
  void build(std::map<std::string, XmlRpc::XmlRpcValue> params = {})
  {
    view_.reset();
    if (params.find("show_gui") == params.end())
      params["show_gui"] = false;
    for (const auto& p : params)
      ros::param::set("~" + p.first, p.second);
    view_.reset(new D435ColorView);
  }

  void frameAt(double t, const sensor_msgs::ImageConstPtr& msg)
  {
    setNow(t);
    EXPECT_NO_THROW(view_->imageCallback(msg)) << "at " << t;
  }
  void info(const sensor_msgs::CameraInfoConstPtr& msg) { view_->cameraInfoCallback(msg); }

  // Published messages reach this process's subscribers at once; this hands them to the recorder.
  std::vector<sensor_msgs::Image> published()
  {
    queue_.callAvailable();
    return debug_->messages();
  }

  Lines lines() const { return vexa_test::taggedLines(log_.lines(), "[D435_VIEW]"); }

  ros::CallbackQueue queue_;
  ros::NodeHandle nh_;
  vexa_test::LogCapture log_;
  std::unique_ptr<vexa_test::Recorder<sensor_msgs::Image>> debug_;
  std::unique_ptr<D435ColorView> view_;
};

TEST_F(ColorView, ParametersTopicsAndTheReadyLine)
{
  build();
  EXPECT_EQ(lines(), (Lines{ { "INFO", "[D435_VIEW] Ready. image=/usb_camera/image_raw camera_info=/usb_camera/camera_info" } }));
  EXPECT_EQ(Access::imageTopic(*view_), "/usb_camera/image_raw");
  EXPECT_EQ(Access::cameraInfoTopic(*view_), "/usb_camera/camera_info");
  EXPECT_EQ(Access::windowName(*view_), "D435 Color View");
  EXPECT_EQ(Access::imageSubscription(*view_), "/usb_camera/image_raw");
  EXPECT_EQ(Access::imageTransport(*view_), "raw");
  EXPECT_EQ(Access::cameraInfoSubscription(*view_), "/usb_camera/camera_info");
  EXPECT_EQ(Access::debugTopic(*view_), "/vexa/d435/debug_image");
  EXPECT_FALSE(Access::cameraInfoReceived(*view_));
  EXPECT_EQ(Access::frameCount(*view_), 0);
  EXPECT_TRUE(Access::lastStatsTime(*view_).isZero());

  // Relative names are resolved for the subscriptions but logged as configured; a parameter of
  // another type gives its default.
  log_.clear();
  build({ { "image_topic", "cam/color" },
          { "camera_info_topic", "cam/info" },
          { "window_name", 7 },
          { "image_transport", "raw" } });
  EXPECT_EQ(lines(), (Lines{ { "INFO", "[D435_VIEW] Ready. image=cam/color camera_info=cam/info" } }));
  EXPECT_EQ(Access::imageSubscription(*view_), "/cam/color");
  EXPECT_EQ(Access::cameraInfoSubscription(*view_), "/cam/info");
  EXPECT_EQ(Access::windowName(*view_), "D435 Color View");
  EXPECT_FALSE(Access::showGui(*view_));
}

TEST_F(ColorView, StatisticsOnTheFirstFrameThenStrictlyMoreThanTwoSecondsAfterTheLastDueFrame)
{
  build();
  log_.clear();
  const char* black = "min=0 max=0 mean=0.0";
  struct Step
  {
    double t;
    bool logs;
  };
  // Frames in between are counted; the 2 s run from the last frame at which statistics were due.
  const Step steps[] = {
    { kT0, true },          // #1
    { kT0 + 1.0, false },   // #2
    { kT0 + 2.0, false },   // #3: exactly 2 s is not due
    { kT0 + 2.001, true },  // #4
    { kT0 + 4.0, false },   // #5: 1.999 s after #4
    { kT0 + 4.001, false }, // #6: exactly 2 s after #4
    { kT0 + 4.5, true },    // #7
  };
  Lines expected;
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
  {
    frameAt(steps[i].t, blackFrame());
    if (steps[i].logs)
      expected.emplace_back("INFO", statsLine(static_cast<int>(i) + 1, "bgr8", 640, 480, black));
    EXPECT_EQ(Access::frameCount(*view_), static_cast<int>(i) + 1);
  }
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(Access::lastStatsTime(*view_), ros::Time(kT0 + 4.5));
  EXPECT_EQ(published().size(), 7u);
}

TEST_F(ColorView, WhileRosTimeIsZeroEveryFrameIsDue)
{
  build();
  log_.clear();
  for (int i = 1; i <= 3; ++i)
  {
    frameAt(0.0, blackFrame());
    EXPECT_TRUE(Access::lastStatsTime(*view_).isZero());
  }
  // Once the clock runs, the first frame is due and the 2 s count from it.
  frameAt(5.0, blackFrame());
  frameAt(6.0, blackFrame());
  const char* black = "min=0 max=0 mean=0.0";
  EXPECT_EQ(lines(), (Lines{ { "INFO", statsLine(1, "bgr8", 640, 480, black) },
                             { "INFO", statsLine(2, "bgr8", 640, 480, black) },
                             { "INFO", statsLine(3, "bgr8", 640, 480, black) },
                             { "INFO", statsLine(4, "bgr8", 640, 480, black) } }));
  EXPECT_EQ(Access::lastStatsTime(*view_), ros::Time(5.0));
}

TEST_F(ColorView, TheStoredTimeAdvancesOnDueFramesWhileInfoIsFiltered)
{
  build();
  log_.clear();
  ASSERT_TRUE(ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Warn));
  ros::console::notifyLoggerLevelsChanged();
  frameAt(kT0, blackFrame());
  EXPECT_EQ(Access::lastStatsTime(*view_), ros::Time(kT0));
  ASSERT_TRUE(ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Info));
  ros::console::notifyLoggerLevelsChanged();

  frameAt(kT0 + 1.5, blackFrame());
  EXPECT_TRUE(lines().empty());
  frameAt(kT0 + 2.5, blackFrame());
  EXPECT_EQ(lines(), (Lines{ { "INFO", statsLine(3, "bgr8", 640, 480, "min=0 max=0 mean=0.0") } }));
}

TEST_F(ColorView, IntrinsicsOnceFromTheFirstCameraInfo)
{
  build();
  log_.clear();
  info(cameraInfo(1280, 720, 600.0));
  EXPECT_TRUE(Access::cameraInfoReceived(*view_));
  // K = 600.000, 601.111, 602.222, 603.333, 604.444, 605.555, ...: fx K[0], fy K[4], cx K[2], cy K[5].
  info(cameraInfo(640, 480, 300.0));
  info(cameraInfo(1280, 720, 600.0));
  EXPECT_EQ(lines(),
            (Lines{ { "INFO", "[D435_VIEW] CameraInfo received: 1280x720 fx=600.00 fy=604.44 cx=602.22 cy=605.55" } }));
  EXPECT_TRUE(Access::cameraInfoReceived(*view_));

  // With INFO filtered at the first message the line is lost for good.
  build();
  log_.clear();
  ASSERT_TRUE(ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Warn));
  ros::console::notifyLoggerLevelsChanged();
  info(cameraInfo(1280, 720, 600.0));
  ASSERT_TRUE(ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Info));
  ros::console::notifyLoggerLevelsChanged();
  info(cameraInfo(640, 480, 300.0));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(Access::cameraInfoReceived(*view_));
}

// The status text, drawn in yellow with plain (not antialiased) strokes: the columns that only the
// waiting text reaches tell the two apart.
struct Drawn
{
  int yellow = 0;          // yellow pixels
  int other = 0;           // pixels neither black nor yellow
  int beyond_live = 0;     // yellow pixels right of where "D435 COLOR LIVE" ends
  cv::Rect box;            // bounding box of the yellow pixels
};
Drawn drawnText(const sensor_msgs::Image& msg)
{
  const cv::Mat image = cv_bridge::toCvCopy(msg, enc::BGR8)->image;
  int baseline = 0;
  const cv::Size live = cv::getTextSize("D435 COLOR LIVE", cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline);
  Drawn d;
  std::vector<cv::Point> points;
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x)
    {
      const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
      if (p == kYellow)
      {
        ++d.yellow;
        points.emplace_back(x, y);
        if (x > 20 + live.width + 4)
          ++d.beyond_live;
      }
      else if (p != cv::Vec3b(0, 0, 0))
        ++d.other;
    }
  if (!points.empty())
    d.box = cv::boundingRect(points);
  return d;
}

TEST_F(ColorView, StatusTextWaitsForCameraInfoAndCameraInfoBeforeTheFirstFrameCounts)
{
  build();
  frameAt(kT0, blackFrame());
  info(cameraInfo(640, 480, 600.0));
  frameAt(kT0 + 0.1, blackFrame());

  build();
  info(cameraInfo(640, 480, 600.0));
  frameAt(kT0 + 0.2, blackFrame());

  const auto frames = published();
  ASSERT_EQ(frames.size(), 3u);
  int baseline = 0;
  const int live_height = cv::getTextSize("D435 COLOR LIVE", cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline).height;
  const Drawn waiting = drawnText(frames[0]);
  EXPECT_GT(waiting.beyond_live, 0) << "the waiting text is longer";
  for (size_t i = 0; i < frames.size(); ++i)
  {
    const Drawn d = drawnText(frames[i]);
    EXPECT_GT(d.yellow, 100) << "frame " << i;
    EXPECT_EQ(d.other, 0) << "frame " << i << ": only yellow strokes on black";
    // Baseline at y = 40 from the top, starting at x = 20 (strokes are 2 px thick).
    EXPECT_NEAR(d.box.x, 20, 3) << "frame " << i;
    EXPECT_NEAR(d.box.y, 40 - live_height, 3) << "frame " << i;
    if (i > 0)
    {
      EXPECT_EQ(d.beyond_live, 0) << "frame " << i << " carries the live text";
      EXPECT_NEAR(d.box.y + d.box.height, 41, 2) << "frame " << i << ": no descenders in the live text";
    }
  }
}

TEST_F(ColorView, Rgb8InputIsLoggedAsReceivedAndRepublishedAsBgr8WithItsHeader)
{
  build();
  log_.clear();
  // R 200, G 100, B 50 in the frame's own (rgb) order.
  frameAt(kT0, uniformFrame(enc::RGB8, 320, 240, cv::Scalar(200, 100, 50), "d435_optical", 17));
  EXPECT_EQ(lines(), (Lines{ { "INFO", statsLine(1, "rgb8", 320, 240, "min=50 max=200 mean=116.7") } }));

  const auto frames = published();
  ASSERT_EQ(frames.size(), 1u);
  const sensor_msgs::Image& out = frames[0];
  EXPECT_EQ(out.encoding, "bgr8");
  EXPECT_EQ(out.width, 320u);
  EXPECT_EQ(out.height, 240u);
  EXPECT_EQ(out.header.frame_id, "d435_optical");
  EXPECT_EQ(out.header.stamp, ros::Time(42, 500));
  EXPECT_EQ(out.header.seq, 17u);
  const cv::Mat image = cv_bridge::toCvCopy(out, enc::BGR8)->image;
  EXPECT_EQ(image.at<cv::Vec3b>(200, 300), cv::Vec3b(50, 100, 200));  // away from the text
}

TEST_F(ColorView, UniformFrameLogsItsValueAsMinMaxAndMean)
{
  build();
  log_.clear();
  const int values[] = { 0, 1, 77, 254, 255 };
  Lines expected;
  double t = kT0;
  int n = 0;
  for (int v : values)
  {
    frameAt(t, uniformFrame(enc::BGR8, 64, 48, cv::Scalar(v, v, v)));
    t += 2.5;
    expected.emplace_back("INFO",
                          statsLine(++n, "bgr8", 64, 48, formatText("min=%d max=%d mean=%d.0", v, v, v).c_str()));
  }
  EXPECT_EQ(lines(), expected);
}

TEST_F(ColorView, FramesThatCannotBeConvertedAreRefusedWithTheirReason)
{
  struct Case
  {
    const char* what;
    sensor_msgs::ImageConstPtr msg;
    const char* reason;  // part of the ERROR line
  };
  const Case cases[] = {
    { "unknown encoding", rawFrame("no_such_encoding", 4, 3, 12, 36), "no_such_encoding" },
    // Encodings that name no channels: cv_bridge's helpers throw std::runtime_error for them.
    { "8UC0", rawFrame("8UC0", 4, 3, 12, 36), "Unknown encoding 8UC0" },
    { "16UC0", rawFrame("16UC0", 4, 3, 12, 36), "Unknown encoding 16UC0" },
    { "32FC0", rawFrame("32FC0", 4, 3, 12, 36), "Unknown encoding 32FC0" },
    { "8SC0", rawFrame("8SC0", 4, 3, 12, 36), "Unknown encoding 8SC0" },
    { "float depth", rawFrame(enc::TYPE_32FC1, 4, 3, 16, 48), "32FC1" },
    { "data one byte short", rawFrame(enc::BGR8, 640, 480, 1920, 1920 * 480 - 1), "shorter than height x step" },
    { "no data", rawFrame(enc::RGB8, 640, 480, 1920, 0), "data of 0 bytes" },
    { "step shorter than a row", rawFrame(enc::BGR8, 640, 480, 1000, 1000 * 480), "step 1000 is shorter than one row" },
    { "zero width", rawFrame(enc::BGR8, 0, 480, 0, 0), "zero width or height" },
    { "zero height", rawFrame(enc::BGR8, 640, 0, 1920, 0), "zero width or height" },
    // Rows of 16-bit samples cannot start at an odd byte: OpenCV refuses it inside the conversion.
    { "odd step of 16-bit samples", rawFrame(enc::MONO16, 4, 3, 9, 27), "" },
  };
  build();
  double t = kT0;
  for (const auto& c : cases)
  {
    log_.clear();
    frameAt(t, c.msg);
    t += 1.5;  // a new line is due for each case
    const Lines l = lines();
    ASSERT_EQ(l.size(), 1u) << c.what;
    EXPECT_EQ(l[0].first, "ERROR") << c.what;
    EXPECT_EQ(l[0].second.rfind("[D435_VIEW] cv_bridge exception: ", 0), 0u) << c.what << ": " << l[0].second;
    EXPECT_NE(l[0].second.find(c.reason), std::string::npos) << c.what << ": " << l[0].second;
    EXPECT_GT(l[0].second.size(), std::string("[D435_VIEW] cv_bridge exception: ").size() + 5) << c.what;
  }
  EXPECT_EQ(Access::frameCount(*view_), 0);
  EXPECT_TRUE(Access::lastStatsTime(*view_).isZero());
  EXPECT_TRUE(published().empty());
}

TEST_F(ColorView, BurstOfBadFramesLogsAtMostOneErrorPerSecondFromTheStartOfTheClock)
{
  build();
  log_.clear();
  const auto bad = rawFrame(enc::BGR8, 640, 480, 1920, 100);
  // A simulation clock that has just started: the first refusal is logged at once.
  const double times[] = { 0.05, 0.06, 0.5, 1.04, 1.2, 1.5, 2.19, 2.3, 5.0 };
  const double logged[] = { 0.05, 1.2, 2.3, 5.0 };
  for (double t : times)
  {
    frameAt(t, bad);
    if (t == 1.5)
      frameAt(t, blackFrame());  // a good frame in the burst is counted and republished as usual
  }
  std::vector<vexa_test::LogLine> errors;
  for (const auto& l : log_.lines())
    if (l.level == "ERROR")
      errors.push_back(l);
  ASSERT_EQ(errors.size(), sizeof logged / sizeof logged[0]);
  for (size_t i = 0; i < errors.size(); ++i)
  {
    EXPECT_NEAR(errors[i].time, logged[i], 1e-6) << i;
    EXPECT_NE(errors[i].text.find("data of 100 bytes is shorter than height x step"), std::string::npos)
        << errors[i].text;
  }
  EXPECT_EQ(Access::frameCount(*view_), 1);
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(vexa_test::linesWithText(log_.lines(), statsLine(1, "bgr8", 640, 480, "min=0 max=0 mean=0.0")).size(), 1u);
}

}  // namespace

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "rgb_monitor_view_test");
}
