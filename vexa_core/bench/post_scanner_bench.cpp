// post_scanner's per-cloud and per-accumulation work.
//
//  BM_Evaluate/N          the computation of one evaluation over N accumulated points: the four
//                         CropBox passes, the min/max pass, occupancy and code (no logging, no
//                         publishing).
//  BM_CloudCallbackWork   the per-cloud work for a 20,000-point PointCloud2: the field check, the
//                         conversion with pcl::fromROSMsg and the append of finite points.
//  BM_RescanMemory        many accumulations of 11 such clouds into one cloud emptied between them:
//                         counters show its storage capacity and how often it moved after the first.
//  BM_NodeAccumulation    the node itself (PillarDetector::pointCloudCallback, evaluation included)
//                         over one accumulation of 11 random 20,000-point clouds that always
//                         rescans (markers unsubscribed, so not built); needs a ROS master (skipped
//                         without one); log lines below ERROR are switched off.
#include "vexa_core/pillar_cloud.h"
#include "vexa_core/pillar_code.h"
#include "vexa_core/pillar_detector.h"

#include <benchmark/benchmark.h>
#include <pcl/common/common.h>
#include <pcl_conversions/pcl_conversions.h>
#include <ros/console.h>

#include <memory>
#include <random>

struct PillarDetectorTestAccess
{
  static const pcl::PointCloud<pcl::PointXYZ>::Ptr& cloud(const PillarDetector& d) { return d.accumulated_cloud_; }
};

namespace
{
using namespace vexa::pillar;

std::array<Box, 4> defaultBoxes()
{
  std::array<Box, 4> b;
  makeBoxCorners(2.2f, 2.6f, -1.0f, -0.6f, 0.2f, 1.8f, b[0].min, b[0].max);
  makeBoxCorners(1.6f, 2.0f, -1.0f, -0.6f, 0.2f, 1.8f, b[1].min, b[1].max);
  makeBoxCorners(2.2f, 2.6f, -2.25f, -1.85f, 0.2f, 1.8f, b[2].min, b[2].max);
  makeBoxCorners(1.6f, 2.0f, -2.25f, -1.85f, 0.2f, 1.8f, b[3].min, b[3].max);
  return b;
}

// Points spread over the field around the boxes (x 0..4, y -3..1, z 0..2).
pcl::PointCloud<pcl::PointXYZ>::Ptr randomCloud(size_t n, unsigned seed = 1)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(0.0f, 4.0f), y(-3.0f, 1.0f), z(0.0f, 2.0f);
  pcl::PointCloud<pcl::PointXYZ>::Ptr c(new pcl::PointCloud<pcl::PointXYZ>);
  c->reserve(n);
  for (size_t i = 0; i < n; ++i)
    c->push_back({ x(rng), y(rng), z(rng) });
  return c;
}

sensor_msgs::PointCloud2::Ptr randomMessage(size_t n, unsigned seed = 2)
{
  sensor_msgs::PointCloud2::Ptr msg(new sensor_msgs::PointCloud2);
  pcl::toROSMsg(*randomCloud(n, seed), *msg);
  msg->header.frame_id = "camera_init";
  return msg;
}

void BM_Evaluate(benchmark::State& state)
{
  const pcl::PointCloud<pcl::PointXYZ>::ConstPtr cloud = randomCloud(static_cast<size_t>(state.range(0)));
  const auto boxes = defaultBoxes();
  for (auto _ : state)
  {
    const auto counts = countPointsInBoxes(cloud, boxes);
    pcl::PointXYZ lo, hi;
    pcl::getMinMax3D(*cloud, lo, hi);
    const int code = combinationCode(boxOccupied(counts[0], 50), boxOccupied(counts[1], 50),
                                     boxOccupied(counts[2], 50), boxOccupied(counts[3], 50));
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(lo);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Evaluate)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_CloudCallbackWork(benchmark::State& state)
{
  const auto msg = randomMessage(static_cast<size_t>(state.range(0)));
  pcl::PointCloud<pcl::PointXYZ> accumulated;
  accumulated.reserve(msg->width);
  for (auto _ : state)
  {
    accumulated.clear();  // keeps the storage, as between accumulations
    if (checkCloud(*msg) == CloudCheck::kUsable)
      appendFinitePoints(*msg, accumulated);
    benchmark::DoNotOptimize(accumulated.points.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CloudCallbackWork)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_RescanMemory(benchmark::State& state)
{
  const auto msg = randomMessage(20000);
  pcl::PointCloud<pcl::PointXYZ>::Ptr accumulated(new pcl::PointCloud<pcl::PointXYZ>);
  const auto boxes = defaultBoxes();
  const pcl::PointXYZ* first_storage = nullptr;
  size_t first_capacity = 0, moves = 0, scans = 0;
  for (auto _ : state)
  {
    accumulated->clear();
    for (int cloud = 0; cloud < 11; ++cloud)
      appendFinitePoints(*msg, *accumulated);
    benchmark::DoNotOptimize(countPointsInBoxes(accumulated, boxes));
    if (scans++ == 0)
    {
      first_storage = accumulated->points.data();
      first_capacity = accumulated->points.capacity();
    }
    else if (accumulated->points.data() != first_storage)
      ++moves;
  }
  state.counters["points_per_scan"] = static_cast<double>(accumulated->size());
  state.counters["capacity_bytes_first_scan"] = static_cast<double>(first_capacity * sizeof(pcl::PointXYZ));
  state.counters["capacity_bytes_last_scan"] =
      static_cast<double>(accumulated->points.capacity() * sizeof(pcl::PointXYZ));
  state.counters["storage_moves_after_first"] = static_cast<double>(moves);
  state.counters["scans"] = static_cast<double>(scans);
}
BENCHMARK(BM_RescanMemory)->Unit(benchmark::kMillisecond);

void BM_NodeAccumulation(benchmark::State& state)
{
  if (!ros::master::check())
  {
    state.SkipWithError("no ROS master (start roscore to measure the node)");
    for (auto _ : state)
    {
    }
    return;
  }
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Error);
  ros::console::notifyLoggerLevelsChanged();
  // A negative threshold occupies no box: code 0 every time, so every accumulation rescans.
  ros::param::set("~pillar_point_threshold", -1);
  PillarDetector detector;  // starts roscpp, which sets the clock: simulated time only from here on
  ros::Time::setNow(ros::Time(1000.0));
  detector.triggerCallback(boost::make_shared<std_msgs::Empty>());
  const sensor_msgs::PointCloud2::ConstPtr msg = randomMessage(20000);

  ros::Time t(1000.0);
  const auto* cloud = PillarDetectorTestAccess::cloud(detector).get();
  size_t capacity_after_first = 0;
  int64_t accumulations = 0, evaluations = 0;
  for (auto _ : state)
  {
    for (int i = 0; i < 10; ++i)
    {
      t += ros::Duration(0.09);
      ros::Time::setNow(t);
      detector.pointCloudCallback(msg);
    }
    t += ros::Duration(0.2);  // 1.1 s after the start: the 11th cloud ends the accumulation
    ros::Time::setNow(t);
    detector.pointCloudCallback(msg);
    if (PillarDetectorTestAccess::cloud(detector)->empty())  // evaluated and rescanning
      ++evaluations;
    if (accumulations++ == 0)
      capacity_after_first = PillarDetectorTestAccess::cloud(detector)->points.capacity();
  }
  state.counters["same_cloud_object"] = PillarDetectorTestAccess::cloud(detector).get() == cloud ? 1 : 0;
  state.counters["capacity_growth_after_first"] = static_cast<double>(
      PillarDetectorTestAccess::cloud(detector)->points.capacity() - capacity_after_first);
  state.counters["evaluations_per_iteration"] = static_cast<double>(evaluations) / static_cast<double>(accumulations);
  state.SetItemsProcessed(state.iterations() * 11 * 20000);
}
BENCHMARK(BM_NodeAccumulation)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "post_scanner_bench", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
