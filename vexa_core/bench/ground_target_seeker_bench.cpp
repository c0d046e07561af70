// ground_target_seeker's per-frame work, on synthetic downward frames (test/support's
// ground_target_frames.h): a black disc on textured light ground with shadows, small dark blobs
// and a disc cut by the border, and the same ground without the disc.
//
//  BM_Detect/<frame>          detectBlackTarget: masks, both searches, the choice.
//  BM_DetectLiteral/<frame>   the same pipeline computed literally (HSV conversion, OpenCV's
//                             morphology and median, band ratios over frame-sized masks).
//  BM_Mask/<frame>, BM_MaskLiteral/<frame>            the two masks alone.
//  BM_Hough/<frame>, BM_HoughLiteral/<frame>          the Hough search alone (blur, transform,
//                                                     band ratios of every circle).
//
// Frames: 0 = 640x480 with target, 1 = 640x480 without, 2 = 1280x720 with, 3 = 1280x720 without.
// OpenCV runs on one thread (cv::setNumThreads(1)) unless --threads=N is given first, and
// retainFrameBuffers() is in force as in the node. To add a benchmark of another stage, take a
// frame from frameAt() and register it with ->Apply(allFrames).
#include "vexa_core/black_target.h"

#include "black_target_literal.h"
#include "ground_target_frames.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
struct FrameCase
{
  cv::Size size;
  bool with_target;
  const char* label;
};
const FrameCase kFrames[] = {
    {{640, 480}, true, "640x480 target"},
    {{640, 480}, false, "640x480 no target"},
    {{1280, 720}, true, "1280x720 target"},
    {{1280, 720}, false, "1280x720 no target"},
};

const cv::Mat& frameAt(benchmark::State& state)
{
  static cv::Mat frames[4];
  const auto i = static_cast<size_t>(state.range(0));
  if (frames[i].empty())
    frames[i] = vexa_test::groundTargetFrame(kFrames[i].size, kFrames[i].with_target).image;
  state.SetLabel(kFrames[i].label);
  return frames[i];
}

void allFrames(benchmark::internal::Benchmark* b)
{
  for (int i = 0; i < 4; ++i)
    b->Arg(i);
  b->Unit(benchmark::kMillisecond);
}

void BM_Detect(benchmark::State& state)
{
  const cv::Mat& frame = frameAt(state);
  const vexa::BlackTargetParams params;
  cv::Mat raw, processed;
  for (auto _ : state)
  {
    cv::Vec3f target(0.f, 0.f, 0.f);
    benchmark::DoNotOptimize(vexa::detectBlackTarget(params, frame, target, raw, processed));
  }
}
BENCHMARK(BM_Detect)->Apply(allFrames);

void BM_DetectLiteral(benchmark::State& state)
{
  const cv::Mat& frame = frameAt(state);
  const vexa::BlackTargetParams params;
  cv::Mat raw, processed;
  for (auto _ : state)
  {
    cv::Vec3f target(0.f, 0.f, 0.f);
    benchmark::DoNotOptimize(vexa::literal::detectBlackTarget(params, frame, target, raw, processed));
  }
}
BENCHMARK(BM_DetectLiteral)->Apply(allFrames);

void BM_Mask(benchmark::State& state)
{
  const cv::Mat& frame = frameAt(state);
  const vexa::BlackTargetParams params;
  cv::Mat raw, processed;
  for (auto _ : state)
  {
    vexa::buildBlackMask(params, frame, raw, processed);
    benchmark::DoNotOptimize(processed.data);
  }
}
BENCHMARK(BM_Mask)->Apply(allFrames);

void BM_MaskLiteral(benchmark::State& state)
{
  const cv::Mat& frame = frameAt(state);
  const vexa::BlackTargetParams params;
  cv::Mat raw, processed;
  for (auto _ : state)
  {
    vexa::literal::buildBlackMask(params, frame, raw, processed);
    benchmark::DoNotOptimize(processed.data);
  }
}
BENCHMARK(BM_MaskLiteral)->Apply(allFrames);

void BM_Hough(benchmark::State& state)
{
  const vexa::BlackTargetParams params;
  cv::Mat raw, processed;
  vexa::buildBlackMask(params, frameAt(state), raw, processed);
  for (auto _ : state)
    benchmark::DoNotOptimize(vexa::findBestHoughCandidate(params, processed).score);
}
BENCHMARK(BM_Hough)->Apply(allFrames);

void BM_HoughLiteral(benchmark::State& state)
{
  const vexa::BlackTargetParams params;
  cv::Mat raw, processed;
  vexa::buildBlackMask(params, frameAt(state), raw, processed);
  for (auto _ : state)
    benchmark::DoNotOptimize(vexa::literal::houghCandidate(params, processed).score);
}
BENCHMARK(BM_HoughLiteral)->Apply(allFrames);
}  // namespace

int main(int argc, char** argv)
{
  int threads = 1;
  if (argc > 1 && std::strncmp(argv[1], "--threads=", 10) == 0)
  {
    threads = std::atoi(argv[1] + 10);
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  cv::setNumThreads(threads);
  vexa::retainFrameBuffers();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::AddCustomContext("opencv_threads", std::to_string(cv::getNumThreads()));
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
