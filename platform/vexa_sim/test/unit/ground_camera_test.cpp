// The downward camera's rendering: where the target lands in the image for a pose, how large it
// is, that the dark patches are shapes a round-target detector must refuse, that the floor itself
// never reads as black, and that the picture follows its seed.
#include "vexa_sim/ground_camera.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

using namespace vexa_sim;

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr int kBlackValue = 110;  // the detector's default black threshold (HSV V)

// Pixels at or below the black threshold.
cv::Mat darkMask(const cv::Mat& frame)
{
  cv::Mat hsv, mask;
  cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(0, 0, 0), cv::Scalar(179, 255, kBlackValue), mask);
  return mask;
}

struct Blob
{
  cv::Point2d centre;
  double radius = 0;       // of the disc with the same area
  double circularity = 0;  // 4 pi area / perimeter^2
  double aspect = 0;       // minor / major axis of the fitted ellipse
  double area = 0;
};

std::vector<Blob> darkBlobs(const cv::Mat& frame)
{
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(darkMask(frame), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  std::vector<Blob> blobs;
  for (const auto& c : contours)
  {
    Blob b;
    b.area = cv::contourArea(c);
    if (b.area < 50)
      continue;
    const cv::Moments m = cv::moments(c);
    b.centre = {m.m10 / m.m00, m.m01 / m.m00};
    b.radius = std::sqrt(b.area / kPi);
    const double perimeter = cv::arcLength(c, true);
    b.circularity = 4 * kPi * b.area / (perimeter * perimeter);
    if (c.size() >= 5)
    {
      const cv::RotatedRect e = cv::fitEllipse(c);
      b.aspect = std::min(e.size.width, e.size.height) / std::max(e.size.width, e.size.height);
    }
    blobs.push_back(b);
  }
  return blobs;
}

// The blob nearest to `near`.
Blob blobNear(const std::vector<Blob>& blobs, const cv::Point2d& near)
{
  Blob best;
  double distance = std::numeric_limits<double>::infinity();
  for (const Blob& b : blobs)
    if (cv::norm(b.centre - near) < distance)
    {
      distance = cv::norm(b.centre - near);
      best = b;
    }
  return best;
}

GroundConfig dropZone()
{
  GroundConfig g;
  g.target_x = -1.45;
  g.target_y = -2.15;
  g.target_diameter = 0.3;
  return g;
}

// Built once: a floor picture takes a few tenths of a second.
const GroundCamera& dropZoneCamera()
{
  static const GroundCamera camera(dropZone(), CameraIntrinsics());
  return camera;
}

// The pose from which the target is seen at body offset (forward, left), from height h.
CameraPose seeing(const GroundConfig& g, double forward, double left, double h, double yaw)
{
  CameraPose p;
  p.x = g.target_x - (std::cos(yaw) * forward - std::sin(yaw) * left);
  p.y = g.target_y - (std::sin(yaw) * forward + std::cos(yaw) * left);
  p.z = h;
  p.yaw = yaw;
  return p;
}
}  // namespace

TEST(GroundCamera, TargetLandsWhereThePinholePutsItWithItsRadius)
{
  const GroundConfig g = dropZone();
  const GroundCamera& camera = dropZoneCamera();
  struct Case
  {
    const char* name;
    double forward, left, h, yaw;  // target's body offset (m), height (m), heading (rad)
    double u, v, radius;           // expected in the image (pixels)
  };
  // f = 500, principal point (320, 240): u = 320 - 500 left / h, v = 240 - 500 forward / h,
  // radius = 500 * 0.15 / h.
  const Case cases[] = {
      {"below", 0, 0, 1.2, 0, 320, 240, 62.5},
      {"below, turned", 0, 0, 1.2, 1.0, 320, 240, 62.5},
      {"below, lower", 0, 0, 0.6, -2.0, 320, 240, 125},
      {"behind", -0.12, 0, 1.2, 0, 320, 290, 62.5},
      {"to the right", 0, -0.12, 1.2, 0, 370, 240, 62.5},
      {"to the left, heading +y", 0, 0.12, 1.2, kPi / 2, 270, 240, 62.5},
      {"ahead, heading -y", 0.12, 0, 1.2, -kPi / 2, 320, 190, 62.5},
      {"ahead and left, heading 45 degrees", 0.1, 0.05, 1.2, kPi / 4, 320 - 500 * 0.05 / 1.2, 240 - 500 * 0.1 / 1.2, 62.5},
      {"higher, off to the corner", -0.4, -0.5, 2.0, 2.5, 445, 340, 37.5},
  };
  cv::Mat frame;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const CameraPose pose = seeing(g, c.forward, c.left, c.h, c.yaw);
    camera.render(pose, frame);
    ASSERT_EQ(frame.type(), CV_8UC3);
    ASSERT_EQ(frame.cols, 640);
    ASSERT_EQ(frame.rows, 480);
    const Blob target = blobNear(darkBlobs(frame), {c.u, c.v});
    EXPECT_NEAR(target.centre.x, c.u, 0.5);
    EXPECT_NEAR(target.centre.y, c.v, 0.5);
    EXPECT_NEAR(target.radius, c.radius, 0.01 * c.radius + 0.5);
    EXPECT_GT(target.circularity, 0.85);
    EXPECT_GT(target.aspect, 0.97);
    const cv::Point2d projected = camera.project(g.target_x, g.target_y, pose);
    EXPECT_NEAR(projected.x, c.u, 1e-9);
    EXPECT_NEAR(projected.y, c.v, 1e-9);
  }
}

TEST(GroundCamera, IntrinsicsSetScaleAndCentre)
{
  const GroundConfig g = dropZone();
  CameraIntrinsics k;
  k.width = 320;
  k.height = 200;
  k.fx = 300;
  k.fy = 250;  // non-square pixels: the disc is an ellipse
  k.cx = 150;
  k.cy = 110;
  const GroundCamera camera(g, k);
  cv::Mat frame;
  camera.render(seeing(g, 0.1, 0, 1.5, 0.3), frame);
  ASSERT_EQ(frame.size(), cv::Size(320, 200));
  const Blob target = blobNear(darkBlobs(frame), {150, 110 - 250 * 0.1 / 1.5});
  EXPECT_NEAR(target.centre.x, 150, 0.5);
  EXPECT_NEAR(target.centre.y, 110 - 250 * 0.1 / 1.5, 0.5);
  // Semi-axes 300 * 0.15 / 1.5 = 30 and 250 * 0.15 / 1.5 = 25.
  EXPECT_NEAR(target.radius, std::sqrt(30.0 * 25.0), 0.6);
  EXPECT_NEAR(target.aspect, 25.0 / 30.0, 0.02);
}

TEST(GroundCamera, HeightsBelowTheFloorLimitRenderAsTheLimit)
{
  const GroundConfig g = dropZone();
  const GroundCamera& camera = dropZoneCamera();
  CameraPose pose = seeing(g, 0.3, 0.2, g.min_height, 0.4);
  cv::Mat at_limit, below;
  camera.render(pose, at_limit);
  for (double z : {0.0, -1.0, 0.5 * g.min_height})
  {
    pose.z = z;
    camera.render(pose, below);
    EXPECT_EQ(cv::norm(at_limit, below, cv::NORM_INF), 0.0) << z;
  }
}

TEST(GroundCamera, DarkPatchesAreShapesTheRoundTargetFiltersRefuse)
{
  const GroundCamera& camera = dropZoneCamera();
  ASSERT_EQ(camera.patches().size(), 17u);
  // The detector's defaults: contours of at least 800 px² are kept only with a circularity of at
  // least 0.42 and an ellipse axis ratio of at least 0.52.
  auto round = [](const Blob& b) { return b.circularity >= 0.42 && b.aspect >= 0.52; };
  cv::Mat frame;
  int filtered = 0;
  for (const DarkPatch& patch : camera.patches())
  {
    cv::Point2d centre(0, 0);
    double reach = 0;
    for (const auto& p : patch.corners)
      centre += p * (1.0 / patch.corners.size());
    for (const auto& p : patch.corners)
      reach = std::max(reach, cv::norm(p - centre));
    CameraPose above;
    above.x = centre.x;
    above.y = centre.y;
    above.z = std::max(1.2, reach * 500 / 200);  // the whole patch within 200 px of the centre
    camera.render(above, frame);
    const Blob seen = blobNear(darkBlobs(frame), {320, 240});
    SCOPED_TRACE(testing::Message() << "patch at (" << centre.x << ", " << centre.y << ")");
    EXPECT_LT(cv::norm(seen.centre - cv::Point2d(320, 240)), 120.0);  // an L's centre lies beside it
    EXPECT_FALSE(round(seen)) << "circularity " << seen.circularity << ", aspect " << seen.aspect;
    filtered += seen.area >= 800;
  }
  // Big enough that the area filter alone does not drop them.
  EXPECT_GE(filtered, 12);

  // Over the drop zone: the target is the one round blob, with patches in view beside it.
  const GroundConfig g = dropZone();
  camera.render(seeing(g, 0, 0, 1.2, 0.7), frame);
  int round_blobs = 0, other_blobs = 0;
  for (const Blob& b : darkBlobs(frame))
  {
    round_blobs += round(b);
    other_blobs += !round(b) && b.area >= 800;
  }
  EXPECT_EQ(round_blobs, 1);
  EXPECT_GE(other_blobs, 2);
}

TEST(GroundCamera, FloorOutsideThePatchesAndTargetIsLightAndTextured)
{
  const GroundConfig g = dropZone();
  const GroundCamera& camera = dropZoneCamera();
  const cv::Mat& ground = camera.ground();
  ASSERT_EQ(ground.cols, 2000);
  ASSERT_EQ(ground.rows, 1625);

  cv::Mat covered = cv::Mat::zeros(ground.size(), CV_8U);
  for (const DarkPatch& patch : camera.patches())
  {
    std::vector<cv::Point> poly;
    for (const auto& p : patch.corners)
      poly.push_back(camera.groundPixel(p.x, p.y));
    cv::fillPoly(covered, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255));
  }
  cv::circle(covered, camera.groundPixel(g.target_x, g.target_y),
             static_cast<int>(g.target_diameter / 2 * g.pixels_per_metre) + 1, cv::Scalar(255), cv::FILLED);
  cv::dilate(covered, covered, cv::Mat(), cv::Point(-1, -1), 6);  // the shadows' soft edges

  cv::Mat value;
  cv::Mat hsv;
  cv::cvtColor(ground, hsv, cv::COLOR_BGR2HSV);
  cv::extractChannel(hsv, value, 2);
  double lowest = 0;
  cv::minMaxLoc(value, &lowest, nullptr, nullptr, nullptr, ~covered);
  EXPECT_GT(lowest, kBlackValue + 20);
  cv::Scalar mean, deviation;
  cv::meanStdDev(value, mean, deviation, ~covered);
  EXPECT_GT(mean[0], 160);
  EXPECT_GT(deviation[0], 6);  // textured, not a flat colour

  // And each patch is dark all over, inside its soft edge.
  for (const DarkPatch& patch : camera.patches())
  {
    std::vector<cv::Point> poly;
    for (const auto& p : patch.corners)
      poly.push_back(camera.groundPixel(p.x, p.y));
    cv::Mat inside = cv::Mat::zeros(ground.size(), CV_8U);
    cv::fillPoly(inside, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255));
    cv::erode(inside, inside, cv::Mat(), cv::Point(-1, -1), 4);
    if (cv::countNonZero(inside) == 0)
      continue;  // beyond the picture
    double brightest = 0;
    cv::minMaxLoc(value, nullptr, &brightest, nullptr, nullptr, inside);
    EXPECT_LE(brightest, kBlackValue) << "patch at corner (" << patch.corners[0].x << ", " << patch.corners[0].y << ")";
  }
}

TEST(GroundCamera, SameSeedSamePictureOtherSeedOtherPicture)
{
  GroundConfig g = dropZone();
  const GroundCamera& a = dropZoneCamera();
  const GroundCamera b(g, CameraIntrinsics());
  EXPECT_EQ(cv::norm(a.ground(), b.ground(), cv::NORM_INF), 0.0);
  g.seed += 1;
  const GroundCamera c(g, CameraIntrinsics());
  EXPECT_GT(cv::norm(a.ground(), c.ground(), cv::NORM_L1) / a.ground().total(), 5.0);
  ASSERT_FALSE(c.patches().empty());
  EXPECT_NE(a.patches().front().corners.front(), c.patches().front().corners.front());
}

TEST(GroundCamera, RefusesConfigurationsItCannotRender)
{
  struct Case
  {
    const char* name;
    void (*change)(GroundConfig&, CameraIntrinsics&);
  };
  const Case cases[] = {
      {"zero resolution", [](GroundConfig& g, CameraIntrinsics&) { g.pixels_per_metre = 0; }},
      {"reversed extent", [](GroundConfig& g, CameraIntrinsics&) { g.max_x = g.min_x - 1; }},
      {"huge picture", [](GroundConfig& g, CameraIntrinsics&) { g.pixels_per_metre = 5000; }},
      {"target not finite", [](GroundConfig& g, CameraIntrinsics&) { g.target_x = std::nan(""); }},
      {"negative diameter", [](GroundConfig& g, CameraIntrinsics&) { g.target_diameter = -0.1; }},
      {"zero focal length", [](GroundConfig&, CameraIntrinsics& k) { k.fx = 0; }},
      {"empty image", [](GroundConfig&, CameraIntrinsics& k) { k.height = 0; }},
      {"no floor limit", [](GroundConfig& g, CameraIntrinsics&) { g.min_height = 0; }},
  };
  for (const Case& c : cases)
  {
    GroundConfig g = dropZone();
    CameraIntrinsics k;
    c.change(g, k);
    EXPECT_THROW(GroundCamera(g, k), std::invalid_argument) << c.name;
  }
}
