// The downward black target detection on small synthetic masks and frames: the black mask, the
// measures, the band sizes on pixels, the filters at their bounds, the choice, and bad frames.
#include "vexa_core/black_target.h"

#include "ground_target_frames.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <vector>

using vexa::BlackTargetParams;
using vexa::CircleCandidate;

namespace
{
// Minus infinity is the score both searches return when no candidate passes, so the tests compare
// against -kInf to mean "nothing found".
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

cv::Mat blankMask(int rows = 200, int cols = 200)
{
  return cv::Mat::zeros(rows, cols, CV_8UC1);
}

// A mask with one pixel set: its band ratio is 1/n when the pixel lies in the band, else 0.
cv::Mat probe(int x, int y, int rows = 200, int cols = 200)
{
  cv::Mat m = blankMask(rows, cols);
  // Mat::at takes the row first, so probe(112, 100) sets column 112 of row 100. The pixel must lie
  // inside the mask.
  m.at<uchar>(y, x) = 255;
  return m;
}

int ringPixels(const cv::Size& size, const cv::Point& c, int outer, int inner)
{
  // 8-bit subtraction saturates at 0, so the difference keeps the pixels of the outer disc that
  // the inner one does not cover. The inner disc's own edge pixels are therefore outside the ring,
  // and equal radii give 0.
  cv::Mat a = cv::Mat::zeros(size, CV_8UC1), b = cv::Mat::zeros(size, CV_8UC1);
  cv::circle(a, c, outer, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  cv::circle(b, c, inner, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  return cv::countNonZero(a - b);
}

// The only outer contour of a mask.
std::vector<cv::Point> onlyContour(const cv::Mat& mask)
{
  std::vector<std::vector<cv::Point>> contours;
  // The search runs on a copy so that the caller's mask stays as it was. CHAIN_APPROX_SIMPLE keeps
  // just the end points of straight runs, which reduces an upright rectangle to four points; the
  // tests on the choice of fit rely on these counts.
  cv::Mat work = mask.clone();
  cv::findContours(work, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
  // one. The empty result below keeps a failed search from indexing into nothing.
  EXPECT_EQ(contours.size(), 1u);
  return contours.empty() ? std::vector<cv::Point>() : contours[0];
}

// Parameters under which every filter of the contour search passes anything it can.
BlackTargetParams permissive()
{
  BlackTargetParams p;
  p.min_contour_area = 0.0;
  p.min_contour_circularity = 0.0;
  p.min_ellipse_aspect_ratio = 0.1;
  // The bounds are inclusive, so 0 lets through even a contour whose band holds no black pixel.
  p.min_black_band_ratio = 0.0;
  p.min_radius = 1;
  p.max_radius = 10000;
  return p;
}

cv::Mat uniformFrame(int rows, int cols, const cv::Vec3b& bgr)
{
  return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Black mask

TEST(BlackMask, ThresholdIsOnTheBrightestChannelWithAnInclusiveBound)
{
  struct Case
  {
    int v_max;
    cv::Vec3b bgr;
    bool black;
  };
  const Case cases[] = {
      {110, {110, 0, 0}, true},    {110, {0, 110, 0}, true},    {110, {0, 0, 110}, true},  // V equal to the bound
      {110, {111, 0, 0}, false},   {110, {0, 0, 111}, false},   {110, {110, 110, 110}, true},
      {110, {20, 200, 20}, false},  // hue and saturation do not matter, only the brightest channel
      {0, {0, 0, 0}, true},        {0, {1, 0, 0}, false},       {0, {0, 0, 1}, false},
      {255, {255, 255, 255}, true}, {255, {0, 128, 255}, true},
  };
  for (const auto& c : cases)
  {
    BlackTargetParams p;
    p.black_v_max = c.v_max;
    cv::Mat raw, processed;
    // The default clean-up runs here as well, and a uniform mask must come through it whole, edges
    // included. If pixels beyond the frame counted as clear during an erosion, the rim would be
    // lost and the count would fall below 9 x 9 = 81.
    vexa::buildBlackMask(p, uniformFrame(9, 9, c.bgr), raw, processed);
    ASSERT_EQ(raw.type(), CV_8UC1);
    const int expected = c.black ? 81 : 0;
    EXPECT_EQ(cv::countNonZero(raw), expected) << "v_max " << c.v_max << " pixel " << c.bgr;
    EXPECT_EQ(cv::countNonZero(processed), expected) << "v_max " << c.v_max << " pixel " << c.bgr;
  }
}

TEST(BlackMask, RawMaskEqualsTheHsvValueThresholdForEveryColour)
{
  // All 2^24 colours once; OpenCV's HSV conversion is the reference of the threshold.
  cv::Mat frame(4096, 4096, CV_8UC3);
  // The three bytes of i become blue, green and red, lowest first: i = 66051 (1 x 65536 + 2 x 256
  // + 3) gives blue 3, green 2, red 1. Indexing the data directly relies on the rows lying back to
  // back, as they do in a matrix that allocated its own memory.
  for (int i = 0; i < 4096 * 4096; ++i)
  {
    frame.data[3 * i] = static_cast<uchar>(i);
    frame.data[3 * i + 1] = static_cast<uchar>(i >> 8);
    frame.data[3 * i + 2] = static_cast<uchar>(i >> 16);
  }
  cv::Mat hsv;
  cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
  for (int v_max : {0, 37, 110, 254, 255})
  {
    BlackTargetParams p;
    p.black_v_max = v_max;
    // The clean-up is reduced to the least it can do, because just the raw mask is compared in
    // this test.
    p.morphology_kernel_size = 1;
    p.close_iterations = 0;
    p.open_iterations = 0;
    cv::Mat raw, processed, expected;
    vexa::buildBlackMask(p, frame, raw, processed);
    // For 8-bit images OpenCV's hue ends at 179 and saturation at 255, so these limits let every
    // hue and saturation through and V alone decides.
    cv::inRange(hsv, cv::Scalar(0, 0, 0), cv::Scalar(179, 255, v_max), expected);
    EXPECT_EQ(cv::countNonZero(raw != expected), 0) << "v_max " << v_max;
  }
}

TEST(BlackMask, CleanUpStepsAndTheirSkipping)
{
  // A ragged blob with holes, specks and a one-pixel bridge.
  cv::Mat frame = uniformFrame(60, 80, {200, 200, 200});
  cv::circle(frame, {30, 30}, 15, cv::Scalar(10, 10, 10), cv::FILLED);
  cv::line(frame, {45, 30}, {75, 30}, cv::Scalar(10, 10, 10), 1);
  // Odd steps set black specks, even ones bright blue pixels, which count as clear because their
  // brightest channel is 255. Step 20, for example, lands on row 20, column 20 and punches a hole
  // in the disc. The 40 rows all differ, so no step overwrites another.
  for (int i = 0; i < 40; ++i)
    frame.at<cv::Vec3b>((i * 7) % 60, (i * 13) % 80) = cv::Vec3b(i % 2 ? 0 : 255, 0, 0);
  const cv::Mat raw_expected = [&] {
    cv::Mat hsv, m;
    cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
    // The 110 has to match the default black_v_max, since the cases below leave that parameter
    // alone.
    cv::inRange(hsv, cv::Scalar(0, 0, 0), cv::Scalar(179, 255, 110), m);
    return m;
  }();
  auto median = [](const cv::Mat& m, int k) {
    cv::Mat out;
    cv::medianBlur(m, out, k);
    return out;
  };
  auto morph = [](const cv::Mat& m, int op, int k, int n) {
    // Works on a copy, because the filter runs in place and a plain assignment would share the
    // pixels of raw_expected. With n iterations OpenCV closes by n dilations followed by n
    // erosions, which differs from closing n times over.
    cv::Mat out = m.clone();
    cv::morphologyEx(out, out, op, cv::getStructuringElement(cv::MORPH_ELLIPSE, {k, k}), {-1, -1}, n,
                     cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    return out;
  };
  struct Case
  {
    const char* what;
    int kernel, close, open, median_size;
    cv::Mat expected;
  };
  // The expected masks are built from OpenCV calls in the required order: closing, opening, then
  // the median. The median runs in every case, even with both iteration counts at 0, and the raw
  // mask must stay free of all three steps.
  const Case cases[] = {
      {"no morphology: median of the raw mask", 5, 0, 0, 5, median(raw_expected, 5)},
      {"single-pixel element changes nothing", 1, 2, 1, 3, median(raw_expected, 3)},
      {"closing only", 5, 2, 0, 5, median(morph(raw_expected, cv::MORPH_CLOSE, 5, 2), 5)},
      {"opening only", 3, 0, 2, 3, median(morph(raw_expected, cv::MORPH_OPEN, 3, 2), 3)},
      {"closing before opening", 5, 2, 1, 5,
       median(morph(morph(raw_expected, cv::MORPH_CLOSE, 5, 2), cv::MORPH_OPEN, 5, 1), 5)},
  };
  for (const auto& c : cases)
  {
    BlackTargetParams p;
    p.morphology_kernel_size = c.kernel;
    p.close_iterations = c.close;
    p.open_iterations = c.open;
    p.median_blur_size = c.median_size;
    cv::Mat raw, processed;
    vexa::buildBlackMask(p, frame, raw, processed);
    EXPECT_EQ(cv::countNonZero(raw != raw_expected), 0) << c.what;
    EXPECT_EQ(cv::countNonZero(processed != c.expected), 0) << c.what;
  }
  // Opening after closing is not the same as the other way round on this blob.
  EXPECT_NE(cv::countNonZero(median(morph(morph(raw_expected, cv::MORPH_CLOSE, 5, 2), cv::MORPH_OPEN, 5, 1), 5) !=
                             median(morph(morph(raw_expected, cv::MORPH_OPEN, 5, 1), cv::MORPH_CLOSE, 5, 2), 5)),
            0);
}

TEST(BlackMask, MasksOwnSeparateBuffersAndDiscardEarlierContent)
{
  const auto frame = vexa_test::groundTargetFrame({160, 120}, true);
  cv::Mat shared(300, 300, CV_8UC1, cv::Scalar(7));
  // Assigning a cv::Mat copies the header and not the pixels, so three headers now refer to one
  // buffer. An implementation that wrote through the outputs it was given would change the
  // caller's matrix; the value 7 shows such a write, as a mask holds 0 or 255.
  cv::Mat raw = shared, processed = shared;  // both outputs start on one buffer
  vexa::buildBlackMask(BlackTargetParams(), frame.image, raw, processed);
  ASSERT_EQ(raw.size(), frame.image.size());
  ASSERT_EQ(processed.size(), frame.image.size());
  const uchar* raw_begin = raw.datastart;
  const uchar* processed_begin = processed.datastart;
  // dataend lies one past the last byte, so two buffers are apart when one ends at or before the
  // start of the other.
  EXPECT_TRUE(raw.dataend <= processed_begin || processed.dataend <= raw_begin) << "the masks overlap";
  EXPECT_EQ(shared.at<uchar>(0, 0), 7) << "the caller's old buffer was written";
  // Writing one leaves the other as it was.
  const cv::Mat raw_copy = raw.clone();
  processed.setTo(cv::Scalar(128));
  EXPECT_EQ(cv::countNonZero(raw != raw_copy), 0);
  // The clean-up changed the processed mask here, and the raw mask holds the threshold alone.
  cv::Mat raw2, processed2;
  // Computed afresh because the first processed mask has been filled with 128. The second raw mask
  // must also equal the first, so the result does not depend on what the outputs held before.
  vexa::buildBlackMask(BlackTargetParams(), frame.image, raw2, processed2);
  EXPECT_NE(cv::countNonZero(raw2 != processed2), 0);
  EXPECT_EQ(cv::countNonZero(raw2 != raw_copy), 0);
}

// ---------------------------------------------------------------------------------------------
// Circularity

TEST(Circularity, FourPiAreaOverPerimeterSquaredAndItsDegenerateCases)
{
  struct Case
  {
    const char* what;
    std::vector<cv::Point> contour;
    double expected;
  };
  // The constant is 4 pi. The square has area 100 and perimeter 40, giving 1256.64 / 1600 = 0.785;
  // the triangle has area 6 and perimeter 12, giving 75.40 / 144 = 0.524. Both point orders of the
  // square must agree, so the sign of the area must not show.
  const Case cases[] = {
      {"empty", {}, 0.0},
      {"single point", {{3, 3}}, 0.0},
      {"segment: no area", {{0, 0}, {10, 0}}, 0.0},
      {"collinear: no area", {{0, 0}, {5, 5}, {10, 10}}, 0.0},
      {"square 10", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 12.566370614359172 * 100.0 / (40.0 * 40.0)},
      {"square 10, clockwise", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 12.566370614359172 * 100.0 / (40.0 * 40.0)},
      {"3-4-5 triangle", {{0, 0}, {4, 0}, {0, 3}}, 12.566370614359172 * 6.0 / (12.0 * 12.0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vexa::calculateCircularity(c.contour), c.expected) << c.what;
}

// ---------------------------------------------------------------------------------------------
// Band ratios on pixels

TEST(CircularBand, WorkedSizesOnPixels)
{
  const cv::Size size(200, 200);
  const cv::Point c(100, 100);
  // R = 10: outer 11, inner 6. A pixel 11 to the right lies in the band, 12 not; 6 lies inside the
  // inner disc, 7 in the band.
  const double n = ringPixels(size, c, 11, 6);
  struct Case
  {
    int dx, dy;
    bool in_band;
  };
  const Case cases[] = {{11, 0, true}, {12, 0, false}, {0, -11, true}, {0, -12, false},
                        {6, 0, false}, {7, 0, true},   {0, 0, false},  {-7, 0, true}};
  for (const auto& k : cases)
    EXPECT_EQ(vexa::calculateCircularBlackBandRatio(probe(c.x + k.dx, c.y + k.dy), cv::Vec3f(100.f, 100.f, 10.f)),
              k.in_band ? 1.0 / n : 0.0)
        << "offset " << k.dx << "," << k.dy;

  // R from the radius rounded half away from zero: 0.4 and 1 give R = 1, whose band (outer 1,
  // inner 1) is empty; 1.5 gives R = 2 (outer 2, inner 1).
  const cv::Mat full(size, CV_8UC1, cv::Scalar(255));
  // An empty band has no pixels to divide by and must yield 0, even on a full mask. For R = 1 the
  // radii 1.05 and 0.55 both round to 1; for R = 2 they are 2.1 and 1.1, so 2 and 1, which leaves
  // a ring.
  EXPECT_EQ(vexa::calculateCircularBlackBandRatio(full, cv::Vec3f(100.f, 100.f, 0.4f)), 0.0);
  EXPECT_EQ(vexa::calculateCircularBlackBandRatio(full, cv::Vec3f(100.f, 100.f, 0.f)), 0.0);
  EXPECT_EQ(vexa::calculateCircularBlackBandRatio(full, cv::Vec3f(100.f, 100.f, 1.f)), 0.0);
  EXPECT_EQ(vexa::calculateCircularBlackBandRatio(full, cv::Vec3f(100.f, 100.f, 1.49f)), 0.0);
  EXPECT_EQ(vexa::calculateCircularBlackBandRatio(full, cv::Vec3f(100.f, 100.f, 1.5f)), 1.0);
  EXPECT_EQ(vexa::calculateCircularBlackBandRatio(probe(102, 100), cv::Vec3f(100.f, 100.f, 1.5f)),
            1.0 / ringPixels(size, c, 2, 1));

  // The centre rounds half away from zero: 100.5 is 101, so a pixel 11 beyond 101 is in the band.
  EXPECT_GT(vexa::calculateCircularBlackBandRatio(probe(112, 100), cv::Vec3f(100.5f, 100.f, 10.f)), 0.0);
  EXPECT_EQ(vexa::calculateCircularBlackBandRatio(probe(89, 100), cv::Vec3f(100.5f, 100.f, 10.f)), 0.0);
}

TEST(EllipticalBand, HalfAxesFollowTheLargerSideAlongTheAngle)
{
  // Width 40, height 100, angle 0: the outer ellipse has 52 along x and 21 along y, the inner one
  // 28 along x and 11 along y (the fit itself spans 20 in x and 50 in y).
  const cv::RotatedRect fit(cv::Point2f(100.f, 100.f), cv::Size2f(40.f, 100.f), 0.f);
  const int cx = 100, cy = 100;
  struct Case
  {
    int dx, dy;
    bool in_band;
  };
  // The last two offsets lie on the outline of the fit itself. If the longer half-axis ran along y
  // as in the fit, both would be in the band; since it runs along x, (0, 50) is beyond the outer
  // ellipse and (20, 0) inside the inner one.
  const Case cases[] = {
      {52, 0, true},  {53, 0, false}, {-52, 0, true}, {0, 21, true},  {0, 22, false}, {0, -21, true},
      {28, 0, false}, {29, 0, true},  {0, 11, false}, {0, 12, true},  {0, 50, false}, {20, 0, false},
  };
  cv::Mat outer = blankMask(), inner = blankMask();
  cv::ellipse(outer, {cx, cy}, {52, 21}, 0.0, 0, 360, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  cv::ellipse(inner, {cx, cy}, {28, 11}, 0.0, 0, 360, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  const double n = cv::countNonZero(outer - inner);
  for (const auto& k : cases)
    EXPECT_EQ(vexa::calculateEllipticalBlackBandRatio(probe(cx + k.dx, cy + k.dy), fit), k.in_band ? 1.0 / n : 0.0)
        << "offset " << k.dx << "," << k.dy;
  // The same rectangle given as width 100, height 40 is laid the same way.
  const cv::RotatedRect wide(cv::Point2f(100.f, 100.f), cv::Size2f(100.f, 40.f), 0.f);
  EXPECT_EQ(vexa::calculateEllipticalBlackBandRatio(probe(cx + 52, cy), wide), 1.0 / n);
}

TEST(EllipticalBand, DegenerateSidesAndCentreConversion)
{
  const cv::Mat full(200, 200, CV_8UC1, cv::Scalar(255));
  struct Case
  {
    cv::Size2f size;
    double expected;
  };
  // The limit of 2 applies to the smaller side, whichever of width and height that is. With sides
  // 2 and 40 the half-axes along the long side still differ, so a band remains; with 2 and 2 the
  // outer and inner ellipses coincide.
  const Case cases[] = {
      {{1.99f, 40.f}, 0.0}, {{40.f, 1.99f}, 0.0}, {{1.f, 1.f}, 0.0},
      {{2.f, 40.f}, 1.0},   // smaller side exactly 2: drawn
      {{2.f, 2.f}, 0.0},    // all half-axes 1: the band is empty
  };
  for (const auto& c : cases)
    EXPECT_EQ(vexa::calculateEllipticalBlackBandRatio(full, cv::RotatedRect({100.f, 100.f}, c.size, 30.f)), c.expected)
        << c.size;

  // The centre converts as OpenCV converts a float point (halves to even): 100.5 -> 100, 101.5 -> 102.
  const cv::RotatedRect at_half({100.5f, 100.f}, cv::Size2f(20.f, 20.f), 0.f);  // outer half-axes 10
  EXPECT_GT(vexa::calculateEllipticalBlackBandRatio(probe(90, 100), at_half), 0.0);
  EXPECT_EQ(vexa::calculateEllipticalBlackBandRatio(probe(111, 100), at_half), 0.0);
  const cv::RotatedRect at_odd_half({101.5f, 100.f}, cv::Size2f(20.f, 20.f), 0.f);
  EXPECT_GT(vexa::calculateEllipticalBlackBandRatio(probe(112, 100), at_odd_half), 0.0);
}

TEST(BandRatios, OnlyThePartInsideTheFrameCounts)
{
  const cv::Mat full(100, 120, CV_8UC1, cv::Scalar(255));
  cv::Mat left_half = cv::Mat::zeros(100, 120, CV_8UC1);
  // The end of colRange is exclusive, so columns 0 to 59 are set and 60 to 119 stay clear.
  left_half.colRange(0, 60).setTo(cv::Scalar(255));
  struct Case
  {
    const char* what;
    cv::Vec3f circle;
  };
  // The bottom-edge centre 99.6 rounds to row 100, one below the last row of the frame. The circle
  // of radius 80 has its outer edge at 84, beyond even the corners, which lie about 78 from the
  // centre, so its band shows up just towards the corners.
  const Case cases[] = {
      {"corner", {0.f, 0.f, 30.f}}, {"right edge", {119.f, 50.f, 40.f}}, {"bottom edge", {60.f, 99.6f, 20.f}},
      {"centre outside, band reaching in", {-10.f, 50.f, 30.f}}, {"outer circle beyond all four edges", {60.f, 50.f, 80.f}},
  };
  for (const auto& c : cases)
  {
    // A full mask gives 1 only when the pixels outside the frame are in neither count.
    EXPECT_EQ(vexa::calculateCircularBlackBandRatio(full, c.circle), 1.0) << c.what;
    const cv::Point centre(static_cast<int>(std::round(c.circle[0])), static_cast<int>(std::round(c.circle[1])));
    const int r = static_cast<int>(std::round(c.circle[2]));
    cv::Mat outer = cv::Mat::zeros(full.size(), CV_8UC1), inner = outer.clone();
    // Drawing clips at the border, so both counts in the expected ratio hold pixels inside the
    // frame alone. The rounding must match the code's own (half away from zero), or the rings
    // would differ by a pixel.
    cv::circle(outer, centre, static_cast<int>(std::round(1.05 * r)), cv::Scalar(255), cv::FILLED);
    cv::circle(inner, centre, static_cast<int>(std::round(0.55 * r)), cv::Scalar(255), cv::FILLED);
    const cv::Mat ring = outer - inner;
    EXPECT_EQ(vexa::calculateCircularBlackBandRatio(left_half, c.circle),
              static_cast<double>(cv::countNonZero(ring & left_half)) / cv::countNonZero(ring))
        << c.what;
  }
  EXPECT_EQ(vexa::calculateCircularBlackBandRatio(full, cv::Vec3f(-100.f, -100.f, 30.f)), 0.0) << "wholly outside";
  // For R = 300 the inner radius is 165 while the farthest corner is about 78 away, so the band
  // misses the frame completely. Like an empty band, that gives 0 and not a division by zero.
  EXPECT_EQ(vexa::calculateCircularBlackBandRatio(full, cv::Vec3f(60.f, 50.f, 300.f)), 0.0) << "frame inside the inner disc";
  EXPECT_EQ(vexa::calculateEllipticalBlackBandRatio(full, cv::RotatedRect({-100.f, 50.f}, {60.f, 40.f}, 10.f)), 0.0);
  EXPECT_EQ(vexa::calculateEllipticalBlackBandRatio(full, cv::RotatedRect({0.f, 0.f}, {60.f, 40.f}, 10.f)), 1.0);
}

// ---------------------------------------------------------------------------------------------
// Contour search

TEST(ContourSearch, EachFilterPassesAtItsBoundAndFailsJustBeyond)
{
  // A 61 x 41 pixel rectangle: four contour points, fitted by the minimum-area rectangle with
  // sides 60 and 40 exactly (radius 30, aspect 2/3).
  cv::Mat mask = blankMask();
  // Contours run through pixel centres, so 61 x 41 pixels span 60 x 40. The area is 2400, the
  // perimeter 200 and the circularity about 0.754.
  mask(cv::Rect(50, 60, 61, 41)).setTo(cv::Scalar(255));
  const auto contour = onlyContour(mask);
  ASSERT_EQ(contour.size(), 4u);
  const double area = std::fabs(cv::contourArea(contour));
  const double circularity = vexa::calculateCircularity(contour);
  const cv::RotatedRect fit = cv::minAreaRect(contour);
  const double large = std::max(fit.size.width, fit.size.height), small = std::min(fit.size.width, fit.size.height);
  ASSERT_EQ(large, 60.0);
  ASSERT_EQ(small, 40.0);
  const double band = vexa::calculateEllipticalBlackBandRatio(mask, fit);
  // A band strictly between 0 and 1 makes the band case meaningful: its bound differs from the
  // permissive 0, and the value just above it is still a ratio the mask could have had.
  ASSERT_GT(band, 0.0);
  ASSERT_LT(band, 1.0);

  struct Case
  {
    const char* what;
    void (*set)(BlackTargetParams&, double);
    double bound;
    double beyond;
  };
  const double up = kInf;
  const Case cases[] = {
      {"area", [](BlackTargetParams& p, double v) { p.min_contour_area = v; }, area, std::nextafter(area, up)},
      {"circularity", [](BlackTargetParams& p, double v) { p.min_contour_circularity = v; }, circularity,
       std::nextafter(circularity, up)},
      {"aspect", [](BlackTargetParams& p, double v) { p.min_ellipse_aspect_ratio = v; }, small / large,
       std::nextafter(small / large, up)},
      {"min radius", [](BlackTargetParams& p, double v) { p.min_radius = static_cast<int>(v); }, 30, 31},
      {"max radius", [](BlackTargetParams& p, double v) { p.max_radius = static_cast<int>(v); }, 30, 29},
      {"band", [](BlackTargetParams& p, double v) { p.min_black_band_ratio = v; }, band, std::nextafter(band, up)},
  };
  for (const auto& c : cases)
  {
    // Starting from the permissive set leaves a single filter able to reject the contour, so a
    // rejection can be put down to the field under test.
    BlackTargetParams p = permissive();
    c.set(p, c.bound);
    const CircleCandidate at = vexa::findBestContourCandidate(p, mask);
    EXPECT_EQ(at.circle, cv::Vec3f(fit.center.x, fit.center.y, 30.f)) << c.what << " at its bound";
    // The score adds 180 x circularity, the radius, 300 x band and 80 x aspect. Here that is about
    // 135.7 + 30 + 300 x band + 53.3. Changing a weight in the search means changing it here too.
    EXPECT_EQ(at.score, 180.0 * circularity + 30.0 + 300.0 * band + 80.0 * small / large) << c.what;
    c.set(p, c.beyond);
    EXPECT_EQ(vexa::findBestContourCandidate(p, mask).score, -kInf) << c.what << " beyond its bound";
  }
}

TEST(ContourSearch, FitByPointCountAndTheSizeFilter)
{
  // Five contour points (a rectangle with one corner cut): the ellipse fit, not the rectangle.
  cv::Mat five = blankMask();
  // The cut from (140, 110) to (110, 140) runs at 45 degrees, so its pixels form one straight run
  // and the contour keeps five points, the fewest cv::fitEllipse accepts.
  const std::vector<cv::Point> pentagon = {{40, 40}, {140, 40}, {140, 110}, {110, 140}, {40, 140}};
  cv::fillConvexPoly(five, pentagon, cv::Scalar(255), cv::LINE_8);
  const auto contour5 = onlyContour(five);
  ASSERT_EQ(contour5.size(), 5u);
  const cv::RotatedRect ellipse = cv::fitEllipse(contour5);
  const cv::RotatedRect rect = cv::minAreaRect(contour5);
  const CircleCandidate c5 = vexa::findBestContourCandidate(permissive(), five);
  EXPECT_EQ(c5.circle, cv::Vec3f(ellipse.center.x, ellipse.center.y,
                                 static_cast<float>(0.5 * std::max(ellipse.size.width, ellipse.size.height))));
  // Makes sure that the two fits differ on this shape; otherwise the check above could not tell
  // which one was used.
  EXPECT_NE(c5.circle[0], rect.center.x);

  // Four points: the rectangle.
  cv::Mat four = blankMask();
  four(cv::Rect(30, 50, 81, 61)).setTo(cv::Scalar(255));
  const cv::RotatedRect rect4 = cv::minAreaRect(onlyContour(four));
  EXPECT_EQ(vexa::findBestContourCandidate(permissive(), four).circle,
            cv::Vec3f(rect4.center.x, rect4.center.y, 40.f));

  // A bar two pixels high fits a side of exactly 1 and is dropped; three pixels high passes
  // (aspect 2/10 and radius 5 pass the permissive bounds either way).
  struct Case
  {
    int rows;
    bool found;
  };
  for (const Case c : {Case{2, false}, Case{3, true}})
  {
    cv::Mat bar = blankMask();
    bar(cv::Rect(50, 50, 11, c.rows)).setTo(cv::Scalar(255));
    const cv::RotatedRect r = cv::minAreaRect(onlyContour(bar));
    // Two rows span 1, three rows span 2. At two rows the aspect is 1/10, level with the
    // permissive bound, so it is the size filter that drops the bar.
    ASSERT_EQ(std::min(r.size.width, r.size.height), c.rows - 1.f);
    EXPECT_EQ(std::isfinite(vexa::findBestContourCandidate(permissive(), bar).score), c.found) << c.rows << " rows";
  }
}

TEST(ContourSearch, EqualScoresKeepTheFirstContourAndEmptyMasksGiveNothing)
{
  // Two equal rectangles, an even number of pixels apart: every measure and so the score is equal.
  cv::Mat mask = blankMask(200, 300);
  mask(cv::Rect(20, 40, 61, 41)).setTo(cv::Scalar(255));
  mask(cv::Rect(180, 120, 61, 41)).setTo(cv::Scalar(255));
  std::vector<std::vector<cv::Point>> contours;
  cv::Mat work = mask.clone();
  cv::findContours(work, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  ASSERT_EQ(contours.size(), 2u);
  // The order is read from findContours and not assumed from the layout, because "first" means
  // first in the order that the search also sees.
  const cv::RotatedRect first = cv::minAreaRect(contours[0]), second = cv::minAreaRect(contours[1]);
  ASSERT_EQ(vexa::calculateEllipticalBlackBandRatio(mask, first), vexa::calculateEllipticalBlackBandRatio(mask, second));
  ASSERT_EQ(vexa::calculateCircularity(contours[0]), vexa::calculateCircularity(contours[1]));
  const CircleCandidate best = vexa::findBestContourCandidate(permissive(), mask);
  // The tie goes to the first contour, so a later one may replace the best just when its score is
  // strictly higher.
  EXPECT_EQ(best.circle, cv::Vec3f(first.center.x, first.center.y, 30.f));

  // Single-row and single-pixel masks are included because both searches must cope with images
  // smaller than their filters. The circle stays at zero when nothing is found.
  for (const auto& empty : {blankMask(), blankMask(1, 1), blankMask(1, 640)})
  {
    const CircleCandidate c = vexa::findBestContourCandidate(permissive(), empty);
    const CircleCandidate h = vexa::findBestHoughCandidate(permissive(), empty);
    EXPECT_EQ(c.score, -kInf);
    EXPECT_EQ(c.circle, cv::Vec3f(0.f, 0.f, 0.f));
    EXPECT_EQ(h.score, -kInf);
    EXPECT_EQ(h.circle, cv::Vec3f(0.f, 0.f, 0.f));
  }
}

// ---------------------------------------------------------------------------------------------
// Hough search

TEST(HoughSearch, ScoresCirclesByBandAndRadiusAndKeepsTheFirstOfEqualScores)
{
  // Two equal discs an integer distance apart with dp 1: the transform finds both with the same
  // radius and the bands are equal, so their scores are equal.
  cv::Mat mask = blankMask(240, 400);
  cv::circle(mask, {100, 120}, 50, cv::Scalar(255), cv::FILLED);
  cv::circle(mask, {300, 120}, 50, cv::Scalar(255), cv::FILLED);
  BlackTargetParams p;
  p.dp = 1.0;
  // The discs are 200 apart, twice this minimum distance, so the transform does not suppress one
  // in favour of the other.
  p.min_dist = 100.0;
  cv::Mat blurred;
  // Repeats the search's own blur and transform call to learn which circles it sees and in what
  // order. The blur serves just the transform: the bands below are measured on the unblurred mask,
  // where the pixels are still 0 or 255.
  cv::GaussianBlur(mask, blurred, {5, 5}, 1.5, 1.5);
  std::vector<cv::Vec3f> circles;
  cv::HoughCircles(blurred, circles, cv::HOUGH_GRADIENT, p.dp, p.min_dist, p.param1, p.param2, p.min_radius,
                   p.max_radius);
  ASSERT_EQ(circles.size(), 2u);
  ASSERT_EQ(circles[0][2], circles[1][2]);
  const double band0 = vexa::calculateCircularBlackBandRatio(mask, circles[0]);
  ASSERT_EQ(band0, vexa::calculateCircularBlackBandRatio(mask, circles[1]));
  const CircleCandidate best = vexa::findBestHoughCandidate(p, mask);
  EXPECT_EQ(best.circle, circles[0]);
  // A Hough score has two parts, 300 x band and the radius. Circularity and aspect play no role,
  // as a circle has no contour to measure.
  EXPECT_EQ(best.score, 300.0 * band0 + circles[0][2]);

  // The band bound is inclusive; above it the circle is dropped.
  p.min_black_band_ratio = band0;
  EXPECT_EQ(vexa::findBestHoughCandidate(p, mask).circle, circles[0]);
  p.min_black_band_ratio = std::nextafter(band0, kInf);
  EXPECT_EQ(vexa::findBestHoughCandidate(p, mask).score, -kInf);
}

// ---------------------------------------------------------------------------------------------
// Target choice

TEST(TargetChoice, ContourWinsTiesAndOnlyFiniteScoresWithAPositiveRadiusDetect)
{
  // A default candidate stands for a search that found nothing.
  const CircleCandidate empty;
  const cv::Vec3f a(10.f, 20.f, 30.f), b(40.f, 50.f, 60.f);
  struct Case
  {
    const char* what;
    CircleCandidate contour, hough;
    bool found;
    cv::Vec3f target;
  };
  // The winner is picked by score first and checked afterwards, with no falling back to the loser.
  // An infinite contour score beats a Hough score of 1 and then detects nothing, and so does a
  // contour with radius -2 and score 100 against a valid Hough circle with score 50. A negative
  // finite score such as -5 still detects.
  const Case cases[] = {
      {"equal scores", {a, 500.0}, {b, 500.0}, true, a},
      {"contour higher", {a, 500.0}, {b, 499.0}, true, a},
      {"contour lower, though rounder and larger", {b, 400.0}, {a, 400.5}, true, a},
      {"only Hough", empty, {b, 10.0}, true, b},
      {"only contour", {a, -5.0}, empty, true, a},
      {"both empty", empty, empty, false, {}},
      {"plus infinity", {a, kInf}, {b, 1.0}, false, {}},
      {"not a number loses to nothing and detects nothing", {a, kNaN}, empty, false, {}},
      {"Hough not a number", empty, {b, kNaN}, false, {}},
      {"zero radius", {cv::Vec3f(1.f, 1.f, 0.f), 100.0}, empty, false, {}},
      {"negative radius", {cv::Vec3f(1.f, 1.f, -2.f), 100.0}, {b, 50.0}, false, {}},
  };
  for (const auto& c : cases)
  {
    const cv::Vec3f before(-1.f, -2.f, -3.f);
    cv::Vec3f target = before;
    EXPECT_EQ(vexa::chooseBlackTarget(c.contour, c.hough, target), c.found) << c.what;
    // On a miss the target must keep its old value, so a caller can hold its last detection in the
    // same variable.
    EXPECT_EQ(target, c.found ? c.target : before) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Whole frames

TEST(DetectBlackTarget, FindsTheDiscAmongClutterAndNothingOnLightGround)
{
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720)})
  {
    const auto frame = vexa_test::groundTargetFrame(size, true);
    cv::Vec3f target(0.f, 0.f, 0.f);
    cv::Mat raw, processed;
    ASSERT_TRUE(vexa::detectBlackTarget(BlackTargetParams(), frame.image, target, raw, processed)) << size;
    // The tolerances are in pixels: 2 for the centre and 3 for the radius, the same at both frame
    // sizes.
    EXPECT_NEAR(target[0], frame.target[0], 2.0) << size;
    EXPECT_NEAR(target[1], frame.target[1], 2.0) << size;
    EXPECT_NEAR(target[2], frame.target[2], 3.0) << size;
  }
  const cv::Mat light = uniformFrame(120, 160, {180, 190, 200});
  const cv::Vec3f before(1.f, 2.f, 3.f);
  cv::Vec3f target = before;
  // The raw mask starts with the wrong size and a non-zero value. Both outputs must be replaced
  // even when nothing is detected, so that no content of an earlier frame is left in them.
  cv::Mat raw(5, 5, CV_8UC1, cv::Scalar(9)), processed;
  EXPECT_FALSE(vexa::detectBlackTarget(BlackTargetParams(), light, target, raw, processed));
  EXPECT_EQ(target, before);
  ASSERT_EQ(raw.size(), light.size());
  EXPECT_EQ(cv::countNonZero(raw), 0);
  EXPECT_EQ(cv::countNonZero(processed), 0);
}

TEST(DetectBlackTarget, DegenerateFramesGiveNoDetectionAndNoException)
{
  // Frames too thin for any contour fit with both sides over 1 pixel: nothing can pass, whatever
  // the bounds. Slightly larger ones fail the default bounds.
  struct Case
  {
    int rows, cols;
    bool any_bounds;
  };
  // A fit spans one pixel less than the blob, so at most 2 pixels across gives a side of 1 or
  // less, which the size filter drops under any bounds. Three pixels span 2 and get past it, so
  // for 3 x 3 and larger frames just the default parameters are tried.
  const Case cases[] = {{0, 0, true},    {1, 1, true},    {2, 2, true},    {1, 640, true},
                        {640, 1, true},  {2, 640, true},  {640, 2, true},  {3, 3, false},
                        {5, 5, false},   {7, 640, false}};
  for (const auto& c : cases)
    for (const cv::Vec3b& colour : {cv::Vec3b(0, 0, 0), cv::Vec3b(200, 200, 200), cv::Vec3b(0, 0, 250)})
    {
      // Zero rows stands for an empty frame, passed as a default cv::Mat without data or type.
      const cv::Mat frame = c.rows ? uniformFrame(c.rows, c.cols, colour) : cv::Mat();
      std::vector<BlackTargetParams> params = {BlackTargetParams()};
      if (c.any_bounds)
        params.push_back(permissive());
      for (const BlackTargetParams& p : params)
      {
        cv::Vec3f target(4.f, 5.f, 6.f);
        cv::Mat raw(3, 3, CV_8UC1), processed(3, 3, CV_8UC1);
        // Starts as true so that the check for false below can pass just when the call really
        // returned false.
        bool found = true;
        ASSERT_NO_THROW(found = vexa::detectBlackTarget(p, frame, target, raw, processed))
            << c.rows << "x" << c.cols;
        EXPECT_FALSE(found) << c.rows << "x" << c.cols << " colour " << colour;
        EXPECT_EQ(target, cv::Vec3f(4.f, 5.f, 6.f));
        // Even a frame without a detection sets both masks to its own size, in place of the 3 x 3
        // they came with; for the empty frame that means empty masks.
        EXPECT_EQ(raw.size(), frame.size());
        EXPECT_EQ(processed.size(), frame.size());
        EXPECT_EQ(raw.empty(), c.rows == 0);
      }
    }
}
