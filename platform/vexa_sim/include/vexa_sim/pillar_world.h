// The pillar field as the LiDAR sees it: points on the visible half of each occupied pillar's
// surface and a few ground returns, with noise, from a seeded generator (the same seed gives the
// same clouds).
#pragma once

#include "vexa_sim/vehicle_model.h"

#include <random>
#include <vector>

namespace vexa_sim
{

struct PillarPlace
{
  int id = 0;
  double x = 0.0, y = 0.0;  // m, pose frame
};

struct WorldConfig
{
  std::vector<PillarPlace> places;  // every pillar position of the field
  std::vector<int> occupied;        // ids of the positions that hold a pillar
  double pillar_radius = 0.1;       // m
  double pillar_height = 2.0;       // m, from the ground
  int points_per_pillar = 600;      // per scan
  int ground_points = 300;          // per scan, on the floor around the sensor
  double ground_radius = 4.0;       // m
  double noise = 0.01;              // m, standard deviation on each axis
  double cloud_yaw = 1.5707963267948966;  // rad: the cloud frame is the pose frame turned by this about z
};

// Pillar positions occupied in a layout code: 13 -> {1, 3}. Empty unless the code is one of
// 13, 14, 23, 24.
std::vector<int> occupiedFromLayout(int code);

// A pose-frame point in the cloud frame.
Vec3 toCloudFrame(const Vec3& p, double cloud_yaw);

class PillarWorld
{
public:
  PillarWorld(const WorldConfig& config, unsigned seed);
  // One scan seen from `sensor` (pose frame); points in the cloud frame.
  std::vector<Vec3> scan(const Vec3& sensor);
  const WorldConfig& config() const { return config_; }

private:
  WorldConfig config_;
  std::mt19937 rng_;
};

}  // namespace vexa_sim
