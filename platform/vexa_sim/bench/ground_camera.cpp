// The downward camera stand-in's work.
//
//  BM_Render        one 640x480 frame from the floor picture for a pose (the warp), the work of
//                   every camera cycle; the pose changes between frames as in flight.
//  BM_BuildGround   the floor picture with its texture, patches and target, built once at start.
#include "vexa_sim/ground_camera.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace vexa_sim;

void BM_Render(benchmark::State& state)
{
  const GroundCamera camera{GroundConfig(), CameraIntrinsics()};
  cv::Mat frame;
  CameraPose pose;
  pose.z = 1.2;
  int i = 0;
  for (auto _ : state)
  {
    pose.x = -1.5 + 0.001 * (i % 200);
    pose.y = -2.1;
    pose.yaw = 0.01 * (i % 300);
    ++i;
    camera.render(pose, frame);
    benchmark::DoNotOptimize(frame.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

void BM_BuildGround(benchmark::State& state)
{
  for (auto _ : state)
  {
    GroundCamera camera{GroundConfig(), CameraIntrinsics()};
    benchmark::DoNotOptimize(camera.ground().data);
  }
}
BENCHMARK(BM_BuildGround)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
