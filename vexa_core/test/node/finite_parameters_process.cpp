// Numeric parameters that are NaN or infinite, or integer ones beyond the int range, in each program
// started as its own process: refused at start with one ERROR naming the parameter and exit status 1
// before any topic is registered, unless the program's correction turns the value into a finite one.
//
// The programs talk to a master that this test plays: it serves their parameters and records every
// topic they register, so that "nothing was advertised" is seen at the master, where other nodes
// would have seen it, even though a refused program has ended (and unregistered) by the time the
// test looks.
#include "vexa_test.h"

#include <gtest/gtest.h>
#include <xmlrpcpp/XmlRpcServer.h>
#include <xmlrpcpp/XmlRpcServerMethod.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using vexa_test::LogLine;
using vexa_test::NodeProcess;
using XmlRpc::XmlRpcValue;

namespace
{
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The master's side of what roscpp asks of it: parameters, and registrations, which are recorded.
class RecordingMaster
{
public:
  explicit RecordingMaster(std::map<std::string, XmlRpcValue> params) : params_(std::move(params))
  {
    method("getParam", [this](XmlRpcValue& a, XmlRpcValue& r) {
      const auto it = params_.find(a[1]);
      if (it == params_.end())
        reply(r, -1, XmlRpcValue(0));
      else
        reply(r, 1, it->second);
    });
    method("hasParam", [this](XmlRpcValue& a, XmlRpcValue& r) { reply(r, 1, XmlRpcValue(params_.count(a[1]) > 0)); });
    method("setParam", [this](XmlRpcValue& a, XmlRpcValue& r) {
      params_[a[1]] = a[2];
      reply(r, 1, XmlRpcValue(0));
    });
    method("deleteParam", [this](XmlRpcValue& a, XmlRpcValue& r) {
      params_.erase(a[1]);
      reply(r, 1, XmlRpcValue(0));
    });
    method("searchParam", [](XmlRpcValue&, XmlRpcValue& r) { reply(r, -1, XmlRpcValue(std::string())); });
    method("subscribeParam", [this](XmlRpcValue& a, XmlRpcValue& r) {
      const auto it = params_.find(a[2]);
      XmlRpcValue none;
      none.begin();  // an empty struct: not set
      reply(r, 1, it == params_.end() ? none : it->second);
    });
    method("unsubscribeParam", [](XmlRpcValue&, XmlRpcValue& r) { reply(r, 1, XmlRpcValue(1)); });
    method("registerPublisher", [this](XmlRpcValue& a, XmlRpcValue& r) {
      record(published_, a[1]);
      reply(r, 1, emptyList());
    });
    method("registerSubscriber", [this](XmlRpcValue& a, XmlRpcValue& r) {
      record(subscribed_, a[1]);
      reply(r, 1, emptyList());
    });
    method("registerService", [](XmlRpcValue&, XmlRpcValue& r) { reply(r, 1, XmlRpcValue(1)); });
    for (const char* name : { "unregisterPublisher", "unregisterSubscriber", "unregisterService" })
      method(name, [](XmlRpcValue&, XmlRpcValue& r) { reply(r, 1, XmlRpcValue(1)); });
    for (const char* name : { "lookupService", "lookupNode" })
      method(name, [](XmlRpcValue&, XmlRpcValue& r) { reply(r, -1, XmlRpcValue(std::string())); });
    method("getUri", [this](XmlRpcValue&, XmlRpcValue& r) { reply(r, 1, XmlRpcValue(uri())); });

    if (!server_.bindAndListen(0))
      throw std::runtime_error("the test's master cannot listen");
    thread_ = std::thread([this] {
      while (!stop_)
        server_.work(0.05);
    });
  }
  ~RecordingMaster()
  {
    stop_ = true;
    thread_.join();
    server_.shutdown();
  }

  std::string uri() { return "http://127.0.0.1:" + std::to_string(server_.get_port()) + "/"; }
  // Topics registered so far, roscpp's own /rosout left out.
  std::set<std::string> published() const { return withoutRosout(published_); }
  std::set<std::string> subscribed() const { return withoutRosout(subscribed_); }

private:
  class Method : public XmlRpc::XmlRpcServerMethod
  {
  public:
    Method(const std::string& name, XmlRpc::XmlRpcServer* server,
           std::function<void(XmlRpcValue&, XmlRpcValue&)> body)
      : XmlRpc::XmlRpcServerMethod(name, server), body_(std::move(body))
    {
    }
    void execute(XmlRpcValue& params, XmlRpcValue& result) override { body_(params, result); }

  private:
    std::function<void(XmlRpcValue&, XmlRpcValue&)> body_;
  };

  void method(const std::string& name, std::function<void(XmlRpcValue&, XmlRpcValue&)> body)
  {
    methods_.emplace_back(new Method(name, &server_, std::move(body)));
  }
  static void reply(XmlRpcValue& result, int code, const XmlRpcValue& value)
  {
    result[0] = code;
    result[1] = std::string(code == 1 ? "" : "not here");
    result[2] = value;
  }
  static XmlRpcValue emptyList()
  {
    XmlRpcValue list;
    list.setSize(0);
    return list;
  }
  void record(std::set<std::string>& into, const std::string& topic)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    into.insert(topic);
  }
  std::set<std::string> withoutRosout(const std::set<std::string>& topics) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> out = topics;
    out.erase("/rosout");
    return out;
  }

  std::map<std::string, XmlRpcValue> params_;  // read and written on the server's thread only
  XmlRpc::XmlRpcServer server_;
  std::vector<std::unique_ptr<Method>> methods_;
  mutable std::mutex mutex_;
  std::set<std::string> published_;
  std::set<std::string> subscribed_;
  std::atomic<bool> stop_{ false };
  std::thread thread_;
};

std::vector<LogLine> errors(const NodeProcess& p)
{
  std::vector<LogLine> out;
  for (const auto& l : p.lines())
    if (l.level == "ERROR")
      out.push_back(l);
  return out;
}

struct Case
{
  const char* program;
  std::string parameter;
  XmlRpcValue value;
  // Refused: the ERROR line. Kept (a correction makes the value finite): empty, and the program
  // must come up and register `topic`.
  std::string refusal;
  std::string topic;
};

std::string refusal(const char* tag, const std::string& parameter, const char* value)
{
  return std::string(tag) + " Invalid parameter: '~" + parameter + "' is " + value + ", not a finite number.";
}

std::string beyondInt(const char* tag, const std::string& parameter, const char* value)
{
  return std::string(tag) + " Invalid parameter: '~" + parameter + "' is " + value + ", outside the range of an int.";
}

TEST(FiniteParameters, RefusedBeforeAnyTopicUnlessACorrectionMakesThemFinite)
{
  const std::vector<Case> cases = {
    // Used as read: refused.
    { "route_pilot", "avoidance_altitude", kNaN, refusal("[EXECUTOR]", "avoidance_altitude", "nan"), "" },
    { "route_pilot", "start_z", kInf, refusal("[EXECUTOR]", "start_z", "inf"), "" },
    { "route_pilot", "maximum_vertical_speed", -kInf, refusal("[EXECUTOR]", "maximum_vertical_speed", "-inf"), "" },
    // A lower bound leaves +inf infinite.
    { "route_pilot", "control_rate", kInf, refusal("[EXECUTOR]", "control_rate", "inf"), "" },
    { "sortie_director", "drop_descent", kNaN, refusal("[FSM]", "drop_descent", "nan"), "" },
    { "sortie_director", "first_turn_angle", -kInf, refusal("[FSM]", "first_turn_angle", "-inf"), "" },
    { "sortie_director", "flight_speed", kInf, refusal("[FSM]", "flight_speed", "inf"), "" },
    { "post_scanner", "accumulation_duration", kNaN, refusal("[RADAR]", "accumulation_duration", "nan"), "" },
    // An integer parameter: roscpp's rounding of NaN into an int is undefined.
    { "post_scanner", "pillar_point_threshold", kNaN, refusal("[RADAR]", "pillar_point_threshold", "nan"), "" },
    // Finite as a double, infinite as the single-precision box limit it becomes.
    { "post_scanner", "box3_y_max", 1e39, refusal("[RADAR]", "box3_y_max", "inf"), "" },
    { "ground_target_seeker", "dp", kInf, refusal("[DOWNWARD]", "dp", "inf"), "" },
    { "ground_target_seeker", "center_tolerance_px", kNaN, refusal("[DOWNWARD]", "center_tolerance_px", "nan"), "" },
    { "ground_target_seeker", "min_radius", -kInf, refusal("[DOWNWARD]", "min_radius", "-inf"), "" },
    // Finite, but beyond what an int holds: roscpp's conversion is as undefined as for NaN.
    { "ground_target_seeker", "black_v_max", 1e30, beyondInt("[DOWNWARD]", "black_v_max", "1e+30"), "" },
    { "post_scanner", "pillar_point_threshold", -3e9, beyondInt("[RADAR]", "pillar_point_threshold", "-3000000000"),
      "" },
    // Corrections that give a finite value for NaN (or -inf) stand: the program starts.
    { "sortie_director", "control_rate", kNaN, "", "/mavros/setpoint_position/local" },
    { "sortie_director", "arrival_stable_time", -kInf, "", "/mavros/setpoint_position/local" },
    { "route_pilot", "control_rate", kNaN, "", "/mavros/setpoint_velocity/cmd_vel" },
    { "route_pilot", "corner_speed", kInf, "", "/mavros/setpoint_velocity/cmd_vel" },
    { "ground_target_seeker", "circle_smoothing_alpha", kNaN, "", "/vexa/downward/target" },
  };
  for (const auto& c : cases)
  {
    const std::string what = std::string(c.program) + " " + c.parameter;
    const std::string node = std::string("/") + c.program;
    RecordingMaster master({ { node + "/" + c.parameter, c.value }, { node + "/show_gui", XmlRpcValue(false) } });
    const vexa_test::ScopedEnv env("ROS_MASTER_URI", master.uri().c_str());
    NodeProcess p(c.program);
    if (!c.refusal.empty())
    {
      ASSERT_TRUE(p.waitForExit(60.0)) << what << "\n" << p.output();
      EXPECT_EQ(p.exitStatus(), 1) << what << "\n" << p.output();
      const auto e = errors(p);
      ASSERT_EQ(e.size(), 1u) << what << "\n" << p.output();
      EXPECT_EQ(e[0].text, c.refusal) << what;
      // The ERROR is the program's only line.
      EXPECT_EQ(p.lines().size(), 1u) << what << "\n" << p.output();
      EXPECT_EQ(master.published(), std::set<std::string>()) << what;
      EXPECT_EQ(master.subscribed(), std::set<std::string>()) << what;
    }
    else
    {
      ASSERT_TRUE(vexa_test::waitFor([&] { return master.published().count(c.topic) > 0; }, 30.0))
          << what << "\n" << p.output();
      EXPECT_TRUE(p.running()) << what;
      EXPECT_TRUE(vexa_test::linesContaining(p.lines(), "Invalid parameter").empty()) << what << "\n" << p.output();
      p.stop();
    }
  }
}

}  // namespace

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "finite_parameters_process_test");
}
