// The downward camera's target overlay, free of ROS: a ring with a dark halo and a centre dot
// around the target, and a dark label box above it with the CJK label (FreeType font) or "TARGET".
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>

#include <string>

namespace vexa
{

// The label texts: "打击靶" in UTF-8, and the text drawn when no label font was loaded.
extern const char* const kTargetLabelChinese;
extern const char* const kTargetLabelFallback;

// Label box sizes: narrower with the CJK font, whose three glyphs take less room than "TARGET".
constexpr int kLabelBoxWidthChinese = 108;
constexpr int kLabelBoxWidthFallback = 120;
constexpr int kLabelBoxHeight = 38;

// The label renderer: `font` is drawn with only when `ready` (a font file was loaded into it).
struct LabelFont
{
  cv::Ptr<cv::freetype::FreeType2> font;
  bool ready = false;
};

// Where drawTargetOverlay puts everything, for a circle on an image of `image_size`.
struct TargetOverlayLayout
{
  cv::Point centre;
  int ring_radius = 0;
  int ring_thickness = 0;
  int halo_thickness = 0;
  cv::Rect box;  // may reach past the image on an image smaller than the box
  cv::Point text_origin;
};

TargetOverlayLayout targetOverlayLayout(const cv::Size& image_size, const cv::Vec3f& circle, int thickness,
                                        int padding, bool chinese_label);

// True when `path` is not empty and opens for reading as a binary file.
bool fileExists(const std::string& path);

// The CJK text with the label font when it is ready (height 28, outline 2 wide), else the fallback
// text in the Hershey simplex font (scale 0.78, thickness 2); `origin` is the left end of the
// baseline in both.
void drawChineseOrFallbackText(cv::Mat& image, const LabelFont& label, const std::string& chinese_text,
                               const std::string& fallback_text, const cv::Point& origin, const cv::Scalar& color);

// Ring, halo, dot, label box and label for `circle` (centre x, centre y, radius in pixels), the
// ring `padding` pixels outside the target; whatever falls outside the image is clipped.
void drawTargetOverlay(cv::Mat& image, const cv::Vec3f& circle, const cv::Scalar& color, int thickness, int padding,
                       const LabelFont& label);

}  // namespace vexa
