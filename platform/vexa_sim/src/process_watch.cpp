#include "vexa_sim/process_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vexa_sim
{

namespace
{
// Threads come and go rarely (a service call, a new connection): the list is read again every so
// many sweeps, and when one of its threads has ended.
constexpr int kSweepsPerThreadList = 200;

// The state letter of a /proc stat file read from its start: the first field after the command
// name in parentheses (which may itself hold parentheses and spaces). '?' when it cannot be read
// (the thread has ended).
char threadState(int fd)
{
  char buf[512];
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0)
    return '?';
  buf[n] = '\0';
  const char* close_paren = std::strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0')
    return '?';
  return close_paren[2];
}
}  // namespace

ProcessWatch::StatFile::~StatFile()
{
  ::close(fd);
}

bool ProcessWatch::readThreads(Process& p)
{
  const std::string dir = "/proc/" + std::to_string(p.pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d)
    return false;
  std::vector<Thread> threads;
  const std::string except = std::to_string(p.except_tid);
  while (const dirent* e = ::readdir(d))
  {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || e->d_name == except)
      continue;
    const auto known = std::find_if(p.threads.begin(), p.threads.end(), [e](const Thread& t) { return t.tid == e->d_name; });
    if (known != p.threads.end())
    {
      threads.push_back(*known);
      continue;
    }
    const int fd = ::open((dir + "/" + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
      threads.push_back({ e->d_name, std::make_shared<StatFile>(fd) });
  }
  ::closedir(d);
  p.threads.swap(threads);
  p.sweeps = 0;
  return !p.threads.empty() || p.except_tid != 0;
}

int ProcessWatch::sweep(Process& p)
{
  if (++p.sweeps > kSweepsPerThreadList && !readThreads(p))
    return -1;
  const std::string main_tid = p.skip_main ? std::to_string(p.pid) : std::string();
  // 1: a thread is busy; 0: none is; -1: none is, but one has ended.
  auto look = [&p, &main_tid] {
    bool ended = false;
    for (const Thread& t : p.threads)
    {
      if (t.tid == main_tid)
        continue;
      const char state = threadState(t.stat->fd);
      if (state == 'R' || state == 'D')
        return 1;
      ended = ended || state == '?';
    }
    return ended ? -1 : 0;
  };
  const int seen = look();
  if (seen >= 0)
    return seen;
  // A thread that ended may have left the process, or the process may be gone: read the list again
  // (a thread that started meanwhile is looked at too).
  if (!readThreads(p))
    return -1;
  return look() > 0 ? 1 : 0;
}

bool ProcessWatch::add(pid_t pid, pid_t except_tid)
{
  for (const Process& p : processes_)
    if (p.pid == pid)
      return true;
  Process p;
  p.pid = pid;
  p.except_tid = except_tid;
  if (!readThreads(p))
    return false;
  processes_.push_back(p);
  return true;
}

void ProcessWatch::merge(const ProcessWatch& other)
{
  for (const Process& o : other.processes_)
    if (std::none_of(processes_.begin(), processes_.end(), [&o](const Process& p) { return p.pid == o.pid; }))
      processes_.push_back(o);
}

ProcessWatch ProcessWatch::only(const std::vector<pid_t>& pids) const
{
  ProcessWatch some;
  for (const Process& p : processes_)
    if (std::find(pids.begin(), pids.end(), p.pid) != pids.end())
      some.processes_.push_back(p);
  return some;
}

ProcessWatch ProcessWatch::withoutMainThreads() const
{
  ProcessWatch some = *this;
  for (Process& p : some.processes_)
    p.skip_main = true;
  return some;
}

void ProcessWatch::remove(pid_t pid)
{
  processes_.erase(std::remove_if(processes_.begin(), processes_.end(), [pid](const Process& p) { return p.pid == pid; }),
                   processes_.end());
}

bool ProcessWatch::busy(bool all)
{
  last_busy_.clear();
  if (first_ >= processes_.size())
    first_ = 0;
  // Round the list from the process that was busy last: it is the likeliest to be busy still.
  size_t looked = 0;
  size_t i = first_;
  while (looked < processes_.size())
  {
    const int verdict = sweep(processes_[i]);
    if (verdict < 0)
    {
      processes_.erase(processes_.begin() + static_cast<long>(i));  // it has ended
      if (processes_.empty())
        break;
      if (i < first_)
        --first_;
      i %= processes_.size();
      continue;
    }
    ++looked;
    if (verdict > 0)
    {
      if (last_busy_.empty())
        first_ = i;
      last_busy_.push_back(processes_[i].pid);
      if (!all)
        break;
    }
    i = (i + 1) % processes_.size();
  }
  return !last_busy_.empty();
}

}  // namespace vexa_sim
