// The target choice, the two circle searches and their measures.
#include "vexa_core/black_target.h"

#include "band_ratio.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace vexa
{

// Both searches read the same processed mask, and their scores are then compared. The masks are
// outputs of their own, filled before the search can fail, while target is written only when true
// is returned.
bool detectBlackTarget(const BlackTargetParams& params, const cv::Mat& frame, cv::Vec3f& target,
                       cv::Mat& raw_mask, cv::Mat& processed_mask)
{
  buildBlackMask(params, frame, raw_mask, processed_mask);
  if (processed_mask.empty())
    return false;
  const CircleCandidate contour = findBestContourCandidate(params, processed_mask);
  const CircleCandidate hough = findBestHoughCandidate(params, processed_mask);
  return chooseBlackTarget(contour, hough, target);
}

// On equal scores the contour wins. A chosen candidate without a finite score or a radius above
// zero counts as nothing found, and the other one is not tried in its place.
bool chooseBlackTarget(const CircleCandidate& contour, const CircleCandidate& hough, cv::Vec3f& target)
{
  const CircleCandidate& chosen = contour.score >= hough.score ? contour : hough;
  if (!std::isfinite(chosen.score) || !(chosen.circle[2] > 0.f))
    return false;
  target = chosen.circle;
  return true;
}

double calculateCircularity(const std::vector<cv::Point>& contour)
{
  if (contour.empty())  // OpenCV refuses the area of no points; it has none
    return 0.0;
  const double area = std::fabs(cv::contourArea(contour));
  if (area <= 0.0)
    return 0.0;
  const double perimeter = cv::arcLength(contour, true);
  if (perimeter <= 1e-6)
    return 0.0;
  // The factor is 4 * pi, which makes a perfect circle 1 and other shapes less: a square of side s
  // gives 12.566 * s * s / (16 * s * s), about 0.785.
  return 12.566370614359172 * area / (perimeter * perimeter);
}

double calculateEllipticalBlackBandRatio(const cv::Mat& mask, const cv::RotatedRect& ellipse)
{
  band::Canvas canvas;
  return band::elliptical(mask, ellipse, canvas);
}

// The canvas lives for this single measure; the searches below pass one canvas to all their band
// measures.
double calculateCircularBlackBandRatio(const cv::Mat& mask, const cv::Vec3f& circle)
{
  band::Canvas canvas;
  return band::circular(mask, circle, canvas);
}

// The tests run from cheap to costly, so the band ratio, which reads the mask again, is measured
// just for shapes that passed all the others.
CircleCandidate findBestContourCandidate(const BlackTargetParams& params, const cv::Mat& mask)
{
  CircleCandidate best;
  std::vector<std::vector<cv::Point>> contours;
  // Some OpenCV releases let findContours write into its input, and the mask is still needed for
  // the band ratios.
  cv::Mat work = mask.clone();
  cv::findContours(work, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  band::Canvas canvas;
  for (const auto& contour : contours)
  {
    const double area = std::fabs(cv::contourArea(contour));
    if (area < params.min_contour_area)
      continue;
    const double circularity = calculateCircularity(contour);
    if (circularity < params.min_contour_circularity)
      continue;
    // cv::fitEllipse throws on fewer than five points. An upright square, for one, is reduced to
    // its four corners by CHAIN_APPROX_SIMPLE.
    const cv::RotatedRect fit = contour.size() >= 5 ? cv::fitEllipse(contour) : cv::minAreaRect(contour);
    const double large = std::max(fit.size.width, fit.size.height);
    const double small = std::min(fit.size.width, fit.size.height);
    if (!(large > 1.0 && small > 1.0))
      continue;
    const double aspect = small / large;
    if (aspect < params.min_ellipse_aspect_ratio)
      continue;
    // Half the long axis, so foreshortening does not shrink the radius: a fit of 200 by 120 has
    // aspect 0.6 and radius 100.
    const double radius = 0.5 * large;
    if (radius < params.min_radius || radius > params.max_radius)
      continue;
    const double band = band::elliptical(mask, fit, canvas);
    if (band < params.min_black_band_ratio)
      continue;
    // With the node's default weights, circularity 0.9, radius 100, band 0.5 and aspect 1 give 162
    // + 100 + 150 + 80 = 492.
    const double score = params.contour_score_weight * circularity + radius +
                         params.black_ratio_score_weight * band + 80.0 * aspect;
    if (score > best.score)
      best = CircleCandidate(cv::Vec3f(fit.center.x, fit.center.y, static_cast<float>(radius)), score);
  }
  return best;
}

CircleCandidate findBestHoughCandidate(const BlackTargetParams& params, const cv::Mat& mask)
{
  CircleCandidate best;
  cv::Mat blurred;
  cv::GaussianBlur(mask, blurred, cv::Size(5, 5), 1.5, 1.5, cv::BORDER_DEFAULT);
  std::vector<cv::Vec3f> circles;
  cv::HoughCircles(blurred, circles, cv::HOUGH_GRADIENT, params.dp, params.min_dist, params.param1, params.param2,
                   params.min_radius, params.max_radius);
  band::Canvas canvas;
  for (const auto& c : circles)
  {
    const double band = band::circular(mask, c, canvas);
    if (band < params.min_black_band_ratio)
      continue;
    // There is no circularity or aspect term here: band 0.5 and radius 100 give 150 + 100 = 250
    // with the default weight, against 492 for the contour example above.
    const double score = params.black_ratio_score_weight * band + c[2];
    if (score > best.score)
      best = CircleCandidate(c, score);
  }
  return best;
}

}  // namespace vexa
