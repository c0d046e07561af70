// Set-up: parameters and their corrections, topics, windows; the detection members delegating to
// the ROS-free code with the corrected parameters.
#include "vexa_core/common/display.h"
#include "vexa_core/common/finite_params.h"
#include "vexa_core/downward_visual_detector.h"

#include <opencv2/highgui.hpp>

#include <algorithm>
#include <climits>

// The order matters: parameters are read, corrected and checked before the font, topics and
// windows use them. A value that fails the check throws vexa::ConfigError, which main turns into
// exit code 1. Subscribing before the windows exist does no harm, because callbacks run from
// ros::spin, which main calls after construction.
DownwardVisualDetector::DownwardVisualDetector()
  : nh_()
  , pnh_("~")
  , it_(nh_)
  , detection_active_(false)
  , show_gui_(true)
  , target_locked_(false)
  , has_smoothed_circle_(false)
  , smoothed_circle_(0.f, 0.f, 0.f)
  , stable_count_(0)
  , missed_count_(0)
  , chinese_font_ready_(false)
{
  // pnh_ resolves names in the node's private namespace. A parameter that is not set takes the
  // default given in its line.
  pnh_.param<std::string>("image_topic", image_topic_, "/usb_camera/image_raw");
  pnh_.param("dp", dp_, 1.2);
  pnh_.param("min_dist", min_dist_, 100.0);
  pnh_.param("param1", param1_, 70.0);
  pnh_.param("param2", param2_, 16.0);
  pnh_.param("min_radius", min_radius_, 30);
  pnh_.param("max_radius", max_radius_, 350);
  pnh_.param("center_tolerance_px", center_tolerance_px_, 70);
  pnh_.param("required_stable_frames", required_stable_frames_, 6);
  pnh_.param("median_blur_size", median_blur_size_, 5);
  pnh_.param("max_missed_frames", max_missed_frames_, 5);
  pnh_.param("target_box_padding_px", target_box_padding_px_, 10);
  pnh_.param("circle_smoothing_alpha", circle_smoothing_alpha_, 0.35);
  pnh_.param("show_gui", show_gui_, true);
  pnh_.param<std::string>("window_name", window_name_, "VEXA Downward Ground Target Detection");
  pnh_.param("black_v_max", black_v_max_, 110);
  pnh_.param("morphology_kernel_size", morphology_kernel_size_, 5);
  pnh_.param("close_iterations", close_iterations_, 2);
  pnh_.param("open_iterations", open_iterations_, 1);
  pnh_.param("min_contour_area", min_contour_area_, 800.0);
  pnh_.param("min_contour_circularity", min_contour_circularity_, 0.42);
  pnh_.param("min_ellipse_aspect_ratio", min_ellipse_aspect_ratio_, 0.52);
  pnh_.param("min_black_band_ratio", min_black_band_ratio_, 0.18);
  pnh_.param("contour_score_weight", contour_score_weight_, 180.0);
  pnh_.param("black_ratio_score_weight", black_ratio_score_weight_, 300.0);
  pnh_.param("show_mask_debug", show_mask_debug_, true);
  pnh_.param<std::string>("font_path", font_path_, "");

  // Every later reader, from the start-up log to the per-frame settings, sees the corrected
  // members and not the raw parameters. It also runs before the finite check, so just the
  // floating-point values without a clamp can still fail there.
  sanitizeParameters();
  // The clamped values are finite whatever was given; the integers are checked as given, before
  // roscpp's rounding into an int.
  vexa::requireFiniteParameters("[DOWNWARD]", { { "dp", dp_ },
                                                { "min_dist", min_dist_ },
                                                { "param1", param1_ },
                                                { "param2", param2_ },
                                                vexa::integerParameter(pnh_, "min_radius"),
                                                vexa::integerParameter(pnh_, "max_radius"),
                                                vexa::integerParameter(pnh_, "center_tolerance_px"),
                                                vexa::integerParameter(pnh_, "required_stable_frames"),
                                                vexa::integerParameter(pnh_, "median_blur_size"),
                                                vexa::integerParameter(pnh_, "max_missed_frames"),
                                                vexa::integerParameter(pnh_, "target_box_padding_px"),
                                                { "circle_smoothing_alpha", circle_smoothing_alpha_ },
                                                vexa::integerParameter(pnh_, "black_v_max"),
                                                vexa::integerParameter(pnh_, "morphology_kernel_size"),
                                                vexa::integerParameter(pnh_, "close_iterations"),
                                                vexa::integerParameter(pnh_, "open_iterations"),
                                                { "min_contour_area", min_contour_area_ },
                                                { "min_contour_circularity", min_contour_circularity_ },
                                                { "min_ellipse_aspect_ratio", min_ellipse_aspect_ratio_ },
                                                { "min_black_band_ratio", min_black_band_ratio_ },
                                                { "contour_score_weight", contour_score_weight_ },
                                                { "black_ratio_score_weight", black_ratio_score_weight_ } });
  initializeChineseFont();

  // Images come over the raw transport unless the private parameter image_transport names another
  // one.
  const image_transport::TransportHints hints("raw", ros::TransportHints(), ros::NodeHandle("~"), "image_transport");
  // With a queue of one, a frame that arrives while another is being processed replaces the one
  // waiting. Slow processing therefore skips frames instead of falling further behind the camera.
  image_sub_ = it_.subscribe(image_topic_, 1, &DownwardVisualDetector::imageCallback, this, hints);
  debug_pub_ = it_.advertise("/vexa/downward/debug_image", 1);
  trigger_sub_ = nh_.subscribe("/vexa/trigger_downward_detection", 1, &DownwardVisualDetector::triggerCallback, this);
  drop_complete_sub_ = nh_.subscribe("/vexa/drop_complete", 1, &DownwardVisualDetector::dropCompleteCallback, this);
  target_pub_ = nh_.advertise<geometry_msgs::PointStamped>("/vexa/downward/target", 1);
  // The topic is not latched, and imageCallback publishes once for each lock, so a node that
  // subscribes after the lock does not get that message.
  done_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/downward_detection_done", 1);

  if (show_gui_)
  {
    // Without a display Qt aborts the whole process at the first window, so the program runs
    // exactly as with show_gui false instead.
    std::string reason;
    if (!vexa::displayAvailable(reason))
    {
      ROS_WARN("[DOWNWARD] No display (%s): windows are off; running as with show_gui false.", reason.c_str());
      // This one flag also turns off the mask windows through frameSettings, the display window in
      // publishDisplay and the clean-up in the destructor.
      show_gui_ = false;
    }
  }
  if (show_gui_)
  {
    cv::namedWindow(window_name_, cv::WINDOW_NORMAL);
    cv::resizeWindow(window_name_, 960, 720);
    if (show_mask_debug_)
    {
      // These names must match the ones imageCallback passes to cv::imshow; with a different name,
      // imshow would open a further window that sizes itself to the image.
      cv::namedWindow("Black Mask", cv::WINDOW_NORMAL);
      cv::namedWindow("Processed Black Mask", cv::WINDOW_NORMAL);
    }
  }

  ROS_INFO("[DOWNWARD] Ready. Image topic: %s", image_topic_.c_str());
  ROS_INFO("[DOWNWARD] Black target mode: V <= %d, no requirement on the color inside the target.", black_v_max_);
}

DownwardVisualDetector::~DownwardVisualDetector()
{
  // Without windows, HighGUI is not touched at all, which matters on a machine that has no
  // display.
  if (show_gui_)
    cv::destroyAllWindows();
}

// Out-of-range values are corrected silently instead of stopping the node. The steps work on the
// members in place, and running them again changes nothing.
void DownwardVisualDetector::sanitizeParameters()
{
  // cv::medianBlur takes odd sizes above 1, so 2 or less becomes 3 and an even size goes up by
  // one: 4 becomes 5.
  if (median_blur_size_ <= 2)
    median_blur_size_ = 3;
  if (median_blur_size_ % 2 == 0)
    median_blur_size_ += 1;

  // An odd side gives the kernel a centre pixel. Here 0 or less becomes 1, and 4 becomes 5.
  if (morphology_kernel_size_ <= 0)
    morphology_kernel_size_ = 1;
  if (morphology_kernel_size_ % 2 == 0)
    morphology_kernel_size_ += 1;

  // The limit is compared with an 8-bit brightness, so values outside 0 to 255 add nothing.
  black_v_max_ = std::max(0, std::min(255, black_v_max_));
  close_iterations_ = std::max(0, close_iterations_);
  open_iterations_ = std::max(0, open_iterations_);
  // The minimum has to be settled first, because the maximum is raised to lie above it: a minimum
  // of 400 with a maximum of 350 gives 400 and 401.
  min_radius_ = std::max(1, min_radius_);
  // min_radius_ + 1 would overflow at INT_MAX; no radius can reach it anyway.
  max_radius_ = std::max(min_radius_ < INT_MAX ? min_radius_ + 1 : INT_MAX, max_radius_);
  // With 0, the lock test in processDownwardFrame would pass on the first circle found, even one
  // far off centre, since a count of 0 would already be enough.
  required_stable_frames_ = std::max(1, required_stable_frames_);
  // At 0 there is no grace: the first frame without a detection drops the held circle.
  max_missed_frames_ = std::max(0, max_missed_frames_);
  // Padding widens the drawn ring, so a negative value would pull it inside the measured circle.
  target_box_padding_px_ = std::max(0, target_box_padding_px_);

  // Bound first in each: std::min(bound, v) keeps the bound unless v < bound and std::max(bound, v)
  // keeps it unless bound < v, so a value that is not a number ends at the upper bound 1.0.
  circle_smoothing_alpha_ = std::max(0.05, std::min(1.0, circle_smoothing_alpha_));
  min_contour_circularity_ = std::max(0.0, std::min(1.0, min_contour_circularity_));
  min_ellipse_aspect_ratio_ = std::max(0.1, std::min(1.0, min_ellipse_aspect_ratio_));
  min_black_band_ratio_ = std::max(0.0, std::min(1.0, min_black_band_ratio_));
}

// A new detection parameter needs a line here as well as in the constructor. Without it the search
// would run on whatever BlackTargetParams starts with, whatever the parameter server holds.
vexa::BlackTargetParams DownwardVisualDetector::blackTargetParams() const
{
  vexa::BlackTargetParams p;
  p.dp = dp_;
  p.min_dist = min_dist_;
  p.param1 = param1_;
  p.param2 = param2_;
  p.min_radius = min_radius_;
  p.max_radius = max_radius_;
  p.median_blur_size = median_blur_size_;
  p.black_v_max = black_v_max_;
  p.morphology_kernel_size = morphology_kernel_size_;
  p.close_iterations = close_iterations_;
  p.open_iterations = open_iterations_;
  p.min_contour_area = min_contour_area_;
  p.min_contour_circularity = min_contour_circularity_;
  p.min_ellipse_aspect_ratio = min_ellipse_aspect_ratio_;
  p.min_black_band_ratio = min_black_band_ratio_;
  p.contour_score_weight = contour_score_weight_;
  p.black_ratio_score_weight = black_ratio_score_weight_;
  return p;
}

// Built anew for each image, so the frame code gets plain values and needs no access to the node.
vexa::DownwardFrameSettings DownwardVisualDetector::frameSettings() const
{
  vexa::DownwardFrameSettings s;
  s.detection = blackTargetParams();
  s.center_tolerance_px = center_tolerance_px_;
  s.required_stable_frames = required_stable_frames_;
  s.max_missed_frames = max_missed_frames_;
  s.circle_smoothing_alpha = circle_smoothing_alpha_;
  s.target_box_padding_px = target_box_padding_px_;
  s.label = vexa::LabelFont{ chinese_font_, chinese_font_ready_ };
  // The mask windows are created under these same two conditions.
  s.show_masks = show_gui_ && show_mask_debug_;
  return s;
}

// Together with setTaskState this must cover the same fields. One missing here would reach the
// frame code with its default, and one missing there would lose its change after each frame.
vexa::DownwardTaskState DownwardVisualDetector::taskState() const
{
  vexa::DownwardTaskState s;
  s.detection_active = detection_active_;
  s.target_locked = target_locked_;
  s.has_smoothed_circle = has_smoothed_circle_;
  s.smoothed_circle = smoothed_circle_;
  s.stable_count = stable_count_;
  s.missed_count = missed_count_;
  return s;
}

// imageCallback calls this after the frame has been processed without error and before it
// publishes, so an error while showing the frame does not undo the step.
void DownwardVisualDetector::setTaskState(const vexa::DownwardTaskState& state)
{
  detection_active_ = state.detection_active;
  target_locked_ = state.target_locked;
  has_smoothed_circle_ = state.has_smoothed_circle;
  smoothed_circle_ = state.smoothed_circle;
  stable_count_ = state.stable_count;
  missed_count_ = state.missed_count;
}

// imageCallback reaches the detection through vexa::processDownwardFrame and not through this
// member or the ones below. A change to the algorithm therefore belongs in the vexa:: functions,
// where both ways meet.
void DownwardVisualDetector::buildBlackMask(const cv::Mat& frame, cv::Mat& raw_mask, cv::Mat& processed_mask) const
{
  vexa::buildBlackMask(blackTargetParams(), frame, raw_mask, processed_mask);
}

// As in the function it calls, target keeps its old value when the result is false.
bool DownwardVisualDetector::detectBlackTarget(const cv::Mat& frame, cv::Vec3f& target, cv::Mat& raw_mask,
                                               cv::Mat& processed_mask) const
{
  return vexa::detectBlackTarget(blackTargetParams(), frame, target, raw_mask, processed_mask);
}

double DownwardVisualDetector::calculateCircularity(const std::vector<cv::Point>& contour) const
{
  return vexa::calculateCircularity(contour);
}

double DownwardVisualDetector::calculateEllipticalBlackBandRatio(const cv::Mat& mask,
                                                                 const cv::RotatedRect& ellipse) const
{
  return vexa::calculateEllipticalBlackBandRatio(mask, ellipse);
}

double DownwardVisualDetector::calculateCircularBlackBandRatio(const cv::Mat& mask, const cv::Vec3f& circle) const
{
  return vexa::calculateCircularBlackBandRatio(mask, circle);
}

// The size, shape and band limits come from the corrected members, gathered again on each call.
DownwardVisualDetector::CircleCandidate DownwardVisualDetector::findBestContourCandidate(const cv::Mat& mask) const
{
  return vexa::findBestContourCandidate(blackTargetParams(), mask);
}

DownwardVisualDetector::CircleCandidate DownwardVisualDetector::findBestHoughCandidate(const cv::Mat& mask) const
{
  return vexa::findBestHoughCandidate(blackTargetParams(), mask);
}
