// Test harness shared by the unit, node and mission tests.
//
//  - waitFor: poll a condition against a wall-clock limit (the limit only bounds a hung test;
//    a passing test never waits for it).
//  - LogCapture: a rosconsole appender that records the lines of code running in this process.
//  - NodeProcess: starts one of our programs as a child process, with its output (both streams,
//    line-buffered, in order) captured and parsed into log lines, and its exit status kept.
//  - SimClock: publishes /clock so that every node under /use_sim_time moves exactly as the
//    test says; steps in lock-step with an output of the node where one exists.
//  - Recorder<M>: keeps every message of a topic with the ROS time at which it arrived.
//  - roslaunch, dumpedParams: what a launch file sets and how it documents its arguments, read
//    from roslaunch without a master.
#pragma once

#include <ros/ros.h>
#include <ros/console.h>
#include <rosgraph_msgs/Clock.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexa_test
{

// Wall-time limits here catch a hang, not a slow machine: beside another test suite a node can take
// over 10 s to start. A wait returns as soon as its condition holds; one that must time out says
// how long.
bool waitFor(const std::function<bool()>& condition, double wall_seconds = 60.0);

struct LogLine
{
  std::string level;  // "DEBUG", "INFO", "WARN", "ERROR", "FATAL"
  std::string text;   // message text as written by the program
  double time = 0.0;  // ROS time of the line (simulated time under /use_sim_time); -1 if unknown
};

// Lines whose text equals `text` exactly.
std::vector<LogLine> linesWithText(const std::vector<LogLine>& lines, const std::string& text);
// Lines whose text contains `fragment`.
std::vector<LogLine> linesContaining(const std::vector<LogLine>& lines, const std::string& fragment);
// (level, text) of the lines whose text contains `tag` (e.g. "[RADAR]"), in order: one program's
// lines, to compare as a whole with the expected list.
std::vector<std::pair<std::string, std::string>> taggedLines(const std::vector<LogLine>& lines, const std::string& tag);

// printf into a string, for expected log lines built the way the programs build them.
std::string formatText(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Records every line logged in this process through rosconsole.
class LogCapture
{
public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  void clear();

private:
  struct Appender;
  Appender* appender_;
};

// One of our node programs running as a child process.
class NodeProcess
{
public:
  // program: file name in the package's binary directory; args: extra command-line arguments
  // such as "__name:=other" or "_param:=value". Parameters given as "_param:=value" stay on the
  // parameter server after the process ends: clear the node's namespace between tests
  // (ros::param::del("/<node name>")).
  explicit NodeProcess(const std::string& program, const std::vector<std::string>& args = {});
  ~NodeProcess();

  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Parsed log lines written so far (from the program's stdout and stderr).
  std::vector<LogLine> lines() const;
  // Raw output so far.
  std::string output() const;
  bool waitForLine(const std::string& text, double wall_seconds = 60.0) const;
  bool running();
  // Waits for the process to end by itself; returns false if it did not within the limit.
  bool waitForExit(double wall_seconds = 60.0);
  // Exit status once ended: the exit code, or 128 + signal number.
  int exitStatus() const { return status_; }
  // SIGINT, then SIGKILL if it does not end.
  void stop();

private:
  int pid_ = -1;
  int status_ = -1;
  std::string log_path_;
};

// Drives /clock. The test node itself must run with /use_sim_time true.
class SimClock
{
public:
  explicit SimClock(ros::NodeHandle& nh, double start = 1000.0);
  ros::Time now() const { return now_; }
  // Publishes one /clock message at time t; returns once this process's clock has followed it.
  void set(const ros::Time& t);
  void advance(double seconds) { set(now_ + ros::Duration(seconds)); }
  // Advances in steps of `step` seconds, up to `limit` seconds in all, until `done` holds. With
  // `ack`, waits after each step until ack(step time) holds (lock-step with the node's output).
  bool stepUntil(const std::function<bool()>& done, double step, double limit,
                 const std::function<bool(const ros::Time&)>& ack = nullptr, double wall_per_step = 30.0);
  // Advances `steps` steps of `step` seconds; after each, waits until `ack` holds for that step's
  // time (e.g. a message stamped at that time has arrived), so that a node running a ros::Rate at
  // 1/step does exactly one cycle per step.
  bool stepInLockstep(int steps, double step, const std::function<bool(const ros::Time&)>& ack,
                      double wall_per_step = 30.0);

private:
  ros::Publisher pub_;
  ros::Time now_;
};

template <class M>
class Recorder
{
public:
  struct Entry
  {
    M msg;
    ros::Time received;  // ROS time in this process when the message arrived
  };

  Recorder(ros::NodeHandle& nh, const std::string& topic, uint32_t queue = 1000)
  {
    sub_ = nh.subscribe<M>(topic, queue, [this](const boost::shared_ptr<const M>& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(Entry{*m, ros::Time::now()});
    });
  }
  // Unsubscribes first: shutdown waits for a callback in progress, which must not outlive the
  // entries it writes to (messages keep coming on the spinner's threads).
  ~Recorder() { sub_.shutdown(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  std::vector<Entry> entries() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<M> messages() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<M> out;
    for (const auto& e : entries_) out.push_back(e.msg);
    return out;
  }
  size_t size() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  bool waitForCount(size_t n, double wall_seconds = 60.0) const
  {
    return waitFor([&] { return size() >= n; }, wall_seconds);
  }
  bool connected() const { return sub_.getNumPublishers() > 0; }
  uint32_t numPublishers() const { return sub_.getNumPublishers(); }

private:
  ros::Subscriber sub_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// List parameter entries as the programs read them (a waypoint with name, x, y, z and task; a
// pillar with id, x and y).
XmlRpc::XmlRpcValue waypointEntry(const std::string& name, double x, double y, double z, int task);
XmlRpc::XmlRpcValue pillarEntry(int id, double x, double y);

// Sets an environment variable (nullptr: unsets it) for this process and the programs it starts,
// and puts back what was there when the scope ends.
class ScopedEnv
{
public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Waits until `pub` has at least `n` subscribers.
bool waitForSubscribers(const ros::Publisher& pub, uint32_t n = 1, double wall_seconds = 60.0);
// Waits until the node `publisher` has taken in this node's subscription to `topic`. A Recorder
// counts the publisher as soon as it starts connecting, and what the publisher sends before it has
// the link is lost; a message sent once (a log line, an answer) needs the link on its side.
bool waitForPublisherLink(const std::string& publisher, const std::string& topic, double wall_seconds = 30.0);

// Runs `roslaunch <words...>` (each word passed as it is, no shell expansion) with no master:
// for --dump-params and --ros-args. Returns what it printed on both streams; `status` is its
// exit status.
std::string roslaunch(const std::vector<std::string>& words, int& status);
// The output of `roslaunch --dump-params ...` as parameter name -> value as YAML text (a list's or
// a struct's lines are kept, after a newline, with its name).
std::map<std::string, std::string> dumpedParams(const std::string& dump);

// For gtest main functions of node tests: ros::init, an async spinner for the test's own
// subscriptions, then RUN_ALL_TESTS. With one spinner thread the test's callbacks run one at a
// time in the order their messages came.
int runNodeTests(int argc, char** argv, const std::string& node_name, int spinner_threads = 2);

}  // namespace vexa_test
