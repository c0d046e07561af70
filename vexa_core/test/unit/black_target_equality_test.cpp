// The detection's own computations against the literal frame-sized ones on random input: the
// masks, the band ratios, both searches and the result must be exactly equal (bit for bit).
#include "vexa_core/black_target.h"

#include "black_target_literal.h"
#include "ground_target_frames.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <random>

using vexa::BlackTargetParams;
using vexa::CircleCandidate;

namespace
{
// A random frame: light noisy ground, dark discs, ellipses and bars (some across the border),
// speckle around the threshold.
cv::Mat randomFrame(std::mt19937& rng, const cv::Size& size)
{
  // The ground's channels start at 120, so a bound of 110 or less leaves it clear. A bound of 128
  // lets some ground pixels through as noise, and 255 turns the whole frame black.
  std::uniform_int_distribution<int> light(120, 255), dark(0, 130), any(0, 255);
  cv::Mat frame(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      frame.at<cv::Vec3b>(y, x) = cv::Vec3b(light(rng), light(rng), light(rng));
  // Shape origins reach a quarter of the longer side beyond the frame, so some shapes are cut by
  // the border. The lower limit of 2 on the largest radius keeps the draw's range valid on tiny
  // frames: at 1x1, extent / 3 is 0, which would lie below the minimum of 1.
  const int extent = std::max(size.width, size.height);
  std::uniform_int_distribution<int> px(-extent / 4, size.width + extent / 4), py(-extent / 4, size.height + extent / 4);
  std::uniform_int_distribution<int> shapes(0, 8), radius(1, std::max(2, extent / 3)), angle(0, 359);
  const int n = shapes(rng);
  for (int i = 0; i < n; ++i)
  {
    // Blue and red share v (0 to 130) while green stays at 65 or less, so shapes fall on both
    // sides of the common bound of 110.
    const int v = dark(rng);
    const cv::Scalar colour(v, dark(rng) / 2, v);
    switch (i % 3)
    {
      case 0:
        cv::circle(frame, {px(rng), py(rng)}, radius(rng), colour, cv::FILLED);
        break;
      case 1:
        cv::ellipse(frame, {px(rng), py(rng)}, {radius(rng), radius(rng)}, angle(rng), 0, 360, colour, cv::FILLED);
        break;
      default:
        cv::rectangle(frame, cv::Rect(px(rng), py(rng), radius(rng), radius(rng) / 3 + 1), colour, cv::FILLED);
    }
  }
  std::uniform_int_distribution<int> speck(0, size.area() / 20 + 1);
  const int specks = speck(rng);
  for (int i = 0; i < specks; ++i)
  {
    const int x = std::uniform_int_distribution<int>(0, size.width - 1)(rng);
    const int y = std::uniform_int_distribution<int>(0, size.height - 1)(rng);
    // Green is taken modulo v + 1, so it cannot exceed v and v stays the brightest channel. A
    // speck with v = 110 is therefore exactly at the bound of 110, and one with v = 111 just over
    // it.
    const int v = std::uniform_int_distribution<int>(90, 130)(rng);
    frame.at<cv::Vec3b>(y, x) = cv::Vec3b(v, any(rng) % (v + 1), v);
  }
  return frame;
}

BlackTargetParams randomParams(std::mt19937& rng)
{
  BlackTargetParams p;
  auto pick = [&](std::initializer_list<int> values) {
    // Draws an index evenly, so a value listed twice comes up twice as often: 110 has two chances
    // in six for the black bound.
    return *(values.begin() + std::uniform_int_distribution<int>(0, static_cast<int>(values.size()) - 1)(rng));
  };
  p.black_v_max = pick({110, 110, 0, 60, 128, 255});
  p.morphology_kernel_size = pick({1, 3, 5, 5, 7, 9, 13, 33});
  p.close_iterations = pick({0, 1, 2, 2, 3});
  p.open_iterations = pick({0, 1, 1, 2});
  // The sizes must be odd and above 1, as cv::medianBlur requires. The large ones exceed the
  // smallest frames, which brings border handling into the comparison.
  p.median_blur_size = pick({3, 5, 5, 7, 9, 15, 33});
  p.min_radius = pick({1, 5, 30});
  // The upper radius is built from the lower one plus at least 1, so the radius range is never
  // empty.
  p.max_radius = p.min_radius + pick({1, 50, 320});
  p.min_contour_area = pick({0, 50, 800});
  p.min_contour_circularity = pick({0, 42, 70}) / 100.0;
  p.min_ellipse_aspect_ratio = pick({10, 52, 90}) / 100.0;
  p.min_black_band_ratio = pick({0, 18, 60}) / 100.0;
  p.dp = pick({10, 12, 20}) / 10.0;
  p.min_dist = pick({20, 100});
  p.param2 = pick({10, 16, 30});
  return p;
}

void expectSameCandidate(const CircleCandidate& own, const CircleCandidate& literal, const std::string& what)
{
  // Exact comparison is intended, with no tolerance. Two empty results also compare equal, since
  // minus infinity equals itself, while a NaN on either side would fail.
  EXPECT_EQ(own.circle, literal.circle) << what;
  EXPECT_EQ(own.score, literal.score) << what;
}
}  // namespace

TEST(LiteralEquality, BandRatiosOfRandomEllipsesAndCircles)
{
  std::mt19937 rng(20240611);
  const cv::Size sizes[] = {{64, 48}, {320, 240}, {333, 251}, {640, 480}, {1, 1}, {2, 640}};
  int compared = 0, nonzero = 0;
  for (const auto& size : sizes)
  {
    // The 1x1 frame is plain black, not left to a single random pixel.
    const cv::Mat frame = size.area() > 4 ? randomFrame(rng, size) : cv::Mat(size, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat raw, mask;
    vexa::literal::buildBlackMask(BlackTargetParams(), frame, raw, mask);
    const int extent = std::max(size.width, size.height);
    std::uniform_real_distribution<float> cx(-0.3f * extent, size.width + 0.3f * extent),
        cy(-0.3f * extent, size.height + 0.3f * extent), side(0.f, 1.2f * extent), angle(-400.f, 400.f);
    std::uniform_int_distribution<int> half(0, 3);
    // The 640x480 frame (307200 pixels) gets 300 trials and the five smaller sizes 1500 each,
    // which bounds the run time: every trial draws whole bands in the literal version.
    const int trials = size.area() > 200000 ? 300 : 1500;
    for (int i = 0; i < trials; ++i)
    {
      // Half-pixel centres now and then: the rounding rules must agree there too.
      float x = cx(rng), y = cy(rng);
      // One draw in four moves the centre to a half, such as 12.3 to 12.5. The circular band takes
      // that as 13 and the elliptical one as 12, so both rounding rules get compared.
      if (half(rng) == 0)
        x = std::floor(x) + 0.5f, y = std::floor(y) + 0.5f;
      const cv::RotatedRect ellipse({x, y}, cv::Size2f(side(rng), side(rng)), half(rng) == 1 ? 0.f : angle(rng));
      const double own_e = vexa::calculateEllipticalBlackBandRatio(mask, ellipse);
      ASSERT_EQ(own_e, vexa::literal::ellipticalBlackBandRatio(mask, ellipse))
          << size << " ellipse " << ellipse.center << " " << ellipse.size << " " << ellipse.angle;
      const cv::Vec3f circle(x, y, side(rng) / 2.f);
      const double own_c = vexa::calculateCircularBlackBandRatio(mask, circle);
      ASSERT_EQ(own_c, vexa::literal::circularBlackBandRatio(mask, circle)) << size << " circle " << circle;
      compared += 2;
      nonzero += (own_e > 0.0) + (own_c > 0.0);
    }
  }
  // The draws must have exercised real bands, not only misses.
  EXPECT_GT(nonzero, compared / 4);
}

TEST(LiteralEquality, MasksSearchesAndResultOnRandomFramesAndParameters)
{
  std::mt19937 rng(77);
  const cv::Size sizes[] = {{1, 1}, {2, 2}, {1, 640}, {640, 1}, {3, 7}, {37, 53}, {160, 120}, {333, 251}, {640, 480}};
  int detections = 0;
  for (int round = 0; round < 6; ++round)
    for (const auto& size : sizes)
    {
      const cv::Mat frame = randomFrame(rng, size);
      const BlackTargetParams p = randomParams(rng);
      std::ostringstream what;
      what << size << " round " << round << " v_max " << p.black_v_max << " kernel " << p.morphology_kernel_size
           << " close " << p.close_iterations << " open " << p.open_iterations << " median " << p.median_blur_size;

      cv::Mat raw, processed, raw_l, processed_l;
      vexa::buildBlackMask(p, frame, raw, processed);
      vexa::literal::buildBlackMask(p, frame, raw_l, processed_l);
      // Sizes are asserted first because comparing matrices of different sizes throws.
      ASSERT_EQ(raw.size(), raw_l.size()) << what.str();
      ASSERT_EQ(cv::countNonZero(raw != raw_l), 0) << what.str();
      ASSERT_EQ(cv::countNonZero(processed != processed_l), 0) << what.str();

      // Both sides work on masks just shown to be equal, so a difference here comes from the
      // search itself.
      expectSameCandidate(vexa::findBestContourCandidate(p, processed), vexa::literal::contourCandidate(p, processed_l),
                          "contour " + what.str());
      expectSameCandidate(vexa::findBestHoughCandidate(p, processed), vexa::literal::houghCandidate(p, processed_l),
                          "Hough " + what.str());

      // Both targets start from the same impossible value, so if just one side writes its target
      // on a miss, the comparison below fails.
      cv::Vec3f own(-1.f, -1.f, -1.f), literal(-1.f, -1.f, -1.f);
      cv::Mat a, b, c, d;
      const bool found = vexa::detectBlackTarget(p, frame, own, a, b);
      EXPECT_EQ(found, vexa::literal::detectBlackTarget(p, frame, literal, c, d)) << what.str();
      EXPECT_EQ(own, literal) << what.str();
      detections += found;
    }
  // Out of 54 frames, more than five must give a detection, otherwise agreement could rest on
  // misses alone.
  EXPECT_GT(detections, 5);
}

TEST(LiteralEquality, BenchmarkFrames)
{
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720)})
    for (bool with_target : {true, false})
    {
      const auto frame = vexa_test::groundTargetFrame(size, with_target);
      // Default parameters on structured frames, where the random test varies both. The frame
      // without a target covers the clutter by itself.
      const BlackTargetParams p;
      cv::Mat raw, processed, raw_l, processed_l;
      vexa::buildBlackMask(p, frame.image, raw, processed);
      vexa::literal::buildBlackMask(p, frame.image, raw_l, processed_l);
      EXPECT_EQ(cv::countNonZero(raw != raw_l), 0);
      EXPECT_EQ(cv::countNonZero(processed != processed_l), 0);
      expectSameCandidate(vexa::findBestContourCandidate(p, processed), vexa::literal::contourCandidate(p, processed_l),
                          "contour");
      expectSameCandidate(vexa::findBestHoughCandidate(p, processed), vexa::literal::houghCandidate(p, processed_l),
                          "Hough");
    }
}
