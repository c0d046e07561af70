/*
 * Renders what a downward-looking camera sees of a flat floor. The constructor checks the
 * configuration and paints one floor picture in a fixed order: textured tiles, then dark patches,
 * then the target disc on top. After that, render() only warps this picture into the image for a
 * given pose, without changing the object. Positions are in pose-frame metres until groundPixel()
 * turns them into picture pixels, and imageToGround() and project() describe the same camera in
 * opposite directions, so a change to one needs the matching change in the other.
 */
#include "vexa_sim/ground_camera.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace vexa_sim
{

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr int kShift = 8;  // sub-pixel bits for the polygon and circle drawing
constexpr double kMaxPicturePixels = 64e6;
// Every floor pixel keeps at least this value (HSV V), well above what a black mask takes.
constexpr double kFloorMinValue = 135.0;
const cv::Vec3f kTape(38, 40, 44);  // BGR

bool finite(double v) { return std::isfinite(v); }

void check(bool ok, const std::string& what)
{
  if (!ok)
    throw std::invalid_argument(what);
}

// Shape of a patch around its centre, before it is turned and placed.
std::vector<cv::Point2d> strip(double length, double width)
{
  const double a = length / 2, b = width / 2;
  return {{-a, -b}, {a, -b}, {a, b}, {-a, b}};
}

std::vector<cv::Point2d> lShape(double arm_a, double arm_b, double width)
{
  // Corner at the origin, arms along +x and +y, then centred on its bounding box.
  std::vector<cv::Point2d> p = {{0, 0}, {arm_a, 0}, {arm_a, width}, {width, width}, {width, arm_b}, {0, arm_b}};
  for (auto& q : p)
    q -= cv::Point2d(arm_a / 2, arm_b / 2);
  return p;
}

// Opposite long sides shift by skew in opposite directions, which keeps the shape centred on the
// origin; the total slant is twice skew.
std::vector<cv::Point2d> parallelogram(double length, double width, double skew)
{
  const double a = length / 2, b = width / 2;
  return {{-a - skew, -b}, {a - skew, -b}, {a + skew, b}, {-a + skew, b}};
}

// Measured from the origin, so it relies on the shape being centred there.
double boundingRadius(const std::vector<cv::Point2d>& shape)
{
  double r = 0;
  for (const auto& p : shape)
    r = std::max(r, std::hypot(p.x, p.y));
  return r;
}

// Distance from a point to a polygon's outline; 0 when the point lies inside.
double distanceToPolygon(const cv::Point2d& p, const std::vector<cv::Point2d>& poly)
{
  bool inside = false;
  double best = std::numeric_limits<double>::infinity();
  // j trails i by one corner and starts at the last, so the closing edge is covered too.
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++)
  {
    const cv::Point2d& a = poly[j];
    const cv::Point2d& b = poly[i];
    // Even-odd rule: each edge crossed by a ray towards +x flips the state. The first test also
    // skips horizontal edges, which would otherwise divide by zero.
    if ((b.y > p.y) != (a.y > p.y) && p.x < (a.x - b.x) * (p.y - b.y) / (a.y - b.y) + b.x)
      inside = !inside;
    const cv::Point2d ab = b - a;
    // Position of the nearest point along the edge, clamped to its ends; the lower bound on the
    // divisor covers an edge of zero length.
    const double t = std::max(0.0, std::min(1.0, (p - a).dot(ab) / std::max(ab.dot(ab), 1e-12)));
    best = std::min(best, std::hypot(p.x - (a.x + t * ab.x), p.y - (a.y + t * ab.y)));
  }
  return inside ? 0.0 : best;
}

// With 8 fractional bits, 1.5 pixels becomes 384. The drawing call must be given the same shift.
cv::Point fixedPoint(const cv::Point2d& p)
{
  return cv::Point(static_cast<int>(std::lround(p.x * (1 << kShift))), static_cast<int>(std::lround(p.y * (1 << kShift))));
}
}  // namespace

GroundCamera::GroundCamera(const GroundConfig& ground, const CameraIntrinsics& camera) : config_(ground), camera_(camera)
{
  const GroundConfig& g = config_;
  check(finite(g.min_x) && finite(g.max_x) && finite(g.min_y) && finite(g.max_y) && g.max_x > g.min_x &&
            g.max_y > g.min_y,
        "the floor's extent must be finite with max above min");
  check(finite(g.pixels_per_metre) && g.pixels_per_metre > 0, "pixels_per_metre must be positive");
  // Bounds the memory before anything is allocated: a 10 m by 10 m floor at 200 pixels per metre
  // takes 4 million pixels.
  check((g.max_x - g.min_x) * (g.max_y - g.min_y) * g.pixels_per_metre * g.pixels_per_metre <= kMaxPicturePixels,
        "the floor picture would exceed 64 million pixels");
  check(finite(g.target_x) && finite(g.target_y) && finite(g.target_diameter) && g.target_diameter >= 0,
        "the target needs a finite position and a diameter of at least 0");
  check(finite(g.patch_clearance) && finite(g.min_height) && g.min_height > 0, "min_height must be positive");
  check(camera.width > 0 && camera.height > 0, "the image needs a positive width and height");
  check(finite(camera.fx) && finite(camera.fy) && camera.fx > 0 && camera.fy > 0 && finite(camera.cx) &&
            finite(camera.cy),
        "the focal lengths must be positive and the principal point finite");

  const int cols = std::max(1, static_cast<int>(std::lround((g.max_x - g.min_x) * g.pixels_per_metre)));
  const int rows = std::max(1, static_cast<int>(std::lround((g.max_y - g.min_y) * g.pixels_per_metre)));
  ground_.create(rows, cols, CV_8UC3);
  paintFloor();
  placePatches();
  paintPatches();
  paintTarget();
}

cv::Point2d GroundCamera::groundPixel(double x, double y) const
{
  const double s = config_.pixels_per_metre;
  // Rows grow downwards while y grows upwards, hence max_y - y. The half pixel puts pixel centres
  // on whole numbers: at 100 pixels per metre, the point 0.005 m right of min_x falls on column 0.
  return {(x - config_.min_x) * s - 0.5, (config_.max_y - y) * s - 0.5};
}

// Image up is the body's forward and image left is its left. With fy = 400 at a height of 2 m, a
// pixel 100 rows above cy lies 2 * 100 / 400 = 0.5 m ahead.
cv::Matx33d GroundCamera::imageToGround(const CameraPose& pose) const
{
  // At zero height the matrix would squeeze the whole image onto one floor point.
  const double h = std::max(pose.z, config_.min_height);
  const double s = config_.pixels_per_metre;
  // image pixel -> body offset on the ground (m) -> pose frame -> floor picture pixel
  const cv::Matx33d image_to_body(0, -h / camera_.fy, camera_.cy * h / camera_.fy,
                                  -h / camera_.fx, 0, camera_.cx * h / camera_.fx,
                                  0, 0, 1);
  const double c = std::cos(pose.yaw), sn = std::sin(pose.yaw);
  const cv::Matx33d body_to_pose(c, -sn, pose.x,
                                 sn, c, pose.y,
                                 0, 0, 1);
  const cv::Matx33d pose_to_picture(s, 0, -config_.min_x * s - 0.5,
                                    0, -s, config_.max_y * s - 0.5,
                                    0, 0, 1);
  return pose_to_picture * body_to_pose * image_to_body;
}

cv::Point2d GroundCamera::project(double x, double y, const CameraPose& pose) const
{
  const double h = std::max(pose.z, config_.min_height);
  const double c = std::cos(pose.yaw), sn = std::sin(pose.yaw);
  const double dx = x - pose.x, dy = y - pose.y;
  // The transpose of the yaw rotation in imageToGround(), taking a pose-frame offset into the body
  // frame.
  const double bx = c * dx + sn * dy;  // forward
  const double by = -sn * dx + c * dy;  // left
  return {camera_.cx - camera_.fx * by / h, camera_.cy - camera_.fy * bx / h};
}

void GroundCamera::render(const CameraPose& pose, cv::Mat& frame) const
{
  const cv::Matx33d h = imageToGround(pose);
  // All three factors have the last row (0, 0, 1), so their product does too, and dropping it
  // loses nothing.
  const cv::Matx23d affine(h(0, 0), h(0, 1), h(0, 2), h(1, 0), h(1, 1), h(1, 2));
  frame.create(camera_.height, camera_.width, CV_8UC3);
  // The matrix leads from image to floor picture, which is the direction WARP_INVERSE_MAP expects.
  // Views past the edge see the floor mirrored instead of a black border.
  cv::warpAffine(ground_, frame, affine, frame.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101);
}

void GroundCamera::paintFloor()
{
  const int rows = ground_.rows, cols = ground_.cols;
  const double s = config_.pixels_per_metre;
  cv::RNG rng(config_.seed);

  // Blotches of about 15 cm and 4 cm, and a fine grain.
  auto octave = [&](double cell_m, double amplitude) {
    const int cell = std::max(1, static_cast<int>(cell_m * s));
    // The two extra cells keep the coarse grid from being empty on a small floor. A 600-pixel side
    // with 30-pixel cells gets 22 noise values, stretched over the whole side.
    cv::Mat coarse(rows / cell + 2, cols / cell + 2, CV_32F);
    rng.fill(coarse, cv::RNG::UNIFORM, -amplitude, amplitude);
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(cols, rows), 0, 0, cv::INTER_CUBIC);
    return fine;
  };
  cv::Mat value = octave(0.15, 14.0) + octave(0.04, 6.0);
  cv::Mat grain(rows, cols, CV_32F);
  rng.fill(grain, cv::RNG::NORMAL, 0.0, 6.0);
  cv::GaussianBlur(grain, grain, cv::Size(3, 3), 0.8);
  value += grain + 185.0;

  // Tile joints every metre, 8 mm wide and a little darker.
  const int joint = std::max(1, static_cast<int>(std::lround(0.008 * s)));
  for (double x = std::ceil(config_.min_x); x < config_.max_x; x += 1.0)
  {
    const int c = static_cast<int>(std::lround(groundPixel(x, 0).x));
    // The end is counted from the clamped start, so a joint at the left edge keeps its full width.
    const int c0 = std::max(0, c - joint / 2), c1 = std::min(cols, c0 + joint);
    if (c1 > c0)
      value.colRange(c0, c1) -= 25.0;
  }
  for (double y = std::ceil(config_.min_y); y < config_.max_y; y += 1.0)
  {
    const int r = static_cast<int>(std::lround(groundPixel(0, y).y));
    const int r0 = std::max(0, r - joint / 2), r1 = std::min(rows, r0 + joint);
    if (r1 > r0)
      value.rowRange(r0, r1) -= 25.0;
  }
  // Clamped only after the noise and the joints: where two joints cross, 185 - 25 - 25 already
  // averages 135, and the noise would take it lower. Red carries this value undiminished, so the
  // minimum holds for the brightest channel.
  cv::max(value, kFloorMinValue, value);
  cv::min(value, 235.0, value);

  // A warm light grey: red carries the value, blue and green a little less.
  std::vector<cv::Mat> channels = {value * 0.92, value * 0.97, value};
  cv::Mat floor;
  cv::merge(channels, floor);
  floor.convertTo(ground_, CV_8UC3);
}

// Places patches by trial: each gets up to 200 draws of a new shape, centre and turn, and is left
// out if none fits. A crowded floor can therefore end up with fewer patches than configured.
void GroundCamera::placePatches()
{
  const GroundConfig& g = config_;
  // A generator of its own, working in metres, keeps the layout independent of the picture's
  // resolution and of how many numbers the floor texture draws.
  cv::RNG rng(g.seed ^ 0x5bd1e995u);
  const cv::Point2d target(g.target_x, g.target_y);
  // Measured from the target's centre, so it includes the disc's radius; a negative clearance
  // counts as zero.
  const double keep_out = g.target_diameter / 2 + std::max(0.0, g.patch_clearance);
  std::vector<std::pair<cv::Point2d, double>> placed;  // centre and bounding radius of each

  const int total = std::max(0, g.patches_near_target) + std::max(0, g.patches);
  for (int i = 0; i < total; ++i)
  {
    const bool near = i < std::max(0, g.patches_near_target);
    for (int attempt = 0; attempt < 200; ++attempt)
    {
      DarkPatch patch;
      std::vector<cv::Point2d> shape;
      const double scale = near ? 0.6 : 1.0;  // smaller near the target, so they stay in view
      switch (rng.uniform(0, 4))
      {
        case 0:
          patch.kind = DarkPatch::Kind::Tape;
          shape = strip(scale * rng.uniform(0.45, 0.9), rng.uniform(0.04, 0.06));
          break;
        case 1:
          patch.kind = DarkPatch::Kind::Tape;
          shape = lShape(scale * rng.uniform(0.3, 0.6), scale * rng.uniform(0.3, 0.6), 0.05);
          break;
        case 2:
        {
          patch.kind = DarkPatch::Kind::Shadow;
          const double length = scale * rng.uniform(0.5, 1.0);
          shape = strip(length, length * rng.uniform(0.18, 0.33));
          break;
        }
        default:
        {
          patch.kind = DarkPatch::Kind::Shadow;
          const double length = scale * rng.uniform(0.5, 1.0);
          shape = parallelogram(length, length * rng.uniform(0.15, 0.3), length * rng.uniform(0.1, 0.3));
          break;
        }
      }
      cv::Point2d centre;
      if (near)
      {
        const double a = rng.uniform(0.0, 2 * kPi), r = rng.uniform(0.3, 0.7);
        centre = target + cv::Point2d(r * std::cos(a), r * std::sin(a));
      }
      else
        centre = cv::Point2d(rng.uniform(g.min_x, g.max_x), rng.uniform(g.min_y, g.max_y));
      // Half a turn covers every direction of the strips and parallelograms, which look the same
      // turned by 180 degrees.
      const double turn = rng.uniform(0.0, kPi);
      const double c = std::cos(turn), sn = std::sin(turn);
      // Whole inside the picture: beyond its edge the floor repeats mirrored, and a patch cut by
      // the edge would meet its mirror image.
      bool inside = true;
      for (const auto& p : shape)
      {
        patch.corners.emplace_back(centre.x + c * p.x - sn * p.y, centre.y + sn * p.x + c * p.y);
        const cv::Point2d& q = patch.corners.back();
        inside = inside && q.x > g.min_x + 0.1 && q.x < g.max_x - 0.1 && q.y > g.min_y + 0.1 && q.y < g.max_y - 0.1;
      }
      if (!inside)
        continue;

      // Turning does not change the radius, so the unturned shape serves. Comparing bounding
      // circles is stricter than comparing outlines: two patches of radius 0.45 m need centres 1.0
      // m apart, whatever their turns.
      const double radius = boundingRadius(shape);
      // The distance is 0 when the target's centre lies within the patch, so such a patch fails
      // for any positive keep_out.
      bool clear = distanceToPolygon(target, patch.corners) >= keep_out;
      // Patches apart from each other, so that none merges with another into a new shape.
      for (size_t j = 0; clear && j < placed.size(); ++j)
        clear = cv::norm(centre - placed[j].first) >= radius + placed[j].second + 0.1;
      if (clear)
      {
        patches_.push_back(patch);
        placed.emplace_back(centre, radius);
        break;
      }
    }
  }
}

void GroundCamera::paintPatches()
{
  const cv::Rect picture(0, 0, ground_.cols, ground_.rows);
  for (const DarkPatch& patch : patches_)
  {
    std::vector<cv::Point2d> corners;
    for (const auto& p : patch.corners)
      corners.push_back(groundPixel(p.x, p.y));
    // Worked on in the patch's own box, with room for the soft edge.
    cv::Rect box = cv::boundingRect(std::vector<cv::Point2f>(corners.begin(), corners.end()));
    // At a sigma of 1.5 pixels the blur fades out well within the 8-pixel margin. The intersection
    // clips the box to the picture, since taking a region outside it would fail.
    box = cv::Rect(box.x - 8, box.y - 8, box.width + 16, box.height + 16) & picture;
    if (box.empty())
      continue;
    std::vector<cv::Point> poly;
    // Corners are made relative to the box, because the cover mask starts at its top left.
    for (const auto& p : corners)
      poly.push_back(fixedPoint(p - cv::Point2d(box.tl())));
    cv::Mat cover = cv::Mat::zeros(box.size(), CV_8U);
    cv::fillPoly(cover, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255), cv::LINE_AA, kShift);
    cv::Mat weight;
    cover.convertTo(weight, CV_32F, 1.0 / 255.0);
    if (patch.kind == DarkPatch::Kind::Shadow)
      cv::GaussianBlur(weight, weight, cv::Size(0, 0), 1.5);  // a soft edge

    // A view onto ground_, not a copy, so the writes below land in the picture.
    cv::Mat roi = ground_(box);
    for (int r = 0; r < roi.rows; ++r)
      for (int c = 0; c < roi.cols; ++c)
      {
        const float w = weight.at<float>(r, c);
        if (w <= 0.f)
          continue;
        cv::Vec3b& px = roi.at<cv::Vec3b>(r, c);
        // A shadow scales the floor and keeps its texture, while tape replaces it. Under full
        // shadow, red values of 135 to 235 drop to 54 to 94, below the lowest bare floor.
        for (int k = 0; k < 3; ++k)
          px[k] = patch.kind == DarkPatch::Kind::Shadow
                      ? cv::saturate_cast<uint8_t>(px[k] * (1.f - 0.6f * w))  // the floor at 40 %
                      : cv::saturate_cast<uint8_t>(px[k] * (1.f - w) + kTape[k] * w);
      }
  }
}

void GroundCamera::paintTarget()
{
  // Coverage of each pixel by the disc, from the distance of its centre to the rim: an exact
  // size at any scale (a drawn anti-aliased circle comes out about half a pixel wide of it).
  const double radius = config_.target_diameter / 2 * config_.pixels_per_metre;
  if (radius <= 0)
    return;
  const cv::Point2d c = groundPixel(config_.target_x, config_.target_y);
  const cv::Vec3d black(24, 24, 26);
  // Limits are clipped to the picture, so a target partly outside is cut off and one wholly
  // outside paints nothing.
  const int r0 = std::max(0, static_cast<int>(std::floor(c.y - radius - 1)));
  const int r1 = std::min(ground_.rows - 1, static_cast<int>(std::ceil(c.y + radius + 1)));
  const int c0 = std::max(0, static_cast<int>(std::floor(c.x - radius - 1)));
  const int c1 = std::min(ground_.cols - 1, static_cast<int>(std::ceil(c.x + radius + 1)));
  for (int r = r0; r <= r1; ++r)
    for (int col = c0; col <= c1; ++col)
    {
      // A pixel centred on the rim gets 0.5; the cover reaches 1 half a pixel inside and 0 half a
      // pixel outside.
      const double cover = std::max(0.0, std::min(1.0, radius - std::hypot(col - c.x, r - c.y) + 0.5));
      if (cover <= 0)
        continue;
      cv::Vec3b& px = ground_.at<cv::Vec3b>(r, col);
      for (int k = 0; k < 3; ++k)
        px[k] = cv::saturate_cast<uint8_t>(px[k] * (1 - cover) + black[k] * cover);
    }
}

}  // namespace vexa_sim
