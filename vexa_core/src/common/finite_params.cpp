#include "vexa_core/common/finite_params.h"

#include <ros/console.h>

#include <cmath>
#include <sstream>

namespace vexa
{

std::string nonFiniteParameter(const std::vector<NumericParameter>& parameters)
{
  for (const auto& p : parameters)
  {
    if (std::isfinite(p.value))
      continue;
    std::ostringstream out;
    out << "'~" << p.name << "' is " << (std::isnan(p.value) ? "nan" : p.value > 0 ? "inf" : "-inf")
        << ", not a finite number";
    return out.str();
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
  if (pnh.getParam(name, value) && value.getType() == XmlRpc::XmlRpcValue::TypeDouble)
    return {name, static_cast<double>(value)};
  return {name, 0.0};
}

}  // namespace vexa
