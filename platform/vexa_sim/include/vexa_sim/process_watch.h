// Whether other processes still have work to do: a thread of theirs running or waiting for a CPU
// (Linux, from /proc/<pid>/task/<tid>/stat).
//
// The simulated clock waits on it before it moves on: a program that takes in a message, wakes for
// its cycle or goes back to sleep after it is busy until it has done so, however long a loaded
// machine keeps it waiting for a CPU. Messages between processes wake their receivers before the
// sender's write returns, so once every watched process is idle in two sweeps in a row, nothing
// is on its way among them. roscpp writes a published message from its own network thread, not in
// publish(): the publishing process is watched too, all but the thread that waits.
//
// A sweep is most of the clock's wall time (thousands per mission, each over a hundred threads):
// every thread's stat file stays open and is read again in place, which costs a quarter of opening
// it afresh, and a sweep ends at the first busy thread, which the next sweep looks at first.
#pragma once

#include <memory>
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
  // wait ('D'); a process that has ended is dropped. Stops at the first busy process unless `all`.
  bool busy(bool all = false);
  // Watches the processes of `other` too.
  void merge(const ProcessWatch& other);
  // A watch of those of its processes that are among `pids` (reading the same files).
  ProcessWatch only(const std::vector<pid_t>& pids) const;
  // The same watch without each process's main thread, where a node runs its callbacks: for what
  // its other threads do (taking in messages, applying the clock), whatever the callbacks are at.
  ProcessWatch withoutMainThreads() const;
  // Stops watching `pid`.
  void remove(pid_t pid);
  // The watched processes found busy in the last sweep (the first one only, unless it was `all`).
  const std::vector<pid_t>& lastBusy() const { return last_busy_; }

private:
  // An open stat file, shared by the copies of a watch (merged watches read the same files).
  struct StatFile
  {
    explicit StatFile(int descriptor) : fd(descriptor) {}
    ~StatFile();
    StatFile(const StatFile&) = delete;
    StatFile& operator=(const StatFile&) = delete;
    int fd;
  };
  struct Thread
  {
    std::string tid;
    std::shared_ptr<StatFile> stat;
  };
  struct Process
  {
    pid_t pid;
    pid_t except_tid = 0;
    bool skip_main = false;
    std::vector<Thread> threads;
    int sweeps = 0;  // since its thread list was read
  };
  // Reads the thread list again, keeping the files of threads it had; false when the process is gone.
  static bool readThreads(Process& p);
  // 1: busy, 0: idle, -1: ended.
  static int sweep(Process& p);
  std::vector<Process> processes_;
  std::vector<pid_t> last_busy_;
  size_t first_ = 0;  // where the next sweep starts: the process busy in the last one
};

}  // namespace vexa_sim
