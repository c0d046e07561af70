// What the downward camera under the simulated vehicle sees: a picture of the floor, built once,
// warped into the camera frame for each pose.
//
// The floor is a top view of a rectangle of the pose frame: light, textured concrete (seeded noise,
// tile joints), a few dark patches that are deliberately not round (tape strips, L-shaped tape,
// shadows), and the round black target. The same seed gives the same picture.
//
// The camera sits at the vehicle's position and looks straight down; its image is tied to the
// body (x forward, y left): the top of the image points along the heading, its right side to the
// vehicle's right. A ground point at body offset (bx forward, by left), seen from height h, is at
//
//     u = cx - fx * by / h,    v = cy - fy * bx / h
//
// (pixels, u to the right, v down, pixel centres at whole numbers). Looking straight down makes
// the homography from the image to the floor picture affine, so the warp is cv::warpAffine.
// Beyond the picture the floor repeats mirrored.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vexa_sim
{

struct CameraIntrinsics
{
  int width = 640;
  int height = 480;
  double fx = 500.0, fy = 500.0;  // pixels
  double cx = 320.0, cy = 240.0;  // pixels: the principal point, the image centre
};

struct CameraPose
{
  double x = 0.0, y = 0.0;  // m, pose frame
  double z = 0.0;           // m, height of the camera above the ground
  double yaw = 0.0;         // rad, heading of the body's x axis from the pose frame's x axis
};

// A dark patch: a filled polygon in the pose frame.
struct DarkPatch
{
  enum class Kind
  {
    Tape,    // solid dark grey
    Shadow,  // the floor darkened, its texture showing through
  };
  Kind kind = Kind::Tape;
  std::vector<cv::Point2d> corners;  // m, pose frame
};

struct GroundConfig
{
  // Extent of the floor picture (m, pose frame) and its resolution.
  double min_x = -6.0, max_x = 2.0;
  double min_y = -5.0, max_y = 1.5;
  double pixels_per_metre = 250.0;
  unsigned seed = 11;
  // The black target: centre (m, pose frame) and diameter (m).
  double target_x = -1.45, target_y = -2.15;
  double target_diameter = 0.3;
  // Dark patches: this many in view of the target (0.3 to 0.7 m from its centre), the rest
  // anywhere on the floor; none comes closer than `patch_clearance` to the target's rim.
  int patches_near_target = 3;
  int patches = 14;
  double patch_clearance = 0.12;
  // Heights below this are taken as this (the camera on the ground).
  double min_height = 0.05;
};

class GroundCamera
{
public:
  GroundCamera(const GroundConfig& ground, const CameraIntrinsics& camera);

  // The frame seen from `pose`: camera.height x camera.width, 8-bit BGR. `frame` is reused when
  // it has that size and type.
  void render(const CameraPose& pose, cv::Mat& frame) const;

  // Homography from image pixels to floor picture pixels (the map the warp samples through).
  cv::Matx33d imageToGround(const CameraPose& pose) const;
  // Image pixel of a ground point (pose frame) seen from `pose`.
  cv::Point2d project(double x, double y, const CameraPose& pose) const;
  // Floor picture pixel of a ground point (pose frame): column along +x, row 0 at max_y.
  cv::Point2d groundPixel(double x, double y) const;

  const cv::Mat& ground() const { return ground_; }
  const std::vector<DarkPatch>& patches() const { return patches_; }
  const GroundConfig& groundConfig() const { return config_; }
  const CameraIntrinsics& intrinsics() const { return camera_; }

private:
  void paintFloor();
  void placePatches();
  void paintPatches();
  void paintTarget();

  GroundConfig config_;
  CameraIntrinsics camera_;
  cv::Mat ground_;
  std::vector<DarkPatch> patches_;
};

}  // namespace vexa_sim
