/*
 * Checks the way of a console line from a log that is still being written to an ordered display:
 * complete lines are picked up, terminal codes removed, severity, message and simulated time read,
 * and the lines worth showing chosen. Lines held back live are ordered by simulated time, then by
 * source, then by arrival; the tail of a finished log is put in simulated time order too. Arrival
 * times are passed in as arguments, so the waiting rule is tested without sleeping. The message
 * texts also mark the moments used in a mission's summary.
 */
#include "vexa_sim/time_ordered_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>
#include <unistd.h>

using namespace vexa_sim;

namespace
{

// The programs' log of a failed simulated mission as roslaunch leaves it once stopped: its own lines
// in bold with the window title, start-up lines stamped with the wall time alone, then lines of
// several processes under the simulated clock ("wall, simulated"), each process's written when it
// logged them, so a little out of order between processes, and roslaunch's shutdown.
const char* const kLog =
    "\033]2;/ws/src/vexa_sim/launch/sim.launch\a\n"
    "\033[1mprocess[sim_vehicle-2]: started with pid [101]\033[0m\n"
    "\033[0m[ INFO] [1797558616.939911793] [VEHICLE] Simulated vehicle at (0.00, 0.00, 0.00).\033[0m\n"
    "\033[0m[ INFO] [1797558618.587866296] \033[1;36m[RADAR] Absolute Vision Radar Online.\033[0m\033[0m\n"
    "\033[0m[ INFO] [1797558625.028787254, 7.100000000] [VEHICLE] Mode OFFBOARD.\033[0m\n"
    "\033[0m[ INFO] [1797558625.030000000, 7.050000000] [FSM] Requesting OFFBOARD.\033[0m\n"
    "\033[33m[ WARN] [1797558625.100000000, 7.300000000] [FSM] two lines:\033[0m\n"
    "the second line of the warning\n"
    "\033[0m[ INFO] [1797558625.090000000, 7.200000000] [EXECUTOR] Holding.\033[0m\n"
    "[sim_vehicle-2] process has died [pid 101, exit code -11]\n"
    "\033[0m[ INFO] [1797558625.200000000, 7.250000000] [RADAR] Scan.\033[0m\n"
    "[route_pilot-8] killing on exit[post_scanner-7] killing on exit\n"
    "\n"
    "[sim_payload-6] killing on exit\n"
    "shutting down processing monitor...\n"
    "... shutting down processing monitor complete\n"
    "\033[1mdone\033[0m\n";

TEST(TimeOrderedTail, ProgramLinesInSimulatedTimeOrderWithoutTerminalCodes)
{
  std::istringstream log(kLog);
  const std::vector<std::string> expected = {
      // nothing stamped before them: where they were written
      "process[sim_vehicle-2]: started with pid [101]",
      "[ INFO] [1797558616.939911793] [VEHICLE] Simulated vehicle at (0.00, 0.00, 0.00).",
      "[ INFO] [1797558618.587866296] [RADAR] Absolute Vision Radar Online.",
      "[ INFO] [1797558625.030000000, 7.050000000] [FSM] Requesting OFFBOARD.",
      "[ INFO] [1797558625.028787254, 7.100000000] [VEHICLE] Mode OFFBOARD.",
      "[ INFO] [1797558625.090000000, 7.200000000] [EXECUTOR] Holding.",
      "[ INFO] [1797558625.200000000, 7.250000000] [RADAR] Scan.",
      // a warning's second line stays with it; roslaunch's lines after the latest line before
      // them, those of its shutdown left out
      "[ WARN] [1797558625.100000000, 7.300000000] [FSM] two lines:",
      "the second line of the warning",
      "[sim_vehicle-2] process has died [pid 101, exit code -11]",
  };
  EXPECT_EQ(timeOrderedTail(log, 100), expected);  // the title line is empty without its codes

  // Reading uses up the stream, so each call gets a fresh one.
  std::istringstream again(kLog);
  // The limit applies after sorting: the warning at 7.3, its second line and the process notice
  // are the last three in time, although the scan at 7.25 was written after them.
  const std::vector<std::string> last3(expected.end() - 3, expected.end());
  EXPECT_EQ(timeOrderedTail(again, 3), last3);
  std::istringstream none(kLog);
  EXPECT_TRUE(timeOrderedTail(none, 0).empty());
}

TEST(SimulatedStamp, OnlyTheSimulatedTimeOfARosconsoleLine)
{
  struct Case
  {
    std::string line;
    bool stamped;
    double time;
  };
  // A simulated time is taken only from a second number in the bracket right after the severity. A
  // lone wall time, a word or nothing after the comma, or a pair of numbers further on in the text
  // gives none. Text before the severity is allowed, since roslaunch's notice can run into a
  // node's first line.
  const Case cases[] = {
      {"[ INFO] [1797558625.028787254, 7.100000000] [VEHICLE] Mode OFFBOARD.", true, 7.1},
      {"process[sim_lidar-3]: started with pid [7][ INFO] [1797558625.0, 1.000000000] [LIDAR] Up.", true, 1.0},
      {"[ERROR] [12.5, 0.000000000] lost", true, 0.0},
      {"[ WARN] [1797558620.181978766] [DOWNWARD] before the clock", false, 0},
      {"[ WARN] [1797558620.1] [CAMERA] a message, with a comma", false, 0},
      {"[ INFO] [1797558625.0, soon] text", false, 0},
      {"[ INFO] [1797558625.0, ] text", false, 0},
      {"[ INFO] text [1.0, 2.0]", false, 0},
      {"[sim_vehicle-2] process has died [pid 101, exit code -11]", false, 0},
      {"process[sim_vehicle-2]: started with pid [101]", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases)
  {
    // Starts at a value that no case expects, so a stamp of 0.0 passes only if it was really
    // written.
    double t = -1;
    EXPECT_EQ(simulatedStamp(c.line, t), c.stamped) << c.line;
    if (c.stamped)
    {
      EXPECT_DOUBLE_EQ(t, c.time) << c.line;
    }
  }
}

TEST(TerminalCodes, RemovedAndTextKept)
{
  // A title sequence goes together with the text inside it, up to its BEL or ESC backslash, while
  // a colour sequence takes only its own characters along. One that is cut off by the end of the
  // line is dropped as far as it got. Brackets without an ESC before them and multi-byte
  // characters stay.
  const std::pair<std::string, std::string> cases[] = {
      {"\033[0m[ INFO] [1.0, 2.0] \033[1;36m[RADAR] Online.\033[0m\033[0m", "[ INFO] [1.0, 2.0] [RADAR] Online."},
      {"\033]2;/ws/sim.launch http://127.0.0.1:4567/\aafter the title", "after the title"},
      {"\033]2;title ending in ESC backslash\033\\text", "text"},
      {"[DOWNWARD] 目标 locked at 30 m", "[DOWNWARD] 目标 locked at 30 m"},
      {"cut off \033[3", "cut off "},
      {"cut off \033", "cut off "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withoutTerminalCodes(c.first), c.second) << c.second;
}

TEST(TimeOrderedLines, EarliestLineWaitsForLaterArrivingEarlierOnes)
{
  using Clock = TimeOrderedLines::Clock;
  // A fixed start, the clock's epoch. Arrivals and sweeps below are offsets from it, so the result
  // does not depend on how fast the test runs.
  const Clock::time_point t0;
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  const auto delay = ms(300);
  TimeOrderedLines lines;
  lines.add(5.0, "late process at 5.0", t0);
  lines.add(3.0, "at 3.0", t0 + ms(200));
  lines.add(5.0, "second at 5.0", t0 + ms(210));
  lines.add(9.0, "at 9.0", t0 + ms(220));

  // The line at 5.0 has waited, but the one at 3.0 that came later has not: nothing yet.
  EXPECT_TRUE(lines.takeWaited(t0 + ms(350), delay).empty());
  // Both lines at 5.0 go out after 3.0 in the order they came; the one at 9.0 has not waited.
  const std::vector<TimeOrderedLines::Line> first = {
      {3.0, "at 3.0"}, {5.0, "late process at 5.0"}, {5.0, "second at 5.0"}};
  // At 515 ms the line at 3.0 has waited 315 ms and the second one at 5.0 305 ms, both over the
  // delay of 300. The line at 9.0 came at 220 ms and has waited only 295.
  EXPECT_EQ(lines.takeWaited(t0 + ms(515), delay), first);
  EXPECT_EQ(lines.size(), 1u);
  // Taking everything ignores the delay, as is needed when no more lines will come.
  EXPECT_EQ(lines.takeAll(), (std::vector<TimeOrderedLines::Line>{{9.0, "at 9.0"}}));
  EXPECT_EQ(lines.size(), 0u);
}

TEST(TimeOrderedLines, LinesOfOneInstantBySourceEachInArrivalOrder)
{
  using Clock = TimeOrderedLines::Clock;
  const Clock::time_point t0;
  TimeOrderedLines lines;
  // arrival order as one run had it; another run interleaves the sources differently
  lines.add(7.0, "payload 1", t0, "[PAYLOAD]");
  // The empty source sorts before any tag, so both fsm lines overtake "payload 1", which arrived
  // first. Time still counts before source: the line at 6.0 leads although it belongs to
  // [PAYLOAD].
  lines.add(7.0, "fsm 1", t0, "");
  lines.add(6.0, "earlier", t0, "[PAYLOAD]");
  lines.add(7.0, "payload 2", t0, "[PAYLOAD]");
  lines.add(7.0, "fsm 2", t0, "");
  const std::vector<TimeOrderedLines::Line> expected = {
      {6.0, "earlier"}, {7.0, "fsm 1"}, {7.0, "fsm 2"}, {7.0, "payload 1"}, {7.0, "payload 2"}};
  EXPECT_EQ(lines.takeAll(), expected);
}

TEST(InstantOrder, MissionProgramFirstThenByTag)
{
  // The key is the tag itself, except that [FSM] gives an empty string, which compares less than
  // any tag. A severity word in front, in the form eventLine writes, is skipped, so a warning
  // sorts with the other lines of its source.
  EXPECT_EQ(instantOrder("[FSM] Published payload command once: servo_1"), "");
  EXPECT_EQ(instantOrder("WARN  [FSM] Drop complete but A/B layout is not ready."), "");
  EXPECT_EQ(instantOrder("[PAYLOAD] Command 1: 'servo_1'"), "[PAYLOAD]");
  EXPECT_EQ(instantOrder("ERROR [EXECUTOR] Route 13 failed pillar clearance check."), "[EXECUTOR]");
  EXPECT_LT(instantOrder("[FSM] Home reached. AUTO.LAND requested."), instantOrder("[VEHICLE] Mode AUTO.LAND."));
}

TEST(ConsoleLine, SeverityAndMessageOfRosconsoleLines)
{
  struct Case
  {
    std::string line;
    bool parsed;
    std::string severity, message;
  };
  // Here the wall time alone is enough, unlike for simulatedStamp. The severity comes out without
  // its padding, "[ INFO]" as INFO, and the message without terminal codes. A stamp that breaks
  // off before its closing bracket makes the line unparsed.
  const Case cases[] = {
      {"\033[0m[ INFO] [1797571122.176846576] [FSM] Loaded 9 waypoints.\033[0m", true, "INFO", "[FSM] Loaded 9 waypoints."},
      {"\033[33m[ WARN] [1797571122.390706461] [DOWNWARD] font_path is empty or unusable.\033[0m", true, "WARN",
       "[DOWNWARD] font_path is empty or unusable."},
      {"[ERROR] [1797571125.1, 7.100000000] [EXECUTOR] Route 13 failed.", true, "ERROR", "[EXECUTOR] Route 13 failed."},
      {"[ INFO] [1797571122.094770943] \033[1;36m[RADAR] Absolute Vision Radar Online.\033[0m\033[0m", true, "INFO",
       "[RADAR] Absolute Vision Radar Online."},
      {"[sim_vehicle-2] process has died [pid 101, exit code -11]", false, "", ""},
      {"process[sim_vehicle-2]: started with pid [101]", false, "", ""},
      // a node's first line written between roslaunch's notice and its line end
      {"\033[1mprocess[rgb_monitor-11]: started with pid [19467]\033[0m\033[0m[ INFO] [1797599977.084285993] [FSM] "
       "Loaded 9 waypoints.\033[0m",
       true, "INFO", "[FSM] Loaded 9 waypoints."},
      {" * /sortie_director/laser_hold_time: 1.0", false, "", ""},
      {"the second line of the warning", false, "", ""},
      {"[ INFO] [1797571122.1", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases)
  {
    std::string severity, message;
    EXPECT_EQ(consoleLine(c.line, severity, message), c.parsed) << c.line;
    if (c.parsed)
    {
      EXPECT_EQ(severity, c.severity) << c.line;
      EXPECT_EQ(message, c.message) << c.line;
    }
  }
}

TEST(EventLine, MissionEventsShownAndTheRestLeftInTheLog)
{
  // Each case holds severity, message and the line to show, where an empty one means not shown.
  // INFO gets no prefix; WARN and ERROR are padded to six characters so that the tags line up, and
  // FATAL is shown as ERROR. The tag alone does not decide: [D435_VIEW] and [FSM] occur both among
  // the shown lines and among those left out.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"INFO", "[FSM] Loaded 9 waypoints.", "[FSM] Loaded 9 waypoints."},
      {"INFO", "\033[1;36m[RADAR] Absolute Vision Radar Online. Frames locked.\033[0m",
       "[RADAR] Absolute Vision Radar Online. Frames locked."},
      {"WARN", "[DOWNWARD] font_path is empty or unusable.", "WARN  [DOWNWARD] font_path is empty or unusable."},
      {"ERROR", "[EXECUTOR] Route 13 failed.", "ERROR [EXECUTOR] Route 13 failed."},
      {"FATAL", "[FSM] gone", "ERROR [FSM] gone"},
      {"INFO", "[D435_VIEW] Ready. image=/usb_camera/image_raw camera_info=/usb_camera/camera_info",
       "[D435_VIEW] Ready. image=/usb_camera/image_raw camera_info=/usb_camera/camera_info"},
      {"INFO", "[D435_VIEW] CameraInfo received: 640x480 fx=500.00", "[D435_VIEW] CameraInfo received: 640x480 fx=500.00"},
      // rgb_monitor's statistics every 2 s, the repeated start-up waits, untagged and debug lines
      {"INFO", "[D435_VIEW] frame #59 topic=/usb_camera/image_raw encoding=bgr8 size=640x480 min=124 max=180 mean=158.5", ""},
      {"INFO", "[FSM] Waiting for MAVROS connection...", ""},
      {"INFO", "untagged", ""},
      {"DEBUG", "[FSM] detail", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eventLine(std::get<0>(c), std::get<1>(c)), std::get<2>(c)) << std::get<1>(c);
}

TEST(GrowingFile, CompleteLinesAsTheyAreWritten)
{
  // mkstemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/growing_file_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  GrowingFile file(path);
  std::ofstream out(path);
  EXPECT_TRUE(file.newLines().empty());
  // Without the flush the text could stay in the stream's buffer, and the reader would find
  // nothing in the file.
  out << "first\nsecond\nthi" << std::flush;
  // "thi" has no line end yet and is held back; the next read joins it with "rd" to "third". An
  // empty line counts as a line and comes out as an empty string.
  EXPECT_EQ(file.newLines(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(file.newLines().empty());
  out << "rd\n\nfourth\n" << std::flush;
  EXPECT_EQ(file.newLines(), (std::vector<std::string>{"third", "", "fourth"}));
  std::remove(path);
  // Once the file is removed, a read gives no lines rather than an error.
  EXPECT_TRUE(file.newLines().empty());
}

}  // namespace

// A receiver that logs at the clock's pre-step (10 us short of its sender's cycle) shares the
// sender's instant, on every kind of cycle time; distinct steps of the clock stay apart.
TEST(LineInstant, APreStepLineSharesItsSendersInstant)
{
  // These are all whole steps of 1/240 s, such as 35.4 = 8496/240 and 12.0125 = 2883/240. Many
  // have no exact binary form, so rounding must not split an instant.
  for (double cycle : {35.4, 35.6, 1.0, 1.0 + 1.0 / 240.0, 21.0 + 5.0 / 240.0, 1068.0 / 30.0, 12.0125, 68.35})
  {
    SCOPED_TRACE(cycle);
    // The comparison is exact, because lines share an instant only if their times are equal as
    // doubles. The shift of 10 us must vanish, while a full step of about 4.17 ms must remain.
    EXPECT_EQ(lineInstant(cycle - 10e-6), lineInstant(cycle));
    EXPECT_EQ(lineInstant(cycle - 350e-9), lineInstant(cycle));
    EXPECT_LT(lineInstant(cycle - 1.0 / 240.0), lineInstant(cycle));
  }
  TimeOrderedLines lines;
  const auto t0 = TimeOrderedLines::Clock::now();
  // Added first and stamped 10 us earlier, this line would come out first by its raw time. With
  // both times brought to one instant the source decides, and the empty key of [FSM] goes before
  // [DOWNWARD], so the cause is shown before its effect.
  lines.add(lineInstant(35.4 - 10e-6), "[DOWNWARD] Detection task activated.", t0, instantOrder("[DOWNWARD] x"));
  lines.add(lineInstant(35.4), "[FSM] Starting downward ground-target detection.", t0, instantOrder("[FSM] x"));
  const auto out = lines.takeAll();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].second, "[FSM] Starting downward ground-target detection.");
}

// The summary's times come from the lines the programs log as they send: one table of the lines of
// a mission and lines that look alike.
TEST(MissionMark, TheLinesThatMarkTheSummarysMoments)
{
  using vexa_sim::MissionMark;
  // The sender's line gives the mark, not the receiver's: the FSM's servo_1 command is the drop,
  // while the payload's line about the same command gives none. Forward and return routes both
  // count as arrivals. The text must begin with the tag, so the same radar message behind "WARN  "
  // does not match.
  const std::pair<const char*, MissionMark> cases[] = {
      {"[RADAR] Valid combination found. Dispatching Code: [13]", MissionMark::kCode},
      {"[EXECUTOR] Forward route 13 complete. Returning control.", MissionMark::kArrival},
      {"[EXECUTOR] Return route 24 complete. Returning control.", MissionMark::kArrival},
      {"[FSM] Starting downward ground-target detection.", MissionMark::kDownward},
      {"[DOWNWARD] Black target recognized and centered. Holding overlay until drop complete.", MissionMark::kLock},
      {"[FSM] Published payload command once: servo_1", MissionMark::kDrop},
      {"[FSM] Laser strike point 'Target_Left' reached. Published command: servo_2", MissionMark::kStrike},
      // the receivers' lines and the rest
      {"[PAYLOAD] Command 1: 'servo_1' (payload release) at (-3.80, -2.10, 1.12).", MissionMark::kNone},
      {"[FSM] Return avoidance complete.", MissionMark::kNone},
      {"[EXECUTOR] Route 13: turn point 1/1 reached.", MissionMark::kNone},
      {"[DOWNWARD] Detection task activated.", MissionMark::kNone},
      {"[FSM] Laser strike hold complete. Starting return route.", MissionMark::kNone},
      {"WARN  [RADAR] Valid combination found. Dispatching Code: [13]", MissionMark::kNone},
      {"", MissionMark::kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vexa_sim::missionMark(c.first), c.second) << c.first;
}
