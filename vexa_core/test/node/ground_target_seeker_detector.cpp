// DownwardVisualDetector built in this process under a ROS master, its callbacks called directly
// with frames drawn here (a black disc on a light ground) and time set with ros::Time::setNow:
// the parameter corrections, the label font outcomes, the task modes frame by frame (target
// messages, smoothing, centring, lock, missed-frame grace, hold, drop complete), and bad frames.
#include "vexa_core/downward_visual_detector.h"

#include "ground_target_defaults.h"
#include "vexa_test.h"

#include <cv_bridge/cv_bridge.h>
#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <ros/callback_queue.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>

// Gives the tests read access to the detector's members. Each accessor takes a const detector and
// returns by value, so a state read before a frame stays as it was and can be compared with one
// read after it.
struct DownwardVisualDetectorTestAccess
{
  using D = DownwardVisualDetector;
  static std::map<std::string, double> numbers(const D& d)
  {
    // The keys are the ROS parameter names, so one name in a test row both sets a parameter and
    // finds the member it should land in. Integer members are widened to double, which holds an
    // int exactly, and that is why the tests can compare with EXPECT_EQ.
    return { { "dp", d.dp_ },
             { "min_dist", d.min_dist_ },
             { "param1", d.param1_ },
             { "param2", d.param2_ },
             { "min_radius", d.min_radius_ },
             { "max_radius", d.max_radius_ },
             { "center_tolerance_px", d.center_tolerance_px_ },
             { "required_stable_frames", d.required_stable_frames_ },
             { "median_blur_size", d.median_blur_size_ },
             { "max_missed_frames", d.max_missed_frames_ },
             { "target_box_padding_px", d.target_box_padding_px_ },
             { "circle_smoothing_alpha", d.circle_smoothing_alpha_ },
             { "black_v_max", d.black_v_max_ },
             { "morphology_kernel_size", d.morphology_kernel_size_ },
             { "close_iterations", d.close_iterations_ },
             { "open_iterations", d.open_iterations_ },
             { "min_contour_area", d.min_contour_area_ },
             { "min_contour_circularity", d.min_contour_circularity_ },
             { "min_ellipse_aspect_ratio", d.min_ellipse_aspect_ratio_ },
             { "min_black_band_ratio", d.min_black_band_ratio_ },
             { "contour_score_weight", d.contour_score_weight_ },
             { "black_ratio_score_weight", d.black_ratio_score_weight_ } };
  }
  static std::map<std::string, std::string> strings(const D& d)
  {
    return { { "image_topic", d.image_topic_ }, { "window_name", d.window_name_ }, { "font_path", d.font_path_ } };
  }
  static bool showGui(const D& d) { return d.show_gui_; }
  static bool showMaskDebug(const D& d) { return d.show_mask_debug_; }
  static bool fontReady(const D& d) { return d.chinese_font_ready_; }
  static vexa::DownwardTaskState state(const D& d) { return d.taskState(); }
  static vexa::DownwardFrameSettings settings(const D& d) { return d.frameSettings(); }
  static vexa::BlackTargetParams params(const D& d) { return d.blackTargetParams(); }
};
using Access = DownwardVisualDetectorTestAccess;

namespace
{
using vexa_test::LogLine;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Base, in seconds, for the clock and the frame stamps. The clock stays here after SetUp; the
// tests move only the stamps of the frames they feed.
const double kT0 = 100.0;
const char* kFontFallback = "[DOWNWARD] font_path is empty or unusable. The overlay label will fall back to TARGET.";
const char* kActivated = "[DOWNWARD] Detection task activated.";
const char* kDropped = "[DOWNWARD] Drop complete. Clearing held ground-target overlay.";
const char* kLocked = "[DOWNWARD] Black target recognized and centered. Holding overlay until drop complete.";
// The font test has a row that expects this file to load, so it must be installed on the machine
// that runs the tests.
const char* kCjkFont = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// Expected start-up mode line. It takes the value after correction: a black_v_max of 300 must be
// logged as "V <= 255".
std::string vLine(int v)
{
  return "[DOWNWARD] Black target mode: V <= " + std::to_string(v) + ", no requirement on the color inside the target.";
}

// A light grey frame with a black disc of `radius` at `centre` (no disc for radius 0).
sensor_msgs::ImagePtr discFrame(double stamp, cv::Point centre, int radius, cv::Size size = cv::Size(640, 480))
{
  cv::Mat img(size, CV_8UC3, cv::Scalar(200, 200, 200));
  // The guard matters because a filled circle of radius 0 can still mark its centre pixel. LINE_8
  // draws without antialiasing, so the frame holds just the two values 0 and 200 and no grey rim
  // that could shift the measured centre or radius.
  if (radius > 0)
    cv::circle(img, centre, radius, cv::Scalar(0, 0, 0), -1, cv::LINE_8);
  std_msgs::Header header;
  header.stamp = ros::Time(stamp);
  header.frame_id = "downward_camera";
  // The message gets its own copy of the pixels, so tests may shorten or replace its data freely.
  // At 640x480 in bgr8 a row takes 640 x 3 = 1920 bytes and the whole frame 480 x 1920 = 921600.
  return cv_bridge::CvImage(header, "bgr8", img).toImageMsg();
}

// Counts the pixels in the area whose three channels all equal the colour exactly; a blended or
// antialiased pixel does not count.
int countColour(const cv::Mat& img, const cv::Vec3b& colour, const cv::Rect& area)
{
  int n = 0;
  // Clips the area to the image, because at() does not check its bounds in release builds. An area
  // wholly outside gives an empty rectangle and a count of 0.
  const cv::Rect a = area & cv::Rect(0, 0, img.cols, img.rows);
  for (int y = a.y; y < a.y + a.height; ++y)
    for (int x = a.x; x < a.x + a.width; ++x)
      n += img.at<cv::Vec3b>(y, x) == colour;
  return n;
}
// Channels are in OpenCV's blue, green, red order, so (0, 255, 255) is yellow and (0, 165, 255) is
// orange. The tests tell the modes apart by them: green for the ring, yellow for the standby text,
// orange for the search text.
const cv::Vec3b kGreen(0, 255, 0), kYellow(0, 255, 255), kOrange(0, 165, 255);
const cv::Rect kStatusArea(15, 15, 400, 35);  // around the status text at (20, 40)

// The detector is rebuilt for every case. Its publishers are this process's only ones on their
// topics, so each rebuild would unadvertise and advertise them again, and the master's late notice
// of the unadvertise can cut the new in-process link to the recorders. Publishers held here for
// the whole run keep each topic advertised throughout.
struct KeepAdvertised
{
  explicit KeepAdvertised(ros::NodeHandle& nh)
    : target(nh.advertise<geometry_msgs::PointStamped>("/vexa/downward/target", 1))
    , done(nh.advertise<std_msgs::Empty>("/vexa/downward_detection_done", 1))
    , debug(nh.advertise<sensor_msgs::Image>("/vexa/downward/debug_image", 1))
  {
  }
  ros::Publisher target, done, debug;
};
// Created by the first SetUp, since advertising needs a running node, and released by main before
// ros::shutdown. Left to static destruction, the publishers would outlive the ROS node.
std::unique_ptr<KeepAdvertised> keep_advertised;

// Fixture for all the cases. A test calls build() to set parameters and make a detector, moves the
// task with trigger() and dropComplete(), and passes frames through feed(), which returns what
// that one frame published. Log text since the last build or clear is read through lines() and
// count().
class Detector : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!keep_advertised)
      keep_advertised.reset(new KeepAdvertised(nh_));
    // Parameters live on the master and outlast the object that set them, so the node's private
    // namespace is emptied before each case and again after it.
    ros::param::del(ros::this_node::getName());
    // Must come before the recorders are made: a subscription takes the handle's queue at the time
    // it subscribes. With a queue of its own, the fixture decides when recorded messages are
    // delivered, and no spinner is needed.
    nh_.setCallbackQueue(&queue_);
    debug_.reset(new vexa_test::Recorder<sensor_msgs::Image>(nh_, "/vexa/downward/debug_image"));
    targets_.reset(new vexa_test::Recorder<geometry_msgs::PointStamped>(nh_, "/vexa/downward/target"));
    done_.reset(new vexa_test::Recorder<std_msgs::Empty>(nh_, "/vexa/downward_detection_done"));
    ros::Time::setNow(ros::Time(kT0));
  }
  void TearDown() override
  {
    // The detector goes before its parameters are deleted and before the recorders and handle are
    // destroyed as members.
    detector_.reset();
    ros::param::del(ros::this_node::getName());
  }

  // Builds the detector with these private parameters (show_gui false unless given).
  void build(std::map<std::string, XmlRpc::XmlRpcValue> params = {})
  {
    // Destroys the old detector first. A plain reset(new ...) would construct the new one while
    // the old still existed, and for a moment two detectors would share the same topics.
    detector_.reset();
    // Many tests call build() in a loop, so values from the previous row must go too; otherwise a
    // row that sets one parameter would run with the leftovers of the one before.
    ros::param::del(ros::this_node::getName());
    // Windows stay off unless a test asks for them, so most cases need no display. The map was
    // passed by value, so the added entry does not reach the caller's row.
    if (!params.count("show_gui"))
      params["show_gui"] = false;
    for (const auto& p : params)
      ros::param::set("~" + p.first, p.second);
    // Cleared right before construction, so the captured log opens with this detector's start-up
    // lines. Several tests rely on that order and index into lines().
    log_.clear();
    detector_.reset(new DownwardVisualDetector);
  }

  void trigger() { detector_->triggerCallback(boost::make_shared<std_msgs::Empty>()); }
  void dropComplete() { detector_->dropCompleteCallback(boost::make_shared<std_msgs::Empty>()); }

  // What one frame gave: everything published for it reaches the recorders at once (in-process
  // delivery), so this is exact per frame.
  struct Outcome
  {
    // The number of messages is kept beside the last message itself, so a frame that publishes
    // twice shows up as 2 and does not pass for a single one.
    int debug_images = 0;
    int targets = 0;
    int done = 0;
    sensor_msgs::Image debug;
    geometry_msgs::PointStamped target;
    // Stays empty when the frame gave no debug image, so callers must check debug_images before
    // reading a pixel.
    cv::Mat image;
  };
  // Runs one frame through the image callback and collects what it published. The order matters:
  // drain and clear what came earlier, call the callback, drain again, then count.
  Outcome feed(const sensor_msgs::ImageConstPtr& frame)
  {
    // Delivers messages still waiting from earlier work, so that the clears below drop them.
    // Without this they would arrive in the second callAvailable and be counted for this frame.
    queue_.callAvailable();
    debug_->clear();
    targets_->clear();
    done_->clear();
    detector_->imageCallback(frame);
    queue_.callAvailable();
    Outcome o;
    o.debug_images = static_cast<int>(debug_->size());
    o.targets = static_cast<int>(targets_->size());
    o.done = static_cast<int>(done_->size());
    if (o.debug_images > 0)
    {
      o.debug = debug_->messages().back();
      o.image = cv_bridge::toCvCopy(o.debug, "bgr8")->image;
    }
    // With no message, target keeps its zero defaults. Zero offsets are also a valid reading for a
    // disc at the exact centre, so the count has to be tested first.
    if (o.targets > 0)
      o.target = targets_->messages().back();
    return o;
  }

  Lines lines() const { return vexa_test::taggedLines(log_.lines(), "[DOWNWARD]"); }
  size_t count(const std::string& text) const { return vexa_test::linesWithText(log_.lines(), text).size(); }

  // Declared first and so destroyed last: the handle and the recorders' subscriptions refer to
  // this queue until they are gone.
  ros::CallbackQueue queue_;
  ros::NodeHandle nh_;
  vexa_test::LogCapture log_;
  std::unique_ptr<vexa_test::Recorder<sensor_msgs::Image>> debug_;
  std::unique_ptr<vexa_test::Recorder<geometry_msgs::PointStamped>> targets_;
  std::unique_ptr<vexa_test::Recorder<std_msgs::Empty>> done_;
  // Declared last, so it is destroyed before the recorders, the log capture and the handle even
  // where it has not been reset.
  std::unique_ptr<DownwardVisualDetector> detector_;
};

// ------------------------------------------------------------------ parameters and start-up

TEST_F(Detector, ParametersAreReadIntoTheirMembersAndCorrected)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::map<std::string, double>& defaults = vexa_test::groundTargetDefaults();
  // Every parameter set to a value of its own that needs no correction, integers as integers and
  // doubles as doubles as a YAML file gives them: each must land in its own member.
  const std::pair<const char*, XmlRpc::XmlRpcValue> values[] = {
    { "dp", 1.7 },
    { "min_dist", 55.5 },
    { "param1", 91.0 },
    { "param2", 23.0 },
    { "min_radius", 12 },
    { "max_radius", 240 },
    { "center_tolerance_px", 33 },
    { "required_stable_frames", 4 },
    { "median_blur_size", 9 },
    { "max_missed_frames", 7 },
    { "target_box_padding_px", 6 },
    { "circle_smoothing_alpha", 0.6 },
    { "black_v_max", 80 },
    { "morphology_kernel_size", 3 },
    { "close_iterations", 4 },
    { "open_iterations", 3 },
    { "min_contour_area", 321.0 },
    { "min_contour_circularity", 0.3 },
    { "min_ellipse_aspect_ratio", 0.7 },
    { "min_black_band_ratio", 0.25 },
    { "contour_score_weight", 150.0 },
    { "black_ratio_score_weight", 250.0 },
  };
  std::map<std::string, XmlRpc::XmlRpcValue> own;
  std::map<std::string, double> own_expected;
  for (auto v : values)
  {
    own[v.first] = v.second;
    // XmlRpcValue throws when it is converted to a type it does not hold, so the stored type picks
    // the conversion and an integer is widened only after it has been read as one.
    own_expected[v.first] = v.second.getType() == XmlRpc::XmlRpcValue::TypeInt ? static_cast<int>(v.second)
                                                                                : static_cast<double>(v.second);
  }

  // One parameter set and the members it should change. A row lists differences alone; the loop
  // lays them over a copy of the defaults and checks the full set, so a value that lands in the
  // wrong member is noticed there as well.
  struct Row
  {
    const char* what;
    std::map<std::string, XmlRpc::XmlRpcValue> params;
    std::map<std::string, double> expected;  // members that differ from the defaults
  };
  auto p = [](const char* name, XmlRpc::XmlRpcValue v) { return std::make_pair(std::string(name), v); };
  // Kernel sizes are raised to their minimum (3 for the blur, 1 for morphology) and then made odd
  // by going up: 4 becomes 5, 6 becomes 7. min_radius is corrected before max_radius, which must
  // exceed it by at least 1: -5 and 0 become 1 and 2, while a max_radius of 0 alone becomes 31,
  // one above the default minimum of 30. NaN ends at the upper bound 1.0 in the four clamped
  // doubles.
  const std::vector<Row> rows = {
    { "defaults", {}, {} },
    { "each value to its member", own, own_expected },
    { "median_blur_size -7", { p("median_blur_size", -7) }, { { "median_blur_size", 3 } } },
    { "median_blur_size 0", { p("median_blur_size", 0) }, { { "median_blur_size", 3 } } },
    { "median_blur_size 1", { p("median_blur_size", 1) }, { { "median_blur_size", 3 } } },
    { "median_blur_size 2", { p("median_blur_size", 2) }, { { "median_blur_size", 3 } } },
    { "median_blur_size 3", { p("median_blur_size", 3) }, { { "median_blur_size", 3 } } },
    { "median_blur_size 4", { p("median_blur_size", 4) }, { { "median_blur_size", 5 } } },
    { "median_blur_size 6", { p("median_blur_size", 6) }, { { "median_blur_size", 7 } } },
    { "morphology_kernel_size -4", { p("morphology_kernel_size", -4) }, { { "morphology_kernel_size", 1 } } },
    { "morphology_kernel_size 0", { p("morphology_kernel_size", 0) }, { { "morphology_kernel_size", 1 } } },
    { "morphology_kernel_size 1", { p("morphology_kernel_size", 1) }, { { "morphology_kernel_size", 1 } } },
    { "morphology_kernel_size 2", { p("morphology_kernel_size", 2) }, { { "morphology_kernel_size", 3 } } },
    { "morphology_kernel_size 6", { p("morphology_kernel_size", 6) }, { { "morphology_kernel_size", 7 } } },
    { "black_v_max 300", { p("black_v_max", 300) }, { { "black_v_max", 255 } } },
    { "black_v_max -5", { p("black_v_max", -5) }, { { "black_v_max", 0 } } },
    { "iterations -2", { p("close_iterations", -2), p("open_iterations", -2) },
      { { "close_iterations", 0 }, { "open_iterations", 0 } } },
    { "min_radius 0", { p("min_radius", 0) }, { { "min_radius", 1 } } },
    { "max_radius equal to min_radius", { p("min_radius", 40), p("max_radius", 40) },
      { { "min_radius", 40 }, { "max_radius", 41 } } },
    { "max_radius 0", { p("max_radius", 0) }, { { "max_radius", 31 } } },
    { "min_radius -5, max_radius 0", { p("min_radius", -5), p("max_radius", 0) },
      { { "min_radius", 1 }, { "max_radius", 2 } } },
    { "required_stable_frames 0", { p("required_stable_frames", 0) }, { { "required_stable_frames", 1 } } },
    { "max_missed_frames -1", { p("max_missed_frames", -1) }, { { "max_missed_frames", 0 } } },
    { "target_box_padding_px -3", { p("target_box_padding_px", -3) }, { { "target_box_padding_px", 0 } } },
    { "alpha 0", { p("circle_smoothing_alpha", 0.0) }, { { "circle_smoothing_alpha", 0.05 } } },
    { "alpha 1.5", { p("circle_smoothing_alpha", 1.5) }, { { "circle_smoothing_alpha", 1.0 } } },
    { "alpha 0.05", { p("circle_smoothing_alpha", 0.05) }, { { "circle_smoothing_alpha", 0.05 } } },
    { "alpha 1.0", { p("circle_smoothing_alpha", 1.0) }, { { "circle_smoothing_alpha", 1.0 } } },
    { "not a number in the four double clamps",
      { p("circle_smoothing_alpha", nan), p("min_contour_circularity", nan), p("min_ellipse_aspect_ratio", nan),
        p("min_black_band_ratio", nan) },
      { { "circle_smoothing_alpha", 1.0 },
        { "min_contour_circularity", 1.0 },
        { "min_ellipse_aspect_ratio", 1.0 },
        { "min_black_band_ratio", 1.0 } } },
    { "aspect 0", { p("min_ellipse_aspect_ratio", 0.0) }, { { "min_ellipse_aspect_ratio", 0.1 } } },
    { "aspect 1.2", { p("min_ellipse_aspect_ratio", 1.2) }, { { "min_ellipse_aspect_ratio", 1.0 } } },
    { "circularity and band -0.2", { p("min_contour_circularity", -0.2), p("min_black_band_ratio", -0.2) },
      { { "min_contour_circularity", 0.0 }, { "min_black_band_ratio", 0.0 } } },
    { "negative center tolerance stays", { p("center_tolerance_px", -5) }, { { "center_tolerance_px", -5 } } },
    { "wrong types take the defaults", { p("min_radius", "ten"), p("dp", "fast"), p("black_v_max", "dark") }, {} },
  };

  for (const auto& row : rows)
  {
    build(row.params);
    std::map<std::string, double> expected = defaults;
    for (const auto& e : row.expected)
      expected[e.first] = e.second;
    const auto actual = Access::numbers(*detector_);
    // The loop runs over the expected names, and at() throws if one is absent from the detector's
    // map, so a parameter cannot drop out of the comparison unnoticed.
    for (const auto& e : expected)
      EXPECT_EQ(actual.at(e.first), e.second) << row.what << ": " << e.first;

    // Start-up: the font line, then the ready line and the mode line with the corrected V.
    const Lines expected_lines = { { "WARN", kFontFallback },
                                   { "INFO", "[DOWNWARD] Ready. Image topic: /usb_camera/image_raw" },
                                   { "INFO", vLine(static_cast<int>(expected.at("black_v_max"))) } };
    // Compares the complete list, so an extra tagged line, a lost one or a changed order fails
    // too. The font warning belongs in every row because none of them sets font_path.
    EXPECT_EQ(lines(), expected_lines) << row.what;

    // The detection code gets the corrected values.
    const auto params = Access::params(*detector_);
    EXPECT_EQ(params.median_blur_size, expected.at("median_blur_size")) << row.what;
    EXPECT_EQ(params.max_radius, expected.at("max_radius")) << row.what;
    EXPECT_EQ(params.black_v_max, expected.at("black_v_max")) << row.what;
    EXPECT_EQ(params.min_ellipse_aspect_ratio, expected.at("min_ellipse_aspect_ratio")) << row.what;
  }
}

TEST_F(Detector, StringAndFlagParametersAndTheirDefaults)
{
  build({ { "show_gui", false } });
  EXPECT_EQ(Access::strings(*detector_),
            (std::map<std::string, std::string>{ { "image_topic", "/usb_camera/image_raw" },
                                                 { "window_name", "VEXA Downward Ground Target Detection" },
                                                 { "font_path", "" } }));
  EXPECT_TRUE(Access::showMaskDebug(*detector_));

  // Parameters left out of this second build fall back to their defaults, as build() has removed
  // those of the first. font_path is therefore empty, its warning comes first, and the ready line
  // is at index 1 below.
  build({ { "image_topic", "/cam/down" }, { "window_name", "W" }, { "show_mask_debug", false } });
  EXPECT_EQ(Access::strings(*detector_).at("image_topic"), "/cam/down");
  EXPECT_EQ(Access::strings(*detector_).at("window_name"), "W");
  EXPECT_FALSE(Access::showMaskDebug(*detector_));
  EXPECT_FALSE(Access::showGui(*detector_));
  // The ready line names the topic as configured.
  EXPECT_EQ(lines().at(1).second, "[DOWNWARD] Ready. Image topic: /cam/down");
}

TEST_F(Detector, LabelFontOutcomesAtStartUp)
{
  // A writable array and not a string literal, because mkstemp replaces the X characters in place
  // with the unique name it created.
  char not_font[] = "/tmp/vexa_not_a_font_XXXXXX";
  const int fd = mkstemp(not_font);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "plain text, no font\n", 20), 20);
  close(fd);
  // Extending a name that was unique a moment ago gives a path that should not exist, without
  // creating and deleting a second file.
  const std::string missing = std::string(not_font) + ".missing";

  // What one font_path must lead to. An empty text in font_lines marks a line whose full wording
  // depends on OpenCV; it is checked by its prefix, while the other lines are compared whole.
  struct Row
  {
    const char* what;
    std::string path;
    Lines font_lines;
    bool ready;
    int box_width;
  };
  const Row rows[] = {
    { "empty path", "", { { "WARN", kFontFallback } }, false, 120 },
    { "missing file", missing, { { "WARN", kFontFallback } }, false, 120 },
    { "a file that is no font", not_font, { { "WARN", "" }, { "WARN", kFontFallback } }, false, 120 },
    { "the CJK font", kCjkFont, { { "INFO", std::string("[DOWNWARD] Chinese label font: ") + kCjkFont } }, true, 108 },
  };
  for (const auto& row : rows)
  {
    build({ { "font_path", row.path } });
    Lines got = lines();
    // The 2 stands for the ready and mode lines that follow the font lines. It is an ASSERT
    // because the loop and the check after it index into got.
    ASSERT_EQ(got.size(), row.font_lines.size() + 2) << row.what;
    for (size_t i = 0; i < row.font_lines.size(); ++i)
    {
      EXPECT_EQ(got[i].first, row.font_lines[i].first) << row.what;
      if (row.font_lines[i].second.empty())
      {
        // The load error names the path and carries OpenCV's text.
        const std::string prefix = std::string("[DOWNWARD] Failed to load font ") + row.path + ": ";
        EXPECT_EQ(got[i].second.compare(0, prefix.size(), prefix), 0) << got[i].second;
        EXPECT_GT(got[i].second.size(), prefix.size()) << row.what;
        // OpenCV's text ends in a line break, which would split the line in two.
        EXPECT_EQ(got[i].second.find('\n'), std::string::npos) << got[i].second;
      }
      else
      {
        EXPECT_EQ(got[i].second, row.font_lines[i].second) << row.what;
      }
    }
    EXPECT_EQ(got[row.font_lines.size()].second, "[DOWNWARD] Ready. Image topic: /usb_camera/image_raw") << row.what;
    EXPECT_EQ(Access::fontReady(*detector_), row.ready) << row.what;

    // The overlay's label box width follows the outcome (padding 10, the worked case).
    cv::Mat img(480, 640, CV_8UC3, cv::Scalar(90, 60, 30));
    detector_->drawTargetOverlay(img, cv::Vec3f(320.f, 240.f, 50.f), cv::Scalar(0, 255, 0), 3);
    // Row 143 crosses the label box, so counting its (20, 20, 20) pixels gives the box's width:
    // 108 with the loaded font, 120 with the fallback text. The ground colour (90, 60, 30) was
    // chosen in the image above and cannot be mistaken for the box.
    EXPECT_EQ(countColour(img, cv::Vec3b(20, 20, 20), cv::Rect(0, 143, 640, 1)), row.box_width) << row.what;
  }
  std::remove(not_font);
}

// ------------------------------------------------------------------ the task, frame by frame

// A script of events and what each frame must give.
//   events:   t trigger, x drop complete, D centred disc, O off-centre disc, M frame without a
//             target, B frame with a buffer shorter than its header says
//   outcomes (one per frame): Y standby text, T target message and ring, L target message, ring
//             and the done message (the lock), R ring without a target message (hold or grace),
//             S search text, - nothing published
struct Script
{
  // One scripted run on a fresh detector. The two strings differ in length when there are task
  // events, since t and x consume no outcome: "tDDxD" holds three frames and so pairs with the
  // three outcomes "LRY".
  const char* what;
  std::map<std::string, XmlRpc::XmlRpcValue> params;
  const char* events;
  const char* outcomes;
};

TEST_F(Detector, TaskModesFrameByFrame)
{
  auto p = [](std::initializer_list<std::pair<const std::string, XmlRpc::XmlRpcValue>> l) {
    return std::map<std::string, XmlRpc::XmlRpcValue>(l);
  };
  // The grace rows show how the counts work together. With 4 frames required and a grace of 5, two
  // detections bring the count to 2, five misses leave it there, and the next two detections make
  // 3 and 4, which locks. With 3 required, a sixth miss clears the count, so three new detections
  // are needed. With grace 0 the first miss already does that.
  const Script scripts[] = {
    { "standby passes frames through", {}, "DDM", "YYY" },
    { "lock on the 3rd centred detection, then hold", p({ { "required_stable_frames", 3 } }), "tDDDDD", "TTLRR" },
    { "lock on the first frame with 1 required", p({ { "required_stable_frames", 1 } }), "tDD", "LR" },
    { "a trigger during hold releases it", p({ { "required_stable_frames", 2 } }), "tDDDtDDD", "TLRTLR" },
    { "a trigger during search restarts the count", p({ { "required_stable_frames", 3 } }), "tDDtDDD", "TTTTL" },
    { "drop complete during search ends it without done", p({ { "required_stable_frames", 3 } }), "tDDxDD", "TTYY" },
    { "drop complete during hold", p({ { "required_stable_frames", 1 } }), "tDDxD", "LRY" },
    { "drop complete in standby", {}, "xDxD", "YY" },
    { "an off-centre detection breaks the run", p({ { "required_stable_frames", 3 } }), "tDDODDD", "TTTTTL" },
    { "grace of 5 keeps the ring and the count",
      p({ { "required_stable_frames", 4 }, { "max_missed_frames", 5 } }), "tDDMMMMMDD", "TTRRRRRTL" },
    { "a 6th miss with grace 5 restarts",
      p({ { "required_stable_frames", 3 }, { "max_missed_frames", 5 } }), "tDDMMMMMMDDD", "TTRRRRRSTTL" },
    { "grace 0: the first miss restarts",
      p({ { "required_stable_frames", 3 }, { "max_missed_frames", 0 } }), "tDDMDDD", "TTSTTL" },
    { "misses before any detection show the search text", p({ { "max_missed_frames", 5 } }), "tMMD", "SST" },
    { "a bad frame inside a run leaves it intact", p({ { "required_stable_frames", 3 } }), "tDDBD", "TT-L" },
    { "a bad frame in standby", {}, "BD", "-Y" },
  };
  // The image centre is (320, 240), so the centred disc lies at offsets (10, -10), whose opposite
  // signs would reveal swapped axes or a flipped one. The other disc is 150 px to the right, which
  // has to stay outside the default tolerance.
  const cv::Point centred(330, 230), off_centre(470, 240);
  const int radius = 60;

  for (const auto& s : scripts)
  {
    // No smoothing here, so that every target message carries the disc's own offsets.
    auto params = s.params;
    params["circle_smoothing_alpha"] = 1.0;
    build(params);
    // Where the ring is expected. Frames without a disc still show the ring at the last detection,
    // so the position is carried from frame to frame.
    cv::Point last_disc = centred;
    const char* expected = s.outcomes;
    int triggers = 0, drops = 0, locks = 0;
    double stamp = kT0;
    for (const char* e = s.events; *e; ++e)
    {
      if (*e == 't')
      {
        trigger();
        ++triggers;
        continue;
      }
      if (*e == 'x')
      {
        dropComplete();
        ++drops;
        continue;
      }
      ASSERT_NE(*expected, '\0') << s.what << ": script has more frames than outcomes";
      // Advances after reading, so the difference between expected and the start of the string,
      // used in the message below, is the frame's number counted from 1.
      const char want = *expected++;
      const std::string at = std::string(s.what) + ", frame " + std::to_string(expected - s.outcomes) + " ('" +
                             *e + "' -> '" + want + "')";
      stamp += 0.1;
      sensor_msgs::ImagePtr frame;
      switch (*e)
      {
        case 'D': frame = discFrame(stamp, centred, radius); break;
        case 'O': frame = discFrame(stamp, off_centre, radius); break;
        case 'M': frame = discFrame(stamp, centred, 0); break;
        case 'B':
          frame = discFrame(stamp, centred, radius);
          // The header still promises 921600 bytes while the buffer now has 921599.
          frame->data.resize(frame->data.size() - 1);
          break;
        default: FAIL() << "unknown event " << *e;
      }
      const Outcome o = feed(frame);

      if (want == '-')
      {
        EXPECT_EQ(o.debug_images, 0) << at;
        EXPECT_EQ(o.targets, 0) << at;
        EXPECT_EQ(o.done, 0) << at;
        // Nothing was published, so there is no image for the checks further down to read.
        continue;
      }
      // Must stop the test on failure, because the pixel checks below would otherwise read from an
      // empty image.
      ASSERT_EQ(o.debug_images, 1) << at;
      EXPECT_EQ(o.debug.header.stamp, frame->header.stamp) << at;
      EXPECT_EQ(o.debug.header.frame_id, "downward_camera") << at;
      EXPECT_EQ(o.debug.encoding, "bgr8") << at;
      EXPECT_EQ(o.image.size(), cv::Size(640, 480)) << at;

      const bool with_target = want == 'T' || want == 'L';
      EXPECT_EQ(o.targets, with_target ? 1 : 0) << at;
      EXPECT_EQ(o.done, want == 'L' ? 1 : 0) << at;
      locks += want == 'L';
      // Updated on detections alone, so that hold and grace frames are checked against the disc
      // found before them.
      if (with_target)
        last_disc = *e == 'O' ? off_centre : centred;
      if (with_target && o.targets == 1)
      {
        const cv::Point c = last_disc;
        EXPECT_EQ(o.target.header.stamp, frame->header.stamp) << at;
        EXPECT_EQ(o.target.header.frame_id, "downward_camera") << at;
        // Offsets are in pixels from the image centre, with x to the right and y downwards: the
        // centred disc gives (10, -10) and the off-centre one (150, 0). The z field carries the
        // radius, not a distance.
        EXPECT_EQ(o.target.point.x, c.x - 320) << at;
        EXPECT_EQ(o.target.point.y, c.y - 240) << at;
        EXPECT_EQ(o.target.point.z, radius) << at;
      }

      const int green = countColour(o.image, kGreen, cv::Rect(0, 0, 640, 480));
      const int yellow = countColour(o.image, kYellow, kStatusArea);
      const int orange = countColour(o.image, kOrange, kStatusArea);
      switch (want)
      {
        case 'Y':
          // The threshold of 50 pixels shows that text of this colour is there without fixing its
          // exact shape, which may change with the font rendering.
          EXPECT_GT(yellow, 50) << at;
          EXPECT_EQ(green, 0) << at;
          // Nothing but the text is drawn on a standby frame.
          EXPECT_EQ(cv::norm(o.image.rowRange(60, 480), cv_bridge::toCvShare(frame)->image.rowRange(60, 480),
                             cv::NORM_INF),
                    0.0)
              << at;
          break;
        case 'S':
          EXPECT_GT(orange, 50) << at;
          EXPECT_EQ(green, 0) << at;
          break;
        default:  // T, L, R: the ring around the last disc at R = 60 + 10, right of its centre
          EXPECT_GT(green, 500) << at;
          // Samples the leftmost point of the ring, at (260, 230) for the centred disc and (400,
          // 240) for the off-centre one. at() takes the row first, hence y before x.
          EXPECT_EQ(o.image.at<cv::Vec3b>(last_disc.y, last_disc.x - radius - 10), kGreen) << at;
          EXPECT_EQ(yellow + orange, 0) << at;
      }
    }
    // Catches a script whose outcomes outnumber its frames; the ASSERT at the top of the frame
    // step catches the reverse.
    EXPECT_EQ(*expected, '\0') << s.what << ": fewer frames than outcomes";
    EXPECT_EQ(count(kActivated), static_cast<size_t>(triggers)) << s.what;
    // A drop complete logs its line in each mode, standby included: the script "xDxD" expects two
    // of them.
    EXPECT_EQ(count(kDropped), static_cast<size_t>(drops)) << s.what;
    EXPECT_EQ(count(kLocked), static_cast<size_t>(locks)) << s.what;
  }
}

TEST_F(Detector, SmoothingStartsFromTheFirstDetectionAndRoundsHalvesAwayFromZero)
{
  struct Row
  {
    const char* what;
    double alpha;
    std::vector<cv::Point> centres;     // one disc of radius 60 per frame
    std::vector<cv::Point> offsets;     // the target message's (x, y)
  };
  // For alpha 0.35 the second x is 0.35 x 300 + 0.65 x 400 = 365, an offset of 45, and y is 0.35 x
  // 240 + 0.65 x 300 = 279, an offset of 39. In the chain x runs 400, 350, 325, so the offsets are
  // 80, 30 and 5; averaging with the last measurement would have given 300 and an offset of -20 at
  // the end.
  const Row rows[] = {
    // First detection as measured; then 0.35 of the new centre and 0.65 of the last smoothed one.
    { "alpha 0.35", 0.35, { { 400, 300 }, { 300, 240 } }, { { 80, 60 }, { 45, 39 } } },
    { "alpha 1.0: no smoothing", 1.0, { { 400, 300 }, { 300, 240 } }, { { 80, 60 }, { -20, 0 } } },
    // 330.5 -> 331 and 240.5 -> 241 (not to the even neighbour, not truncated).
    { "halves", 0.5, { { 330, 240 }, { 331, 241 } }, { { 10, 0 }, { 11, 1 } } },
    // Each detection is smoothed against the last smoothed circle, not the last measurement.
    { "chain of three", 0.5, { { 400, 240 }, { 300, 240 }, { 300, 240 } }, { { 80, 0 }, { 30, 0 }, { 5, 0 } } },
  };
  for (const auto& row : rows)
  {
    // A lock would stop the target messages this test reads. Requiring 100 stable frames rules
    // that out for runs of two or three, and the wide tolerance makes all the discs count as
    // centred.
    build({ { "circle_smoothing_alpha", row.alpha }, { "center_tolerance_px", 1000 },
            { "required_stable_frames", 100 } });
    trigger();
    for (size_t i = 0; i < row.centres.size(); ++i)
    {
      const Outcome o = feed(discFrame(kT0 + i, row.centres[i], 60));
      ASSERT_EQ(o.targets, 1) << row.what << " frame " << i;
      EXPECT_EQ(o.target.point.x, row.offsets[i].x) << row.what << " frame " << i;
      EXPECT_EQ(o.target.point.y, row.offsets[i].y) << row.what << " frame " << i;
      EXPECT_EQ(o.target.point.z, 60) << row.what << " frame " << i;
    }
    // A new trigger: the next detection is again taken as measured.
    trigger();
    const Outcome o = feed(discFrame(kT0 + 10, { 250, 200 }, 60));
    ASSERT_EQ(o.targets, 1) << row.what;
    // 250 - 320 = -70, the raw measurement. Had the smoothed circle survived the trigger, the
    // first row would give 0.35 x 250 + 0.65 x 365 = 324.75, rounded to 325, and so an offset of
    // 5.
    EXPECT_EQ(o.target.point.x, -70) << row.what;
    EXPECT_EQ(o.target.point.y, -40) << row.what;
  }
}

TEST_F(Detector, CentringIsASquareWithInclusiveBoundsAroundTheIntegerCentre)
{
  struct Row
  {
    const char* what;
    int tolerance;
    cv::Size size;
    cv::Point disc;
    bool locks;
  };
  // Each axis is compared by itself: the disc at (370, 290) is 50 px off in both, about 71 px away
  // in a straight line, and still locks with a tolerance of 50. The centre comes from integer
  // division, 641 / 2 = 320 and 481 / 2 = 240, so tolerance 0 can match a disc at (320, 240).
  // Under a tolerance of -1 not even an offset of 0 passes.
  const Row rows[] = {
    { "|dx| and |dy| equal to the tolerance", 70, { 640, 480 }, { 390, 170 }, true },
    { "one pixel beyond in x", 70, { 640, 480 }, { 391, 240 }, false },
    { "one pixel beyond in y", 70, { 640, 480 }, { 320, 311 }, false },
    { "corner of the square counts (not a circle)", 50, { 640, 480 }, { 370, 290 }, true },
    { "odd image size: centre (320, 240)", 0, { 641, 481 }, { 320, 240 }, true },
    { "negative tolerance never centres", -1, { 640, 480 }, { 320, 240 }, false },
  };
  for (const auto& row : rows)
  {
    build({ { "center_tolerance_px", row.tolerance }, { "required_stable_frames", 1 } });
    trigger();
    // One stable frame is enough to lock here, so the repeats serve two ends: a centred disc must
    // be held from the second frame on, and a disc out of tolerance must not lock however often it
    // is seen.
    for (int i = 0; i < 3; ++i)
    {
      const Outcome o = feed(discFrame(kT0 + i, row.disc, 60, row.size));
      if (row.locks && i > 0)
      {
        EXPECT_EQ(o.targets, 0) << row.what << ": held after the lock";
        continue;
      }
      ASSERT_EQ(o.targets, 1) << row.what << " frame " << i;
      EXPECT_EQ(o.target.point.x, row.disc.x - 320) << row.what;
      EXPECT_EQ(o.target.point.y, row.disc.y - 240) << row.what;
      EXPECT_EQ(o.done, row.locks ? 1 : 0) << row.what << " frame " << i;
    }
    // The lock is logged once per task, although held frames follow it.
    EXPECT_EQ(count(kLocked), row.locks ? 1u : 0u) << row.what;
  }
}

TEST_F(Detector, TaskStateAfterLockAndDuringGrace)
{
  build({ { "required_stable_frames", 3 }, { "max_missed_frames", 2 } });
  trigger();
  feed(discFrame(kT0, { 330, 230 }, 60));
  feed(discFrame(kT0 + 1, { 330, 230 }, 60));
  auto s = Access::state(*detector_);
  EXPECT_TRUE(s.detection_active);
  EXPECT_EQ(s.stable_count, 2);
  // A miss within the grace of 2 raises missed_count but leaves the stable count and the smoothed
  // circle alone, so the next detection makes the third and locks.
  feed(discFrame(kT0 + 2, { 330, 230 }, 0));
  s = Access::state(*detector_);
  EXPECT_EQ(s.stable_count, 2);
  EXPECT_EQ(s.missed_count, 1);
  EXPECT_TRUE(s.has_smoothed_circle);
  feed(discFrame(kT0 + 3, { 330, 230 }, 60));
  s = Access::state(*detector_);
  // Locked: the task ends, the counts are cleared and the locking circle is held.
  EXPECT_FALSE(s.detection_active);
  EXPECT_TRUE(s.target_locked);
  EXPECT_TRUE(s.has_smoothed_circle);
  EXPECT_EQ(s.stable_count, 0);
  EXPECT_EQ(s.missed_count, 0);
  // The circle is held in floats and comes from a measurement, hence a small margin. Smoothing
  // does not move it, because the three detections were of the same disc.
  EXPECT_NEAR(s.smoothed_circle[0], 330.f, 1e-3);
  EXPECT_NEAR(s.smoothed_circle[1], 230.f, 1e-3);
  // Hold draws the locking circle even when the disc has gone.
  const Outcome o = feed(discFrame(kT0 + 4, { 330, 230 }, 0));
  // Row 230, column 400: the rightmost point of the ring, 60 px of radius plus 10 of padding from
  // the locking centre.
  EXPECT_EQ(o.image.at<cv::Vec3b>(230, 330 + 70), kGreen);
  EXPECT_EQ(o.targets, 0);
}

// ------------------------------------------------------------------ bad frames and errors

TEST_F(Detector, BadFramesAreRefusedWithAnErrorAndChangeNothing)
{
  // A way to damage a good frame and the text that must name the damage. Each row starts from a
  // valid 640x480 frame and alters it in place, so the error can be put down to that one change.
  struct Row
  {
    const char* what;
    std::function<void(sensor_msgs::Image&)> spoil;
    const char* says;  // what the ERROR line names
  };
  const Row rows[] = {
    { "data one byte short", [](sensor_msgs::Image& m) { m.data.resize(m.data.size() - 1); },
      "data of 921599 bytes is shorter than height x step (480 x 1920 = 921600 bytes)" },
    { "no data", [](sensor_msgs::Image& m) { m.data.clear(); }, "data of 0 bytes" },
    { "step shorter than a row", [](sensor_msgs::Image& m) { m.step = 1000; },
      "step 1000 is shorter than one row of 640x480 bgr8 (1920 bytes)" },
    { "zero width", [](sensor_msgs::Image& m) { m.width = 0; }, "image of zero width or height (0x480)" },
    { "zero height", [](sensor_msgs::Image& m) { m.height = 0; }, "image of zero width or height (640x0)" },
    { "unknown encoding", [](sensor_msgs::Image& m) { m.encoding = "no_such_encoding"; }, "no_such_encoding" },
    // Encodings that name no channels: cv_bridge's helpers throw std::runtime_error for them.
    { "8UC0", [](sensor_msgs::Image& m) { m.encoding = "8UC0"; }, "Unknown encoding 8UC0" },
    { "16UC0", [](sensor_msgs::Image& m) { m.encoding = "16UC0"; }, "Unknown encoding 16UC0" },
    { "32FC0", [](sensor_msgs::Image& m) { m.encoding = "32FC0"; }, "Unknown encoding 32FC0" },
    { "8SC0", [](sensor_msgs::Image& m) { m.encoding = "8SC0"; }, "Unknown encoding 8SC0" },
    { "16-bit frame with an odd step",
      [](sensor_msgs::Image& m) {
        // Built to get past the size checks: 1281 bytes is enough for a row of 640 two-byte pixels
        // (1280), and the buffer matches height x step. What remains is that 1281 is not a
        // multiple of the element size, which OpenCV itself rejects.
        m.encoding = "mono16";
        m.step = 1281;
        m.data.assign(480 * 1281, 0);
      },
      "Step must be a multiple" },
  };
  const std::string prefix = "[DOWNWARD] cv_bridge exception: ";
  for (const auto& row : rows)
  {
    build({ { "required_stable_frames", 3 } });
    trigger();
    // One good detection first, so that there is a stable count of 1 and a smoothed circle to
    // lose. Against a fresh state, a frame that wrongly reset the task would go unnoticed.
    feed(discFrame(kT0, { 330, 230 }, 60));
    const auto before = Access::state(*detector_);
    // Drops the start-up and activation lines, so the single line expected below is the one this
    // bad frame caused.
    log_.clear();

    auto frame = discFrame(kT0 + 1, { 330, 230 }, 60);
    row.spoil(*frame);
    const Outcome o = feed(frame);
    // The counts cannot be negative, so a sum of 0 means that none of the three topics got a
    // message.
    EXPECT_EQ(o.debug_images + o.targets + o.done, 0) << row.what;
    const Lines got = lines();
    ASSERT_EQ(got.size(), 1u) << row.what;
    EXPECT_EQ(got[0].first, "ERROR") << row.what;
    EXPECT_EQ(got[0].second.compare(0, prefix.size(), prefix), 0) << row.what << ": " << got[0].second;
    EXPECT_NE(got[0].second.find(row.says), std::string::npos) << row.what << ": " << got[0].second;

    const auto after = Access::state(*detector_);
    EXPECT_EQ(after.detection_active, before.detection_active) << row.what;
    EXPECT_EQ(after.stable_count, before.stable_count) << row.what;
    EXPECT_EQ(after.missed_count, before.missed_count) << row.what;
    EXPECT_EQ(after.has_smoothed_circle, before.has_smoothed_circle) << row.what;

    // The run goes on: two more centred detections lock.
    feed(discFrame(kT0 + 2, { 330, 230 }, 60));
    // Three stable frames are required: one came before the bad frame, and these two make three. A
    // bad frame counted as a miss would not show here, which is why missed_count is compared
    // above.
    EXPECT_EQ(feed(discFrame(kT0 + 3, { 330, 230 }, 60)).done, 1) << row.what;
  }
}

TEST_F(Detector, AnOpenCvErrorWhileDetectingSkipsTheFrameAndKeepsTheTask)
{
  // dp is not corrected, and OpenCV's Hough transform refuses 0.
  build({ { "dp", 0.0 } });
  trigger();
  const auto before = Access::state(*detector_);
  const Outcome o = feed(discFrame(kT0, { 330, 230 }, 60));
  EXPECT_EQ(o.debug_images + o.targets + o.done, 0);
  const Lines got = lines();
  ASSERT_FALSE(got.empty());
  // Takes the last line, since the start-up and activation lines come before it in the same log.
  EXPECT_EQ(got.back().first, "ERROR");
  const std::string prefix = "[DOWNWARD] OpenCV error, frame skipped: ";
  EXPECT_EQ(got.back().second.compare(0, prefix.size(), prefix), 0) << got.back().second;
  EXPECT_NE(got.back().second.find("HoughCircles"), std::string::npos) << got.back().second;
  // One line: OpenCV's closing line break is not carried into it.
  EXPECT_EQ(got.back().second.find('\n'), std::string::npos) << got.back().second;
  const auto after = Access::state(*detector_);
  EXPECT_TRUE(after.detection_active);
  EXPECT_EQ(after.stable_count, before.stable_count);
  EXPECT_EQ(after.has_smoothed_circle, before.has_smoothed_circle);

  // Frames that need no detection still go through.
  dropComplete();
  // Standby runs no circle search, so the dp of 0 no longer matters and the frame is published
  // again.
  EXPECT_EQ(feed(discFrame(kT0 + 1, { 330, 230 }, 60)).debug_images, 1);
}

// ------------------------------------------------------------------ windows

TEST_F(Detector, MaskWindowsAreFedOnlyInActiveSearchWithGuiAndMaskDebug)
{
  // Without a display the program runs as with show_gui false, whatever show_gui says.
  const vexa_test::ScopedEnv no_platform("QT_QPA_PLATFORM", nullptr), no_display("DISPLAY", nullptr);
  // Both variables are unset for the whole test, and each is restored when its guard goes out of
  // scope. Index 1 below is the line right after the font warning.
  build({ { "show_gui", true } });
  EXPECT_FALSE(Access::showGui(*detector_));
  EXPECT_EQ(lines().at(1), (Lines::value_type{ "WARN", "[DOWNWARD] No display (DISPLAY is not set): windows are off; "
                                                       "running as with show_gui false." }));

  struct Row
  {
    bool gui, mask_debug;
    bool standby, search, hold;  // masks shown in each mode
  };
  // With show_gui true the windows are real: Qt's offscreen platform stands in for a display.
  // OpenCV built with another toolkit (GTK on Ubuntu's ROS Noetic) does not know it, and there
  // only the rows without windows run.
  const bool qt = std::regex_search(cv::getBuildInformation(), std::regex("QT:\\s+YES"));
  // Set before the detectors with windows are built, as Qt reads it when it starts. DISPLAY is
  // still unset, so the GUI rows rest on this platform alone.
  const vexa_test::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  const Row rows[] = {
    { false, true, false, false, false },
    { true, false, false, false, false },
    { true, true, false, true, false },
  };
  for (const auto& row : rows)
  {
    if (row.gui && !qt)
      continue;
    build({ { "show_gui", row.gui }, { "show_mask_debug", row.mask_debug }, { "required_stable_frames", 1 } });
    EXPECT_EQ(Access::showGui(*detector_), row.gui);
    const auto frame = discFrame(kT0, { 330, 230 }, 60);
    // The frame's work as the callback runs it, with the detector's settings and state.
    auto process = [&](vexa::DownwardFrameResult& r) {
      std::string problem;
      return vexa::processDownwardFrame(Access::settings(*detector_), Access::state(*detector_), frame, r, problem);
    };
    vexa::DownwardFrameResult r;
    ASSERT_TRUE(process(r));
    EXPECT_EQ(r.show_masks, row.standby) << row.gui << row.mask_debug << " standby";
    trigger();
    ASSERT_TRUE(process(r));
    EXPECT_EQ(r.show_masks, row.search) << row.gui << row.mask_debug << " search";
    if (row.search)
    {
      // An ASSERT, so that the type check after it is made on a mask that exists and has the
      // frame's size.
      ASSERT_EQ(r.raw_mask.size(), cv::Size(640, 480));
      EXPECT_EQ(r.raw_mask.type(), CV_8UC1);
      EXPECT_EQ(r.processed_mask.size(), cv::Size(640, 480));
    }
    // The whole callback with the windows: masks and frame shown, the task locks.
    EXPECT_EQ(feed(frame).done, 1);
    // The lock in feed() ended the search, so the same frame now goes through hold, where no masks
    // are made for display.
    ASSERT_TRUE(process(r));
    EXPECT_EQ(r.show_masks, row.hold) << row.gui << row.mask_debug << " hold";
  }
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  // The name given here also names the private namespace that build() fills and empties, so it has
  // to be set before the first test. GoogleTest has already taken its own flags out of argv by
  // then.
  ros::init(argc, argv, "ground_target_seeker_detector_test");
  // roscpp shuts the node down when the last NodeHandle is destroyed. Each case has a handle of
  // its own, so without this one the node would stop after the first test and the later ones would
  // have no ROS to run on.
  ros::NodeHandle keep_alive;
  const int result = RUN_ALL_TESTS();
  // Releases the publishers while the node is still up. The test result is stored before this, so
  // the clean-up does not affect the exit code.
  keep_advertised.reset();
  ros::shutdown();
  return result;
}
