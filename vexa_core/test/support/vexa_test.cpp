#include "vexa_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexa_test
{

bool waitFor(const std::function<bool()>& condition, double wall_seconds)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wall_seconds);
  while (!condition())
  {
    if (std::chrono::steady_clock::now() > deadline)
      return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<LogLine> linesWithText(const std::vector<LogLine>& lines, const std::string& text)
{
  std::vector<LogLine> out;
  for (const auto& l : lines)
    if (l.text == text)
      out.push_back(l);
  return out;
}

std::vector<LogLine> linesContaining(const std::vector<LogLine>& lines, const std::string& fragment)
{
  std::vector<LogLine> out;
  for (const auto& l : lines)
    if (l.text.find(fragment) != std::string::npos)
      out.push_back(l);
  return out;
}

// ---------------------------------------------------------------- LogCapture

namespace
{
const char* levelName(ros::console::Level level)
{
  switch (level)
  {
    case ros::console::levels::Debug: return "DEBUG";
    case ros::console::levels::Info: return "INFO";
    case ros::console::levels::Warn: return "WARN";
    case ros::console::levels::Error: return "ERROR";
    default: return "FATAL";
  }
}
}  // namespace

struct LogCapture::Appender : public ros::console::LogAppender
{
  mutable std::mutex mutex;
  std::vector<LogLine> lines;
  void log(ros::console::Level level, const char* str, const char*, const char*, int) override
  {
    LogLine line;
    line.level = levelName(level);
    line.text = str;
    line.time = ros::Time::isValid() ? ros::Time::now().toSec() : -1.0;
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
};

LogCapture::LogCapture() : appender_(new Appender)
{
  ros::console::register_appender(appender_);
}

LogCapture::~LogCapture()
{
  ros::console::deregister_appender(appender_);
  delete appender_;
}

std::vector<LogLine> LogCapture::lines() const
{
  std::lock_guard<std::mutex> lock(appender_->mutex);
  return appender_->lines;
}

void LogCapture::clear()
{
  std::lock_guard<std::mutex> lock(appender_->mutex);
  appender_->lines.clear();
}

// ---------------------------------------------------------------- NodeProcess

namespace
{
// rosconsole colours WARN and ERROR lines; the colour is the console's, not the program's text.
std::string stripLevelColour(std::string s)
{
  for (const char* c : {"\033[33m", "\033[31m", "\033[32m"})
  {
    const std::string colour(c);
    if (s.compare(0, colour.size(), colour) == 0)
    {
      s.erase(0, colour.size());
      const std::string reset("\033[0m");
      if (s.size() >= reset.size() && s.compare(s.size() - reset.size(), reset.size(), reset) == 0)
        s.erase(s.size() - reset.size());
      break;
    }
  }
  return s;
}
}  // namespace

NodeProcess::NodeProcess(const std::string& program, const std::vector<std::string>& args)
{
  char tmpl[] = "/tmp/vexa_node_XXXXXX";
  const int fd = mkstemp(tmpl);
  log_path_ = tmpl;
  const std::string path = std::string(VEXA_BIN_DIR) + "/" + program;

  pid_ = fork();
  if (pid_ == 0)
  {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    setenv("ROSCONSOLE_STDOUT_LINE_BUFFERED", "1", 1);
    // Marker-separated fields so that the parser never guesses: level, ROS time, text.
    setenv("ROSCONSOLE_FORMAT", "@@${severity}@@${time}@@${message}", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    std::perror("execv");
    _exit(127);
  }
  close(fd);
}

NodeProcess::~NodeProcess()
{
  stop();
  unlink(log_path_.c_str());
}

std::string NodeProcess::output() const
{
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<LogLine> NodeProcess::lines() const
{
  std::vector<LogLine> out;
  std::istringstream in(output());
  std::string raw;
  while (std::getline(in, raw))
  {
    const std::string s = stripLevelColour(raw);
    if (s.compare(0, 2, "@@") != 0)
      continue;
    const size_t a = s.find("@@", 2);
    if (a == std::string::npos)
      continue;
    const size_t b = s.find("@@", a + 2);
    if (b == std::string::npos)
      continue;
    LogLine line;
    line.level = s.substr(2, a - 2);
    line.time = std::atof(s.substr(a + 2, b - a - 2).c_str());
    line.text = s.substr(b + 2);
    out.push_back(line);
  }
  return out;
}

bool NodeProcess::waitForLine(const std::string& text, double wall_seconds) const
{
  return waitFor([&] { return !linesWithText(lines(), text).empty(); }, wall_seconds);
}

bool NodeProcess::running()
{
  if (pid_ <= 0)
    return false;
  int st = 0;
  const int r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_)
  {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

bool NodeProcess::waitForExit(double wall_seconds)
{
  return waitFor([&] { return !running(); }, wall_seconds);
}

void NodeProcess::stop()
{
  if (!running())
    return;
  kill(pid_, SIGINT);
  if (!waitForExit(10.0))
  {
    kill(pid_, SIGKILL);
    waitForExit(5.0);
  }
}

// ---------------------------------------------------------------- SimClock

SimClock::SimClock(ros::NodeHandle& nh, double start)
{
  pub_ = nh.advertise<rosgraph_msgs::Clock>("/clock", 10, true);
  set(ros::Time(start));
}

void SimClock::set(const ros::Time& t)
{
  now_ = t;
  rosgraph_msgs::Clock msg;
  msg.clock = t;
  ros::Time::setNow(t);
  pub_.publish(msg);
}

bool SimClock::stepUntil(const std::function<bool()>& done, double step, double limit,
                         const std::function<bool(const ros::Time&)>& ack, double wall_per_step)
{
  const ros::Time end = now_ + ros::Duration(limit);
  while (!done())
  {
    if (now_ >= end)
      return false;
    advance(step);
    const ros::Time t = now_;
    if (ack)
    {
      if (!waitFor([&] { return ack(t); }, wall_per_step))
        return false;
    }
    else
    {
      // Without an acknowledgement the node may fall behind by a few steps; its ros::Rate then
      // catches up with the clock, which changes nothing the tests assert.
      waitFor(done, 0.005);
    }
  }
  return true;
}

bool SimClock::stepInLockstep(int steps, double step, const std::function<bool(const ros::Time&)>& ack,
                              double wall_per_step)
{
  for (int i = 0; i < steps; ++i)
  {
    advance(step);
    const ros::Time t = now_;
    if (!waitFor([&] { return ack(t); }, wall_per_step))
      return false;
  }
  return true;
}

bool waitForSubscribers(const ros::Publisher& pub, uint32_t n, double wall_seconds)
{
  return waitFor([&] { return pub.getNumSubscribers() >= n; }, wall_seconds);
}

int runNodeTests(int argc, char** argv, const std::string& node_name)
{
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, node_name);
  ros::NodeHandle nh;
  ros::AsyncSpinner spinner(2);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return result;
}

}  // namespace vexa_test
