/*
 * Runs a node program as a child process, steps simulated time for it and reads back what it
 * logged, so that tests can judge it from outside. NodeProcess sends the child's output to a
 * temporary file in a marker-separated format, and its log queries read and parse that file
 * afresh. SimClock publishes /clock and waits for this process to follow before the test goes on.
 * The waits are bounded in wall time through waitFor, so they end even when simulated time stands
 * still. runNodeTests spins callbacks in the background, because those waits block the test's own
 * thread.
 */
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <ros/master.h>
#include <ros/network.h>
#include <xmlrpcpp/XmlRpcClient.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexa_test
{

// The condition is tested before the deadline is looked at, so one that already holds succeeds
// even with a zero timeout.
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

// Drops the time stamps, so a whole sequence of levels and texts can be compared with an expected
// list directly.
std::vector<std::pair<std::string, std::string>> taggedLines(const std::vector<LogLine>& lines, const std::string& tag)
{
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : linesContaining(lines, tag))
    out.emplace_back(l.level, l.text);
  return out;
}

std::string formatText(const char* pattern, ...)
{
  va_list args;
  va_start(args, pattern);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  // A negative size means a formatting error and yields an empty string. For "%d m" with 12 the
  // size is 4, and the second pass writes 5 bytes, the last being the terminator the string
  // already has room for.
  std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0)
    std::vsnprintf(&out[0], out.size() + 1, pattern, again);
  va_end(again);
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
  // Log calls can come from spinner threads while the test reads the lines, so both sides take
  // this mutex.
  mutable std::mutex mutex;
  std::vector<LogLine> lines;
  void log(ros::console::Level level, const char* str, const char*, const char*, int) override
  {
    LogLine line;
    line.level = levelName(level);
    line.text = str;
    // ros::Time::now() throws before ROS time is initialised; -1.0 marks lines logged that early.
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
  // Deregistering must come before the delete, or the next log line would call into a freed
  // appender.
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
// rosconsole wraps each line in the level's colour (a code before the line, a reset after it);
// that colour is the console's, not the program's text, so it is dropped here.
bool parseLine(const std::string& raw, LogLine& line)
{
  // "@@ INFO@@1700.5, 12.25@@[FSM] x" gives level INFO, time 12.25 and text "[FSM] x". Whatever
  // precedes the first marker, such as a colour code, is ignored, and a later "@@" stays in the
  // text. A line with fewer than three markers is not a log line, and the output argument is left
  // untouched.
  const size_t begin = raw.find("@@");
  if (begin == std::string::npos)
    return false;
  const size_t a = raw.find("@@", begin + 2);
  if (a == std::string::npos)
    return false;
  const size_t b = raw.find("@@", a + 2);
  if (b == std::string::npos)
    return false;
  std::string level = raw.substr(begin + 2, a - begin - 2);
  // rosconsole pads shorter level names with a leading space.
  level.erase(0, level.find_first_not_of(' '));
  std::string time = raw.substr(a + 2, b - a - 2);
  const size_t comma = time.find(", ");  // "wall, sim" under simulated time
  if (comma != std::string::npos)
    time = time.substr(comma + 2);
  std::string text = raw.substr(b + 2);
  const std::string reset("\033[0m");
  if (text.size() >= reset.size() && text.compare(text.size() - reset.size(), reset.size(), reset) == 0)
    text.erase(text.size() - reset.size());
  line.level = level;
  line.time = std::atof(time.c_str());
  line.text = text;
  return true;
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
    // Both streams share one open file and thus one write position, so neither overwrites the
    // other. The environment is set after the fork and therefore changes only for the child.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    setenv("ROSCONSOLE_STDOUT_LINE_BUFFERED", "1", 1);
    // Marker-separated fields so that the parser never guesses: level, ROS time, text.
    setenv("ROSCONSOLE_FORMAT", "@@${severity}@@${time}@@${message}", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer to end the argument list.
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    std::perror("execv");
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process; running() will then record 127.
    _exit(127);
  }
  close(fd);
}

NodeProcess::~NodeProcess()
{
  // The child is stopped before its log file is removed.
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
    LogLine line;
    if (parseLine(raw, line))
      out.push_back(line);
  }
  return out;
}

bool NodeProcess::waitForLine(const std::string& text, double wall_seconds) const
{
  return waitFor([&] { return !linesWithText(lines(), text).empty(); }, wall_seconds);
}

// Also reaps the child. Its status can be collected only once, so it is stored and pid_ is reset,
// after which later calls return false at once. Death by signal is recorded as 128 plus the signal
// number: SIGKILL, 9, gives 137.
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

// SIGINT lets the node shut down in order; SIGKILL follows only after 10 s of wall time. Calling
// this again after the child has ended does nothing, so the destructor may follow an explicit
// stop.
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
  // Latched, so a node that subscribes between two steps receives the current time at once.
  pub_ = nh.advertise<rosgraph_msgs::Clock>("/clock", 10, true);
  set(ros::Time(start));
}

void SimClock::set(const ros::Time& t)
{
  now_ = t;
  rosgraph_msgs::Clock msg;
  msg.clock = t;
  pub_.publish(msg);
  // Under /use_sim_time this process follows /clock through roscpp's own subscription. Setting the
  // time here as well would let a late delivery of an earlier step turn it back for a moment, so
  // wait for the subscription to catch up instead.
  if (!ros::Time::isSimTime() || !waitFor([&] { return ros::Time::now() >= t; }, 5.0))
    ros::Time::setNow(t);
}

// limit counts simulated seconds from the time at entry, wall_per_step real seconds for each
// acknowledgement. done is tested before the limit, so success on the very last step still counts.
// A missing acknowledgement ends the run with false.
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

// Unlike stepUntil, this takes a fixed number of steps and requires an acknowledgement of every
// one before the next, so the node cannot fall behind.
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

// An XmlRpcValue takes its type from what is assigned: coordinates are stored as doubles even when
// whole, and task as an integer.
XmlRpc::XmlRpcValue waypointEntry(const std::string& name, double x, double y, double z, int task)
{
  XmlRpc::XmlRpcValue wp;
  wp["name"] = name;
  wp["x"] = x;
  wp["y"] = y;
  wp["z"] = z;
  wp["task"] = task;
  return wp;
}

XmlRpc::XmlRpcValue pillarEntry(int id, double x, double y)
{
  XmlRpc::XmlRpcValue p;
  p["id"] = id;
  p["x"] = x;
  p["y"] = y;
  return p;
}

// A null value unsets the variable for the scope. The old value is copied before setenv can
// invalidate getenv's pointer, and had_ keeps "was unset" apart from "was empty".
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name)
{
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_)
    old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

bool waitForSubscribers(const ros::Publisher& pub, uint32_t n, double wall_seconds)
{
  return waitFor([&] { return pub.getNumSubscribers() >= n; }, wall_seconds);
}

namespace
{
// Whether the node `publisher` lists a connected outbound link of `topic` to this node, from its
// slave API's getBusInfo: [id, destination, direction, transport, topic, connected, ...] per link.
bool hasOutboundLink(const std::string& publisher, const std::string& topic)
{
  XmlRpc::XmlRpcValue args, result, payload;
  args[0] = ros::this_node::getName();
  args[1] = publisher;
  // The final false makes the lookup fail at once when the master is unreachable, leaving retries
  // to the caller's wait.
  if (!ros::master::execute("lookupNode", args, result, payload, false))
    return false;
  std::string host, path;
  uint32_t port = 0;
  if (!ros::network::splitURI(static_cast<std::string>(payload), host, port))
    return false;
  XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
  XmlRpc::XmlRpcValue caller, info;
  caller[0] = ros::this_node::getName();
  // This raw reply is still the status code, message and value triple, so the links sit at index
  // 2; master::execute had already unwrapped its payload.
  if (!client.execute("getBusInfo", caller, info) || info.getType() != XmlRpc::XmlRpcValue::TypeArray ||
      info.size() < 3 || info[2].getType() != XmlRpc::XmlRpcValue::TypeArray)
    return false;
  for (int i = 0; i < info[2].size(); ++i)
  {
    XmlRpc::XmlRpcValue& link = info[2][i];
    // Type and size are checked first because indexing or converting a mismatched value throws.
    if (link.getType() == XmlRpc::XmlRpcValue::TypeArray && link.size() >= 6 &&
        static_cast<std::string>(link[1]) == ros::this_node::getName() && static_cast<std::string>(link[2]) == "o" &&
        static_cast<std::string>(link[4]) == topic && static_cast<bool>(link[5]))
      return true;
  }
  return false;
}
}  // namespace

// The publisher itself is asked, so true means that its side of the connection exists, not just
// this node's. Every poll makes new remote calls.
bool waitForPublisherLink(const std::string& publisher, const std::string& topic, double wall_seconds)
{
  return waitFor([&] { return hasOutboundLink(publisher, topic); }, wall_seconds);
}

std::string roslaunch(const std::vector<std::string>& words, int& status)
{
  std::string command = "roslaunch";
  for (const auto& w : words)
  {
    command += " '";
    // Single quotes keep the shell from interpreting a word. A quote inside closes the string,
    // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : w)
      command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe)
  {
    status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  // Reads to the end before pclose, so roslaunch cannot block on a full pipe. Status is -1 when it
  // could not be started or did not exit normally.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int st = pclose(pipe);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::map<std::string, std::string> dumpedParams(const std::string& dump)
{
  std::map<std::string, std::string> params;
  std::istringstream in(dump);
  std::string line, key;
  while (std::getline(in, line))
  {
    // "/ns/name: value", or "/ns/name:" with the value's lines below it, indented or "- ".
    const size_t colon = line.find(": ");
    // "/n/x: 1.5" maps "/n/x" to "1.5". "/n/list:" followed by "- 1" and "- 2" maps to "\n- 1\n-
    // 2", so a multi-line value begins with a newline. An indented "  x: 1" is not taken for a
    // key, as it lacks the leading slash.
    if (!line.empty() && line[0] == '/' && (colon != std::string::npos || line.back() == ':'))
    {
      key = line.substr(0, colon != std::string::npos ? colon : line.size() - 1);
      params[key] = colon != std::string::npos ? line.substr(colon + 2) : "";
    }
    else if (!key.empty() && !line.empty() && (line[0] == ' ' || line[0] == '-'))
      params[key] += "\n" + line;
    else
      key.clear();  // anything else roslaunch printed
  }
  return params;
}

int runNodeTests(int argc, char** argv, const std::string& node_name, int spinner_threads)
{
  // GoogleTest takes its own flags out of argv first, then ros::init takes the remappings.
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, node_name);
  // Held until the end: roscpp shuts the node down when its last handle goes, which could
  // otherwise happen between two tests.
  ros::NodeHandle nh;
  ros::AsyncSpinner spinner(spinner_threads);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return result;
}

}  // namespace vexa_test
