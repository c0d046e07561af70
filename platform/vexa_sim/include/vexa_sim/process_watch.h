// Whether other processes still have work to do: a thread of theirs running or waiting for a CPU
// (Linux, from /proc/<pid>/task/<tid>/stat).
//
// The simulated clock waits on it before it moves on: a program that takes in a message, wakes for
// its cycle or goes back to sleep after it is busy until it has done so, however long a loaded
// machine keeps it waiting for a CPU. Messages between processes wake their receivers before the
// sender's write returns, so once every watched process is idle in two sweeps in a row, nothing
// is on its way among them. roscpp writes a published message from its own network thread, not in
// publish(): the publishing process is watched too, all but the thread that waits.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vexa_sim
{

class ProcessWatch
{
public:
  // Watches `pid` (and every thread it has or starts but `except_tid`); false when it does not exist.
  bool add(pid_t pid, pid_t except_tid = 0);
  size_t size() const { return processes_.size(); }
  bool empty() const { return processes_.empty(); }
  // True while a thread of a watched process is running or runnable ('R') or in an uninterruptible
  // wait ('D'); a process that has ended is dropped.
  bool busy();
  // Watches the processes of `other` too.
  void merge(const ProcessWatch& other);
  // Stops watching `pid`.
  void remove(pid_t pid);
  // The watched processes that were busy in the last sweep.
  const std::vector<pid_t>& lastBusy() const { return last_busy_; }

private:
  struct Process
  {
    pid_t pid;
    pid_t except_tid = 0;
    std::vector<std::string> stats;  // /proc/<pid>/task/<tid>/stat of each thread
    int sweeps = 0;                   // since its thread list was read
  };
  static bool readThreads(Process& p);
  std::vector<Process> processes_;
  std::vector<pid_t> last_busy_;
};

}  // namespace vexa_sim
