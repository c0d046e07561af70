// Synthetic downward camera frames (bgr8) for the ground target detection's tests and benchmarks:
// a textured light ground with dark clutter (two shadows whose brightness straddles the default
// black threshold, small dark blobs, a disc cut by the right border) and, optionally, the black
// target disc. Header-only, deterministic for a given seed; sizes scale with the frame height.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace vexa_test
{

struct GroundFrame
{
  cv::Mat image;          // CV_8UC3, blue-green-red
  cv::Vec3f target;       // centre x, centre y, radius of the drawn target (radius 0: none)
};

inline GroundFrame groundTargetFrame(const cv::Size& size, bool with_target, unsigned seed = 7)
{
  cv::RNG rng(seed);
  const double s = size.height / 480.0;  // sizes
  const double sx = size.width / 640.0, sy = size.height / 480.0;  // positions
  auto at = [&](double x, double y) { return cv::Point(static_cast<int>(x * sx), static_cast<int>(y * sy)); };
  GroundFrame out;
  out.target = cv::Vec3f(0.f, 0.f, 0.f);

  // Light ground: a gentle brightness gradient and per-pixel gravel noise, V well above 110.
  cv::Mat ground(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y)
  {
    auto* row = ground.ptr<cv::Vec3b>(y);
    for (int x = 0; x < size.width; ++x)
    {
      const double shade = 15.0 * (static_cast<double>(x) / size.width + static_cast<double>(y) / size.height);
      row[x] = cv::Vec3b(cv::saturate_cast<uchar>(145 + shade), cv::saturate_cast<uchar>(165 + shade),
                         cv::saturate_cast<uchar>(180 + shade));
    }
  }
  cv::Mat noise(size, CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(40));
  ground -= cv::Scalar::all(20);
  ground += noise;

  // Shadows: darkened bands around the threshold, so their mask is speckled and ragged.
  cv::Mat shade(size, CV_8UC1, cv::Scalar(0));
  const std::vector<cv::Point> shadow1 = { at(0, 350), at(230, 320), at(260, 380), at(0, 460) };
  const std::vector<cv::Point> shadow2 = { at(420, 0), at(520, 0), at(470, 150), at(390, 120) };
  cv::fillConvexPoly(shade, shadow1, cv::Scalar(255), cv::LINE_8);
  cv::fillConvexPoly(shade, shadow2, cv::Scalar(255), cv::LINE_8);
  cv::Mat dark = ground * 0.58;
  dark.copyTo(ground, shade);

  // Small dark blobs and a disc mostly outside the right border.
  for (int i = 0; i < 6; ++i)
  {
    const cv::Point c(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Size axes(static_cast<int>(rng.uniform(4.0, 18.0) * s), static_cast<int>(rng.uniform(4.0, 14.0) * s));
    const int v = rng.uniform(25, 70);
    cv::ellipse(ground, c, axes, rng.uniform(0.0, 180.0), 0, 360, cv::Scalar(v, v + 5, v + 10), cv::FILLED, cv::LINE_8);
  }
  cv::circle(ground, cv::Point(size.width + static_cast<int>(35 * s), static_cast<int>(380 * sy)), static_cast<int>(75 * s),
             cv::Scalar(35, 35, 40), cv::FILLED, cv::LINE_8);

  if (with_target)
  {
    const cv::Point c = at(330, 230);
    const int r = static_cast<int>(80 * s);
    cv::Mat disc(size, CV_8UC1, cv::Scalar(0));
    cv::circle(disc, c, r, cv::Scalar(255), cv::FILLED, cv::LINE_8);
    cv::Mat inside(size, CV_8UC3);
    rng.fill(inside, cv::RNG::UNIFORM, cv::Scalar(15, 15, 20), cv::Scalar(55, 55, 60));
    inside.copyTo(ground, disc);
    out.target = cv::Vec3f(static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(r));
  }
  out.image = ground;
  return out;
}

}  // namespace vexa_test
