// The per-frame flow of the detection task: standby, active search with smoothing, centring and
// lock, and target hold.
#include "vexa_core/downward_frame.h"

#include "vexa_core/common/bgr8_frame.h"

#include <cv_bridge/cv_bridge.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>

namespace vexa
{

namespace
{
// Channels are in BGR order like the frame, so orange is full red, some green and no blue.
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kYellow(0, 255, 255);
const cv::Scalar kOrange(0, 165, 255);
const int kOverlayThickness = 3;

void drawStatusText(cv::Mat& image, const char* text, const cv::Scalar& color)
{
  cv::putText(image, text, cv::Point(20, 40), cv::FONT_HERSHEY_SIMPLEX, 0.8, color, 2, cv::LINE_AA, false);
}
}  // namespace

// An exponential moving average over centre and radius alike, where alpha is the weight of the new
// measurement. With alpha 0.35, a held x of 100 and a measured 120 give 42 + 65 = 107. Without a
// held circle the measurement is taken as it is.
cv::Vec3f smoothCircle(const DownwardTaskState& state, const cv::Vec3f& measured, double alpha)
{
  if (!state.has_smoothed_circle)
    return measured;
  cv::Vec3f out;
  for (int i = 0; i < 3; ++i)
    out[i] = static_cast<float>(alpha * static_cast<double>(measured[i]) +
                                (1.0 - alpha) * static_cast<double>(state.smoothed_circle[i]));
  return out;
}

// The given state is not changed; what the frame does to it goes into result.next. The caller
// stores that after success, so a failed conversion or an OpenCV exception leaves the task where
// it was.
bool processDownwardFrame(const DownwardFrameSettings& settings, const DownwardTaskState& state,
                          const sensor_msgs::ImageConstPtr& msg, DownwardFrameResult& result, std::string& problem)
{
  // A result object used before must not carry an old target or lock into this frame.
  result = DownwardFrameResult();
  const cv_bridge::CvImagePtr converted = toBgr8Copy(msg, problem);
  if (!converted)
    return false;
  const cv::Mat& frame = converted->image;
  // Overlays go onto this copy, so the detection below reads a frame without drawings.
  result.display = frame.clone();
  DownwardTaskState next = state;

  if (!state.detection_active)
  {
    if (state.target_locked && state.has_smoothed_circle)
      drawTargetOverlay(result.display, state.smoothed_circle, kGreen, kOverlayThickness,
                        settings.target_box_padding_px, settings.label);
    else
      drawStatusText(result.display, "STANDBY - LIVE VIEW", kYellow);
    result.next = next;
    return true;
  }

  cv::Vec3f circle(0.f, 0.f, 0.f);
  const bool found = detectBlackTarget(settings.detection, frame, circle, result.raw_mask, result.processed_mask);
  result.show_masks = settings.show_masks;
  const int centre_x = result.display.cols / 2;
  const int centre_y = result.display.rows / 2;

  if (found)
  {
    // The blend uses the circle held before this frame, including one kept through a few missed
    // frames.
    const cv::Vec3f smoothed = smoothCircle(state, circle, settings.circle_smoothing_alpha);
    next.smoothed_circle = smoothed;
    next.has_smoothed_circle = true;
    next.missed_count = 0;

    result.has_target = true;
    // Offsets are in pixels from the image centre, positive to the right and downwards. On a 640
    // by 480 frame a smoothed centre of (350, 200) gives dx 30 and dy -40.
    result.dx = std::lround(smoothed[0]) - centre_x;
    result.dy = std::lround(smoothed[1]) - centre_y;
    result.radius = std::lround(smoothed[2]);
    const bool centred =
        std::labs(result.dx) <= settings.center_tolerance_px && std::labs(result.dy) <= settings.center_tolerance_px;

    // One detection off centre starts the count again; a missed frame within the grace does not.
    next.stable_count = centred ? next.stable_count + 1 : 0;
    drawTargetOverlay(result.display, smoothed, kGreen, kOverlayThickness, settings.target_box_padding_px,
                      settings.label);
    if (next.stable_count >= settings.required_stable_frames)
    {
      // The locking circle stays held until a trigger or the drop is complete.
      result.locked = true;
      // The next frame then takes the standby branch, where the lock and the kept circle draw the
      // held overlay.
      next.detection_active = false;
      next.target_locked = true;
      next.stable_count = 0;
      next.missed_count = 0;
    }
  }
  else if (next.has_smoothed_circle && next.missed_count < settings.max_missed_frames)
  {
    // Missed-frame grace: the last circle stays drawn and the run of centred detections stands.
    ++next.missed_count;
    drawTargetOverlay(result.display, next.smoothed_circle, kGreen, kOverlayThickness, settings.target_box_padding_px,
                      settings.label);
  }
  else
  {
    // Reached with no circle held or when the grace is used up: with a limit of 5, the sixth miss
    // in a row. Dropping the circle makes the next detection start from its own measurement
    // instead of blending with a stale one.
    next.stable_count = 0;
    next.missed_count = 0;
    next.has_smoothed_circle = false;
    drawStatusText(result.display, "Searching for black target...", kOrange);
  }
  result.next = next;
  return true;
}

}  // namespace vexa
