// The downward black target detection computed literally, frame-sized at every step: the HSV
// threshold, the morphology and median filter as OpenCV does them, and band ratios that allocate,
// draw and count whole frame-sized masks. Header-only: the unit tests compare the detector's
// own (faster) code with it, and the benchmark runs it beside the detector.
#pragma once

#include "vexa_core/black_target.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vexa
{
namespace literal
{

// Halves go away from zero: 2.5 becomes 3, where saturate_cast alone, which sends ties to the even
// neighbour, would give 2.
inline int roundHalfAway(double v)
{
  return cv::saturate_cast<int>(std::round(v));
}

// Share of the band's pixels that are set in the mask. With 1000 pixels in outer, 300 of them also
// in inner, and 350 of the remaining 700 black, the result is 0.5.
inline double bandRatio(const cv::Mat& mask, const cv::Mat& outer, const cv::Mat& inner)
{
  cv::Mat band;
  // The subtraction saturates at 0, so inner pixels that lie outside outer vanish instead of going
  // negative.
  cv::subtract(outer, inner, band);
  const int n = cv::countNonZero(band);
  // The band is empty when inner covers outer or the shape lies off the frame; 0.0 avoids dividing
  // by zero.
  if (n == 0)
    return 0.0;
  cv::Mat black;
  cv::bitwise_and(mask, band, black);
  return static_cast<double>(cv::countNonZero(black)) / static_cast<double>(n);
}

// RotatedRect holds full axis lengths while cv::ellipse takes half axes, so 0.52 draws the outer
// edge slightly outside the fit. A 100 by 80 fit gives outer half axes 52 and 42, inner 28 and 22.
inline double ellipticalBlackBandRatio(const cv::Mat& mask, const cv::RotatedRect& ellipse)
{
  const double large = std::max(ellipse.size.width, ellipse.size.height);
  const double small = std::min(ellipse.size.width, ellipse.size.height);
  if (large < 2.0 || small < 2.0)
    return 0.0;
  cv::Mat outer = cv::Mat::zeros(mask.size(), CV_8UC1);
  cv::Mat inner = cv::Mat::zeros(mask.size(), CV_8UC1);
  const cv::Size outer_axes(std::max(1, roundHalfAway(0.52 * large)), std::max(1, roundHalfAway(0.52 * small)));
  const cv::Size inner_axes(std::max(1, roundHalfAway(0.28 * large)), std::max(1, roundHalfAway(0.28 * small)));
  // This conversion rounds ties to even, so 10.5 becomes 10, whereas the circle variant below gets
  // 11.
  const cv::Point center(ellipse.center);
  cv::ellipse(outer, center, outer_axes, ellipse.angle, 0.0, 360.0, cv::Scalar(255), cv::FILLED, cv::LINE_8, 0);
  cv::ellipse(inner, center, inner_axes, ellipse.angle, 0.0, 360.0, cv::Scalar(255), cv::FILLED, cv::LINE_8, 0);
  return bandRatio(mask, outer, inner);
}

inline double circularBlackBandRatio(const cv::Mat& mask, const cv::Vec3f& circle)
{
  const cv::Point center(roundHalfAway(circle[0]), roundHalfAway(circle[1]));
  // The ring is scaled from the rounded radius: 40.4 becomes 40, then 42 outside and 22 inside. At
  // radius 1 both circles round to 1, the band is empty and the ratio is 0.
  const int r = std::max(1, roundHalfAway(circle[2]));
  const int outer_r = std::max(1, roundHalfAway(1.05 * r));
  const int inner_r = std::max(1, roundHalfAway(0.55 * r));
  cv::Mat outer = cv::Mat::zeros(mask.size(), CV_8UC1);
  cv::Mat inner = cv::Mat::zeros(mask.size(), CV_8UC1);
  cv::circle(outer, center, outer_r, cv::Scalar(255), cv::FILLED, cv::LINE_8, 0);
  cv::circle(inner, center, inner_r, cv::Scalar(255), cv::FILLED, cv::LINE_8, 0);
  return bandRatio(mask, outer, inner);
}

inline void buildBlackMask(const BlackTargetParams& params, const cv::Mat& frame, cv::Mat& raw_mask,
                           cv::Mat& processed_mask)
{
  cv::Mat hsv;
  cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
  // Hue and saturation span their full 8-bit range, so only the value channel decides. With
  // black_v_max 110, a pixel whose largest channel is 110 is set and one at 111 is not.
  cv::inRange(hsv, cv::Scalar(0, 0, 0), cv::Scalar(179, 255, params.black_v_max), raw_mask);
  // Assigning a cv::Mat shares its pixels; without the clone the in-place steps below would also
  // alter raw_mask.
  processed_mask = raw_mask.clone();
  const cv::Mat element = cv::getStructuringElement(
      cv::MORPH_ELLIPSE, cv::Size(params.morphology_kernel_size, params.morphology_kernel_size), cv::Point(-1, -1));
  // Closing comes first so that gaps inside the target are filled before opening removes thin
  // parts and specks.
  if (params.close_iterations > 0)
    cv::morphologyEx(processed_mask, processed_mask, cv::MORPH_CLOSE, element, cv::Point(-1, -1),
                     params.close_iterations, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  if (params.open_iterations > 0)
    cv::morphologyEx(processed_mask, processed_mask, cv::MORPH_OPEN, element, cv::Point(-1, -1),
                     params.open_iterations, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  // OpenCV throws unless the median size is odd.
  cv::medianBlur(processed_mask, processed_mask, params.median_blur_size);
}

// A circle gives 1 and other shapes less: a 10 by 10 square has area 100 and perimeter 40, so
// about 0.785.
inline double circularity(const std::vector<cv::Point>& contour)
{
  const double area = std::fabs(cv::contourArea(contour));
  if (area <= 0.0)
    return 0.0;
  const double perimeter = cv::arcLength(contour, true);
  if (perimeter <= 1e-6)
    return 0.0;
  return 12.566370614359172 * area / (perimeter * perimeter);
}

inline CircleCandidate contourCandidate(const BlackTargetParams& params, const cv::Mat& mask)
{
  CircleCandidate best;
  std::vector<std::vector<cv::Point>> contours;
  cv::Mat work = mask.clone();
  // Only outer boundaries are returned, so a ring's area includes its hole.
  cv::findContours(work, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  for (const auto& contour : contours)
  {
    const double area = std::fabs(cv::contourArea(contour));
    if (area < params.min_contour_area)
      continue;
    const double c = circularity(contour);
    if (c < params.min_contour_circularity)
      continue;
    // fitEllipse needs at least five points, and the simplified chain can leave fewer: an upright
    // rectangle keeps just its four corners.
    const cv::RotatedRect fit = contour.size() >= 5 ? cv::fitEllipse(contour) : cv::minAreaRect(contour);
    const double large = std::max(fit.size.width, fit.size.height);
    const double small = std::min(fit.size.width, fit.size.height);
    // The negated form also drops a fit whose two lengths are NaN, since comparisons with NaN are
    // false.
    if (!(large > 1.0 && small > 1.0))
      continue;
    const double aspect = small / large;
    if (aspect < params.min_ellipse_aspect_ratio)
      continue;
    const double radius = 0.5 * large;
    if (radius < params.min_radius || radius > params.max_radius)
      continue;
    const double band = ellipticalBlackBandRatio(mask, fit);
    if (band < params.min_black_band_ratio)
      continue;
    // With weights 180 and 300, circularity 0.85, radius 80, band 1.0 and aspect 0.95 score 153 +
    // 80 + 300 + 76 = 609.
    const double score =
        params.contour_score_weight * c + radius + params.black_ratio_score_weight * band + 80.0 * aspect;
    if (score > best.score)
      best = CircleCandidate(cv::Vec3f(fit.center.x, fit.center.y, static_cast<float>(radius)), score);
  }
  return best;
}

inline CircleCandidate houghCandidate(const BlackTargetParams& params, const cv::Mat& mask)
{
  CircleCandidate best;
  cv::Mat blurred;
  // Blurring softens the mask's hard steps for the gradient search; the band ratio below still
  // reads the unblurred mask.
  cv::GaussianBlur(mask, blurred, cv::Size(5, 5), 1.5, 1.5, cv::BORDER_DEFAULT);
  std::vector<cv::Vec3f> circles;
  cv::HoughCircles(blurred, circles, cv::HOUGH_GRADIENT, params.dp, params.min_dist, params.param1, params.param2,
                   params.min_radius, params.max_radius);
  for (const auto& c : circles)
  {
    const double band = circularBlackBandRatio(mask, c);
    if (band < params.min_black_band_ratio)
      continue;
    const double score = params.black_ratio_score_weight * band + c[2];
    if (score > best.score)
      best = CircleCandidate(c, score);
  }
  return best;
}

// Both masks are filled even when nothing is found, but target is written only on success.
inline bool detectBlackTarget(const BlackTargetParams& params, const cv::Mat& frame, cv::Vec3f& target,
                              cv::Mat& raw_mask, cv::Mat& processed_mask)
{
  // An unqualified call would also search the namespace of BlackTargetParams for a function of the
  // same name.
  literal::buildBlackMask(params, frame, raw_mask, processed_mask);
  const CircleCandidate contour = literal::contourCandidate(params, processed_mask);
  const CircleCandidate hough = literal::houghCandidate(params, processed_mask);
  // A tie goes to the contour, whose score has circularity and aspect terms that the Hough score
  // lacks.
  const CircleCandidate& chosen = contour.score >= hough.score ? contour : hough;
  if (!std::isfinite(chosen.score) || !(chosen.circle[2] > 0.f))
    return false;
  target = chosen.circle;
  return true;
}

}  // namespace literal
}  // namespace vexa
