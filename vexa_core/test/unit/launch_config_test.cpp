// The launch files as a user runs them: a config file given to a launch file takes effect, a
// launch argument overrides its parameter only when it is given, and roslaunch --ros-args
// describes every argument. Read from roslaunch itself (--dump-params, --ros-args): no master,
// no node started.
#include "vexa_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using Expected = std::vector<std::pair<std::string, std::string>>;  // parameter, value as YAML text

// A user's own config files, each setting values that differ from the shipped ones.
class LaunchConfig : public ::testing::Test
{
protected:
  // gtest calls this once before the first test of the fixture, so the tests share one directory
  // through the static dir_ and treat its files as read-only.
  static void SetUpTestCase()
  {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a pointer to a string literal.
    char tmpl[] = "/tmp/vexa_launch_config_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Each stream is a temporary that is flushed and closed at the end of its statement, so the
    // files are complete on disk before a roslaunch child process opens them.
    for (const auto& f : files())
      std::ofstream(dir_ + "/" + f.first) << f.second;
  }
  static void TearDownTestCase()
  {
    // rmdir removes only an empty directory, so the files go first. Taking the names from files()
    // again keeps this list equal to the one that was written.
    for (const auto& f : files())
      std::remove((dir_ + "/" + f.first).c_str());
    rmdir(dir_.c_str());
  }
  // File name and content of each user config, the one source for both set-up and tear-down. A
  // value changed here must be changed in the expected tables of the test below too, since those
  // repeat it under the full parameter name.
  static std::vector<std::pair<std::string, std::string>> files()
  {
    return {
      { "gts.yaml", "image_topic: /user/downward\nimage_transport: compressed\nshow_gui: false\n"
                    "font_path: /user/label.ttc\nmin_radius: 12\n" },
      { "rgb.yaml", "image_topic: /user/color\ncamera_info_topic: /user/color_info\nimage_transport: compressed\n"
                    "show_gui: false\nwindow_name: User View\n" },
      { "sd.yaml", "control_rate: 10.0\nlaser_command: user_laser\n" },
      { "wp.yaml", "waypoints: []\n" },
      { "ps.yaml", "accumulation_duration: 2.5\npillar_point_threshold: 7\n" },
      { "boxes.yaml", "z_min: 0.5\nbox1_x_min: 9.0\n" },
      { "rp.yaml", "cruise_speed: 0.5\noctomap_route_frame: user_frame\n" },
      { "routes.yaml", "configuration_ready: true\nstart_y: 4.0\npillars: []\n" },
    };
  }
  static std::string file(const std::string& name) { return dir_ + "/" + name; }
  static std::string dir_;
};
// A static data member that is not inline needs this definition outside the class, or the program
// does not link.
std::string LaunchConfig::dir_;

// One roslaunch call: the launch file, the arguments on its command line, and the parameters that
// must appear in the dump with those values.
struct Case
{
  const char* launch;
  std::vector<std::string> args;  // "name:=@file" gives the user's file of that name
  Expected expected;
};

// The cases come in pairs for most launch files: first config files alone, where the file's values
// must come through, then the same files with arguments, where only the parameters named by an
// argument may change.
TEST_F(LaunchConfig, GivenFilesTakeEffectAndGivenArgumentsOverrideThem)
{
  // Values are compared as text, so they are written as the dump shows them: false and 12 without
  // quotes, and 4.0 further down, which would not match 4.
  const Expected user_gts = {
    { "/ground_target_seeker/image_topic", "/user/downward" },
    { "/ground_target_seeker/image_transport", "compressed" },
    { "/ground_target_seeker/show_gui", "false" },
    { "/ground_target_seeker/font_path", "/user/label.ttc" },
    { "/ground_target_seeker/min_radius", "12" },
  };
  const Expected user_rgb = {
    { "/rgb_monitor/image_topic", "/user/color" },          { "/rgb_monitor/camera_info_topic", "/user/color_info" },
    { "/rgb_monitor/image_transport", "compressed" },       { "/rgb_monitor/show_gui", "false" },
    { "/rgb_monitor/window_name", "User View" },
  };
  const Expected user_route = {
    { "/route_pilot/cruise_speed", "0.5" },     { "/route_pilot/octomap_route_frame", "user_frame" },
    { "/route_pilot/configuration_ready", "true" }, { "/route_pilot/start_y", "4.0" },
    { "/route_pilot/pillars", "[]" },
  };
  // Works on its own copy of base, so user_gts and the other tables stay unchanged for later
  // cases. It only replaces values of names already in base; a change under another name adds no
  // entry.
  auto with = [](Expected base, const Expected& changes) {
    for (const auto& c : changes)
      for (auto& b : base)
        if (b.first == c.first)
          b.second = c.second;
    return base;
  };
  // Puts the tables one after another for the launch file that starts several nodes. The node name
  // at the front of each parameter keeps the entries apart.
  auto joined = [](std::initializer_list<Expected> parts) {
    Expected all;
    for (const auto& p : parts)
      all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Expected user_sortie = {
    { "/sortie_director/control_rate", "10.0" },
    { "/sortie_director/laser_command", "user_laser" },
    { "/sortie_director/waypoints", "[]" },
  };
  // Two files feed the same node here: the first two values come from ps.yaml, the last two from
  // boxes.yaml, so both have to be loaded into /post_scanner.
  const Expected user_scanner = {
    { "/post_scanner/accumulation_duration", "2.5" }, { "/post_scanner/pillar_point_threshold", "7" },
    { "/post_scanner/z_min", "0.5" },                 { "/post_scanner/box1_x_min", "9.0" },
  };

  const std::vector<Case> cases = {
    { "ground_target_seeker.launch", { "config:=@gts.yaml" }, user_gts },
    { "ground_target_seeker.launch",
      { "config:=@gts.yaml", "image_topic:=/arg/downward", "image_transport:=theora", "show_gui:=true",
        "font_path:=/arg/label.ttc" },
      with(user_gts, { { "/ground_target_seeker/image_topic", "/arg/downward" },
                       { "/ground_target_seeker/image_transport", "theora" },
                       { "/ground_target_seeker/show_gui", "true" },
                       { "/ground_target_seeker/font_path", "/arg/label.ttc" } }) },
    { "rgb_monitor.launch", { "config:=@rgb.yaml" }, user_rgb },
    { "rgb_monitor.launch",
      { "config:=@rgb.yaml", "image_topic:=/arg/color", "camera_info_topic:=/arg/color_info", "image_transport:=theora",
        "show_gui:=true" },
      with(user_rgb, { { "/rgb_monitor/image_topic", "/arg/color" },
                       { "/rgb_monitor/camera_info_topic", "/arg/color_info" },
                       { "/rgb_monitor/image_transport", "theora" },
                       { "/rgb_monitor/show_gui", "true" } }) },
    { "sortie_director.launch", { "config:=@sd.yaml", "waypoints:=@wp.yaml" }, user_sortie },
    { "post_scanner.launch", { "config:=@ps.yaml", "pillar_boxes:=@boxes.yaml" }, user_scanner },
    { "route_pilot.launch", { "config:=@rp.yaml", "routes:=@routes.yaml" }, user_route },
    { "routes.launch", { "config:=@rp.yaml", "routes:=@routes.yaml", "configuration_ready:=false" },
      with(user_route, { { "/route_pilot/configuration_ready", "false" } }) },
    // The whole system given every file it loads: each reaches its program.
    { "vexa.launch",
      { "sortie_director_config:=@sd.yaml", "waypoints:=@wp.yaml", "post_scanner_config:=@ps.yaml",
        "pillar_boxes:=@boxes.yaml", "route_pilot_config:=@rp.yaml", "routes:=@routes.yaml",
        "ground_target_seeker_config:=@gts.yaml", "rgb_monitor_config:=@rgb.yaml" },
      joined({ user_sortie, user_scanner, user_route, user_gts, user_rgb }) },
    // ... and each of its arguments over them.
    { "vexa.launch",
      { "sortie_director_config:=@sd.yaml", "waypoints:=@wp.yaml", "post_scanner_config:=@ps.yaml",
        "pillar_boxes:=@boxes.yaml", "route_pilot_config:=@rp.yaml", "routes:=@routes.yaml",
        "ground_target_seeker_config:=@gts.yaml", "rgb_monitor_config:=@rgb.yaml", "route_configuration_ready:=false",
        "downward_image_topic:=/arg/downward", "downward_show_gui:=true", "font_path:=/arg/label.ttc",
        "color_image_topic:=/arg/color", "color_camera_info_topic:=/arg/color_info", "color_show_gui:=true" },
      joined({ user_sortie, user_scanner, with(user_route, { { "/route_pilot/configuration_ready", "false" } }),
               with(user_gts, { { "/ground_target_seeker/image_topic", "/arg/downward" },
                                { "/ground_target_seeker/show_gui", "true" },
                                { "/ground_target_seeker/font_path", "/arg/label.ttc" } }),
               with(user_rgb, { { "/rgb_monitor/image_topic", "/arg/color" },
                                { "/rgb_monitor/camera_info_topic", "/arg/color_info" },
                                { "/rgb_monitor/show_gui", "true" } }) }) },
  };

  for (const auto& c : cases)
  {
    // With --dump-params roslaunch prints the resolved parameters and exits, so a case costs one
    // short child process and leaves nothing running.
    std::vector<std::string> args = { "--dump-params", "vexa_core", c.launch };
    std::string shown;
    for (const auto& given : c.args)
    {
      // Turns the @ form into a real path. For "config:=@gts.yaml" the match is at 6, so substr(0,
      // 8) keeps "config:=" and substr(9) gives "gts.yaml", which file() places in the temporary
      // directory. An argument without ":=@" is passed on as written.
      const size_t at = given.find(":=@");
      args.push_back(at == std::string::npos ? given : given.substr(0, at + 2) + file(given.substr(at + 3)));
      // Failure messages show the argument in its short @ form, which does not change with the
      // random directory name.
      shown += " " + given;
    }
    int status = 0;
    const std::string dump = vexa_test::roslaunch(args, status);
    // A failed launch leaves no usable dump, so the test ends here, skipping the cases after it,
    // and prints what roslaunch wrote.
    ASSERT_EQ(status, 0) << c.launch << shown << "\n" << dump;
    const auto params = vexa_test::dumpedParams(dump);
    // Only the listed parameters are looked up. Others in the dump, such as shipped defaults, are
    // ignored, so a new parameter in a launch file does not break a case.
    for (const auto& e : c.expected)
    {
      const auto found = params.find(e.first);
      // This has to be an ASSERT: the next line dereferences the iterator, which is not allowed
      // for end().
      ASSERT_NE(found, params.end()) << c.launch << shown << ": " << e.first << " not set\n" << dump;
      EXPECT_EQ(found->second, e.second) << c.launch << shown << ": " << e.first;
    }
  }
}

TEST(LaunchArguments, RosArgsDescribesEveryArgumentAsOptional)
{
  // A launch file added to the package is covered only once its name is in this list.
  for (const char* launch : { "vexa.launch", "sortie_director.launch", "post_scanner.launch", "route_pilot.launch",
                              "routes.launch", "ground_target_seeker.launch", "rgb_monitor.launch" })
  {
    int status = 0;
    const std::string out = vexa_test::roslaunch({ "--ros-args", "vexa_core", launch }, status);
    ASSERT_EQ(status, 0) << launch << "\n" << out;
    EXPECT_NE(out.find("Optional Arguments:"), std::string::npos) << launch << "\n" << out;
    // roslaunch prints this word for an argument that has no doc attribute, so its absence shows
    // that the arguments are described.
    EXPECT_EQ(out.find("undocumented"), std::string::npos) << launch << "\n" << out;
    // roslaunch lists an argument whose default is empty as required.
    EXPECT_EQ(out.find("Required Arguments:"), std::string::npos) << launch << "\n" << out;
  }
}
}  // namespace
