// The label font, loaded once at start-up, and the overlay members drawing through vexa::.
#include "vexa_core/downward_visual_detector.h"
#include "vexa_core/target_overlay.h"

#include "vexa_core/common/error_text.h"

#include <ros/console.h>

bool DownwardVisualDetector::fileExists(const std::string& path) const
{
  return vexa::fileExists(path);
}

// The first candidate that loads ends the search. A missing or broken font is not fatal: the node
// goes on with the Latin label.
void DownwardVisualDetector::initializeChineseFont()
{
  // Only the configured file: no font is shipped or searched for.
  std::vector<std::string> candidates;
  if (!font_path_.empty())
    candidates.push_back(font_path_);

  for (const auto& candidate : candidates)
  {
    // A missing file gets no message of its own; the warning at the end covers it.
    if (!fileExists(candidate))
      continue;
    try
    {
      chinese_font_ = cv::freetype::createFreeType2();
      chinese_font_->loadFontData(candidate, 0);
      // Set only once loadFontData has returned. If it throws, chinese_font_ may already hold an
      // object with no font loaded, and this flag is what keeps the drawing code from using it.
      chinese_font_ready_ = true;
      font_path_ = candidate;
      ROS_INFO("[DOWNWARD] Chinese label font: %s", font_path_.c_str());
      return;
    }
    catch (const cv::Exception& e)
    {
      ROS_WARN("[DOWNWARD] Failed to load font %s: %s", candidate.c_str(), vexa::errorText(e).c_str());
    }
  }
  ROS_WARN("[DOWNWARD] font_path is empty or unusable. The overlay label will fall back to TARGET.");
}

void DownwardVisualDetector::drawChineseOrFallbackText(cv::Mat& image, const std::string& chinese_text,
                                                       const std::string& fallback_text, const cv::Point& origin,
                                                       const cv::Scalar& color) const
{
  vexa::drawChineseOrFallbackText(image, vexa::LabelFont{ chinese_font_, chinese_font_ready_ }, chinese_text,
                                  fallback_text, origin, color);
}

// Ring padding and font come from the node's members, so callers give just the circle, colour and
// thickness.
void DownwardVisualDetector::drawTargetOverlay(cv::Mat& image, const cv::Vec3f& circle, const cv::Scalar& color,
                                               int thickness) const
{
  vexa::drawTargetOverlay(image, circle, color, thickness, target_box_padding_px_,
                          vexa::LabelFont{ chinese_font_, chinese_font_ready_ });
}
