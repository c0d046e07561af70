// The simulated clock's wait for quiet processes: one sweep over the threads of the watched
// processes, thousands of times a mission.
//
//  BM_IdleSweep/N     a sweep that finds N sleeping threads idle (stat files kept open, read in
//                     place): the cost of every wait that succeeds.
//  BM_OpenEachTime/N  the same states read by opening each thread's stat file afresh, as a
//                     sweep did before: the difference is what keeping them open saves.
#include "vexa_sim/process_watch.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using vexa_sim::ProcessWatch;

// N sleeping threads in this process for the duration of a benchmark.
class Sleepers
{
public:
  explicit Sleepers(int n)
  {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        while (!stop_)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Sleepers()
  {
    stop_ = true;
    for (auto& t : threads_)
      t.join();
  }

private:
  std::atomic<bool> stop_{ false };
  std::vector<std::thread> threads_;
};

void BM_IdleSweep(benchmark::State& state)
{
  Sleepers sleepers(static_cast<int>(state.range(0)));
  ProcessWatch all;
  all.add(::getpid());
  // This thread, running the sweep, is the process's main thread.
  ProcessWatch watch = all.withoutMainThreads();
  for (auto _ : state)
    benchmark::DoNotOptimize(watch.busy());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IdleSweep)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_OpenEachTime(benchmark::State& state)
{
  Sleepers sleepers(static_cast<int>(state.range(0)));
  const std::string dir = "/proc/" + std::to_string(::getpid()) + "/task";
  std::vector<std::string> stats;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && std::to_string(::getpid()) != e->d_name)
      stats.push_back(dir + "/" + e->d_name + "/stat");
  ::closedir(d);
  char buf[512];
  for (auto _ : state)
    for (const std::string& path : stats)
    {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::read(fd, buf, sizeof(buf)));
      ::close(fd);
    }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenEachTime)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
