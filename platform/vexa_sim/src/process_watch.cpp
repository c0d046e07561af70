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
// many sweeps.
constexpr int kSweepsPerThreadList = 200;

// The state letter of a /proc stat line: the first field after the command name in parentheses
// (which may itself hold parentheses and spaces). '?' when it cannot be read.
char threadState(const std::string& path)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return '?';
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0)
    return '?';
  buf[n] = '\0';
  const char* close_paren = std::strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0')
    return '?';
  return close_paren[2];
}
}  // namespace

bool ProcessWatch::readThreads(Process& p)
{
  const std::string dir = "/proc/" + std::to_string(p.pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d)
    return false;
  p.stats.clear();
  const std::string except = std::to_string(p.except_tid);
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && e->d_name != except)
      p.stats.push_back(dir + "/" + e->d_name + "/stat");
  ::closedir(d);
  p.sweeps = 0;
  return !p.stats.empty() || p.except_tid != 0;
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

void ProcessWatch::remove(pid_t pid)
{
  processes_.erase(std::remove_if(processes_.begin(), processes_.end(), [pid](const Process& p) { return p.pid == pid; }),
                   processes_.end());
}

bool ProcessWatch::busy()
{
  last_busy_.clear();
  for (size_t i = 0; i < processes_.size();)
  {
    Process& p = processes_[i];
    if (++p.sweeps > kSweepsPerThreadList && !readThreads(p))
    {
      processes_.erase(processes_.begin() + static_cast<long>(i));  // it has ended
      continue;
    }
    bool any = false, readable = false;
    for (const std::string& stat : p.stats)
    {
      const char state = threadState(stat);
      readable = readable || state != '?';
      any = any || state == 'R' || state == 'D';
    }
    if (!readable && !readThreads(p))
    {
      processes_.erase(processes_.begin() + static_cast<long>(i));
      continue;
    }
    if (any)
      last_busy_.push_back(p.pid);
    ++i;
  }
  return !last_busy_.empty();
}

}  // namespace vexa_sim
