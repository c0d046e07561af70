// The simulation gives ground_target_seeker the CJK label font that `make deps` installs: with
// the font path that sim.launch sets, the program loads the font and starts without a WARN line.
#include "vexa_test.h"

#include <gtest/gtest.h>

using vexa_test::linesContaining;
using vexa_test::linesWithText;

TEST(SimLabelFont, TheSeekerLoadsTheSimulationsFontWithoutWarning)
{
  int status = 0;
  const std::string dump = vexa_test::roslaunch({ "--dump-params", "vexa_sim", "sim.launch" }, status);
  ASSERT_EQ(status, 0) << dump;
  const auto params = vexa_test::dumpedParams(dump);
  const auto font = params.find("/ground_target_seeker/font_path");
  ASSERT_NE(font, params.end()) << dump;
  ASSERT_NE(font->second, "''") << "the simulation sets no label font";

  vexa_test::NodeProcess p("ground_target_seeker", { "_font_path:=" + font->second, "_show_gui:=false" });
  ASSERT_TRUE(p.waitForLine(
      "[DOWNWARD] Black target mode: V <= 110, no requirement on the color inside the target.", 30.0))
      << p.output();
  const auto lines = linesContaining(p.lines(), "[DOWNWARD]");
  EXPECT_EQ(linesWithText(lines, "[DOWNWARD] Chinese label font: " + font->second).size(), 1u) << p.output();
  for (const auto& l : lines)
    EXPECT_TRUE(l.level == "INFO") << l.level << " " << l.text;
  p.stop();
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "label_font_test");
}
