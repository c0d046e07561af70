// The target overlay drawn into plain images and checked on its pixels: ring, halo and dot around
// the target, the label box above it, the clipping at the image's edges, and the CJK label with
// the font that `make deps` installs.
#include "vexa_core/target_overlay.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
const cv::Vec3b kBackground(90, 60, 30);
const cv::Vec3b kGrey(20, 20, 20);
const cv::Scalar kGreen(0, 255, 0);
const char* kCjkFont = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

cv::Mat blank(int width = 640, int height = 480)
{
  return cv::Mat(height, width, CV_8UC3, cv::Scalar(kBackground[0], kBackground[1], kBackground[2]));
}

bool isGrey(const cv::Vec3b& p) { return p == kGrey; }
bool isGreen(const cv::Vec3b& p) { return p[1] > 200 && p[0] < 50 && p[2] < 50; }
bool isBackground(const cv::Vec3b& p) { return p == kBackground; }

// The pixels of a set along one row or column: first and last index, or (-1, -1).
struct Span
{
  int first = -1;
  int last = -1;
};
bool operator==(const Span& a, const Span& b) { return a.first == b.first && a.last == b.last; }
std::ostream& operator<<(std::ostream& os, const Span& s) { return os << "[" << s.first << ", " << s.last << "]"; }

template <class Pred>
Span rowSpan(const cv::Mat& img, int y, int x0, int x1, Pred pred)
{
  Span s;
  for (int x = x0; x <= x1; ++x)
    if (pred(img.at<cv::Vec3b>(y, x)))
    {
      if (s.first < 0)
        s.first = x;
      s.last = x;
    }
  return s;
}

template <class Pred>
Span columnSpan(const cv::Mat& img, int x, int y0, int y1, Pred pred)
{
  Span s;
  for (int y = y0; y <= y1; ++y)
    if (pred(img.at<cv::Vec3b>(y, x)))
    {
      if (s.first < 0)
        s.first = y;
      s.last = y;
    }
  return s;
}

// Bounding box of the pixels for which pred holds, inside `area`.
template <class Pred>
cv::Rect boundingBox(const cv::Mat& img, const cv::Rect& area, Pred pred)
{
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      if (pred(img.at<cv::Vec3b>(y, x)))
      {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  return x1 < 0 ? cv::Rect() : cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

vexa::LabelFont cjkFont()
{
  vexa::LabelFont label;
  label.font = cv::freetype::createFreeType2();
  label.font->loadFontData(kCjkFont, 0);
  label.ready = true;
  return label;
}
}  // namespace

TEST(TargetOverlay, CentredTargetGetsRingHaloDotAndLabelBoxAboveIt)
{
  // Radius 50 at (320, 240), padding 10, Hershey label: ring at R = 60, box (260, 140, 120, 38).
  cv::Mat img = blank();
  vexa::drawTargetOverlay(img, cv::Vec3f(320.f, 240.f, 50.f), kGreen, 3, 10, vexa::LabelFont());

  // The box, exactly dark grey, along a row and a column clear of the label text.
  EXPECT_EQ(rowSpan(img, 143, 0, 639, isGrey), (Span{ 260, 379 }));
  EXPECT_EQ(columnSpan(img, 262, 100, 239, isGrey), (Span{ 140, 177 }));
  EXPECT_TRUE(isBackground(img.at<cv::Vec3b>(143, 257)));
  EXPECT_TRUE(isBackground(img.at<cv::Vec3b>(143, 382)));
  EXPECT_TRUE(isBackground(img.at<cv::Vec3b>(137, 300)));

  // The label: green inside the box, from its text origin (267, 169) on and not above the box.
  const cv::Rect text = boundingBox(img, cv::Rect(200, 100, 240, 78), isGreen);
  ASSERT_FALSE(text.empty());
  EXPECT_GE(text.x, 267);
  EXPECT_LE(text.x, 270);
  EXPECT_LE(text.br().x, 380);
  EXPECT_GE(text.y, 145);
  EXPECT_NEAR(text.br().y - 1, 169, 1);  // capitals stand on the baseline (strokes 2 wide)

  // Ring 3 wide at radius 60 with the halo 6 wide under it, in all four directions.
  struct Ray
  {
    int dx, dy;
  };
  for (const Ray r : { Ray{ 1, 0 }, Ray{ -1, 0 }, Ray{ 0, 1 } })
  {
    Span green, touched;
    for (int d = 10; d <= 75; ++d)
    {
      const cv::Vec3b p = img.at<cv::Vec3b>(240 + r.dy * d, 320 + r.dx * d);
      if (isGreen(p))
        green = Span{ green.first < 0 ? d : green.first, d };
      if (!isBackground(p))
        touched = Span{ touched.first < 0 ? d : touched.first, d };
    }
    // Stroke t centred on R covers R +- t/2, plus one pixel of anti-aliasing on each side.
    EXPECT_EQ(green, (Span{ 58, 62 })) << "ring along (" << r.dx << ", " << r.dy << ")";
    EXPECT_EQ(touched, (Span{ 56, 64 })) << "halo along (" << r.dx << ", " << r.dy << ")";
  }
  // Upwards the ring meets the box's bottom edge (the halo reaches row 177).
  EXPECT_TRUE(isGreen(img.at<cv::Vec3b>(180, 320)));

  // The dot: radius 4, filled.
  EXPECT_EQ(rowSpan(img, 240, 300, 340, isGreen), (Span{ 316, 324 }));
  EXPECT_EQ(columnSpan(img, 320, 220, 260, isGreen), (Span{ 236, 244 }));
}

TEST(TargetOverlay, LabelBoxStaysInsideTheImageWhileTheRingIsClipped)
{
  struct Case
  {
    const char* what;
    cv::Vec3f circle;
    cv::Rect box;          // expected
    cv::Point ring_pixel;  // a point of the ring inside the image and outside the box; x < 0: none
    int column;            // a column of the box away from the ring's halo (dark grey as well)
  };
  const Case cases[] = {
    // Anchor floors (8, 34): the box starts at (8, 4) although the ring reaches past the corner.
    { "top-left corner", { 20.f, 20.f, 30.f }, { 8, 4, 120, 38 }, { 20, 60 }, 125 },
    // Right edge: the box is pulled in to 640 - 120 = 520; the ring's right half is cut off.
    { "right edge", { 630.f, 100.f, 30.f }, { 520, 20, 120, 38 }, { 590, 100 }, 522 },
    // Bottom edge: the box top is at most 480 - 38, here for a target just below the image.
    { "below the image", { 320.f, 540.f, 20.f }, { 290, 442, 120, 38 }, { -1, -1 }, 292 },
  };
  for (const auto& c : cases)
  {
    cv::Mat img = blank();
    vexa::drawTargetOverlay(img, c.circle, kGreen, 3, 10, vexa::LabelFont());
    const int y = c.box.y + 3;  // a row above the label text
    EXPECT_EQ(rowSpan(img, y, 0, 639, isGrey), (Span{ c.box.x, c.box.x + c.box.width - 1 })) << c.what;
    EXPECT_EQ(columnSpan(img, c.column, 0, 479, isGrey), (Span{ c.box.y, c.box.y + c.box.height - 1 }))
        << c.what;
    if (c.ring_pixel.x >= 0)
    {
      EXPECT_TRUE(isGreen(img.at<cv::Vec3b>(c.ring_pixel))) << c.what;
    }
  }

  // An image smaller than the box: the box starts at (0, 0) and covers all of it but the label.
  cv::Mat small = blank(100, 30);
  vexa::drawTargetOverlay(small, cv::Vec3f(50.f, 15.f, 5.f), kGreen, 3, 10, vexa::LabelFont());
  EXPECT_TRUE(isGrey(small.at<cv::Vec3b>(0, 0)));
  EXPECT_TRUE(isGrey(small.at<cv::Vec3b>(0, 99)));
  EXPECT_TRUE(isGrey(small.at<cv::Vec3b>(29, 0)));
  EXPECT_TRUE(isGrey(small.at<cv::Vec3b>(2, 50)));
  EXPECT_EQ(boundingBox(small, cv::Rect(0, 0, 100, 30), isBackground), cv::Rect());
  // The label at (7, 29) from the box's corner; clamping the lower bound first would put the box,
  // and the label with it, 20 pixels left of the image.
  const cv::Rect label = boundingBox(small, cv::Rect(0, 0, 100, 30), isGreen);
  ASSERT_FALSE(label.empty());
  EXPECT_GE(label.x, 7);
  EXPECT_LE(label.x, 10);
}

TEST(TargetOverlay, LayoutRoundsHalvesAwayFromZeroAndKeepsItsFloors)
{
  struct Case
  {
    const char* what;
    cv::Vec3f circle;
    int thickness;
    int padding;
    bool chinese;
    cv::Point centre;
    int ring_radius, ring_thickness, halo_thickness;
    cv::Rect box;
    cv::Point text_origin;
  };
  const Case cases[] = {
    { "worked case", { 320.f, 240.f, 50.f }, 3, 10, false, { 320, 240 }, 60, 3, 6, { 260, 140, 120, 38 }, { 267, 169 } },
    { "CJK box", { 320.f, 240.f, 50.f }, 3, 10, true, { 320, 240 }, 60, 3, 6, { 260, 140, 108, 38 }, { 267, 169 } },
    { "halves round up", { 99.5f, 200.5f, 2.5f }, 3, 10, false, { 100, 201 }, 13, 3, 6, { 87, 148, 120, 38 }, { 94, 177 } },
    { "radius rounding to 0", { 320.f, 240.f, 0.4f }, 3, 10, false, { 320, 240 }, 11, 3, 6, { 309, 189, 120, 38 }, { 316, 218 } },
    { "negative radius", { 320.f, 240.f, -7.f }, 3, 0, false, { 320, 240 }, 1, 3, 6, { 319, 199, 120, 38 }, { 326, 228 } },
    { "thin line from a caller", { 320.f, 240.f, 50.f }, 1, 10, false, { 320, 240 }, 60, 2, 5, { 260, 140, 120, 38 }, { 267, 169 } },
    { "thick line from a caller", { 320.f, 240.f, 50.f }, 7, 0, false, { 320, 240 }, 50, 7, 10, { 270, 150, 120, 38 }, { 277, 179 } },
  };
  for (const auto& c : cases)
  {
    const auto l = vexa::targetOverlayLayout(cv::Size(640, 480), c.circle, c.thickness, c.padding, c.chinese);
    EXPECT_EQ(l.centre, c.centre) << c.what;
    EXPECT_EQ(l.ring_radius, c.ring_radius) << c.what;
    EXPECT_EQ(l.ring_thickness, c.ring_thickness) << c.what;
    EXPECT_EQ(l.halo_thickness, c.halo_thickness) << c.what;
    EXPECT_EQ(l.box, c.box) << c.what;
    EXPECT_EQ(l.text_origin, c.text_origin) << c.what;
  }
}

TEST(TargetOverlay, ThinCallerLineStillDrawsTheRingTwoWide)
{
  cv::Mat thin = blank();
  vexa::drawTargetOverlay(thin, cv::Vec3f(320.f, 240.f, 50.f), kGreen, 1, 10, vexa::LabelFont());
  cv::Mat standard = blank();
  vexa::drawTargetOverlay(standard, cv::Vec3f(320.f, 240.f, 50.f), kGreen, 2, 10, vexa::LabelFont());
  EXPECT_EQ(cv::norm(thin, standard, cv::NORM_INF), 0.0);
}

TEST(TargetOverlayFont, CjkLabelDrawsGlyphsInANarrowerBox)
{
  ASSERT_TRUE(vexa::fileExists(kCjkFont)) << kCjkFont << " is missing: run `make deps` (fonts-wqy-zenhei)";
  const vexa::LabelFont font = cjkFont();

  cv::Mat img = blank();
  vexa::drawTargetOverlay(img, cv::Vec3f(320.f, 240.f, 50.f), kGreen, 3, 10, font);
  EXPECT_EQ(rowSpan(img, 143, 0, 639, isGrey), (Span{ 260, 367 }));
  EXPECT_TRUE(isBackground(img.at<cv::Vec3b>(143, 370)));

  // Glyphs drawn from the baseline at (267, 169) upwards, all inside the box.
  const cv::Rect glyphs = boundingBox(img, cv::Rect(200, 100, 240, 78), isGreen);
  ASSERT_FALSE(glyphs.empty());
  EXPECT_NEAR(glyphs.x, 267, 3);  // outlines 2 wide around the glyphs' own left edge
  EXPECT_LE(glyphs.br().x, 368);
  EXPECT_GE(glyphs.y, 140);
  EXPECT_LT(glyphs.y, 155);  // three glyphs about 28 pixels high, standing on the baseline
  EXPECT_LE(glyphs.br().y, 178);

  // And the label is not the fallback text.
  cv::Mat fallback = blank();
  vexa::drawTargetOverlay(fallback, cv::Vec3f(320.f, 240.f, 50.f), kGreen, 3, 10, vexa::LabelFont());
  const cv::Rect label_area(261, 141, 106, 36);
  EXPECT_GT(cv::norm(img(label_area), fallback(label_area), cv::NORM_L1), 0.0);

  // A renderer that is not marked ready is never used.
  vexa::LabelFont not_ready = font;
  not_ready.ready = false;
  cv::Mat unused = blank();
  vexa::drawTargetOverlay(unused, cv::Vec3f(320.f, 240.f, 50.f), kGreen, 3, 10, not_ready);
  EXPECT_EQ(cv::norm(unused, fallback, cv::NORM_INF), 0.0);
}

TEST(TargetOverlayFont, FileExistsOnlyForAReadableNamedFile)
{
  char path[] = "/tmp/vexa_font_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(vexa::fileExists(path));
  EXPECT_FALSE(vexa::fileExists(""));
  EXPECT_FALSE(vexa::fileExists(std::string(path) + ".missing"));
  std::remove(path);
  EXPECT_FALSE(vexa::fileExists(path));
}
