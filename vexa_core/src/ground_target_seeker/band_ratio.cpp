// The band ratios without frame-sized work.
//
// Read literally, a band ratio draws the outer and the inner shape into two zero masks of the
// frame's size, subtracts them and counts the band and its black pixels over the whole frame.
// Here both shapes are drawn into one canvas (the outer one set, the inner one cleared again:
// the same pixels as the saturating difference), and only the box that can hold the outer shape,
// clipped to the frame, is cleared and counted.
//
// The shapes are drawn in frame coordinates into a view of the canvas that starts at the frame's
// origin and ends at the box's far corner (or the frame's edge). Every coordinate OpenCV's
// rasteriser computes is then the one it computes for the whole frame, including the rounding of
// the ellipse polygon and the clipping of its edges at the frame's left and top; at the view's
// right and bottom it clips only where the frame's edge is, because the box holds every vertex.
#include "band_ratio.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vexa
{
namespace band
{
namespace
{
int roundHalfAway(double v)
{
  return cv::saturate_cast<int>(std::round(v));
}

// Box [x0, x1) x [y0, y1) of the frame that holds every pixel of a shape drawn around `center`
// that reaches at most `reach` pixels from it; empty (false) when it misses the frame.
bool frameBox(const cv::Size& frame, const cv::Point& center, int64_t reach, cv::Rect& box)
{
  const int64_t margin = reach + 2;  // polygon vertices round to the pixel beyond the exact reach
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(center.x) - margin);
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(center.y) - margin);
  const int64_t x1 = std::min<int64_t>(frame.width, static_cast<int64_t>(center.x) + margin + 1);
  const int64_t y1 = std::min<int64_t>(frame.height, static_cast<int64_t>(center.y) + margin + 1);
  if (x0 >= x1 || y0 >= y1)
    return false;
  box = cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
  return true;
}

// The view of the canvas from the frame's origin to the box's far corner, with the box cleared.
cv::Mat prepare(const cv::Mat& mask, const cv::Rect& box, Canvas& canvas)
{
  if (canvas.pixels.size() != mask.size() || canvas.pixels.type() != CV_8UC1)
    canvas.pixels.create(mask.size(), CV_8UC1);
  canvas.pixels(box).setTo(cv::Scalar(0));
  return canvas.pixels(cv::Rect(0, 0, box.x + box.width, box.y + box.height));
}

// Set pixels of the canvas in the box, and those of them that are set in the mask too.
double ratio(const cv::Mat& mask, const cv::Rect& box, const Canvas& canvas)
{
  int64_t band = 0, black = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
  {
    const uchar* c = canvas.pixels.ptr<uchar>(y) + box.x;
    const uchar* m = mask.ptr<uchar>(y) + box.x;
    int row_band = 0, row_black = 0;
    for (int x = 0; x < box.width; ++x)
    {
      const int set = c[x] != 0;
      row_band += set;
      row_black += set & (m[x] != 0);
    }
    band += row_band;
    black += row_black;
  }
  if (band == 0)
    return 0.0;
  return static_cast<double>(black) / static_cast<double>(band);
}
}  // namespace

double elliptical(const cv::Mat& mask, const cv::RotatedRect& ellipse, Canvas& canvas)
{
  const double large = std::max(ellipse.size.width, ellipse.size.height);
  const double small = std::min(ellipse.size.width, ellipse.size.height);
  if (large < 2.0 || small < 2.0)
    return 0.0;
  const cv::Size outer_axes(std::max(1, roundHalfAway(0.52 * large)), std::max(1, roundHalfAway(0.52 * small)));
  const cv::Size inner_axes(std::max(1, roundHalfAway(0.28 * large)), std::max(1, roundHalfAway(0.28 * small)));
  const cv::Point center(ellipse.center);
  cv::Rect box;
  if (!frameBox(mask.size(), center, std::max(outer_axes.width, outer_axes.height), box))
    return 0.0;
  cv::Mat view = prepare(mask, box, canvas);
  cv::ellipse(view, center, outer_axes, ellipse.angle, 0.0, 360.0, cv::Scalar(255), cv::FILLED, cv::LINE_8, 0);
  cv::ellipse(view, center, inner_axes, ellipse.angle, 0.0, 360.0, cv::Scalar(0), cv::FILLED, cv::LINE_8, 0);
  return ratio(mask, box, canvas);
}

double circular(const cv::Mat& mask, const cv::Vec3f& circle, Canvas& canvas)
{
  const cv::Point center(roundHalfAway(circle[0]), roundHalfAway(circle[1]));
  const int r = std::max(1, roundHalfAway(circle[2]));
  const int outer_r = std::max(1, roundHalfAway(1.05 * r));
  const int inner_r = std::max(1, roundHalfAway(0.55 * r));
  cv::Rect box;
  if (!frameBox(mask.size(), center, outer_r, box))
    return 0.0;
  cv::Mat view = prepare(mask, box, canvas);
  cv::circle(view, center, outer_r, cv::Scalar(255), cv::FILLED, cv::LINE_8, 0);
  cv::circle(view, center, inner_r, cv::Scalar(0), cv::FILLED, cv::LINE_8, 0);
  return ratio(mask, box, canvas);
}

}  // namespace band
}  // namespace vexa
