// List entries: numbers as integers or floats, optional keys, and the errors that stop a program
// naming the entry and the key.
#include "vexa_core/common/xml_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using XmlRpc::XmlRpcValue;

namespace
{
// Holds one key for each kind of value the readers tell apart: integer, float, string, boolean and
// the three non-finite doubles. Keys the tests ask for but this struct lacks, such as "yaw",
// "task" and "x", stand for absent ones.
XmlRpcValue entry()
{
  XmlRpcValue e;
  e["i"] = 1;
  e["d"] = 2.5;
  e["s"] = std::string("name");
  e["b"] = true;
  e["nan"] = std::numeric_limits<double>::quiet_NaN();
  e["inf"] = std::numeric_limits<double>::infinity();
  e["-inf"] = -std::numeric_limits<double>::infinity();
  return e;
}
}  // namespace

TEST(XmlNumber, IntegersAndFloatsGiveTheSameDouble)
{
  EXPECT_DOUBLE_EQ(vexa::xmlNumber(XmlRpcValue(2)), 2.0);
  EXPECT_DOUBLE_EQ(vexa::xmlNumber(XmlRpcValue(2.0)), 2.0);
  EXPECT_DOUBLE_EQ(vexa::xmlNumber(XmlRpcValue(-1.5)), -1.5);
  // A numeric string is refused, not parsed. This call gets the value alone, so its error cannot
  // name a list entry as the readers below do.
  EXPECT_THROW(vexa::xmlNumber(XmlRpcValue(std::string("2"))), XmlRpc::XmlRpcException);
}

TEST(ListEntry, ReadsPresentKeysAndReportsAbsentOnes)
{
  XmlRpcValue e = entry();
  EXPECT_DOUBLE_EQ(vexa::requireNumber(e, "waypoints", 0, "i"), 1.0);
  EXPECT_DOUBLE_EQ(vexa::requireNumber(e, "waypoints", 0, "d"), 2.5);
  double d = 0;
  EXPECT_FALSE(vexa::optionalNumber(e, "waypoints", 0, "yaw", d));
  // Key "i" holds the integer 1, and a number reader accepts it and stores 1.0.
  EXPECT_TRUE(vexa::optionalNumber(e, "waypoints", 0, "i", d));
  EXPECT_DOUBLE_EQ(d, 1.0);
  int i = 0;
  EXPECT_FALSE(vexa::optionalInt(e, "waypoints", 0, "task", i));
  EXPECT_TRUE(vexa::optionalInt(e, "waypoints", 0, "i", i));
  EXPECT_EQ(i, 1);
  std::string s;
  EXPECT_TRUE(vexa::optionalString(e, "waypoints", 0, "s", s));
  EXPECT_EQ(s, "name");
  // An optional number may be non-finite: a waypoint's NaN yaw means "keep the attitude".
  EXPECT_TRUE(vexa::optionalNumber(e, "waypoints", 0, "nan", d));
  EXPECT_TRUE(std::isnan(d));
  // Infinity passes here too, while requireNumber rejects it, so a caller of optionalNumber has to
  // check for finite values itself where it needs them.
  EXPECT_TRUE(vexa::optionalNumber(e, "waypoints", 0, "-inf", d));
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
}

TEST(ListEntry, WrongShapesNameTheListEntryAndKey)
{
  struct Case
  {
    std::function<void(XmlRpcValue&)> read;
    std::string message;
  };
  // Left uninitialised because the optional readers below are expected to throw, and nothing reads
  // these afterwards.
  double d;
  int i;
  std::string s;
  // Types are not converted: the boolean is no number, and 2.5 is not cut to the integer 2. The
  // index appears as passed, so 3 gives "entry 3".
  const std::vector<Case> cases = {
    { [](XmlRpcValue& e) { vexa::requireNumber(e, "waypoints", 3, "x"); }, "'waypoints' entry 3: key 'x' is missing" },
    { [](XmlRpcValue& e) { vexa::requireNumber(e, "waypoints", 3, "s"); }, "'waypoints' entry 3: key 's' is not a number" },
    { [](XmlRpcValue& e) { vexa::requireNumber(e, "pillars", 1, "b"); }, "'pillars' entry 1: key 'b' is not a number" },
    { [](XmlRpcValue& e) { vexa::requireNumber(e, "waypoints", 4, "nan"); }, "'waypoints' entry 4: key 'nan' is not finite" },
    { [](XmlRpcValue& e) { vexa::requireNumber(e, "waypoints", 0, "inf"); }, "'waypoints' entry 0: key 'inf' is not finite" },
    { [](XmlRpcValue& e) { vexa::requireNumber(e, "pillars", 2, "-inf"); }, "'pillars' entry 2: key '-inf' is not finite" },
    { [&](XmlRpcValue& e) { vexa::optionalNumber(e, "waypoints", 2, "s", d); }, "'waypoints' entry 2: key 's' is not a number" },
    { [&](XmlRpcValue& e) { vexa::optionalInt(e, "waypoints", 2, "d", i); }, "'waypoints' entry 2: key 'd' is not an integer" },
    { [&](XmlRpcValue& e) { vexa::optionalString(e, "waypoints", 0, "i", s); }, "'waypoints' entry 0: key 'i' is not a string" },
  };
  for (const auto& c : cases)
  {
    // The readers take a non-const reference, so a fresh entry keeps one case from affecting the
    // next.
    XmlRpcValue e = entry();
    try
    {
      c.read(e);
      // Without this a reader that returns normally would pass unnoticed, since the message is
      // compared only in the catch block.
      ADD_FAILURE() << "no error for: " << c.message;
    }
    catch (const vexa::ConfigError& err)
    {
      EXPECT_EQ(std::string(err.what()), c.message);
    }
  }
  EXPECT_THROW(vexa::requireStruct(XmlRpcValue(3), "pillars", 0), vexa::ConfigError);
  EXPECT_NO_THROW(vexa::requireStruct(entry(), "pillars", 0));
}
