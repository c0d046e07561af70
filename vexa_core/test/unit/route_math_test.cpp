// Route executor computations with the worked numbers of its defaults.
#include "vexa_core/route_math.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vexa;
using namespace vexa::route;

namespace
{
// Ids are looked up as all[id - 1], so only 1 to 4 may be passed. The order matters because routes
// visit the free positions in list order.
std::vector<Pillar> field(const std::vector<int>& order)
{
  // The agreed field: ids 1..4 at their positions, listed in the given order.
  const Pillar all[] = {{1, -0.8, -2.4, false}, {2, -0.8, -1.8, false}, {3, -2.05, -2.4, false}, {4, -2.05, -1.8, false}};
  std::vector<Pillar> out;
  for (int id : order)
    out.push_back(all[id - 1]);
  return out;
}
}  // namespace

TEST(RouteMath, ClampApproachAndDistances)
{
  // Moves the first value toward the second by at most the third. At a distance of 0.01 a step of
  // 0.04 lands on 0.21 and does not overshoot.
  EXPECT_DOUBLE_EQ(approach(0.2, 1.0, 0.04), 0.24);
  EXPECT_DOUBLE_EQ(approach(0.2, 0.21, 0.04), 0.21);
  EXPECT_DOUBLE_EQ(approach(0.2, -1.0, 0.04), 0.16);
  EXPECT_DOUBLE_EQ(clamp(5, 1, -1), 1);  // low wins
  EXPECT_DOUBLE_EQ(clamp(-3, -1, 1), -1);
  EXPECT_DOUBLE_EQ(distance3D(0, 0, 0, 1, 2, 2), 3.0);
  // Projection inside the segment, beyond either end, and a degenerate segment.
  EXPECT_DOUBLE_EQ(pointToSegmentDistance(1, 1, 0, 0, 2, 0), 1.0);
  // The projection falls beyond the end at (2, 0), so the distance is measured to that end point.
  // In the next line the nearest end is (0, 0), which gives 5 from 3 and 4.
  EXPECT_DOUBLE_EQ(pointToSegmentDistance(3, 1, 0, 0, 2, 0), std::hypot(1.0, 1.0));
  EXPECT_DOUBLE_EQ(pointToSegmentDistance(-3, 4, 0, 0, 2, 0), 5.0);
  // A segment without length has no direction to project on, so the distance to its single point
  // is used.
  EXPECT_DOUBLE_EQ(pointToSegmentDistance(3, 4, 0, 0, 0, 0), 5.0);
}

// Later bounds use values corrected earlier, so the order inside applyCorrections is part of what
// is tested. A control_rate of 4 first becomes 10, and two periods of that are 0.2 s; with the
// uncorrected rate the bound would be 0.5 s.
TEST(RouteMath, CorrectionsInOrder)
{
  struct Case
  {
    const char* what;
    // Plain function pointers suffice because none of the lambdas captures anything.
    void (*set)(RouteParams&);
    bool (*check)(const RouteParams&);
  };
  const Case cases[] = {
      {"defaults untouched", [](RouteParams&) {},
       [](const RouteParams& p) {
         // Exact comparison is right here, since values that need no correction must come back
         // unchanged.
         return p.control_rate == 30.0 && p.cruise_speed == 0.8 && p.corner_speed == 0.25 &&
                p.corner_slowdown_distance == 0.6 && p.maximum_acceleration == 1.2 && p.final_approach_kp == 0.7 &&
                p.final_minimum_speed == 0.04 && p.route_arrival_stable_time == 0.3 && p.route_goal_hold_time == 0.4 &&
                p.pose_timeout == 0.5;
       }},
      {"pose timeout at least two periods of the corrected rate",
       [](RouteParams& p) { p.control_rate = 4; p.pose_timeout = 0.1; },
       [](const RouteParams& p) { return p.pose_timeout == 0.2; }},
      {"pose timeout NaN -> two periods", [](RouteParams& p) { p.pose_timeout = std::nan(""); },
       [](const RouteParams& p) { return std::fabs(p.pose_timeout - 2.0 / 30.0) < 1e-15; }},
      {"pose timeout above the bound stays", [](RouteParams& p) { p.pose_timeout = 0.07; },
       [](const RouteParams& p) { return p.pose_timeout == 0.07; }},
      {"control_rate 5 -> 10", [](RouteParams& p) { p.control_rate = 5; },
       [](const RouteParams& p) { return p.control_rate == 10.0; }},
      {"control_rate 50 stays", [](RouteParams& p) { p.control_rate = 50; },
       [](const RouteParams& p) { return p.control_rate == 50.0; }},
      {"cruise 0.01 -> 0.05 pulls corner and final minimum", [](RouteParams& p) { p.cruise_speed = 0.01; },
       [](const RouteParams& p) {
         // The default corner speed of 0.25 is above the corrected cruise speed and is pulled down
         // to 0.05, while the final minimum of 0.04 already lies below and stays.
         return p.cruise_speed == 0.05 && p.corner_speed == 0.05 && p.final_minimum_speed == 0.04;
       }},
      {"cruise 0.01 with final minimum 0.5 -> 0.05",
       [](RouteParams& p) { p.cruise_speed = 0.01; p.final_minimum_speed = 0.5; },
       [](const RouteParams& p) { return p.final_minimum_speed == 0.05; }},
      {"corner 2.0 -> cruise", [](RouteParams& p) { p.corner_speed = 2.0; },
       [](const RouteParams& p) { return p.corner_speed == 0.8; }},
      {"corner 0 -> 0.05", [](RouteParams& p) { p.corner_speed = 0.0; },
       [](const RouteParams& p) { return p.corner_speed == 0.05; }},
      {"slowdown 0.1 -> switch radius", [](RouteParams& p) { p.corner_slowdown_distance = 0.1; },
       [](const RouteParams& p) { return p.corner_slowdown_distance == 0.25; }},
      {"acceleration and kp floors",
       [](RouteParams& p) { p.maximum_acceleration = 0.0; p.final_approach_kp = -1.0; },
       [](const RouteParams& p) { return p.maximum_acceleration == 0.05 && p.final_approach_kp == 0.05; }},
      {"final minimum -1 -> 0", [](RouteParams& p) { p.final_minimum_speed = -1.0; },
       [](const RouteParams& p) { return p.final_minimum_speed == 0.0; }},
      {"final minimum 5 -> cruise", [](RouteParams& p) { p.final_minimum_speed = 5.0; },
       [](const RouteParams& p) { return p.final_minimum_speed == 0.8; }},
      {"hold times -1 -> 0",
       [](RouteParams& p) { p.route_arrival_stable_time = -1; p.route_goal_hold_time = -1; },
       [](const RouteParams& p) { return p.route_arrival_stable_time == 0.0 && p.route_goal_hold_time == 0.0; }},
      {"uncorrected values kept negative",
       [](RouteParams& p) { p.maximum_vertical_speed = -0.4; p.minimum_clearance = -1; p.waypoint_switch_radius = -2; },
       [](const RouteParams& p) {
         // These three have no lower limit in applyCorrections, so negative values reach the code
         // that uses them.
         return p.maximum_vertical_speed == -0.4 && p.minimum_clearance == -1 && p.waypoint_switch_radius == -2;
       }},
  };
  for (const auto& c : cases)
  {
    // Each case starts from fresh defaults, so one changed field shows its effect on the others
    // without leftovers.
    RouteParams p;
    c.set(p);
    applyCorrections(p);
    EXPECT_TRUE(c.check(p)) << c.what;
  }
}

TEST(RouteMath, CombinationValidation)
{
  for (int code : {13, 14, 23, 24})
    EXPECT_TRUE(validCombination(code)) << code;
  // Covers swapped digits (31), two ids from the same pair (12, 34), single digits, negative codes
  // and numbers such as 113, which end in valid digits but have more of them.
  for (int code : {0, 10, 20, 31, 34, 12, 113, 123, -13, -24, 3, 4, 130})
    EXPECT_FALSE(validCombination(code)) << code;
}

// The code names the two occupied ids and the route goes through the other two. Code 13 leaves 2
// and 4 free; listed as 4, 3, 2, 1 the field gives 4 first.
TEST(RouteMath, RouteThroughTheFreePositionsInListOrder)
{
  struct Case
  {
    std::vector<int> order;
    int code;
    int first, second;  // ids of the free positions, in flight order
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, 13, 2, 4}, {{1, 2, 3, 4}, 14, 2, 3}, {{1, 2, 3, 4}, 23, 1, 4}, {{1, 2, 3, 4}, 24, 1, 3},
      {{4, 3, 2, 1}, 13, 4, 2}, {{4, 3, 2, 1}, 14, 3, 2}, {{4, 3, 2, 1}, 23, 4, 1}, {{4, 3, 2, 1}, 24, 3, 1},
  };
  const RoutePoint start{0.0, -2.1, 0.8};
  for (const auto& c : cases)
  {
    // Marking changes the list, so it is built anew for each case.
    auto pillars = field(c.order);
    markOccupied(pillars, c.code);
    const auto empty = emptyPositions(pillars);
    // Later lines use indexes up to 2 of the route, so both sizes are asserted first.
    ASSERT_EQ(empty.size(), 2u);
    const auto route = buildRoute(start, empty, 1.1);
    ASSERT_EQ(route.size(), 3u);
    EXPECT_DOUBLE_EQ(route[0].z, 0.8);  // the start point unchanged
    // field() serves here as a lookup from the expected ids to their coordinates.
    const auto expect = field({c.first, c.second});
    for (int i = 0; i < 2; ++i)
    {
      EXPECT_DOUBLE_EQ(route[i + 1].x, expect[i].x) << c.code;
      EXPECT_DOUBLE_EQ(route[i + 1].y, expect[i].y) << c.code;
      EXPECT_DOUBLE_EQ(route[i + 1].z, 1.1);
    }
    // Listed 1..4 the field clears every occupied pillar with the default minimum; listed 4..1, codes 14
    // and 23 send leg 1 diagonally past pillar 1 or 2.
    const bool reversed_diagonal = c.order[0] == 4 && (c.code == 14 || c.code == 23);
    // In the reversed list with code 14, leg 1 runs from (0, -2.1) to pillar 3 at (-2.05, -2.4)
    // and passes occupied pillar 1 at about 0.18, below the minimum of 0.35. Code 23 mirrors this
    // at pillar 2. The null pointer means that the details are not wanted.
    EXPECT_EQ(findClearanceViolation(route, pillars, 0.35, nullptr), reversed_diagonal) << c.code;
  }
}

TEST(RouteMath, DuplicateIdsAndUnknownIdsAreMarkedAlike)
{
  // Id 0 starts out active and must end up free: marking writes the flag of all entries and does
  // not only set it for those named by the code. Both entries with id 1 are marked.
  std::vector<Pillar> pillars{{1, 0, 0, true}, {1, 1, 0, false}, {0, 2, 0, true}, {5, 3, 0, false}};
  markOccupied(pillars, 13);
  EXPECT_TRUE(pillars[0].active);
  EXPECT_TRUE(pillars[1].active);
  EXPECT_FALSE(pillars[2].active);
  EXPECT_FALSE(pillars[3].active);
  EXPECT_EQ(emptyPositions(pillars).size(), 2u);
}

TEST(RouteMath, ClearanceBoundaryAndFirstViolation)
{
  // Leg 1 along the x axis from (0,0) to (2,0); leg 2 up to (2,2).
  const std::vector<RoutePoint> route{{0, 0, 0.8}, {2, 0, 0.8}, {2, 2, 0.8}};
  std::vector<Pillar> at_limit{{3, 1.0, 0.5, true}};
  EXPECT_FALSE(findClearanceViolation(route, at_limit, 0.5, nullptr));  // equal passes

  std::vector<Pillar> closer{{3, 1.0, 0.499, true}};
  ClearanceViolation v;
  ASSERT_TRUE(findClearanceViolation(route, closer, 0.5, &v));
  // Legs count from 1, so leg n ends at route[n].
  EXPECT_EQ(v.leg, 1u);
  EXPECT_EQ(v.pillar_id, 3);
  EXPECT_NEAR(v.distance, 0.499, 1e-12);

  // A free pillar is never checked; the first occupied one in list order on the first failing leg wins.
  std::vector<Pillar> mixed{{1, 1.0, 0.0, false}, {4, 1.5, 1.0, true}, {2, 2.1, 1.0, true}};
  // Leg 1 passes: pillar 4 is 1.0 away and pillar 2 about 1.005. On leg 2 pillar 4 still has 0.5,
  // but pillar 2 is only 0.1 away. Pillar 1 lies directly on leg 1 and is ignored because it is
  // free.
  ASSERT_TRUE(findClearanceViolation(route, mixed, 0.35, &v));
  EXPECT_EQ(v.leg, 2u);
  EXPECT_EQ(v.pillar_id, 2);
  EXPECT_NEAR(v.distance, 0.1, 1e-12);

  // A degenerate first leg measures the point distance.
  const std::vector<RoutePoint> degenerate{{1, 1, 0.8}, {1, 1, 0.8}, {5, 5, 0.8}};
  std::vector<Pillar> near{{4, 1.3, 1.0, true}};
  ASSERT_TRUE(findClearanceViolation(degenerate, near, 0.35, &v));
  EXPECT_EQ(v.leg, 1u);
  // Both points of leg 1 are (1, 1), which leaves 0.3 to the pillar.
  EXPECT_NEAR(v.distance, 0.3, 1e-12);
}

TEST(RouteMath, ReturnRouteReversesTheRecordedPositions)
{
  // The route starts at the current position with its own height of 0.9. The recorded positions
  // follow last first, so (3, 4) comes before (1, 2), both at the given altitude of 0.8.
  const auto route = buildReturnRoute({-3.0, -2.1, 0.9}, {{1, 2}, {3, 4}}, 0.8);
  ASSERT_EQ(route.size(), 3u);
  EXPECT_DOUBLE_EQ(route[0].z, 0.9);
  EXPECT_DOUBLE_EQ(route[1].x, 3);
  EXPECT_DOUBLE_EQ(route[1].y, 4);
  EXPECT_DOUBLE_EQ(route[2].x, 1);
  EXPECT_DOUBLE_EQ(route[2].z, 0.8);
}

TEST(RouteMath, SpeedProfileWithDefaults)
{
  RouteParams p;
  // The profile is taken from corrected parameters, as its bounds depend on them.
  applyCorrections(p);
  const SpeedProfile s = speedProfile(p);
  // Toward a turn point.
  EXPECT_DOUBLE_EQ(horizontalSpeed(s, 2.0, false), 0.8);
  EXPECT_DOUBLE_EQ(horizontalSpeed(s, 0.6, false), 0.8);  // at the slowdown distance: cruise
  EXPECT_DOUBLE_EQ(horizontalSpeed(s, 0.5, false), 0.8);  // sqrt(0.6625) capped
  // Within the slowdown distance the speed follows braking at 1.2 down to the corner speed at the
  // switch radius: v^2 = 0.25^2 + 2 * 1.2 * (d - 0.25). At d = 0.4 this is 0.0625 + 0.36 = 0.4225,
  // so v = 0.65.
  EXPECT_NEAR(horizontalSpeed(s, 0.4, false), 0.65, 1e-12);
  EXPECT_NEAR(horizontalSpeed(s, 0.3, false), std::sqrt(0.1825), 1e-12);
  EXPECT_NEAR(horizontalSpeed(s, 0.3, false), 0.427, 1e-3);
  EXPECT_DOUBLE_EQ(horizontalSpeed(s, 0.25, false), 0.25);
  // Inside the switch radius the corner speed holds, so the speed never falls to zero before a
  // turn.
  EXPECT_DOUBLE_EQ(horizontalSpeed(s, 0.1, false), 0.25);
  // Final approach.
  EXPECT_DOUBLE_EQ(horizontalSpeed(s, 2.0, true), 0.8);
  // The final approach is proportional, 0.7 times the distance, capped at cruise speed: 2.0 would
  // give 1.4 and is cut to 0.8. At 0.05 the product is 0.035, which is raised to the minimum of
  // 0.04.
  EXPECT_NEAR(horizontalSpeed(s, 1.0, true), 0.7, 1e-12);
  EXPECT_NEAR(horizontalSpeed(s, 0.5, true), 0.35, 1e-12);
  EXPECT_NEAR(horizontalSpeed(s, 0.2, true), 0.14, 1e-12);
  EXPECT_DOUBLE_EQ(horizontalSpeed(s, 0.05, true), 0.04);  // the floor
}

TEST(RouteMath, AltitudeControllerAndRamp)
{
  // The limit applies in both directions: 1.0 is cut to 0.4 and -2.0 to -0.4, while -0.1 passes
  // through.
  EXPECT_DOUBLE_EQ(verticalSpeed(1.0, 1.0, 0.4), 0.4);
  EXPECT_DOUBLE_EQ(verticalSpeed(1.0, -0.1, 0.4), -0.1);
  EXPECT_DOUBLE_EQ(verticalSpeed(1.0, -2.0, 0.4), -0.4);

  // The largest change of speed per control cycle: acceleration divided by rate, 1.2 / 30 = 0.04.
  const double step = rampStep(1.2, 30.0);
  EXPECT_NEAR(step, 0.04, 1e-15);
  // From rest toward 0.8 along +x: 0.04, 0.08, ... reaching 0.8 in the 20th cycle and staying.
  Velocity v;
  const Velocity desired{0.8, 0.0, 0.4};
  for (int i = 1; i <= 25; ++i)
  {
    // Each axis ramps by itself with the same step, so z reaches 0.4 in cycle 10 while x is still
    // rising until cycle 20.
    v = ramp(v, desired, step);
    EXPECT_NEAR(v.x, std::min(0.8, 0.04 * i), 1e-9) << i;
    EXPECT_NEAR(v.z, std::min(0.4, 0.04 * i), 1e-9) << i;
    EXPECT_DOUBLE_EQ(v.y, 0.0);
  }
  // Exact equality is possible although 0.04 was added many times with rounding, because the last
  // step lands on the target itself.
  EXPECT_DOUBLE_EQ(v.x, 0.8);
}

TEST(RouteMath, DisplayCopy)
{
  const std::vector<RoutePoint> route{{0, 0, 0.8}, {2, 1, 0.8}, {4, -1, 0.8}};
  // A quarter turn sends (x, y) to (-y, x): (2, 1) becomes (-1, 2) and (4, -1) becomes (1, 4).
  // Height is not affected.
  const auto moved = movedRoute(route, 0, 0, 0, 1.5707963267948966);
  const double expect[3][3] = {{0, 0, 0.8}, {-1, 2, 0.8}, {1, 4, 0.8}};
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_NEAR(moved[i].x, expect[i][0], 1e-12);
    EXPECT_NEAR(moved[i].y, expect[i][1], 1e-12);
    EXPECT_NEAR(moved[i].z, expect[i][2], 1e-12);
  }
  // With a yaw of zero only the offsets remain, so each axis is checked against the original
  // route, which movedRoute leaves unchanged.
  const auto shifted = movedRoute(route, 1, 2, 3, 0.0);
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_DOUBLE_EQ(shifted[i].x, route[i].x + 1);
    EXPECT_DOUBLE_EQ(shifted[i].y, route[i].y + 2);
    EXPECT_DOUBLE_EQ(shifted[i].z, route[i].z + 3);
  }
}
