// Log lines of several processes put in the order of their simulated times: live, as the mission
// monitor gets them from /rosout and the programs' log file, and afterwards, from the log file of a
// failed run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexa_sim
{

// The text without terminal escape sequences: rosconsole's colour codes (ESC [ ... m) and
// roslaunch's window title (ESC ] ... BEL).
inline std::string withoutTerminalCodes(const std::string& text)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();)
  {
    if (text[i] != '\033')
    {
      out += text[i++];
      continue;
    }
    const char kind = i + 1 < text.size() ? text[i + 1] : '\0';
    i += 2;
    if (kind == '[')
    {
      // parameter and intermediate bytes, then the final byte
      while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3f)
        ++i;
      if (i < text.size() && text[i] >= '@' && text[i] <= '~')
        ++i;
    }
    else if (kind == ']')
    {
      // up to BEL or ESC backslash
      while (i < text.size() && text[i] != '\a' && !(text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '\\'))
        ++i;
      i += i < text.size() && text[i] == '\033' ? 2 : 1;
    }
  }
  return out;
}

// The instant a line belongs to: its time to 0.1 ms. The clock stops 10 us short of each cycle
// that wakes a loop, and a receiver that takes in the cycle's message before it has the cycle's
// time logs at that pre-step: it shares its sender's instant (and printed time) all the same.
inline double lineInstant(double time) { return std::round(time * 1e4) / 1e4; }

// Lines that arrive in any order, handed out by time; lines of equal time by `source`, and those of
// one source in their arrival order.
class TimeOrderedLines
{
public:
  using Clock = std::chrono::steady_clock;
  using Line = std::pair<double, std::string>;

  void add(double time, std::string text, Clock::time_point received = Clock::now(), std::string source = {})
  {
    pending_.emplace(std::make_pair(time, std::move(source)), Entry{std::move(text), received});
  }

  // The earliest lines, as long as the earliest has waited `delay` for later-arriving earlier ones.
  std::vector<Line> takeWaited(Clock::time_point now, Clock::duration delay)
  {
    std::vector<Line> out;
    while (!pending_.empty() && now - pending_.begin()->second.received >= delay)
      out.push_back(takeFirst());
    return out;
  }

  std::vector<Line> takeAll()
  {
    std::vector<Line> out;
    while (!pending_.empty())
      out.push_back(takeFirst());
    return out;
  }

  size_t size() const { return pending_.size(); }

private:
  struct Entry
  {
    std::string text;
    Clock::time_point received;
  };

  Line takeFirst()
  {
    const auto first = pending_.begin();
    Line line{first->first.first, std::move(first->second.text)};
    pending_.erase(first);
    return line;
  }

  std::multimap<std::pair<double, std::string>, Entry> pending_;
};

// The line without roslaunch's "process[<name>]: started with pid [<pid>]" before it: roslaunch
// writes that text and its line end apart, and a node that starts meanwhile writes its first line
// in between, on the same line of the log.
inline std::string withoutLaunchNotice(const std::string& text)
{
  const std::string started = "]: started with pid [";
  if (text.compare(0, 8, "process[") != 0)
    return text;
  const size_t at = text.find(started);
  const size_t end = at == std::string::npos ? at : text.find(']', at + started.size());
  return end == std::string::npos ? text : text.substr(end + 1);
}

// The simulated time of a line that rosconsole wrote with "[${severity}] [${time}] ...": under
// simulated time ${time} is "<wall>, <simulated>"; a line with the wall time alone was written
// before the clock ran (or without simulated time) and has none.
inline bool simulatedStamp(const std::string& logged, double& time)
{
  const std::string line = withoutLaunchNotice(logged);
  if (line.empty() || line[0] != '[')
    return false;
  const size_t open = line.find("] [");
  if (open == std::string::npos)
    return false;
  const size_t close = line.find(']', open + 3);
  const size_t comma = line.find(", ", open + 3);
  if (close == std::string::npos || comma == std::string::npos || comma > close)
    return false;
  const std::string sim = line.substr(comma + 2, close - comma - 2);
  char* end = nullptr;
  time = std::strtod(sim.c_str(), &end);
  return !sim.empty() && end == sim.c_str() + sim.size();
}

// A line of rosconsole's "[${severity}] [${time}] ${message}": its severity (as it is printed,
// "INFO", "WARN", ...) and its message, without terminal codes. A line that is not one (roslaunch's
// own, the rest of a multi-line message) gives false.
inline bool consoleLine(const std::string& line, std::string& severity, std::string& message)
{
  const std::string text = withoutLaunchNotice(withoutTerminalCodes(line));
  const size_t severity_end = text.find(']');
  if (text.empty() || text[0] != '[' || severity_end == std::string::npos || text.compare(severity_end, 3, "] [") != 0)
    return false;
  const size_t time_end = text.find("] ", severity_end + 3);
  if (time_end == std::string::npos)
    return false;
  severity = text.substr(1, severity_end - 1);
  severity.erase(0, severity.find_first_not_of(' '));
  message = text.substr(time_end + 2);
  return !severity.empty() && severity.find(' ') == std::string::npos;
}

// The line the event list shows for a log line of the programs, or "" when it shows none: only
// tagged lines ("[FSM] ...") of level INFO and above, WARN and ERROR marked, without the start-up
// waits that repeat ("Waiting for ...") and without rgb_monitor's periodic statistics, which stay in
// the programs' log.
inline std::string eventLine(const std::string& severity, const std::string& message)
{
  const std::string text = withoutTerminalCodes(message);
  if (text.empty() || text[0] != '[' || text.find("Waiting for") != std::string::npos ||
      text.compare(0, 19, "[D435_VIEW] frame #") == 0)
    return "";
  if (severity == "INFO")
    return text;
  if (severity == "WARN")
    return "WARN  " + text;
  if (severity == "ERROR" || severity == "FATAL")
    return "ERROR " + text;
  return "";
}

// Where an event line goes among those of the same instant, the same in every run (lines of
// different processes arrive in any order): the mission program's first, since it drives the others
// (their lines follow from its), then by the program's tag; a program's lines come in the order it
// logged them.
inline std::string instantOrder(const std::string& event)
{
  const size_t open = event.find('[');
  const size_t close = event.find(']', open);
  if (open == std::string::npos || close == std::string::npos)
    return event;
  const std::string tag = event.substr(open, close - open + 1);
  return tag == "[FSM]" ? std::string() : tag;
}

// The mission's moments that the summary times, known by the line the program logs as it sends
// the message: their times are the programs' own, as in the event list, whenever the monitor gets
// the message itself.
enum class MissionMark
{
  kNone,
  kCode,      // the pillar scan's combination code
  kArrival,   // an avoidance flight ends
  kDownward,  // the ground-target detection starts
  kLock,      // the ground target is confirmed
  kDrop,      // the payload release
  kStrike,    // the laser strike command
};

// The moment an event line (as eventLine gives it) marks.
inline MissionMark missionMark(const std::string& event)
{
  auto starts = [&event](const char* prefix) { return event.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; };
  if (starts("[RADAR] Valid combination found."))
    return MissionMark::kCode;
  if (starts("[EXECUTOR] ") && event.find(" complete. Returning control.") != std::string::npos)
    return MissionMark::kArrival;
  if (starts("[FSM] Starting downward ground-target detection."))
    return MissionMark::kDownward;
  if (starts("[DOWNWARD] Black target recognized"))
    return MissionMark::kLock;
  if (starts("[FSM] Published payload command once: servo_1"))
    return MissionMark::kDrop;
  if (starts("[FSM] Laser strike point '") && event.find("Published command:") != std::string::npos)
    return MissionMark::kStrike;
  return MissionMark::kNone;
}

// The complete lines a file has gained since the last call (a line still being written waits for
// its end).
class GrowingFile
{
public:
  explicit GrowingFile(std::string path) : path_(std::move(path)) {}

  std::vector<std::string> newLines()
  {
    std::vector<std::string> lines;
    std::ifstream file(path_, std::ios::binary);
    if (!file || !file.seekg(offset_))
      return lines;
    std::string chunk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    offset_ += static_cast<std::streamoff>(chunk.size());
    partial_ += chunk;
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(partial_.substr(start, end - start));
    partial_.erase(0, start);
    return lines;
  }

private:
  std::string path_;
  std::streamoff offset_ = 0;
  std::string partial_;
};

// roslaunch's lines as it stops the launch, which say only that it did (blank lines, and "[node]
// killing on exit" lines, which its threads may write into one).
inline bool launchShutdownLine(const std::string& line)
{
  static const std::string killing = "killing on exit";
  const bool killed = !line.empty() && line[0] == '[' && line.size() >= killing.size() &&
                      line.compare(line.size() - killing.size(), killing.size(), killing) == 0;
  return killed || line.find_first_not_of(" \t\r") == std::string::npos || line == "shutting down processing monitor..." ||
         line == "... shutting down processing monitor complete" || line == "done";
}

// The last `count` lines of a log in the order of their simulated times, without terminal codes. A
// line without a simulated time (roslaunch's own, the start-up lines, the rest of a multi-line
// message) was written after every line above it, so it goes after the latest of those.
// roslaunch's shutdown lines are left out.
inline std::vector<std::string> timeOrderedTail(std::istream& log, size_t count)
{
  TimeOrderedLines lines;
  double latest = -std::numeric_limits<double>::infinity();
  std::string line;
  while (std::getline(log, line))
  {
    line = withoutTerminalCodes(line);
    if (launchShutdownLine(line))
      continue;
    double t;
    if (simulatedStamp(line, t))
      latest = std::max(latest, t);
    else
      t = latest;
    lines.add(t, line);
  }
  std::vector<std::string> tail;
  auto all = lines.takeAll();
  for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i)
    tail.push_back(std::move(all[i].second));
  return tail;
}

}  // namespace vexa_sim
