// The target overlay and its label, drawn without ROS.
#include "vexa_core/target_overlay.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace vexa
{

const char* const kTargetLabelChinese = "\xE6\x89\x93\xE5\x87\xBB\xE9\x9D\xB6";
const char* const kTargetLabelFallback = "TARGET";

namespace
{
const cv::Scalar kDarkGrey(20, 20, 20);
}  // namespace

// All drawing positions are worked out here, without touching the image. For a circle at (320,
// 240) with radius 100, thickness 3 and padding 10, the ring radius is 110 and the halo 6 wide;
// the box starts at (210, 90) if the image has room for it, with the text at (217, 119).
TargetOverlayLayout targetOverlayLayout(const cv::Size& image_size, const cv::Vec3f& circle, int thickness,
                                        int padding, bool chinese_label)
{
  TargetOverlayLayout l;
  const int cx = static_cast<int>(std::lround(circle[0]));
  const int cy = static_cast<int>(std::lround(circle[1]));
  const int r = static_cast<int>(std::lround(circle[2]));
  l.centre = cv::Point(cx, cy);
  l.ring_radius = std::max(1, r) + padding;
  l.ring_thickness = std::max(2, thickness);
  // Three pixels more than the ring leave a dark rim on both its sides, which keeps it visible on
  // a bright background.
  l.halo_thickness = l.ring_thickness + 3;

  const int ax = std::max(8, cx - l.ring_radius);
  // The floor of 34 less the 30 taken off below keeps the box 4 pixels from the top edge when the
  // ring reaches above the image.
  const int ay = std::max(34, cy - l.ring_radius - 10);
  const int w = chinese_label ? kLabelBoxWidthChinese : kLabelBoxWidthFallback;
  // Upper limit first: on an image smaller than the box, the box starts at 0 and is clipped.
  const int bx = std::max(0, std::min(ax, image_size.width - w));
  const int by = std::max(0, std::min(ay - 30, image_size.height - kLabelBoxHeight));
  l.box = cv::Rect(bx, by, w, kLabelBoxHeight);
  l.text_origin = cv::Point(bx + 7, by + 29);
  return l;
}

// The test opens the file for reading, so one that the process may not read counts as absent.
bool fileExists(const std::string& path)
{
  if (path.empty())
    return false;
  std::ifstream file(path, std::ios::binary);
  return file.good();
}

void drawChineseOrFallbackText(cv::Mat& image, const LabelFont& label, const std::string& chinese_text,
                               const std::string& fallback_text, const cv::Point& origin, const cv::Scalar& color)
{
  if (label.ready && label.font)
  {
    // A positive thickness draws the glyph outlines 2 pixels wide instead of filling them.
    label.font->putText(image, chinese_text, origin, 28, color, 2, cv::LINE_AA, true);
    return;
  }
  // OpenCV's built-in Hershey fonts have no Chinese glyphs, hence the separate fallback text.
  cv::putText(image, fallback_text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.78, color, 2, cv::LINE_AA, false);
}

void drawTargetOverlay(cv::Mat& image, const cv::Vec3f& circle, const cv::Scalar& color, int thickness, int padding,
                       const LabelFont& label)
{
  // The box width has to suit the text drawn at the end, so the font state is settled before the
  // layout.
  const bool chinese = label.ready;
  const TargetOverlayLayout l = targetOverlayLayout(image.size(), circle, thickness, padding, chinese);
  // Later shapes cover earlier ones: the halo must come before the ring, and the filled box before
  // its text.
  cv::circle(image, l.centre, l.ring_radius, kDarkGrey, l.halo_thickness, cv::LINE_AA);
  cv::circle(image, l.centre, l.ring_radius, color, l.ring_thickness, cv::LINE_AA);
  cv::circle(image, l.centre, 4, color, -1, cv::LINE_AA);
  cv::rectangle(image, l.box, kDarkGrey, -1, cv::LINE_AA);
  drawChineseOrFallbackText(image, label, kTargetLabelChinese, kTargetLabelFallback, l.text_origin, color);
}

}  // namespace vexa
