// Whether a watched process has work left: a child that sleeps is idle, one that computes is
// busy, one that has ended is no longer watched.
#include "vexa_sim/process_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sys/syscall.h>
#include <csignal>
#include <dirent.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using vexa_sim::ProcessWatch;

namespace
{
// A child that sleeps, or spins, until it is killed.
pid_t child(bool spin)
{
  const pid_t pid = ::fork();
  if (pid == 0)
  {
    if (spin)
      for (volatile unsigned long i = 0;; i = i + 1)
      {
      }
    for (;;)
      ::pause();
  }
  return pid;
}

void end(pid_t pid)
{
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The sweep's verdict, once it has held for a moment (the child needs a moment to start or to
// settle into its sleep).
bool settlesTo(ProcessWatch& watch, bool busy)
{
  for (int i = 0; i < 200; ++i)
  {
    if (watch.busy() == busy)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
}  // namespace

TEST(ProcessWatch, ASleepingProcessIsIdleAComputingOneBusyAnEndedOneDropped)
{
  const pid_t sleeper = child(false), spinner = child(true);
  ASSERT_GT(sleeper, 0);
  ASSERT_GT(spinner, 0);

  ProcessWatch watch;
  EXPECT_FALSE(watch.busy());  // nothing watched
  ASSERT_TRUE(watch.add(sleeper));
  EXPECT_TRUE(settlesTo(watch, false));
  EXPECT_TRUE(watch.lastBusy().empty());

  ASSERT_TRUE(watch.add(spinner));
  EXPECT_EQ(watch.size(), 2u);
  // A spinning process is running or waiting for a CPU in every sweep.
  for (int i = 0; i < 20; ++i)
  {
    ASSERT_TRUE(watch.busy()) << i;
    EXPECT_EQ(watch.lastBusy(), std::vector<pid_t>{spinner});
  }

  watch.remove(spinner);
  EXPECT_TRUE(settlesTo(watch, false));
  end(spinner);

  end(sleeper);
  EXPECT_FALSE(watch.busy());
  EXPECT_TRUE(watch.empty());
  EXPECT_FALSE(watch.add(sleeper));  // gone
}

// The clock's own process, watched from its waiting thread: that thread does not count, another
// one with work to do (the network thread writing what was just published) does.
TEST(ProcessWatch, OwnProcessButTheWaitingThread)
{
  std::atomic<int> phase{ 0 };  // 0: sleep, 1: compute, 2: end
  std::thread worker([&phase] {
    while (phase != 2)
      if (phase == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ProcessWatch watch;
  ASSERT_TRUE(watch.add(::getpid(), static_cast<pid_t>(::syscall(SYS_gettid))));
  EXPECT_TRUE(settlesTo(watch, false));  // this thread runs the sweep; the other one sleeps

  phase = 1;
  EXPECT_TRUE(settlesTo(watch, true));
  EXPECT_EQ(watch.lastBusy(), std::vector<pid_t>{ ::getpid() });
  phase = 2;
  worker.join();
  EXPECT_TRUE(settlesTo(watch, false));
}

// A node's callbacks run on its main thread; its other threads take in messages and apply the
// clock. Left out, the main thread's work does not count; another thread's still does.
TEST(ProcessWatch, WithoutMainThreadsOnlyTheOtherThreadsCount)
{
  // A child whose main thread spins or sleeps, with a second thread that does the other.
  auto twoThreads = [](bool main_spins) {
    const pid_t pid = ::fork();
    if (pid == 0)
    {
      auto spin = [] {
        for (volatile unsigned long i = 0;; i = i + 1)
        {
        }
      };
      auto sleep = [] {
        for (;;)
          ::pause();
      };
      std::thread other(main_spins ? std::function<void()>(sleep) : std::function<void()>(spin));
      main_spins ? spin() : sleep();
    }
    return pid;
  };
  const pid_t main_busy = twoThreads(true), other_busy = twoThreads(false);
  ASSERT_GT(main_busy, 0);
  ASSERT_GT(other_busy, 0);
  // The watch reads a process's thread list when it is added: both threads of each child first.
  auto threads = [](pid_t pid) {
    int n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str()))
    {
      while (const dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  };
  for (int i = 0; i < 1000 && (threads(main_busy) < 2 || threads(other_busy) < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(threads(main_busy), 2);
  ASSERT_EQ(threads(other_busy), 2);

  ProcessWatch a, b;
  ASSERT_TRUE(a.add(main_busy));
  ASSERT_TRUE(b.add(other_busy));
  ProcessWatch a_rest = a.withoutMainThreads(), b_rest = b.withoutMainThreads();
  EXPECT_TRUE(settlesTo(a, true));
  EXPECT_TRUE(settlesTo(a_rest, false));
  EXPECT_TRUE(settlesTo(b, true));
  EXPECT_TRUE(settlesTo(b_rest, true));

  // `only` keeps the named processes, with what they leave out.
  ProcessWatch both = a_rest;
  both.merge(b);
  EXPECT_EQ(both.size(), 2u);
  EXPECT_TRUE(settlesTo(both, true));
  ProcessWatch just_a = both.only({ main_busy }), just_b = both.only({ other_busy });
  EXPECT_EQ(just_a.size(), 1u);
  EXPECT_TRUE(settlesTo(just_a, false));
  EXPECT_TRUE(settlesTo(just_b, true));
  EXPECT_TRUE(both.only({}).empty());
  end(main_busy);
  end(other_busy);
}

// A thread that ends makes the sweep read the thread list again, so that one that started in its
// place is looked at at once.
TEST(ProcessWatch, AThreadThatEndedBringsInTheNewOnes)
{
  std::atomic<bool> stop{ false };
  std::thread first([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  ProcessWatch all;
  ASSERT_TRUE(all.add(::getpid()));
  ProcessWatch watch = all.withoutMainThreads();  // this thread runs the sweep
  EXPECT_TRUE(settlesTo(watch, false));
  first.join();
  std::thread second([&stop] {
    while (!stop)
    {
    }
  });
  // Well within the sweeps after which the list is read anyway.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i)
    seen = watch.busy();
  EXPECT_TRUE(seen);
  stop = true;
  second.join();
}
