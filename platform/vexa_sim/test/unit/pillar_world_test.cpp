/*
 * Checks the simulated pillar field from layout code to point cloud: a code picks the occupied
 * positions, a world built from them is scanned, and the returned points are counted in the
 * detector's boxes. Positions and the sensor are given in the pose frame while scans come back in
 * the cloud frame, so the expectations depend on the quarter turn between the two. The seed fixes
 * a world's random sequence, and a further scan of the same world continues it.
 */
#include "vexa_sim/pillar_world.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vexa_sim;

namespace
{
WorldConfig agreedField(const std::vector<int>& occupied)
{
  WorldConfig c;
  c.places = {{1, -0.8, -2.4}, {2, -0.8, -1.8}, {3, -2.05, -2.4}, {4, -2.05, -1.8}};
  c.occupied = occupied;
  return c;
}

// The pillar detector's default boxes, in the cloud frame.
struct Box { double x_min, x_max, y_min, y_max; };
// Each box is 0.4 wide and centred on the position of the same number after the turn (x, y) ->
// (-y, x): position 3 at (-2.05, -2.4) becomes (2.4, -2.05).
const Box kBoxes[4] = {{2.2, 2.6, -1.0, -0.6}, {1.6, 2.0, -1.0, -0.6}, {2.2, 2.6, -2.25, -1.85}, {1.6, 2.0, -2.25, -1.85}};

int countIn(const std::vector<Vec3>& points, const Box& b)
{
  int n = 0;
  for (const auto& p : points)
    n += p.x >= b.x_min && p.x <= b.x_max && p.y >= b.y_min && p.y <= b.y_max && p.z >= 0.2 && p.z <= 1.8;
  return n;
}
}  // namespace

TEST(PillarWorld, LayoutCodeNamesOneOccupiedPositionPerColumn)
{
  EXPECT_EQ(occupiedFromLayout(13), (std::vector<int>{1, 3}));
  EXPECT_EQ(occupiedFromLayout(14), (std::vector<int>{1, 4}));
  EXPECT_EQ(occupiedFromLayout(23), (std::vector<int>{2, 3}));
  EXPECT_EQ(occupiedFromLayout(24), (std::vector<int>{2, 4}));
  // The tens digit must be 1 or 2 and the units digit 3 or 4: 12 names two positions of one
  // column, 31 has the columns swapped.
  for (int bad : {0, 12, 31, 34, 10, 113, -13})
    EXPECT_TRUE(occupiedFromLayout(bad).empty()) << bad;
}

TEST(PillarWorld, CloudFrameIsThePoseFrameTurnedAQuarterLeft)
{
  const Vec3 q = toCloudFrame(Vec3{-0.8, -2.4, 1.0}, 1.5707963267948966);
  EXPECT_NEAR(q.x, 2.4, 1e-12);
  EXPECT_NEAR(q.y, -0.8, 1e-12);
  EXPECT_EQ(q.z, 1.0);
}

TEST(PillarWorld, EachLayoutFillsExactlyItsTwoBoxes)
{
  for (int code : {13, 14, 23, 24})
  {
    SCOPED_TRACE(code);
    PillarWorld world(agreedField(occupiedFromLayout(code)), 7);
    const std::vector<Vec3> points = world.scan(Vec3{0.0, -2.1, 0.8});  // seen from the scan point
    EXPECT_GT(points.size(), 900u);
    EXPECT_LT(points.size(), 3000u);
    for (int box = 1; box <= 4; ++box)
    {
      const bool occupied = box == code / 10 || box == code % 10;
      const int n = countIn(points, kBoxes[box - 1]);
      if (occupied)
        EXPECT_GT(n, 300) << "box " << box;  // far above the detector's 50
      else
        EXPECT_EQ(n, 0) << "box " << box;
    }
  }
}

TEST(PillarWorld, ReturnsOnlyTheSideFacingTheSensorAndRepeatsWithTheSameSeed)
{
  WorldConfig c = agreedField({1});
  // Without ground points and noise the cloud holds only points on the pillar's surface, so count
  // and radius can be checked exactly.
  c.ground_points = 0;
  c.noise = 0.0;
  PillarWorld a(c, 3), b(c, 3);
  const Vec3 sensor{0.0, -2.4, 0.8};  // east of pillar 1
  const auto pa = a.scan(sensor), pb = b.scan(sensor);
  ASSERT_EQ(pa.size(), 600u);
  ASSERT_EQ(pa.size(), pb.size());
  for (size_t i = 0; i < pa.size(); ++i)
  {
    EXPECT_EQ(pa[i].x, pb[i].x);
    // Back in the pose frame, every point lies on the pillar's east half.
    const double px = pa[i].y, py = -pa[i].x;
    EXPECT_NEAR(std::hypot(px + 0.8, py + 2.4), c.pillar_radius, 1e-9);
    EXPECT_GE(px + 0.8, -1e-9);
  }
  const auto next = a.scan(sensor);
  EXPECT_NE(next[0].x, pa[0].x);  // successive scans differ
}
