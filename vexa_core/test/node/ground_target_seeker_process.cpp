// ground_target_seeker as its own process under simulated time, driven over its topics frame by
// frame (a frame is published, then its debug image awaited): the start-up lines, one whole task,
// start-up without a display, windows on Qt's offscreen platform, and bad frames. The detailed
// frame-by-frame rules are covered in-process (ground_target_seeker_detector).
#include "vexa_test.h"

#include <cv_bridge/cv_bridge.h>
#include <geometry_msgs/PointStamped.h>
#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <sensor_msgs/Image.h>
#include <std_msgs/Empty.h>

#include <functional>
#include <memory>
#include <regex>

namespace
{
using vexa_test::LogLine;
using vexa_test::linesContaining;
using vexa_test::linesWithText;

// Used twice: start() passes it to the program as its image topic, and readyLine() expects it back
// in the start-up log.
const char* kImageTopic = "/test_downward/image_raw";
// Logged as a warning in the runs here, since start() gives no font path. The whole-task test
// allows it as the only line that is not INFO.
const char* kFontFallback = "[DOWNWARD] font_path is empty or unusable. The overlay label will fall back to TARGET.";
const char* kActivated = "[DOWNWARD] Detection task activated.";
const char* kDropped = "[DOWNWARD] Drop complete. Clearing held ground-target overlay.";
const char* kLocked = "[DOWNWARD] Black target recognized and centered. Holding overlay until drop complete.";
const char* kNoDisplay =
    "[DOWNWARD] No display (DISPLAY is not set): windows are off; running as with show_gui false.";
// Channel order is blue, green, red, so yellow is (0, 255, 255). The pixels compared with these
// come from images that frame() has converted to bgr8.
const cv::Vec3b kGreen(0, 255, 0), kYellow(0, 255, 255), kOrange(0, 165, 255);

std::string readyLine() { return std::string("[DOWNWARD] Ready. Image topic: ") + kImageTopic; }
// The bound printed is the one in force after correction: a parameter of 300 shows up as "V <=
// 255". start() waits for this line, so its argument must be the corrected value, not the one
// passed in.
std::string vLine(int v)
{
  return "[DOWNWARD] Black target mode: V <= " + std::to_string(v) + ", no requirement on the color inside the target.";
}

// Keeps only the tagged lines, so that other output of the process cannot shift the indexes and
// counts the start-up tests rely on.
std::vector<LogLine> downwardLines(const std::vector<LogLine>& lines) { return linesContaining(lines, "[DOWNWARD]"); }

// Counts exact matches only, so a pixel blended at the edge of a letter or ring is not counted.
// The image must be 8-bit with three channels, as at<cv::Vec3b> reads it without conversion.
int countColour(const cv::Mat& img, const cv::Vec3b& colour)
{
  int n = 0;
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x)
      n += img.at<cv::Vec3b>(y, x) == colour;
  return n;
}

// Runs one program process per test. A test calls start() first, then alternates signals and
// frames; each helper waits for the program's reaction before it returns, which makes the order of
// events certain although they travel on separate topics.
class SeekerProcess : public ::testing::Test
{
protected:
  // Recorders and publishers exist before the program does, so start() only has to wait for the
  // connections.
  SeekerProcess()
    : clock_(nh_, 50.0)
    , debug_(nh_, "/vexa/downward/debug_image")
    , targets_(nh_, "/vexa/downward/target")
    , done_(nh_, "/vexa/downward_detection_done")
  {
    image_pub_ = nh_.advertise<sensor_msgs::Image>(kImageTopic, 1);
    trigger_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/trigger_downward_detection", 1);
    drop_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/drop_complete", 1);
  }
  // The program is stopped before its parameters are deleted. node_ is null when a test was
  // skipped before start(), hence the check.
  ~SeekerProcess() override
  {
    if (node_)
      node_->stop();
    ros::param::del("/ground_target_seeker");
  }

  // Starts the program with these extra arguments and waits until it is connected both ways.
  void start(std::vector<std::string> args, int black_v_max = 110)
  {
    // Arguments of the form _name:=value are stored on the parameter server and outlive the
    // process. Clearing them here keeps a value left by an earlier run from replacing a default
    // this test counts on.
    ros::param::del("/ground_target_seeker");
    args.push_back(std::string("_image_topic:=") + kImageTopic);
    node_.reset(new vexa_test::NodeProcess("ground_target_seeker", args));
    // The value bound is the last of the start-up lines, so once it is seen the tests can check
    // the number and order of the lines before it. A failed ASSERT leaves only start(), not the
    // calling test.
    ASSERT_TRUE(node_->waitForLine(vLine(black_v_max))) << node_->output();
    ASSERT_TRUE(vexa_test::waitForSubscribers(image_pub_));
    ASSERT_TRUE(vexa_test::waitForSubscribers(trigger_pub_));
    ASSERT_TRUE(vexa_test::waitForSubscribers(drop_pub_));
    // Without this wait the first debug image or target could be published before the recorder is
    // connected, and be lost.
    ASSERT_TRUE(vexa_test::waitFor([&] { return debug_.connected() && targets_.connected() && done_.connected(); }));
  }

  // Builds a 640x480 frame of light grey (value 200, above the default bound of 110) with a filled
  // black disc (value 0). Radius 0 leaves the plain background, which is how the tests show a
  // frame without the target.
  static sensor_msgs::ImagePtr discImage(const ros::Time& stamp, cv::Point centre, int radius)
  {
    cv::Mat img(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
    if (radius > 0)
      cv::circle(img, centre, radius, cv::Scalar(0, 0, 0), -1, cv::LINE_8);
    std_msgs::Header header;
    header.stamp = stamp;
    header.frame_id = "downward_camera";
    return cv_bridge::CvImage(header, "bgr8", img).toImageMsg();
  }

  // Publishes one frame at the next clock step and waits for its debug image; returns the drawn
  // frame (empty if none came).
  cv::Mat frame(cv::Point centre, int radius,
                const std::function<void(sensor_msgs::Image&)>& spoil = nullptr, bool expect_debug = true)
  {
    // Each frame gets its own stamp, 0.1 s after the last one. The stamp is the key by which debug
    // images and targets are matched to frames, so two frames must not share one.
    clock_.advance(0.1);
    const ros::Time stamp = clock_.now();
    auto msg = discImage(stamp, centre, radius);
    // Runs on the finished message, so a test can break single fields while the rest stays valid.
    if (spoil)
      spoil(*msg);
    image_pub_.publish(msg);
    // Frames that are expected to fail are recorded as well; sent_ equals the list of debug images
    // only in a test that sends good frames.
    sent_.push_back(stamp);
    if (!expect_debug)
      return cv::Mat();
    sensor_msgs::Image debug;
    // Searches by stamp instead of taking the newest image, so a late answer to an earlier frame
    // is not mistaken for this one.
    const bool arrived = vexa_test::waitFor([&] {
      for (const auto& m : debug_.messages())
        if (m.header.stamp == stamp)
        {
          debug = m;
          return true;
        }
      return false;
    });
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. The
    // caller then gets an empty image.
    EXPECT_TRUE(arrived) << "no debug image for the frame at " << stamp;
    return arrived ? cv_bridge::toCvCopy(debug, "bgr8")->image : cv::Mat();
  }

  // Waits for the target message of the frame stamped `stamp`.
  bool targetFor(const ros::Time& stamp)
  {
    return vexa_test::waitFor([&] {
      for (const auto& m : targets_.messages())
        if (m.header.stamp == stamp)
          return true;
      return false;
    });
  }

  // Publishes and waits until the given log line has appeared once more than before. Counting
  // first matters in the second task, where the line of the first one is already in the log. The
  // wait also proves that the program has handled the signal before the next frame is sent; two
  // topics have no order between them.
  void signal(ros::Publisher& pub, const char* line)
  {
    const size_t before = linesWithText(node_->lines(), line).size();
    pub.publish(std_msgs::Empty());
    ASSERT_TRUE(vexa_test::waitFor([&] { return linesWithText(node_->lines(), line).size() == before + 1; }))
        << line;
  }
  void trigger() { signal(trigger_pub_, kActivated); }
  void dropComplete() { signal(drop_pub_, kDropped); }

  // Declared first because the clock, the recorders and the publishers are built from it, and
  // members are initialised in order of declaration.
  ros::NodeHandle nh_;
  vexa_test::SimClock clock_;
  vexa_test::Recorder<sensor_msgs::Image> debug_;
  vexa_test::Recorder<geometry_msgs::PointStamped> targets_;
  vexa_test::Recorder<std_msgs::Empty> done_;
  ros::Publisher image_pub_, trigger_pub_, drop_pub_;
  std::unique_ptr<vexa_test::NodeProcess> node_;
  std::vector<ros::Time> sent_;
};

TEST_F(SeekerProcess, StartsWithTheFontLineThenReadyThenTheCorrectedValueBound)
{
  // 300 lies above the largest 8-bit value, so the program is expected to report 255; the second
  // argument tells start() to wait for that.
  start({ "_show_gui:=false", "_black_v_max:=300" }, 255);
  const auto lines = downwardLines(node_->lines());
  ASSERT_EQ(lines.size(), 3u) << node_->output();
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].text, kFontFallback);
  EXPECT_EQ(lines[1].level, "INFO");
  EXPECT_EQ(lines[1].text, readyLine());
  EXPECT_EQ(lines[2].level, "INFO");
  EXPECT_EQ(lines[2].text, vLine(255));
  EXPECT_TRUE(node_->running());
}

TEST_F(SeekerProcess, WholeTaskFromStandbyThroughLockAndHoldBackToStandby)
{
  start({ "_show_gui:=false", "_required_stable_frames:=3" });
  // The image centre is (320, 240), so this disc is 20 px right of it and 15 px above: off centre
  // enough to give the targets a sign to check, yet still within the tolerance for a lock.
  const cv::Point centred(340, 225);

  // Standby: frames come back with the standby text, a disc or not.
  cv::Mat img = frame(centred, 60);
  EXPECT_GT(countColour(img, kYellow), 50);
  EXPECT_EQ(countColour(img, kGreen), 0);

  // Search: first without the target, then three centred detections lock.
  trigger();
  img = frame(centred, 0);
  EXPECT_GT(countColour(img, kOrange), 50);
  std::vector<ros::Time> detected;
  for (int i = 0; i < 3; ++i)
  {
    img = frame(centred, 60);
    detected.push_back(sent_.back());
    // Each detection must draw in green, not only the one that locks.
    EXPECT_GT(countColour(img, kGreen), 500) << "detection " << i;
  }
  // required_stable_frames is 3, so the third detection in a row has to produce both the done
  // message and the locked line.
  ASSERT_TRUE(done_.waitForCount(1));
  ASSERT_TRUE(node_->waitForLine(kLocked));

  // Hold: the ring stays, also on a frame without the target.
  img = frame(centred, 0);
  // The pixel (410, 225) is 70 px right of the held centre and so 10 px outside the disc's radius
  // of 60, where the ring is drawn.
  EXPECT_EQ(img.at<cv::Vec3b>(centred.y, centred.x + 70), kGreen);
  // A smaller disc elsewhere must neither move the ring nor count as a detection; the comparison
  // of targets below would show an extra message.
  img = frame({ 100, 100 }, 40);
  EXPECT_EQ(img.at<cv::Vec3b>(centred.y, centred.x + 70), kGreen);

  // Drop complete: standby again.
  dropComplete();
  img = frame(centred, 60);
  EXPECT_GT(countColour(img, kYellow), 50);
  EXPECT_EQ(countColour(img, kGreen), 0);

  // A second task; its lock is also the point after which every earlier message has arrived
  // (each topic's messages arrive in order).
  trigger();
  for (int i = 0; i < 3; ++i)
  {
    frame(centred, 60);
    detected.push_back(sent_.back());
  }
  ASSERT_TRUE(done_.waitForCount(2));
  ASSERT_TRUE(targetFor(detected.back()));

  EXPECT_EQ(done_.size(), 2u);
  const auto targets = targets_.messages();
  // Six detections, three per task. Equal sizes also prove that the standby and hold frames that
  // showed a disc sent no target.
  ASSERT_EQ(targets.size(), detected.size());
  for (size_t i = 0; i < targets.size(); ++i)
  {
    EXPECT_EQ(targets[i].header.stamp, detected[i]) << i;
    EXPECT_EQ(targets[i].header.frame_id, "downward_camera") << i;
    // The point is the offset from the image centre in pixels, with the radius as z: 340 - 320 =
    // 20, 225 - 240 = -15, and 60.
    EXPECT_EQ(targets[i].point.x, 20) << i;
    EXPECT_EQ(targets[i].point.y, -15) << i;
    EXPECT_EQ(targets[i].point.z, 60) << i;
  }
  // Every frame came back once, in order.
  const auto debug = debug_.messages();
  ASSERT_EQ(debug.size(), sent_.size());
  for (size_t i = 0; i < debug.size(); ++i)
    EXPECT_EQ(debug[i].header.stamp, sent_[i]) << i;
  EXPECT_EQ(linesWithText(node_->lines(), kLocked).size(), 2u);
  for (const auto& l : node_->lines())
    EXPECT_TRUE(l.level == "INFO" || l.text == kFontFallback) << l.level << " " << l.text;
}

TEST_F(SeekerProcess, WithoutADisplayShowGuiTrueRunsWithoutWindows)
{
  // Must be set before start(), so that the program is launched without them, and must live until
  // the end of the test.
  const vexa_test::ScopedEnv no_display("DISPLAY", nullptr), no_platform("QT_QPA_PLATFORM", nullptr);
  // show_gui is true by default; the process would abort at its first window.
  start({ "_required_stable_frames:=1" });
  const auto lines = downwardLines(node_->lines());
  // The font warning, the display warning, the ready line and the value bound, in that order.
  ASSERT_EQ(lines.size(), 4u) << node_->output();
  EXPECT_EQ(lines[0].text, kFontFallback);
  EXPECT_EQ(lines[1].level, "WARN");
  EXPECT_EQ(lines[1].text, kNoDisplay);
  EXPECT_EQ(lines[2].text, readyLine());

  EXPECT_FALSE(frame({ 320, 240 }, 60).empty());
  trigger();
  EXPECT_FALSE(frame({ 320, 240 }, 60).empty());
  EXPECT_TRUE(targetFor(sent_.back()));
  EXPECT_TRUE(done_.waitForCount(1));
  EXPECT_FALSE(frame({ 320, 240 }, 60).empty());
  EXPECT_TRUE(node_->running());
}

TEST_F(SeekerProcess, WithWindowsOnQtsOffscreenPlatformEveryModeShowsAndTheProgramEndsCleanly)
{
  // Qt's offscreen platform: a display without an X server. OpenCV built with another toolkit
  // (GTK on Ubuntu's ROS Noetic) does not know it.
  if (!std::regex_search(cv::getBuildInformation(), std::regex("QT:\\s+YES")))
    GTEST_SKIP() << "OpenCV's windows are not Qt's here";
  const vexa_test::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  // With two stable frames required, the frames below pass through standby, search, lock and hold,
  // so each mode draws its windows once or more.
  start({ "_show_gui:=true", "_show_mask_debug:=true", "_required_stable_frames:=2" });
  EXPECT_TRUE(linesWithText(node_->lines(), kNoDisplay).empty());

  EXPECT_FALSE(frame({ 320, 240 }, 60).empty());  // standby
  trigger();
  EXPECT_FALSE(frame({ 320, 240 }, 0).empty());   // search, masks shown
  EXPECT_FALSE(frame({ 320, 240 }, 60).empty());
  EXPECT_FALSE(frame({ 320, 240 }, 60).empty());  // lock
  EXPECT_TRUE(done_.waitForCount(1));
  EXPECT_FALSE(frame({ 320, 240 }, 60).empty());  // hold
  ASSERT_TRUE(node_->running());
  // Stopped here and not left to the destructor, because the exit status is checked next.
  node_->stop();
  EXPECT_EQ(node_->exitStatus(), 0) << node_->output();
}

TEST_F(SeekerProcess, BadFramesAreRefusedWithAnErrorAndTheProgramGoesOn)
{
  start({ "_show_gui:=false", "_required_stable_frames:=3" });
  // One way to break a frame and a piece of the error text it must cause.
  struct Row
  {
    const char* what;
    std::function<void(sensor_msgs::Image&)> spoil;
    const char* says;
  };
  // A good frame has a step of 640 x 3 = 1920 and 1920 x 480 = 921600 bytes, so one byte less
  // gives the 921599 in the first text. A step of 640 holds only a third of a row.
  const Row rows[] = {
    { "data one byte short", [](sensor_msgs::Image& m) { m.data.resize(m.data.size() - 1); },
      "data of 921599 bytes is shorter than height x step" },
    { "step shorter than a row", [](sensor_msgs::Image& m) { m.step = 640; },
      "step 640 is shorter than one row of 640x480 bgr8" },
    { "zero width", [](sensor_msgs::Image& m) { m.width = 0; }, "image of zero width or height (0x480)" },
    { "zero height", [](sensor_msgs::Image& m) { m.height = 0; }, "image of zero width or height (640x0)" },
    { "unknown encoding", [](sensor_msgs::Image& m) { m.encoding = "no_such_encoding"; }, "no_such_encoding" },
    { "8UC0", [](sensor_msgs::Image& m) { m.encoding = "8UC0"; }, "Unknown encoding 8UC0" },
    { "16UC0", [](sensor_msgs::Image& m) { m.encoding = "16UC0"; }, "Unknown encoding 16UC0" },
    { "32FC0", [](sensor_msgs::Image& m) { m.encoding = "32FC0"; }, "Unknown encoding 32FC0" },
    { "8SC0", [](sensor_msgs::Image& m) { m.encoding = "8SC0"; }, "Unknown encoding 8SC0" },
    { "16-bit frame with an odd step",
      [](sensor_msgs::Image& m) {
        // A mono16 row needs 640 x 2 = 1280 bytes. The step of 1281 is long enough and the data
        // matches it, so the size checks pass and only the odd step is left to refuse.
        m.encoding = "mono16";
        m.step = 1281;
        m.data.assign(480 * 1281, 0);
      },
      "Step must be a multiple" },
  };
  trigger();
  frame({ 320, 240 }, 60);
  for (const auto& row : rows)
  {
    // No debug image will come, so the test waits for the error line instead. Waiting after each
    // row also keeps frames from replacing one another in the publisher's queue of one.
    frame({ 320, 240 }, 60, row.spoil, false);
    ASSERT_TRUE(vexa_test::waitFor([&] {
      for (const auto& l : node_->lines())
        if (l.level == "ERROR" && l.text.find(row.says) != std::string::npos)
          return true;
      return false;
    })) << row.what << "\n"
        << node_->output();
  }
  const auto errors = linesContaining(node_->lines(), "[DOWNWARD] cv_bridge exception: ");
  // One error for each of the ten rows: none was reported twice.
  EXPECT_EQ(errors.size(), 10u);
  for (const auto& e : errors)
    EXPECT_EQ(e.level, "ERROR") << e.text;

  // Still running, and the run of centred detections survived: two more detections lock. No bad
  // frame came back.
  frame({ 320, 240 }, 60);
  // With the detection made before the bad frames this is the third, so the lock proves that a
  // refused frame does not reset the run.
  frame({ 320, 240 }, 60);
  EXPECT_TRUE(done_.waitForCount(1));
  // Three good frames were sent among ten bad ones, and only those three came back.
  EXPECT_EQ(debug_.size(), 3u);
  EXPECT_TRUE(node_->running());
}

TEST_F(SeekerProcess, AnOpenCvErrorInTheDetectionSkipsEachFrameButNotTheProgram)
{
  // A dp of 0.0 makes the detection itself raise an OpenCV error, while the image conversion
  // before it still succeeds.
  start({ "_show_gui:=false", "_dp:=0.0" });
  trigger();
  frame({ 320, 240 }, 60, nullptr, false);
  ASSERT_TRUE(vexa_test::waitFor([&] {
    return !linesContaining(node_->lines(), "[DOWNWARD] OpenCV error, frame skipped: ").empty();
  })) << node_->output();
  EXPECT_EQ(linesContaining(node_->lines(), "[DOWNWARD] OpenCV error, frame skipped: ")[0].level, "ERROR");
  // Standby needs no detection: frames come back again, and only they do.
  dropComplete();
  EXPECT_FALSE(frame({ 320, 240 }, 60).empty());
  // The one image is the standby frame; the frame skipped during the search sent none.
  EXPECT_EQ(debug_.size(), 1u);
  EXPECT_TRUE(node_->running());
  EXPECT_EQ(targets_.size(), 0u);
}

}  // namespace

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "ground_target_seeker_process_test");
}
