// Band ratios drawn only where the band can lie (internal to the black target detection).
#pragma once

#include <opencv2/core.hpp>

namespace vexa
{
namespace band
{

// A mask-sized canvas reused by the band ratios of one search. Only the box of the band being
// measured is ever cleared, drawn or read, so its other pixels are left as they are.
struct Canvas
{
  cv::Mat pixels;
};

double elliptical(const cv::Mat& mask, const cv::RotatedRect& ellipse, Canvas& canvas);
double circular(const cv::Mat& mask, const cv::Vec3f& circle, Canvas& canvas);

}  // namespace band
}  // namespace vexa
