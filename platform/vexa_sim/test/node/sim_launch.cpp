// sim.launch's arguments as a user gives them on the command line (where roslaunch drops an empty
// value): "none" makes the recognizer never answer (and the clock not wait for its answer) and
// leaves the label without a font; the defaults answer A_LEFT and pass Debian's font.
#include "vexa_test.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

TEST(SimLaunch, NoneSentinelsGiveTheEmptyValuesTheNodesTake)
{
  const std::string font = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";
  struct Case
  {
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {{},
       {{"/sim_recognizer/answer", "A_LEFT"}, {"/sim_vehicle/recognizer_delay", "2.02"},
        {"/ground_target_seeker/font_path", font}}},
      {{"answer:=A_RIGHT", "answer_delay:=3.02"},
       {{"/sim_recognizer/answer", "A_RIGHT"}, {"/sim_recognizer/delay", "3.02"}, {"/sim_vehicle/recognizer_delay", "3.02"}}},
      {{"answer:=none"}, {{"/sim_recognizer/answer", "''"}, {"/sim_vehicle/recognizer_delay", "-1.0"}}},
      {{"font_path:=none"}, {{"/ground_target_seeker/font_path", "''"}}},
      {{"font_path:=/tmp/other.ttf"}, {{"/ground_target_seeker/font_path", "/tmp/other.ttf"}}},
  };
  for (const auto& c : cases)
  {
    std::vector<std::string> words = {"--dump-params", "vexa_sim", "sim.launch"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args)
      shown += " " + a;
    int status = 0;
    const std::string dump = vexa_test::roslaunch(words, status);
    ASSERT_EQ(status, 0) << shown << "\n" << dump;
    const auto params = vexa_test::dumpedParams(dump);
    for (const auto& e : c.expected)
    {
      const auto found = params.find(e.first);
      ASSERT_NE(found, params.end()) << shown << ": " << e.first << " not set\n" << dump;
      EXPECT_EQ(found->second, e.second) << shown << ": " << e.first;
    }
  }
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "sim_launch_test");
}
