// PillarDetector built in this process under a ROS master, its callbacks called directly and time
// set with ros::Time::setNow: the scan cycle, the evaluation outcomes and their log lines, the code
// and the markers, and what bad clouds do.
#include "vexa_core/pillar_detector.h"

#include "vexa_test.h"

#include <gtest/gtest.h>
#include <pcl_conversions/pcl_conversions.h>
#include <ros/callback_queue.h>
#include <ros/publication.h>
#include <ros/topic_manager.h>
#include <sensor_msgs/point_cloud2_iterator.h>
#include <std_msgs/Int32.h>
#include <visualization_msgs/MarkerArray.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>

// Reads the detector's internal state without changing it. It stands outside the unnamed namespace
// because a type in there could not be named from another header.
struct PillarDetectorTestAccess
{
  static bool accumulating(const PillarDetector& d) { return d.accumulating_; }
  static bool scanActive(const PillarDetector& d) { return d.continuous_scan_active_; }
  static ros::Time start(const PillarDetector& d) { return d.accumulation_start_; }
  // Returns a reference to the detector's own pointer, so a test can tell whether the cloud object
  // itself was replaced or only emptied.
  static const pcl::PointCloud<pcl::PointXYZ>::Ptr& cloud(const PillarDetector& d) { return d.accumulated_cloud_; }
  static const std::string& frame(const PillarDetector& d) { return d.cloud_frame_id_; }
  static int frames(const PillarDetector& d) { return d.frame_count_; }
  static double duration(const PillarDetector& d) { return d.accumulation_duration_; }
  static int threshold(const PillarDetector& d) { return d.pillar_point_threshold_; }
  // Lists the corners box by box, minimum before maximum: for b from 0 to 3, box b+1 has its
  // minimum at index 2b and its maximum at 2b+1.
  static std::vector<Eigen::Matrix<float, 4, 1, 0, 4, 1>> corners(const PillarDetector& d)
  {
    return { d.box1_min_, d.box1_max_, d.box2_min_, d.box2_max_,
             d.box3_min_, d.box3_max_, d.box4_min_, d.box4_max_ };
  }
};
using Access = PillarDetectorTestAccess;

namespace
{
using vexa_test::LogLine;
using vexa_test::formatText;
using Corner = Eigen::Matrix<float, 4, 1, 0, 4, 1>;
using Markers = visualization_msgs::MarkerArray;

// Start time of each test in seconds; the times of clouds and triggers are written as offsets from
// it.
const double kT0 = 100.0;
// Centres of the four default boxes. Box 1, for example, spans x 2.2 to 2.6, y -1.0 to -0.6 and z
// 0.2 to 1.8. They are of no use in a test that moves the boxes.
const pcl::PointXYZ kCentre[4] = { { 2.4f, -0.8f, 1.0f }, { 1.8f, -0.8f, 1.0f }, { 2.4f, -2.05f, 1.0f },
                                   { 1.8f, -2.05f, 1.0f } };

// Builds an unorganised cloud: height 1 and as many columns as points. The stamp is left unset,
// because the tests steer the detector with the ROS clock and not with message stamps.
sensor_msgs::PointCloud2::ConstPtr message(const std::vector<pcl::PointXYZ>& pts, const std::string& frame = "camera_init",
                                           bool dense = true)
{
  pcl::PointCloud<pcl::PointXYZ> c;
  for (const auto& p : pts)
    c.push_back(p);
  c.is_dense = dense;
  auto msg = boost::make_shared<sensor_msgs::PointCloud2>();
  pcl::toROSMsg(c, *msg);
  // Set after toROSMsg(), which overwrites the header with the one of the PCL cloud.
  msg->header.frame_id = frame;
  return msg;
}

// `per_box[i]` points at the centre of box i+1, plus two points outside every box that fix the
// cloud's range to X[-1, 3] Y[-3, 0] Z[0, 2].
std::vector<pcl::PointXYZ> boxPoints(const std::array<int, 4>& per_box)
{
  // These two points count towards the total but towards no box: { 20, 0, 20, 0 } gives 42 points,
  // with 20 each in boxes 1 and 3.
  std::vector<pcl::PointXYZ> pts{ { -1.0f, -3.0f, 0.0f }, { 3.0f, 0.0f, 2.0f } };
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < per_box[b]; ++i)
      pts.push_back(kCentre[b]);
  return pts;
}

// The colour escape sequences are part of the logged text, so the comparison has to include them.
const char* kReady = "\033[1;36m[RADAR] Absolute Vision Radar Online. Frames locked.\033[0m";
const char* kTriggered = "[RADAR] Triggered. Hover and scan continuously until a valid combination is found.";
const char* kIgnored = "[RADAR] Trigger ignored: continuous scan is active.";
const char* kEmpty = "[RADAR] Empty scan. Starting another accumulation.";
const char* kRange = "[RADAR] Cloud range X[-1.00, 3.00] Y[-3.00, 0.00] Z[0.00, 2.00].";
const char* kRightOnly = "[RADAR] A right-column pillar was detected, but no left-column pillar passed the threshold.";
const char* kNoCombination =
    "[RADAR] No valid pillar combination. Check ROI coordinates, point-cloud frame and threshold.";

// The code is padded to two digits, so 0 is printed as [00].
std::string valid(int code)
{
  return formatText("\033[1;32m[RADAR] Valid combination found. Dispatching Code: [%02d]\033[0m", code);
}
std::string invalid(int code)
{
  return formatText("[RADAR] Invalid combination [%02d]. Aircraft remains hovering; rescanning automatically.", code);
}
std::string counts(unsigned long b1, unsigned long b2, unsigned long b3, unsigned long b4, int threshold)
{
  return formatText("[RADAR] ROI counts: box1=%lu box2=%lu box3=%lu box4=%lu; threshold=%d.", b1, b2, b3, b4,
                    threshold);
}

// Holds one detector and calls its callbacks directly, so nothing happens between two lines of a
// test. Log lines and internal state can be checked right after a call; published messages need
// deliver() first.
class Scanner : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The detector reads its parameters from this node's private namespace, which is shared by the
    // tests of the process. Without the deletion a threshold set by one test would reach the next.
    ros::param::del(ros::this_node::getName());
    // Must come before the recorders are made, since a subscription takes the queue its node
    // handle has at that moment. Messages then wait in queue_ until deliver() is called.
    nh_.setCallbackQueue(&queue_);
    results_.reset(new vexa_test::Recorder<std_msgs::Int32>(nh_, "/vexa/detection_result"));
    setNow(kT0);
  }

  void setNow(double t) { ros::Time::setNow(ros::Time(t)); }

  // Builds the detector with these private parameters.
  void build(const std::map<std::string, XmlRpc::XmlRpcValue>& params = {})
  {
    // The old detector goes before the new one is constructed, so that two never share the topics.
    detector_.reset();
    // Parameters are set before construction because the detector reads them there. Those from an
    // earlier build() in the same test stay set unless the test deletes them.
    for (const auto& p : params)
      ros::param::set("~" + p.first, p.second);
    detector_.reset(new PillarDetector);
  }

  // Not part of SetUp(), because markers are published only while somebody subscribes; a test that
  // wants them calls this before the trigger.
  void subscribeMarkers() { markers_.reset(new vexa_test::Recorder<Markers>(nh_, "/vexa/pillar_markers")); }

  void trigger() { detector_->triggerCallback(boost::make_shared<std_msgs::Empty>()); }
  // The clock is moved first, as the detector takes the current time to decide whether the
  // accumulation is over.
  void cloudAt(double t, const sensor_msgs::PointCloud2::ConstPtr& msg)
  {
    setNow(t);
    detector_->pointCloudCallback(msg);
  }
  // The detector publishes shared messages, which reach subscribers of this process at once (no
  // serialisation, no network thread); this hands everything published so far to the recorders.
  void deliver() { queue_.callAvailable(); }

  // Pairs of level and text for the [RADAR] lines, oldest first, since the last log_.clear().
  std::vector<std::pair<std::string, std::string>> lines() const
  {
    return vexa_test::taggedLines(log_.lines(), "[RADAR]");
  }

  // Members are destroyed in reverse order: the detector first, then the recorders, and the queue
  // last, after everything that could still put a callback into it.
  ros::CallbackQueue queue_;
  ros::NodeHandle nh_;
  vexa_test::LogCapture log_;
  std::unique_ptr<vexa_test::Recorder<std_msgs::Int32>> results_;
  std::unique_ptr<vexa_test::Recorder<Markers>> markers_;
  std::unique_ptr<PillarDetector> detector_;
};

TEST_F(Scanner, StartsWithTheReadyLineAndTheDefaultParameters)
{
  build();
  EXPECT_EQ(lines(), (decltype(lines()){ { "INFO", kReady } }));
  EXPECT_EQ(Access::duration(*detector_), 1.0);
  EXPECT_EQ(Access::threshold(*detector_), 50);
  // Minimum and maximum of box 1, then of boxes 2 to 4. The fourth component is the 1 of
  // homogeneous coordinates.
  const std::vector<Corner> expected = {
    Corner(2.2f, -1.0f, 0.2f, 1), Corner(2.6f, -0.6f, 1.8f, 1), Corner(1.6f, -1.0f, 0.2f, 1),
    Corner(2.0f, -0.6f, 1.8f, 1), Corner(2.2f, -2.25f, 0.2f, 1), Corner(2.6f, -1.85f, 1.8f, 1),
    Corner(1.6f, -2.25f, 0.2f, 1), Corner(2.0f, -1.85f, 1.8f, 1),
  };
  EXPECT_EQ(Access::corners(*detector_), expected);
  EXPECT_FALSE(Access::accumulating(*detector_));
  EXPECT_FALSE(Access::scanActive(*detector_));
  EXPECT_TRUE(Access::cloud(*detector_)->empty());
}

TEST_F(Scanner, EveryParameterGoesToItsOwnPlace)
{
  std::map<std::string, XmlRpc::XmlRpcValue> p;
  p["accumulation_duration"] = 2.5;
  p["pillar_point_threshold"] = 7;
  p["z_min"] = 0.1;
  p["z_max"] = 2.1;
  const char* names[16] = { "box1_x_min", "box1_x_max", "box1_y_min", "box1_y_max", "box2_x_min", "box2_x_max",
                            "box2_y_min", "box2_y_max", "box3_x_min", "box3_x_max", "box3_y_min", "box3_y_max",
                            "box4_x_min", "box4_x_max", "box4_y_min", "box4_y_max" };
  // Every value from 10 to 25 is used once, so two swapped parameters cannot go unnoticed.
  for (int i = 0; i < 16; ++i)
    p[names[i]] = 10.0 + i;
  build(p);
  EXPECT_EQ(Access::duration(*detector_), 2.5);
  EXPECT_EQ(Access::threshold(*detector_), 7);
  const auto c = Access::corners(*detector_);
  for (int b = 0; b < 4; ++b)
  {
    // Box 2 has b = 1 and base 14: x from 14 to 15 and y from 16 to 17. That makes its minimum
    // corner (14, 16, 0.1) and its maximum corner (15, 17, 2.1).
    const float base = 10.0f + 4 * b;
    EXPECT_EQ(c[2 * b], Corner(base, base + 2, 0.1f, 1)) << "box " << b + 1;
    EXPECT_EQ(c[2 * b + 1], Corner(base + 1, base + 3, 2.1f, 1)) << "box " << b + 1;
  }
}

TEST_F(Scanner, CloudsOutsideAScanAreDroppedSilently)
{
  build();
  log_.clear();
  // The same occupancy would give code 13 during a scan, so the silence comes from the missing
  // trigger and not from the points.
  cloudAt(kT0 + 5, message(boxPoints({ 60, 0, 60, 0 })));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(Access::cloud(*detector_)->empty());
  EXPECT_EQ(Access::frames(*detector_), 0);
  EXPECT_TRUE(Access::frame(*detector_).empty());
}

TEST_F(Scanner, SecondTriggerIsIgnoredAndTheAccumulationEndsAtTheFirstCloudAfterTheDuration)
{
  build();
  log_.clear();
  trigger();  // at 100.0
  EXPECT_TRUE(Access::scanActive(*detector_));
  EXPECT_TRUE(Access::accumulating(*detector_));
  EXPECT_EQ(Access::start(*detector_), ros::Time(kT0));

  cloudAt(kT0 + 0.3, message(boxPoints({ 20, 0, 20, 0 })));
  setNow(kT0 + 0.5);
  trigger();
  EXPECT_EQ(Access::start(*detector_), ros::Time(kT0));
  EXPECT_EQ(Access::frames(*detector_), 1);
  // One millisecond short of the duration: this cloud is added, but nothing is evaluated yet.
  cloudAt(kT0 + 0.999, message(boxPoints({ 20, 0, 20, 0 })));
  EXPECT_TRUE(Access::accumulating(*detector_));  // 1.0 s from the first trigger, not the second
  // The cloud that reaches the duration is evaluated with the others: 3 x 20 = 60 points per box.
  cloudAt(kT0 + 1.0, message(boxPoints({ 20, 0, 20, 0 })));
  deliver();

  // The frame line appears once, at the first cloud, and the ignored trigger lies between the
  // first and second cloud. Three clouds of 42 points make 126.
  const decltype(lines()) expected = {
    { "INFO", kTriggered },
    { "INFO", "[RADAR] PointCloud frame_id='camera_init', width=42, height=1." },
    { "WARN", kIgnored },
    { "INFO", "[RADAR] Accumulated 3 frames, 126 points, frame='camera_init'." },
    { "INFO", kRange },
    { "INFO", counts(60, 0, 60, 0, 50) },
    { "INFO", valid(13) },
  };
  EXPECT_EQ(lines(), expected);
  ASSERT_EQ(results_->size(), 1u);
  EXPECT_EQ(results_->messages()[0].data, 13);
}

TEST_F(Scanner, DurationZeroEvaluatesTheFirstCloudAlone)
{
  build({ { "accumulation_duration", XmlRpc::XmlRpcValue(0.0) } });
  trigger();
  log_.clear();
  // The cloud comes at the very time of the trigger: an elapsed time of 0 already reaches a
  // duration of 0. The 50 points per box equal the default threshold, so boxes 2 and 4 are
  // occupied.
  cloudAt(kT0, message(boxPoints({ 0, 50, 0, 50 })));
  deliver();
  ASSERT_GE(lines().size(), 2u);
  EXPECT_EQ(lines()[1].second, "[RADAR] Accumulated 1 frames, 102 points, frame='camera_init'.");
  ASSERT_EQ(results_->size(), 1u);
  EXPECT_EQ(results_->messages()[0].data, 24);
}

// One accumulation per row: occupancy (60 points occupy, 49 do not at the default threshold 50),
// the code's log lines in order, and whether it is published or rescanned.
TEST_F(Scanner, EachOccupancyGivesItsCodeAndItsLogLines)
{
  struct Row
  {
    std::array<int, 4> per_box;
    int code;
    const char* reason;  // the code-0 warning, if any
  };
  // The first digit is 1 if box 1 is occupied, otherwise 2 if box 2 is; the second is 3 for box 3,
  // otherwise 4 for box 4. All four occupied therefore give 13, and { 49, 60, 0, 60 } gives 24.
  // Without a second digit the code is 10 or 20, which is invalid but has no reason line. Without
  // a first digit the code is 0, even when box 3 or 4 is occupied.
  const Row rows[] = {
    { { 60, 60, 60, 60 }, 13, nullptr }, { { 60, 0, 49, 60 }, 14, nullptr }, { { 0, 60, 60, 60 }, 23, nullptr },
    { { 49, 60, 0, 60 }, 24, nullptr },  { { 60, 60, 0, 0 }, 10, nullptr },  { { 0, 60, 49, 49 }, 20, nullptr },
    { { 0, 0, 60, 60 }, 0, kRightOnly }, { { 49, 0, 0, 60 }, 0, kRightOnly }, { { 49, 49, 49, 49 }, 0, kNoCombination },
  };
  // One detector serves all rows, so each row also shows that the one before left nothing behind.
  build();
  for (const Row& r : rows)
  {
    SCOPED_TRACE(::testing::Message() << "code " << r.code);
    results_->clear();
    log_.clear();
    // A valid code ends the scan and the next row needs a trigger. After an invalid code the scan
    // is still active, and a trigger would only add the "ignored" warning. Here the first five
    // rows trigger and the last four go on rescanning.
    const bool triggered = !Access::scanActive(*detector_);  // after a valid code; else rescanning
    if (triggered)
      trigger();
    // Taken from the detector, because a rescan starts at the time of the previous row's cloud and
    // not at a trigger.
    const ros::Time start = Access::start(*detector_);
    const auto pts = boxPoints(r.per_box);
    cloudAt(start.toSec() + 1.0, message(pts));
    deliver();

    // Built in the order the detector logs: trigger, frame, accumulation, range, counts, reason if
    // there is one, outcome.
    decltype(lines()) expected;
    if (triggered)
      expected.push_back({ "INFO", kTriggered });
    expected.push_back({ "INFO", "[RADAR] PointCloud frame_id='camera_init', width=" + std::to_string(pts.size()) +
                                     ", height=1." });
    expected.push_back(
        { "INFO", formatText("[RADAR] Accumulated 1 frames, %zu points, frame='camera_init'.", pts.size()) });
    expected.push_back({ "INFO", kRange });
    expected.push_back({ "INFO", counts(r.per_box[0], r.per_box[1], r.per_box[2], r.per_box[3], 50) });
    if (r.reason)
      expected.push_back({ "WARN", r.reason });
    if (r.code == 13 || r.code == 14 || r.code == 23 || r.code == 24)
    {
      expected.push_back({ "INFO", valid(r.code) });
      EXPECT_EQ(lines(), expected);
      ASSERT_EQ(results_->size(), 1u);
      EXPECT_EQ(results_->messages()[0].data, r.code);
      EXPECT_FALSE(Access::scanActive(*detector_));
      EXPECT_FALSE(Access::accumulating(*detector_));
      EXPECT_TRUE(Access::cloud(*detector_)->empty());
    }
    else
    {
      expected.push_back({ "WARN", invalid(r.code) });
      EXPECT_EQ(lines(), expected);
      // An invalid code is only logged; nothing goes out on the result topic.
      EXPECT_EQ(results_->size(), 0u);
      EXPECT_TRUE(Access::scanActive(*detector_));
      EXPECT_TRUE(Access::accumulating(*detector_));
      EXPECT_EQ(Access::start(*detector_), ros::Time::now());  // rescanning at once
      EXPECT_TRUE(Access::cloud(*detector_)->empty());
    }
  }
  EXPECT_EQ(invalid(0), "[RADAR] Invalid combination [00]. Aircraft remains hovering; rescanning automatically.");
}

TEST_F(Scanner, ThresholdEdges)
{
  struct Case
  {
    int threshold;
    std::array<int, 4> per_box;
    int code;
  };
  // In the second case boxes 3 and 4 reach 51 but box 1 has 50, so no left-hand box is occupied
  // and the code is 0. In the last one even 90 points do not occupy a box.
  const Case cases[] = {
    { 50, { 50, 0, 50, 0 }, 13 },   // a count equal to the threshold is occupied
    { 51, { 50, 0, 51, 51 }, 0 },   // one below: box 1 free
    { 0, { 0, 0, 0, 0 }, 13 },      // 0: every box occupied, even empty ones
    { -5, { 90, 90, 90, 90 }, 0 },  // negative: no box is ever occupied
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold);
    ros::param::del(ros::this_node::getName());
    build({ { "pillar_point_threshold", XmlRpc::XmlRpcValue(c.threshold) } });
    setNow(kT0);
    results_->clear();
    trigger();
    log_.clear();
    cloudAt(kT0 + 1.0, message(boxPoints(c.per_box)));
    deliver();
    const auto l = lines();
    // The log was cleared after the trigger, so index 0 is the frame line, 1 the accumulation, 2
    // the range and 3 the counts. Index 4 is the reason if there is one, and the outcome comes
    // last.
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[3].second, counts(c.per_box[0], c.per_box[1], c.per_box[2], c.per_box[3], c.threshold));
    if (c.code == 13)
    {
      EXPECT_EQ(l.back().second, valid(13));
      ASSERT_EQ(results_->size(), 1u);
      EXPECT_EQ(results_->messages()[0].data, 13);
    }
    else
    {
      EXPECT_EQ(l.back().second, invalid(0));
      EXPECT_EQ(results_->size(), 0u);
    }
    if (c.threshold < 0)
    {
      // The reason is "no combination" and not "right column only", which proves that boxes 3 and
      // 4 are free as well.
      EXPECT_EQ(l[4].second, kNoCombination);
    }
  }
}

TEST_F(Scanner, EmptyAccumulationOnlyWarnsAndStartsAgain)
{
  build();
  subscribeMarkers();
  trigger();
  deliver();
  // Drops the markers of the trigger, so that what is counted below belongs to the new
  // accumulation.
  markers_->clear();
  log_.clear();
  // An empty cloud within the duration logs its frame but decides nothing; the one at 1.2 s ends
  // the accumulation, still with no points.
  cloudAt(kT0 + 0.5, message({}));
  cloudAt(kT0 + 1.2, message({}, "lidar"));
  deliver();
  const decltype(lines()) expected = {
    { "INFO", "[RADAR] PointCloud frame_id='camera_init', width=0, height=1." },
    { "WARN", "[RADAR] PointCloud frame changed: 'camera_init' -> 'lidar'." },
    { "WARN", kEmpty },
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_TRUE(Access::scanActive(*detector_));
  EXPECT_TRUE(Access::accumulating(*detector_));
  // The new accumulation runs from the cloud that ended the old one, not from the moment the
  // duration expired.
  EXPECT_EQ(Access::start(*detector_), ros::Time(kT0 + 1.2));
  EXPECT_EQ(Access::frames(*detector_), 0);
  // Only the all-free markers of the new accumulation, in the fallback frame.
  ASSERT_EQ(markers_->size(), 1u);
  const auto arrays = markers_->messages();
  for (const auto& m : arrays[0].markers)
  {
    EXPECT_EQ(m.header.frame_id, "camera_init");
    EXPECT_EQ(m.color.r, 1.0f);
  }
  // The next accumulation logs its frame line again at its first cloud.
  log_.clear();
  // The frame was forgotten at the restart. Otherwise "lidar" would be the known frame and no line
  // would be logged.
  cloudAt(kT0 + 1.3, message({ kCentre[0] }, "lidar"));
  EXPECT_EQ(lines(), (decltype(lines()){ { "INFO", "[RADAR] PointCloud frame_id='lidar', width=1, height=1." } }));
}

TEST_F(Scanner, ValidCodeIsPublishedOnceAndTheScanEnds)
{
  build();
  subscribeMarkers();
  trigger();
  cloudAt(kT0 + 1.0, message(boxPoints({ 0, 60, 0, 60 }), "lidar"));
  cloudAt(kT0 + 1.1, message(boxPoints({ 60, 60, 60, 60 })));  // after the scan: changes nothing
  cloudAt(kT0 + 2.5, message(boxPoints({ 60, 60, 60, 60 })));
  deliver();
  ASSERT_EQ(results_->size(), 1u);
  EXPECT_EQ(results_->messages()[0].data, 24);
  EXPECT_FALSE(Access::scanActive(*detector_));
  EXPECT_TRUE(Access::cloud(*detector_)->empty());
  // All free at the trigger, then the occupancy in the clouds' frame, which stays the last.
  const auto arrays = markers_->messages();
  // One array from the trigger and one from the evaluation; the two later clouds added none.
  ASSERT_EQ(arrays.size(), 2u);
  const bool occupied[4] = { false, true, false, true };
  for (int i = 0; i < 4; ++i)
  {
    EXPECT_EQ(arrays[0].markers[i].header.frame_id, "camera_init");
    EXPECT_EQ(arrays[1].markers[i].header.frame_id, "lidar");
    EXPECT_EQ(arrays[1].markers[i].color.g, occupied[i] ? 1.0f : 0.0f) << i;
    EXPECT_EQ(arrays[1].markers[i].color.a, occupied[i] ? 0.8f : 0.3f) << i;
  }

  // A new trigger starts a new scan.
  log_.clear();
  setNow(kT0 + 3);
  trigger();
  EXPECT_EQ(lines(), (decltype(lines()){ { "INFO", kTriggered } }));
  EXPECT_EQ(Access::start(*detector_), ros::Time(kT0 + 3));
}

TEST_F(Scanner, InvalidCodeShowsItsOccupancyThenAllFreeInTheFallbackFrame)
{
  build();
  subscribeMarkers();
  trigger();
  deliver();
  markers_->clear();
  // Only box 1 is occupied, so the code is 10 and the detector rescans in the same call.
  cloudAt(kT0 + 1.0, message(boxPoints({ 60, 0, 0, 0 }), "lidar"));
  deliver();
  const auto arrays = markers_->messages();
  // The first array shows the result that was just evaluated. The second comes from the restart,
  // which has no cloud yet and so uses the fallback frame again.
  ASSERT_EQ(arrays.size(), 2u);
  for (int i = 0; i < 4; ++i)
  {
    EXPECT_EQ(arrays[0].markers[i].header.frame_id, "lidar");
    EXPECT_EQ(arrays[0].markers[i].color.g, i == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(arrays[1].markers[i].header.frame_id, "camera_init");
    EXPECT_EQ(arrays[1].markers[i].color.r, 1.0f);
    EXPECT_EQ(arrays[1].markers[i].color.a, 0.3f);
  }
  EXPECT_EQ(results_->size(), 0u);
  EXPECT_TRUE(Access::accumulating(*detector_));
}

TEST_F(Scanner, MarkersAreTheFourDefaultCubes)
{
  build();
  subscribeMarkers();
  setNow(kT0 + 0.25);
  trigger();
  deliver();
  ASSERT_EQ(markers_->size(), 1u);
  const auto m = markers_->messages()[0].markers;
  ASSERT_EQ(m.size(), 4u);
  // Midpoints of the default corners: for box 1, (2.2 + 2.6) / 2 = 2.4 and (-1.0 - 0.6) / 2 =
  // -0.8. The heights 0.2 to 1.8 give the centre 1.0 and the size 1.6 checked below.
  const double centre[4][2] = { { 2.4, -0.8 }, { 1.8, -0.8 }, { 2.4, -2.05 }, { 1.8, -2.05 } };
  for (int i = 0; i < 4; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(m[i].header.stamp, ros::Time(kT0 + 0.25));
    EXPECT_EQ(m[i].ns, "roi");
    // Ids run from 1 to 4. Namespace and id together identify a marker, so a later array replaces
    // these cubes instead of adding new ones.
    EXPECT_EQ(m[i].id, i + 1);
    EXPECT_EQ(m[i].type, visualization_msgs::Marker::CUBE);
    EXPECT_EQ(m[i].action, visualization_msgs::Marker::ADD);
    EXPECT_NEAR(m[i].pose.position.x, centre[i][0], 1e-6);
    EXPECT_NEAR(m[i].pose.position.y, centre[i][1], 1e-6);
    EXPECT_NEAR(m[i].pose.position.z, 1.0, 1e-6);
    EXPECT_NEAR(m[i].scale.x, 0.4, 1e-6);
    EXPECT_NEAR(m[i].scale.y, 0.4, 1e-6);
    EXPECT_NEAR(m[i].scale.z, 1.6, 1e-6);
    EXPECT_EQ(m[i].pose.orientation.x, 0.0);
    EXPECT_EQ(m[i].pose.orientation.y, 0.0);
    EXPECT_EQ(m[i].pose.orientation.z, 0.0);
    EXPECT_EQ(m[i].pose.orientation.w, 0.0);
    EXPECT_EQ(m[i].color.r, 1.0f);
    EXPECT_EQ(m[i].color.g, 0.0f);
    EXPECT_EQ(m[i].color.b, 0.0f);
    // A lifetime of zero means that the cube stays until it is replaced.
    EXPECT_EQ(m[i].lifetime, ros::Duration(0));
    EXPECT_FALSE(m[i].frame_locked);
  }
}

// roscpp counts every publish() on a topic without subscribers by advancing the publication's
// sequence number (nothing else happens to the message); an unchanged number shows that nothing
// was published at all.
uint32_t publishCount(const std::string& topic)
{
  // The topic must already be advertised: the lookup returns a null pointer for an unknown one,
  // and it is dereferenced here.
  return ros::TopicManager::instance()->lookupPublication(topic)->getSequence();
}

TEST_F(Scanner, NoMarkersWithoutASubscriber)
{
  // The counter does move for a publish nobody hears.
  ros::Publisher probe = nh_.advertise<std_msgs::Int32>("/post_scanner_test/probe", 1);
  const uint32_t probe_before = publishCount("/post_scanner_test/probe");
  probe.publish(std_msgs::Int32());
  ASSERT_EQ(publishCount("/post_scanner_test/probe"), probe_before + 1);

  build();
  // Read after build(), because the detector advertises the topic in its constructor.
  const uint32_t before = publishCount("/vexa/pillar_markers");
  trigger();
  cloudAt(kT0 + 1.0, message(boxPoints({ 60, 0, 0, 0 })));  // invalid: occupancy and all-free arrays
  EXPECT_EQ(publishCount("/vexa/pillar_markers"), before);
  EXPECT_TRUE(Access::accumulating(*detector_));

  // Once a display is there, the next accumulation's arrays reach it.
  subscribeMarkers();
  // The invalid result at 1.0 s started a new accumulation, which this cloud ends one second
  // later. It again brings two arrays: the occupancy and the all-free one.
  cloudAt(kT0 + 2.0, message(boxPoints({ 60, 0, 0, 0 })));
  deliver();
  EXPECT_EQ(markers_->size(), 2u);
}

TEST_F(Scanner, CloudWithoutXyzFieldsIsDroppedWithAWarning)
{
  build();
  trigger();
  cloudAt(kT0 + 0.5, message(boxPoints({ 30, 0, 30, 0 })));
  log_.clear();
  auto xy = boost::make_shared<sensor_msgs::PointCloud2>();
  xy->header.frame_id = "other";
  sensor_msgs::PointCloud2Modifier mod(*xy);
  mod.setPointCloud2Fields(2, "x", 1, sensor_msgs::PointField::FLOAT32, "y", 1, sensor_msgs::PointField::FLOAT32);
  mod.resize(100);  // all zeros: with z taken as 0 nothing would be counted, but (0, 0, 0) would be added
  // Comes after the duration is over, so an accepted cloud would have ended the accumulation here.
  cloudAt(kT0 + 1.5, xy);
  EXPECT_EQ(lines(), (decltype(lines()){
                         { "WARN", "[RADAR] Cloud dropped: no float32 x, y and z fields (frame_id='other')." } }));
  EXPECT_TRUE(Access::accumulating(*detector_));  // the dropped cloud does not end the accumulation
  EXPECT_EQ(Access::frames(*detector_), 1);
  EXPECT_EQ(Access::frame(*detector_), "camera_init");
  // Still the two range points and the 60 box points of the first cloud.
  EXPECT_EQ(Access::cloud(*detector_)->size(), 62u);

  auto truncated = boost::make_shared<sensor_msgs::PointCloud2>(*message(boxPoints({ 30, 0, 30, 0 })));
  truncated->data.resize(truncated->data.size() / 2);
  log_.clear();
  // Only 0.1 s after the previous warning, yet this one is logged: a different reason for dropping
  // a cloud is not held back by the earlier one.
  cloudAt(kT0 + 1.6, truncated);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].first, "WARN");
  EXPECT_EQ(Access::frames(*detector_), 1);

  // The first good cloud after the duration ends the accumulation: 30 + 30 = 60 points in boxes 1
  // and 3, hence 13.
  cloudAt(kT0 + 1.7, message(boxPoints({ 30, 0, 30, 0 })));
  deliver();
  ASSERT_EQ(results_->size(), 1u);
  EXPECT_EQ(results_->messages()[0].data, 13);
}

TEST_F(Scanner, SingleRowCloudWithoutRowStepIsCounted)
{
  // Unorganised clouds of some drivers leave row_step 0; their one row is complete all the same.
  build();
  trigger();
  // message() returns a pointer to const, so the cloud is copied before a field is changed.
  auto msg = boost::make_shared<sensor_msgs::PointCloud2>(*message(boxPoints({ 0, 60, 0, 60 })));
  msg->row_step = 0;
  cloudAt(kT0 + 1.0, msg);
  deliver();
  ASSERT_EQ(results_->size(), 1u);
  EXPECT_EQ(results_->messages()[0].data, 24);
  EXPECT_FALSE(Access::scanActive(*detector_));
}

TEST_F(Scanner, BadCloudsWarnAtOnceThenAtMostOnceASecond)
{
  struct Case
  {
    const char* what;
    std::function<void(sensor_msgs::PointCloud2&)> spoil;
    std::string warning;
  };
  // 62 points of 16 bytes each.
  const Case cases[] = {
    { "big-endian", [](sensor_msgs::PointCloud2& m) { m.is_bigendian = true; },
      "[RADAR] Cloud dropped: its data is big-endian and would be read as little-endian (frame_id='camera_init')." },
    { "overlapping rows",
      [](sensor_msgs::PointCloud2& m) {
        // The same 62 points as two rows of 31. A row needs 31 x 16 = 496 bytes, far more than the
        // step of 100.
        m.width = 31;
        m.height = 2;
        m.row_step = 100;
      },
      "[RADAR] Cloud dropped: row_step 100 is shorter than a row of 31 points of 16 bytes, so its 2 rows overlap "
      "(frame_id='camera_init')." },
    { "short data", [](sensor_msgs::PointCloud2& m) { m.data.resize(m.data.size() - 1); },
      "[RADAR] Cloud dropped: its data is shorter than its width, height and steps (frame_id='camera_init')." },
    { "no z", [](sensor_msgs::PointCloud2& m) { m.fields.pop_back(); },
      "[RADAR] Cloud dropped: no float32 x, y and z fields (frame_id='camera_init')." },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    setNow(kT0);
    // A new detector for each case, with the clock set back to kT0, so each case sees its first
    // warning at the same time.
    build();
    trigger();
    log_.clear();
    auto bad = boost::make_shared<sensor_msgs::PointCloud2>(*message(boxPoints({ 30, 0, 30, 0 })));
    // The "no z" case removes the last field, so it is a valid test only while z is that field.
    ASSERT_EQ(bad->fields.back().name, "z");
    c.spoil(*bad);
    // The LiDAR's 10 Hz for 2 s: the first line at once, then one a second.
    for (int i = 0; i <= 20; ++i)
      cloudAt(kT0 + 0.1 * i, bad);
    const auto warned = log_.lines();
    // 21 clouds at 0.0 to 2.0 s give warnings at 0, 1 and 2 s; the other 18 stay silent.
    ASSERT_EQ(warned.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
      EXPECT_EQ(warned[i].level, "WARN");
      EXPECT_EQ(warned[i].text, c.warning);
      EXPECT_DOUBLE_EQ(warned[i].time, kT0 + i);
    }
    // None of them counted: the next good cloud alone ends the accumulation.
    EXPECT_TRUE(Access::accumulating(*detector_));
    EXPECT_EQ(Access::frames(*detector_), 0);
    // The recorder is not cleared between cases, so the result is counted relative to what it
    // already holds.
    const std::size_t results = results_->size();
    cloudAt(kT0 + 2.05, message(boxPoints({ 60, 0, 60, 0 })));
    const auto l = lines();
    ASSERT_GE(l.size(), 5u);
    // Index 4 because the three warnings and the frame line come first. The 122 points are the 120
    // in the boxes and the two range points, all from this one cloud.
    EXPECT_EQ(l[4].second, "[RADAR] Accumulated 1 frames, 122 points, frame='camera_init'.");
    deliver();
    ASSERT_EQ(results_->size(), results + 1);
    EXPECT_EQ(results_->messages().back().data, 13);
  }
}

TEST_F(Scanner, NonFinitePointsAreNeverCounted)
{
  // With a threshold of 1, a single point counted by mistake would already occupy a box and change
  // the code.
  build({ { "pillar_point_threshold", XmlRpc::XmlRpcValue(1) } });
  trigger();
  log_.clear();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Marked dense although it holds NaN: without filtering, CropBox would count the NaN point in
  // every box and the result would be 13.
  std::vector<pcl::PointXYZ> pts = boxPoints({ 0, 1, 0, 1 });
  // The three points have no finite coordinate at all, only y missing, and only x infinite. One
  // bad coordinate must be enough to reject a point.
  pts.push_back({ nan, nan, nan });
  pts.push_back({ 2.4f, nan, 1.0f });
  pts.push_back({ inf, -0.8f, 1.0f });
  cloudAt(kT0 + 1.0, message(pts, "camera_init", true));
  deliver();
  const auto l = lines();
  ASSERT_GE(l.size(), 5u);
  // Of the seven points, the two range points and those in boxes 2 and 4 are left. The unchanged
  // range in the next check shows that the infinite x did not get into it either.
  EXPECT_EQ(l[1].second, "[RADAR] Accumulated 1 frames, 4 points, frame='camera_init'.");
  EXPECT_EQ(l[2].second, kRange);
  EXPECT_EQ(l[3].second, counts(0, 1, 0, 1, 1));
  ASSERT_EQ(results_->size(), 1u);
  EXPECT_EQ(results_->messages()[0].data, 24);
}

TEST_F(Scanner, FrameChangeWarnsOldThenNewAndKeepsBothClouds)
{
  build();
  subscribeMarkers();
  trigger();
  log_.clear();
  cloudAt(kT0 + 0.1, message(boxPoints({ 30, 0, 0, 30 }), "a"));
  cloudAt(kT0 + 0.2, message(boxPoints({ 30, 0, 0, 30 }), "a"));
  // The last cloud has no points in the boxes, so the 60 points in boxes 1 and 4 must come from
  // the two clouds in frame 'a'.
  cloudAt(kT0 + 1.0, message(boxPoints({ 0, 0, 0, 0 }), "b"));
  deliver();
  const auto l = lines();
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l[0], std::make_pair(std::string("INFO"), std::string("[RADAR] PointCloud frame_id='a', width=62, height=1.")));
  EXPECT_EQ(l[1], std::make_pair(std::string("WARN"), std::string("[RADAR] PointCloud frame changed: 'a' -> 'b'.")));
  // 62 + 62 + 2 = 126 points: nothing is thrown away at the change, and the newest frame names the
  // whole accumulation.
  EXPECT_EQ(l[2].second, "[RADAR] Accumulated 3 frames, 126 points, frame='b'.");
  EXPECT_EQ(l[4].second, counts(60, 0, 0, 60, 50));
  ASSERT_EQ(results_->size(), 1u);
  EXPECT_EQ(results_->messages()[0].data, 14);
  EXPECT_EQ(markers_->messages().back().markers[0].header.frame_id, "b");
}

TEST_F(Scanner, CloudsWithoutAFrameLogTheirFrameLineEachAndMarkInTheFallbackFrame)
{
  build();
  subscribeMarkers();
  trigger();
  deliver();
  markers_->clear();
  log_.clear();
  cloudAt(kT0 + 0.5, message({ kCentre[0] }, ""));
  cloudAt(kT0 + 1.0, message({ kCentre[0] }, ""));
  deliver();
  const auto l = lines();
  ASSERT_GE(l.size(), 3u);
  const std::pair<std::string, std::string> frame_line("INFO", "[RADAR] PointCloud frame_id='', width=1, height=1.");
  // An empty name looks the same as no frame seen yet, so the line comes again with the second
  // cloud and no change of frame is reported.
  EXPECT_EQ(l[0], frame_line);
  EXPECT_EQ(l[1], frame_line);
  EXPECT_EQ(l[2].second, "[RADAR] Accumulated 2 frames, 2 points, frame=''.");
  const auto arrays = markers_->messages();
  ASSERT_GE(arrays.size(), 1u);
  for (const auto& m : arrays[0].markers)
    EXPECT_EQ(m.header.frame_id, "camera_init");
}

TEST_F(Scanner, RescansReuseTheSameCloudStorage)
{
  build();
  trigger();
  // A raw pointer, so that the test does not itself keep the cloud alive.
  const auto* cloud = Access::cloud(*detector_).get();
  double t = kT0;
  const auto pts = message(boxPoints({ 60, 0, 0, 0 }));  // code 10 every time: rescans without end
  // One full accumulation: a cloud at half the duration, and one that reaches it and starts the
  // next. Each holds 2 x 62 = 124 points.
  auto rescanOnce = [&] {
    cloudAt(t += 0.5, pts);
    EXPECT_TRUE(Access::accumulating(*detector_));
    cloudAt(t += 0.5, pts);  // ends the accumulation: code 10, rescan
    EXPECT_EQ(Access::start(*detector_), ros::Time(t));
  };
  // The first rounds let the buffers grow to their working size; only after that must they stay
  // the same.
  rescanOnce();
  rescanOnce();
  const size_t capacity = Access::cloud(*detector_)->points.capacity();
  const auto* storage = Access::cloud(*detector_)->points.data();
  for (int scan = 0; scan < 50; ++scan)
  {
    rescanOnce();
    EXPECT_EQ(Access::cloud(*detector_).get(), cloud);
    EXPECT_EQ(Access::cloud(*detector_)->points.capacity(), capacity);
    // The same address as well as the same capacity: a buffer released and allocated anew at equal
    // size would most likely show here.
    EXPECT_EQ(Access::cloud(*detector_)->points.data(), storage);
  }
  EXPECT_TRUE(Access::scanActive(*detector_));
}

}  // namespace

int main(int argc, char** argv)
{
  // Takes the test framework's own arguments out of argv before ros::init() reads the rest.
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "post_scanner_detector_test");
  // roscpp shuts down when the last node handle goes. The fixture's handle is destroyed after each
  // test, so without this one ROS would be shut down before the second test.
  ros::NodeHandle keep_alive;
  const int result = RUN_ALL_TESTS();
  // Called while keep_alive still exists, so ROS ends here, after the last test, and not as a side
  // effect of its destructor.
  ros::shutdown();
  return result;
}
