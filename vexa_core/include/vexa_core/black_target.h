// The downward camera's black target detection, free of ROS: the black mask of a frame, the
// contour and Hough circle searches with their measures and scores, and the choice between them.
// DownwardVisualDetector's const members delegate here with their corrected parameters.
#pragma once

#include <opencv2/core.hpp>

#include <limits>
#include <vector>

namespace vexa
{

// A candidate circle (centre x, centre y, radius in pixels) and its score; the empty candidate is
// (0, 0, 0) scored minus infinity, which every finite score beats.
struct CircleCandidate
{
  cv::Vec3f circle;
  double score;

  CircleCandidate() : circle(0.f, 0.f, 0.f), score(-std::numeric_limits<double>::infinity()) {}
  CircleCandidate(const cv::Vec3f& c, double s) : circle(c), score(s) {}
};

// The detection parameters after the detector's corrections (defaults as the detector's).
struct BlackTargetParams
{
  double dp = 1.2;
  double min_dist = 100.0;
  double param1 = 70.0;
  double param2 = 16.0;
  int min_radius = 30;
  int max_radius = 350;
  int median_blur_size = 5;
  int black_v_max = 110;
  int morphology_kernel_size = 5;
  int close_iterations = 2;
  int open_iterations = 1;
  double min_contour_area = 800.0;
  double min_contour_circularity = 0.42;
  double min_ellipse_aspect_ratio = 0.52;
  double min_black_band_ratio = 0.18;
  double contour_score_weight = 180.0;
  double black_ratio_score_weight = 300.0;
};

// Raw mask (V <= black_v_max) and processed mask (own buffer: closing, opening, median filter).
void buildBlackMask(const BlackTargetParams& params, const cv::Mat& frame, cv::Mat& raw_mask,
                    cv::Mat& processed_mask);

// Both masks always; true with `target` written when the better candidate is a detection.
bool detectBlackTarget(const BlackTargetParams& params, const cv::Mat& frame, cv::Vec3f& target,
                       cv::Mat& raw_mask, cv::Mat& processed_mask);

double calculateCircularity(const std::vector<cv::Point>& contour);
double calculateEllipticalBlackBandRatio(const cv::Mat& mask, const cv::RotatedRect& ellipse);
double calculateCircularBlackBandRatio(const cv::Mat& mask, const cv::Vec3f& circle);

CircleCandidate findBestContourCandidate(const BlackTargetParams& params, const cv::Mat& mask);
CircleCandidate findBestHoughCandidate(const BlackTargetParams& params, const cv::Mat& mask);

// The choice between the two searches' candidates: the contour candidate unless the Hough one
// scores strictly higher; true with `target` written when the chosen score is finite and its
// radius positive, else false with `target` untouched.
bool chooseBlackTarget(const CircleCandidate& contour, const CircleCandidate& hough, cv::Vec3f& target);

}  // namespace vexa
