// The downward camera's frames through the ground target detector itself (vexa_core's black
// target detection with its default parameters): over the drop zone it finds the target where the
// pinhole puts it, at the heights and headings the mission meets it, with patches in view; over
// each dark patch alone the patch fills the black mask but the contour search's filters refuse it.
// (The Hough search, which only asks for 18 % of black in a band around its circle, does find
// circles over some patches: the detector relies on the true target outscoring them.)
#include "vexa_sim/ground_camera.h"
#include "vexa_core/black_target.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vexa_sim;

namespace
{
const GroundCamera& camera()
{
  static const GroundCamera c{GroundConfig(), CameraIntrinsics()};
  return c;
}
}  // namespace

TEST(GroundCameraWithDetector, FindsTheTargetOverTheDropZone)
{
  const GroundConfig& g = camera().groundConfig();
  const vexa::BlackTargetParams params;
  cv::Mat frame, raw, processed;
  for (double h : {1.1, 1.2, 1.3})
    for (double yaw : {0.0, 1.2, 3.49, -2.5})
      for (const cv::Point2d& off : {cv::Point2d(0, 0), cv::Point2d(-0.05, 0.05), cv::Point2d(0.08, 0.03)})
      {
        SCOPED_TRACE(testing::Message() << "h " << h << ", yaw " << yaw << ", offset " << off);
        // Over the drop-zone waypoint, or off it as a vehicle settling there may be.
        CameraPose pose;
        pose.x = -1.5 + off.x;
        pose.y = -2.1 + off.y;
        pose.z = h;
        pose.yaw = yaw;
        camera().render(pose, frame);
        cv::Vec3f found(0, 0, 0);
        ASSERT_TRUE(vexa::detectBlackTarget(params, frame, found, raw, processed));
        const cv::Point2d expected = camera().project(g.target_x, g.target_y, pose);
        EXPECT_NEAR(found[0], expected.x, 2.0);
        EXPECT_NEAR(found[1], expected.y, 2.0);
        EXPECT_NEAR(found[2], 500 * g.target_diameter / 2 / h, 0.04 * 500 * g.target_diameter / 2 / h);
      }
}

TEST(GroundCameraWithDetector, ContourFiltersRefuseEachDarkPatch)
{
  const vexa::BlackTargetParams params;
  cv::Mat frame, raw, processed;
  for (const DarkPatch& patch : camera().patches())
  {
    cv::Point2d centre(0, 0);
    for (const auto& p : patch.corners)
      centre += p * (1.0 / patch.corners.size());
    SCOPED_TRACE(testing::Message() << "patch at (" << centre.x << ", " << centre.y << ")");
    for (double h : {0.8, 1.2, 2.0})
    {
      CameraPose pose;
      pose.x = centre.x;
      pose.y = centre.y;
      pose.z = h;
      pose.yaw = 0.3;
      const cv::Point2d target = camera().project(camera().groundConfig().target_x, camera().groundConfig().target_y, pose);
      if (target.x > -200 && target.x < 840 && target.y > -200 && target.y < 680)
        continue;  // the target itself in view
      camera().render(pose, frame);
      vexa::buildBlackMask(params, frame, raw, processed);
      EXPECT_GT(cv::countNonZero(processed), 1000) << "h " << h << ": the patch is in the mask";
      const vexa::CircleCandidate c = vexa::findBestContourCandidate(params, processed);
      EXPECT_FALSE(std::isfinite(c.score)) << "h " << h << ": contour candidate (" << c.circle[0] << ", "
                                           << c.circle[1] << ", r " << c.circle[2] << ")";
    }
  }
}
