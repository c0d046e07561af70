/*
 * Refuses numeric parameters that are NaN, infinite or, for integer ones, outside the range of an
 * int. The check stops at the first bad entry and returns its description, an empty string meaning
 * that all passed. requireFiniteParameters logs that text and throws it as a ConfigError.
 */
#include "vexa_core/common/finite_params.h"

#include <ros/console.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

namespace vexa
{

namespace
{
// roscpp's rounding of a double parameter read into an int.
bool roundsIntoAnInt(double d)
{
  // fmod keeps the sign of d, so negative values take the floor: -2.3 gives -3, while 2.5 gives 3.
  const double rounded = std::fmod(d, 1.0) < 0.5 ? std::floor(d) : std::ceil(d);
  return rounded >= std::numeric_limits<int>::min() && rounded <= std::numeric_limits<int>::max();
}
}  // namespace

std::string nonFiniteParameter(const std::vector<NumericParameter>& parameters)
{
  for (const auto& p : parameters)
  {
    std::ostringstream out;
    out << "'~" << p.name << "' is ";
    if (!std::isfinite(p.value))
    {
      out << (std::isnan(p.value) ? "nan" : p.value > 0 ? "inf" : "-inf") << ", not a finite number";
      return out.str();
    }
    if (p.integer && !roundsIntoAnInt(p.value))
    {
      out << std::setprecision(15) << p.value << ", outside the range of an int";
      return out.str();
    }
  }
  return "";
}

void requireFiniteParameters(const char* tag, const std::vector<NumericParameter>& parameters)
{
  const std::string problem = nonFiniteParameter(parameters);
  if (problem.empty())
    return;
  // Logged here, while the node handles keep rosconsole's /rosout up.
  ROS_ERROR("%s Invalid parameter: %s.", tag, problem.c_str());
  throw ConfigError(problem);
}

NumericParameter integerParameter(const ros::NodeHandle& pnh, const std::string& name)
{
  XmlRpc::XmlRpcValue value;
  // Only a double needs the range check; an int, another type or an unset parameter is entered as
  // 0.0, which passes.
  if (pnh.getParam(name, value) && value.getType() == XmlRpc::XmlRpcValue::TypeDouble)
    return {name, static_cast<double>(value), true};
  return {name, 0.0, true};
}

}  // namespace vexa
