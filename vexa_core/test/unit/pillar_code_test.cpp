// Box occupancy, the combination code, box counts, marker geometry, and how incoming clouds are
// checked and appended.
#include "vexa_core/pillar_cloud.h"
#include "vexa_core/pillar_code.h"

#include <gtest/gtest.h>
#include <pcl_conversions/pcl_conversions.h>
#include <sensor_msgs/point_cloud2_iterator.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

using namespace vexa::pillar;

namespace
{
// Used to build points and clouds that a sensor driver could send but that no box comparison can
// handle sensibly.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Corners are passed on in the order given and not sorted, which lets the tests below build a box
// with x0 above x1. The default z range, 0.2 to 1.8, is the one the geometry tests expect as
// centre 1.0 and height 1.6.
Box box(float x0, float x1, float y0, float y1, float z0 = 0.2f, float z1 = 1.8f)
{
  Box b;
  makeBoxCorners(x0, x1, y0, y1, z0, z1, b.min, b.max);
  return b;
}

// Index i holds box i + 1. Boxes 1 and 2 share one y range and boxes 3 and 4 the other; within
// each pair the first lies farther out in x. No two of them overlap, so a point counts in one box
// at most.
std::array<Box, 4> defaultBoxes()
{
  return { { box(2.2f, 2.6f, -1.0f, -0.6f), box(1.6f, 2.0f, -1.0f, -0.6f), box(2.2f, 2.6f, -2.25f, -1.85f),
             box(1.6f, 2.0f, -2.25f, -1.85f) } };
}

// Builds the shared pointer that countPointsInBoxes takes. The dense flag is set as asked and not
// derived from the points, so a test can mark a cloud dense although it holds NaN.
pcl::PointCloud<pcl::PointXYZ>::Ptr cloudOf(const std::vector<pcl::PointXYZ>& pts, bool dense = true)
{
  pcl::PointCloud<pcl::PointXYZ>::Ptr c(new pcl::PointCloud<pcl::PointXYZ>);
  for (const auto& p : pts)
    c->push_back(p);
  c->is_dense = dense;
  return c;
}

// An organised cloud of float32 x, y, z in 16-byte points: `height` rows of `width` points,
// `row_step` bytes apart, with `data_size` bytes of data. Point (row, col) holds (col, row, 1).
sensor_msgs::PointCloud2 grid(uint32_t width, uint32_t height, uint32_t row_step, size_t data_size)
{
  sensor_msgs::PointCloud2 msg;
  sensor_msgs::PointCloud2Modifier(msg).setPointCloud2Fields(3, "x", 1, sensor_msgs::PointField::FLOAT32, "y", 1,
                                                              sensor_msgs::PointField::FLOAT32, "z", 1,
                                                              sensor_msgs::PointField::FLOAT32);
  // These sizes are set after setPointCloud2Fields because that call computes point_step itself
  // from the fields. Three float32 fields take 12 bytes, so each point ends in 4 bytes of padding.
  msg.point_step = 16;
  msg.width = width;
  msg.height = height;
  msg.row_step = row_step;
  msg.is_bigendian = false;
  msg.data.assign(data_size, 0);
  // Only the points that lie in the data are written (a header may claim billions).
  for (uint64_t row = 0; row < height && row * row_step < data_size; ++row)
    for (uint64_t col = 0; col < width && row * row_step + col * 16 < data_size; ++col)
    {
      // Row and column are 64-bit so that the offset cannot wrap. With a row_step of 0xFFFFFFFF
      // and 16 bytes of data, row 1 starts far past the end and the outer loop stops after row 0.
      const uint64_t at = row * row_step + col * 16;
      const float xyz[3] = { static_cast<float>(col), static_cast<float>(row), 1.0f };
      // Only the 12 coordinate bytes have to fit. With 79 bytes the fifth point starts at 64 and
      // ends at 76, so it is still written; the missing byte belongs to its padding.
      if (at + sizeof xyz <= data_size)
        std::memcpy(&msg.data[at], xyz, sizeof xyz);
    }
  return msg;
}

// The value 1 in two bytes is 00 01 on a big-endian host and 01 00 on a little-endian one, so the
// first byte decides. Copying it with memcpy keeps to the aliasing rules.
bool hostIsBigEndian()
{
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

// The message takes the memory layout of pcl::PointXYZ, 16 bytes per point, as a single row. The
// dense flag travels with it, whatever the points hold.
sensor_msgs::PointCloud2 messageOf(const std::vector<pcl::PointXYZ>& pts, bool dense = true)
{
  sensor_msgs::PointCloud2 msg;
  pcl::toROSMsg(*cloudOf(pts, dense), msg);
  msg.header.frame_id = "camera_init";
  return msg;
}
}  // namespace

// The table lists all 16 occupancies. Box 1 goes before box 2 for the tens digit and box 3 before
// box 4 for the units: all four occupied give 13, boxes 2 and 4 give 24. Box 1 or 2 alone gives 10
// or 20, and without either of them the code is 0 even if 3 and 4 are occupied.
TEST(CombinationCode, EveryOccupancyGivesTheCodeOfItsFirstMatchingRow)
{
  struct Row
  {
    bool b1, b2, b3, b4;
    int code;
  };
  const Row rows[] = {
    { false, false, false, false, 0 }, { false, false, false, true, 0 }, { false, false, true, false, 0 },
    { false, false, true, true, 0 },   { false, true, false, false, 20 }, { false, true, false, true, 24 },
    { false, true, true, false, 23 },  { false, true, true, true, 23 },   { true, false, false, false, 10 },
    { true, false, false, true, 14 },  { true, false, true, false, 13 },  { true, false, true, true, 13 },
    { true, true, false, false, 10 },  { true, true, false, true, 14 },   { true, true, true, false, 13 },
    { true, true, true, true, 13 },
  };
  for (const Row& r : rows)
  {
    // Names the failing row by its four flags, for example 0101 for boxes 2 and 4.
    SCOPED_TRACE(::testing::Message() << r.b1 << r.b2 << r.b3 << r.b4);
    EXPECT_EQ(combinationCode(r.b1, r.b2, r.b3, r.b4), r.code);
  }
}

// The range includes 0, 10 and 20, which combinationCode returns when a digit has no occupied box;
// these must not pass as a finished result.
TEST(CombinationCode, OnlyOneOfEachColumnIsValid)
{
  for (int code = -1; code <= 100; ++code)
    EXPECT_EQ(isValidCombination(code), code == 13 || code == 14 || code == 23 || code == 24) << code;
}

// The signed threshold is converted to unsigned before the comparison, so a negative one turns
// into a huge count. INT_MIN becomes 2^64 - 2^31, far above the five thousand million points tried
// below.
TEST(BoxOccupied, ThresholdIsComparedAsUnsigned64Bit)
{
  EXPECT_TRUE(boxOccupied(50, 50));   // equal count is occupied
  EXPECT_FALSE(boxOccupied(49, 50));
  EXPECT_TRUE(boxOccupied(0, 0));     // 0: every box occupied, even an empty one
  EXPECT_FALSE(boxOccupied(std::numeric_limits<std::uint64_t>::max() - 1, -1));  // -1 is 2^64 - 1
  EXPECT_TRUE(boxOccupied(std::numeric_limits<std::uint64_t>::max(), -1));
  EXPECT_FALSE(boxOccupied(5000000000ULL, INT_MIN));  // any negative threshold: none occupied in practice
  EXPECT_TRUE(boxOccupied(static_cast<std::uint64_t>(INT_MAX), INT_MAX));
  EXPECT_FALSE(boxOccupied(static_cast<std::uint64_t>(INT_MAX) - 1, INT_MAX));
}

// The points on a corner use the same float literals as the box, so they are exactly equal to the
// bound and test inclusiveness without rounding.
TEST(CountPointsInBoxes, BoundsAreInclusiveAndOverlapsCountTwice)
{
  std::array<Box, 4> boxes = defaultBoxes();
  // Box 2 now ends at x 2.4, so the first point lies on its upper bound and the second, at 2.2,
  // inside it. Both count for box 1 as well, which with the max corner gives 3 and 2.
  boxes[1] = box(2.0f, 2.4f, -1.0f, -0.6f);  // overlaps box 1 on x 2.2..2.4
  const auto cloud = cloudOf({
      { 2.4f, -0.8f, 1.0f },    // box 1 and box 2
      { 2.2f, -1.0f, 0.2f },    // box 1 min corner exactly (box 2 too)
      { 2.6f, -0.6f, 1.8f },    // box 1 max corner exactly
      { 2.6f, -0.6f, 1.81f },   // above z_max
      { 2.4f, -2.05f, 1.0f },   // box 3
      { 1.8f, -2.05f, 0.19f },  // below z_min of box 4
      { 0.0f, 0.0f, 0.0f },
  });
  const auto counts = countPointsInBoxes(cloud, boxes);
  EXPECT_EQ(counts[0], 3u);
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(counts[2], 1u);
  EXPECT_EQ(counts[3], 0u);
}

TEST(CountPointsInBoxes, InvertedBoxHoldsNothing)
{
  std::array<Box, 4> boxes = defaultBoxes();
  // With minimum 2.6 and maximum 2.2 no x can satisfy both bounds, so the point at 2.4 is not
  // counted. The corners are not swapped into order.
  boxes[0] = box(2.6f, 2.2f, -1.0f, -0.6f);
  const auto counts = countPointsInBoxes(cloudOf({ { 2.4f, -0.8f, 1.0f } }), boxes);
  EXPECT_EQ(counts[0], 0u);
}

TEST(CubeGeometry, DefaultBoxesAreCentredOnThePillars)
{
  const double centres[4][2] = { { 2.4, -0.8 }, { 1.8, -0.8 }, { 2.4, -2.05 }, { 1.8, -2.05 } };
  const auto boxes = defaultBoxes();
  for (int i = 0; i < 4; ++i)
  {
    const CubeGeometry g = cubeGeometry(boxes[i].min, boxes[i].max);
    EXPECT_NEAR(g.center[0], centres[i][0], 1e-6);
    EXPECT_NEAR(g.center[1], centres[i][1], 1e-6);
    EXPECT_NEAR(g.center[2], 1.0, 1e-6);
    EXPECT_NEAR(g.scale[0], 0.4, 1e-6);
    EXPECT_NEAR(g.scale[1], 0.4, 1e-6);
    EXPECT_NEAR(g.scale[2], 1.6, 1e-6);
  }
}

// Exact comparison on purpose: corners are added or subtracted as floats and only the result is
// widened to double. Widening the corners first would give slightly different numbers and fail
// here.
TEST(CubeGeometry, SumAndExtentAreSinglePrecision)
{
  const Box b = box(2.2f, 2.6f, -2.25f, -1.85f, 0.2f, 1.8f);
  const CubeGeometry g = cubeGeometry(b.min, b.max);
  EXPECT_EQ(g.center[0], static_cast<double>(2.2f + 2.6f) / 2.0);
  EXPECT_EQ(g.center[1], static_cast<double>(-2.25f + -1.85f) / 2.0);
  EXPECT_EQ(g.scale[0], static_cast<double>(2.6f - 2.2f));
  EXPECT_EQ(g.scale[2], static_cast<double>(1.8f - 0.2f));
  EXPECT_NE(g.scale[0], 0.4);  // single-precision extent, not the double 0.4
}

// The extent is maximum minus minimum with its sign kept, here about -0.4, so a caller can
// recognise an inverted axis by the negative scale.
TEST(CubeGeometry, InvertedAxisGivesNegativeScale)
{
  const Box b = box(2.6f, 2.2f, -1.0f, -0.6f);
  EXPECT_LT(cubeGeometry(b.min, b.max).scale[0], 0.0);
}

TEST(CheckCloud, RejectsCloudsWithoutFloatXyz)
{
  // x and y only: pcl::fromROSMsg would set every z to 0.
  sensor_msgs::PointCloud2 xy;
  sensor_msgs::PointCloud2Modifier(xy).setPointCloud2Fields(2, "x", 1, sensor_msgs::PointField::FLOAT32, "y", 1,
                                                             sensor_msgs::PointField::FLOAT32);
  sensor_msgs::PointCloud2Modifier(xy).resize(3);
  EXPECT_EQ(checkCloud(xy), CloudCheck::kMissingXyz);

  sensor_msgs::PointCloud2 doubles;
  sensor_msgs::PointCloud2Modifier(doubles).setPointCloud2Fields(3, "x", 1, sensor_msgs::PointField::FLOAT64, "y", 1,
                                                                  sensor_msgs::PointField::FLOAT64, "z", 1,
                                                                  sensor_msgs::PointField::FLOAT64);
  // All three names are present and there are points, so only the datatype can be the reason for
  // refusal.
  sensor_msgs::PointCloud2Modifier(doubles).resize(3);
  EXPECT_EQ(checkCloud(doubles), CloudCheck::kMissingXyz);

  EXPECT_EQ(checkCloud(sensor_msgs::PointCloud2()), CloudCheck::kMissingXyz);  // no fields at all
}

TEST(CheckCloud, AcceptsXyzWithExtraFieldsAndEmptyClouds)
{
  sensor_msgs::PointCloud2 xyzi;
  sensor_msgs::PointCloud2Modifier(xyzi).setPointCloud2Fields(4, "x", 1, sensor_msgs::PointField::FLOAT32, "y", 1,
                                                               sensor_msgs::PointField::FLOAT32, "z", 1,
                                                               sensor_msgs::PointField::FLOAT32, "intensity", 1,
                                                               sensor_msgs::PointField::FLOAT32);
  sensor_msgs::PointCloud2Modifier(xyzi).resize(2);
  EXPECT_EQ(checkCloud(xyzi), CloudCheck::kUsable);
  // A cloud without points still carries its x, y and z fields, which sets it apart from the
  // default-constructed message refused above.
  EXPECT_EQ(checkCloud(messageOf({})), CloudCheck::kUsable);
}

TEST(CheckCloud, RejectsDataShorterThanItsHeaderSays)
{
  sensor_msgs::PointCloud2 msg = messageOf({ { 1, 2, 3 }, { 4, 5, 6 } });
  // Two points of 16 bytes need 32, and 31 are left.
  msg.data.resize(msg.data.size() - 1);
  EXPECT_EQ(checkCloud(msg), CloudCheck::kInconsistentSize);
  msg = messageOf({ { 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 9 }, { 1, 1, 1 } });
  msg.width = 2;
  msg.height = 2;
  // A row of two points takes 32 bytes but the next one starts after 16. The data would be long
  // enough, 16 + 32 = 48 of 64 bytes, so the size check alone would accept it.
  msg.row_step = msg.point_step;  // two points per row do not fit: the rows overlap
  EXPECT_EQ(checkCloud(msg), CloudCheck::kOverlappingRows);
  msg = messageOf({ { 1, 2, 3 } });
  // The four bytes of z would start at 14 in a point of 16 bytes and end two bytes inside the next
  // one.
  msg.fields[2].offset = msg.point_step - 2;  // z runs past the point
  EXPECT_EQ(checkCloud(msg), CloudCheck::kMissingXyz);
}

TEST(CheckCloud, AcceptsWhatTheConversionReadsWithinTheData)
{
  // The conversion reads up to (height - 1) * row_step + width * point_step bytes; a single row's
  // row_step is never used.
  struct Case
  {
    const char* what;
    sensor_msgs::PointCloud2 msg;
    CloudCheck expected;
  };
  // Five points make a row of 80 bytes. Three rows 88 apart need 2 * 88 + 80 = 256, so the last
  // row may come without its padding but not one byte shorter. In the overlap cases the data is
  // long enough, which leaves row_step as the cause. The last two headers claim sizes that only
  // 64-bit arithmetic can hold.
  const Case cases[] = {
    { "one row, row_step 0, complete", grid(5, 1, 0, 80), CloudCheck::kUsable },
    { "one row, row_step 0, one byte short", grid(5, 1, 0, 79), CloudCheck::kInconsistentSize },
    { "one row, row_step past the data", grid(5, 1, 1000, 80), CloudCheck::kUsable },
    { "three tight rows", grid(5, 3, 80, 240), CloudCheck::kUsable },
    { "three padded rows, no padding after the last", grid(5, 3, 88, 2 * 88 + 80), CloudCheck::kUsable },
    { "three padded rows, last point cut", grid(5, 3, 88, 2 * 88 + 79), CloudCheck::kInconsistentSize },
    { "rows one byte too short", grid(5, 2, 79, 200), CloudCheck::kOverlappingRows },
    { "two rows, row_step 0", grid(5, 2, 0, 160), CloudCheck::kOverlappingRows },
    { "row offsets beyond 32 bits", grid(1, 0xFFFFFFFFu, 0xFFFFFFFFu, 16), CloudCheck::kInconsistentSize },
    { "one row wider than 32 bits of bytes", grid(0xFFFFFFFFu, 1, 0, 16), CloudCheck::kInconsistentSize },
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkCloud(c.msg), c.expected) << c.what;
}

TEST(CheckCloud, RefusesTheOtherByteOrder)
{
  sensor_msgs::PointCloud2 msg = grid(2, 1, 32, 32);
  // Derived from the host and not fixed to true, so that the test holds on either kind of machine.
  msg.is_bigendian = !hostIsBigEndian();
  EXPECT_EQ(checkCloud(msg), CloudCheck::kByteOrder);
  msg.width = 0;  // even without points: the publisher's byte order is wrong for every cloud
  EXPECT_EQ(checkCloud(msg), CloudCheck::kByteOrder);
  msg = grid(2, 1, 32, 32);
  msg.is_bigendian = hostIsBigEndian();
  EXPECT_EQ(checkCloud(msg), CloudCheck::kUsable);
}

TEST(AppendFinitePoints, ReadsAcceptedLayoutsPointByPoint)
{
  struct Case
  {
    const char* what;
    sensor_msgs::PointCloud2 msg;
  };
  // The rows are 64 bytes of points, in the second case followed by 8 bytes of padding that must
  // not be read as a point.
  const Case cases[] = {
    { "one row, row_step 0", grid(4, 1, 0, 64) },
    { "padded rows", grid(4, 3, 72, 2 * 72 + 64) },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Appending relies on a layout that checkCloud has accepted, so the order is check first, then
    // append.
    ASSERT_EQ(checkCloud(c.msg), CloudCheck::kUsable);
    pcl::PointCloud<pcl::PointXYZ> acc;
    EXPECT_EQ(appendFinitePoints(c.msg, acc), 0u);
    ASSERT_EQ(acc.size(), static_cast<size_t>(c.msg.width) * c.msg.height);
    for (size_t i = 0; i < acc.size(); ++i)
    {
      // grid() stores column and row in each point, so reading row by row must give i % width and
      // i / width. In the padded case point 5 is column 1 of row 1.
      EXPECT_EQ(acc[i].x, static_cast<float>(i % c.msg.width)) << i;
      EXPECT_EQ(acc[i].y, static_cast<float>(i / c.msg.width)) << i;
      EXPECT_EQ(acc[i].z, 1.0f) << i;
    }
  }
}

TEST(AppendFinitePoints, LeavesOutNonFinitePointsEvenInACloudMarkedDense)
{
  pcl::PointCloud<pcl::PointXYZ> acc;
  // A publisher that marks the cloud dense although it holds NaN: CropBox would then compare the
  // NaN point, find no bound violated and count it inside every box.
  const auto msg = messageOf({ { 2.4f, -0.8f, 1.0f }, { kNaN, kNaN, kNaN }, { 2.4f, kInf, 1.0f },
                               { 1.8f, -0.8f, kNaN }, { -kInf, 0, 0 }, { 1.8f, -2.05f, 1.0f } },
                             true);
  // The return value counts the points left out, not those added. One bad coordinate is enough:
  // NaN in z alone or infinity in y alone drops the point.
  EXPECT_EQ(appendFinitePoints(msg, acc), 4u);
  ASSERT_EQ(acc.size(), 2u);
  EXPECT_FLOAT_EQ(acc[0].x, 2.4f);
  EXPECT_FLOAT_EQ(acc[1].y, -2.05f);
  // The cloud holds finite points only, so it may be marked dense, and its width has to follow the
  // number of points kept.
  EXPECT_TRUE(acc.is_dense);
  EXPECT_EQ(acc.width, 2u);

  // countPointsInBoxes needs a shared pointer, so the accumulator is copied. The two remaining
  // points fall into box 1 and box 4; a NaN point let through would raise all four counts.
  pcl::PointCloud<pcl::PointXYZ>::Ptr shared(new pcl::PointCloud<pcl::PointXYZ>(acc));
  const auto counts = countPointsInBoxes(shared, defaultBoxes());
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(counts[1], 0u);
  EXPECT_EQ(counts[2], 0u);
  EXPECT_EQ(counts[3], 1u);
}

TEST(AppendFinitePoints, AppendsInArrivalOrderAndReusesStorageAfterClear)
{
  pcl::PointCloud<pcl::PointXYZ> acc;
  std::vector<pcl::PointXYZ> pts;
  for (int i = 0; i < 1000; ++i)
    pts.emplace_back(static_cast<float>(i), 0.0f, 0.0f);
  const auto msg = messageOf(pts);
  EXPECT_EQ(appendFinitePoints(msg, acc), 0u);
  // An empty cloud between two full ones is accepted and changes nothing.
  EXPECT_EQ(appendFinitePoints(messageOf({}), acc), 0u);
  EXPECT_EQ(appendFinitePoints(msg, acc), 0u);
  ASSERT_EQ(acc.size(), 2000u);
  // The second cloud starts directly behind the last point of the first, at index 1000.
  EXPECT_FLOAT_EQ(acc[999].x, 999.0f);
  EXPECT_FLOAT_EQ(acc[1000].x, 0.0f);

  // Taken once the accumulator holds two clouds. Each rescan clears it and adds the same 2000
  // points, which fit into the storage already there; an equal data pointer and capacity show that
  // no round allocated again.
  const auto* storage = acc.points.data();
  const size_t capacity = acc.points.capacity();
  for (int rescan = 0; rescan < 20; ++rescan)
  {
    acc.clear();
    appendFinitePoints(msg, acc);
    appendFinitePoints(msg, acc);
    EXPECT_EQ(acc.points.data(), storage);
    EXPECT_EQ(acc.points.capacity(), capacity);
  }
}
