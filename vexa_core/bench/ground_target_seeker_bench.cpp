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
//  BM_FrameBody/<frame>/<mode>   the image callback's whole work on one frame without a ROS node:
//                             vexa::processDownwardFrame (conversion to bgr8, the copy to draw
//                             into, in active search the detection, smoothing and centring, the
//                             overlay or status text) and the debug image message that
//                             publishDisplay makes of it. Mode 0 standby, 1 active search (every
//                             iteration is the task's first detection; it never locks).
//  BM_ImageCallback/<frame>/<mode>  DownwardVisualDetector::imageCallback itself, publishing to
//                             no subscriber, show_gui false; needs a ROS master (skipped without
//                             one: start roscore first). In active search the run of centred
//                             detections goes on without a lock (required_stable_frames at its
//                             largest).
//
// Frames: 0 = 640x480 with target, 1 = 640x480 without, 2 = 1280x720 with, 3 = 1280x720 without.
// OpenCV runs on one thread (cv::setNumThreads(1)) unless --threads=N is given first, and
// retainFrameBuffers() is in force as in the node. To add a benchmark of another stage, take a
// frame from frameAt() and register it with ->Apply(allFrames).
#include "vexa_core/black_target.h"
#include "vexa_core/common/bgr8_frame.h"
#include "vexa_core/downward_frame.h"
#include "vexa_core/downward_visual_detector.h"

#include "black_target_literal.h"
#include "ground_target_frames.h"

#include <benchmark/benchmark.h>
#include <cv_bridge/cv_bridge.h>
#include <opencv2/core/utility.hpp>
#include <ros/console.h>
#include <ros/ros.h>

#include <climits>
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

// The camera message of a frame, as a driver would send it.
sensor_msgs::ImageConstPtr frameMessage(benchmark::State& state)
{
  std_msgs::Header header;
  header.stamp = ros::Time(1000.0);
  header.frame_id = "downward_camera";
  return cv_bridge::CvImage(header, "bgr8", frameAt(state)).toImageMsg();
}

const char* modeName(int64_t mode) { return mode == 0 ? "standby" : "active search"; }

void framesAndModes(benchmark::internal::Benchmark* b)
{
  for (int mode = 0; mode < 2; ++mode)
    for (int frame : { 0, 2 })
      b->Args({ frame, mode });
  b->Unit(benchmark::kMillisecond);
}

void BM_FrameBody(benchmark::State& state)
{
  const sensor_msgs::ImageConstPtr msg = frameMessage(state);
  state.SetLabel(std::string(kFrames[state.range(0)].label) + ", " + modeName(state.range(1)));
  vexa::DownwardFrameSettings settings;
  vexa::DownwardTaskState task;
  task.detection_active = state.range(1) == 1;
  vexa::DownwardFrameResult result;
  std::string problem;
  for (auto _ : state)
  {
    if (!vexa::processDownwardFrame(settings, task, msg, result, problem))
    {
      state.SkipWithError(problem.c_str());
      break;
    }
    const sensor_msgs::ImagePtr debug = cv_bridge::CvImage(msg->header, "bgr8", result.display).toImageMsg();
    benchmark::DoNotOptimize(debug->data.data());
  }
}
BENCHMARK(BM_FrameBody)->Apply(framesAndModes);

void BM_ImageCallback(benchmark::State& state)
{
  if (!ros::master::check())
  {
    state.SkipWithError("no ROS master (start roscore to measure the node)");
    for (auto _ : state)
    {
    }
    return;
  }
  const sensor_msgs::ImageConstPtr msg = frameMessage(state);
  state.SetLabel(std::string(kFrames[state.range(0)].label) + ", " + modeName(state.range(1)));
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Error);
  ros::console::notifyLoggerLevelsChanged();
  ros::param::set("~show_gui", false);
  ros::param::set("~image_topic", "/bench_downward/image_raw");
  ros::param::set("~required_stable_frames", INT_MAX);
  DownwardVisualDetector detector;
  if (state.range(1) == 1)
    detector.triggerCallback(boost::make_shared<std_msgs::Empty>());
  for (auto _ : state)
    detector.imageCallback(msg);
}
BENCHMARK(BM_ImageCallback)->Apply(framesAndModes);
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
  ros::init(argc, argv, "ground_target_seeker_bench",
            ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::AddCustomContext("opencv_threads", std::to_string(cv::getNumThreads()));
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
