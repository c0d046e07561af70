/*
 * Samples a point cloud of the occupied pillars and the ground around the sensor, adding noise
 * before turning each point into the cloud frame. The random generator carries on between scans,
 * so repeating a cloud takes the same seed and the same preceding calls.
 */
#include "vexa_sim/pillar_world.h"

#include <algorithm>
#include <cmath>

namespace vexa_sim
{

std::vector<int> occupiedFromLayout(int code)
{
  // Tens digit left, units digit right: 23 gives {2, 3}, while 31 gives an empty list.
  const int left = code / 10, right = code % 10;
  if (code < 10 || code > 99 || (left != 1 && left != 2) || (right != 3 && right != 4))
    return {};
  return {left, right};
}

Vec3 toCloudFrame(const Vec3& p, double cloud_yaw)
{
  // Rotation about the origin only, the sensor's position is not subtracted: at yaw pi/2, (1, 0)
  // becomes (0, 1).
  const double c = std::cos(cloud_yaw), s = std::sin(cloud_yaw);
  Vec3 q;
  q.x = c * p.x - s * p.y;
  q.y = s * p.x + c * p.y;
  q.z = p.z;
  return q;
}

PillarWorld::PillarWorld(const WorldConfig& config, unsigned seed) : config_(config), rng_(seed) {}

std::vector<Vec3> PillarWorld::scan(const Vec3& sensor)
{
  const WorldConfig& c = config_;
  std::normal_distribution<double> noise(0.0, std::max(c.noise, 0.0));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double pi = std::acos(-1.0);
  std::vector<Vec3> out;
  out.reserve(c.occupied.size() * std::max(c.points_per_pillar, 0) + std::max(c.ground_points, 0));

  auto emit = [&](double x, double y, double z) {
    Vec3 p;
    p.x = x + noise(rng_);
    p.y = y + noise(rng_);
    p.z = z + noise(rng_);
    out.push_back(toCloudFrame(p, c.cloud_yaw));
  };

  for (const PillarPlace& place : c.places)
  {
    if (std::find(c.occupied.begin(), c.occupied.end(), place.id) == c.occupied.end())
      continue;
    // Only the half facing the sensor returns; from inside the pillar, all of it.
    const double dx = sensor.x - place.x, dy = sensor.y - place.y;
    const bool outside = std::hypot(dx, dy) > c.pillar_radius;
    const double facing = std::atan2(dy, dx);
    for (int i = 0; i < c.points_per_pillar; ++i)
    {
      // From outside, the angle stays within pi/2 either side of the direction to the sensor.
      const double a = outside ? facing + (unit(rng_) - 0.5) * pi : unit(rng_) * 2.0 * pi;
      emit(place.x + c.pillar_radius * std::cos(a), place.y + c.pillar_radius * std::sin(a),
           unit(rng_) * c.pillar_height);
    }
  }
  for (int i = 0; i < c.ground_points; ++i)
  {
    // The square root spreads points evenly over the disc's area; without it they would crowd the
    // centre.
    const double r = c.ground_radius * std::sqrt(unit(rng_)), a = unit(rng_) * 2.0 * pi;
    emit(sensor.x + r * std::cos(a), sensor.y + r * std::sin(a), 0.0);
  }
  return out;
}

}  // namespace vexa_sim
