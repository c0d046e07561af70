// Refusing numeric parameters that are not numbers or are infinite, and integer parameters beyond
// the range of an int.
//
// A NaN compares false with everything, so it passes range tests and turns a controller's output
// into one of its limits (an avoidance altitude of NaN asks for the largest climb rate for as long
// as a route runs); an infinite speed or time never ends what it bounds. The programs check every numeric parameter
// once, after their corrections (a correction that gives a finite value for NaN stands), and do
// not start when one is still not finite, or an integer one does not fit an int: one ERROR naming
// it, then exit status 1, before any topic is advertised.
#pragma once

#include "vexa_core/common/xml_params.h"

#include <ros/node_handle.h>

#include <string>
#include <vector>

namespace vexa
{

// A numeric parameter by its private name, with the value the program holds after its corrections.
struct NumericParameter
{
  std::string name;
  double value;
  bool integer = false;  // read into an int: the value must also round into the int range
};

// Empty when every value is finite, and every integer one rounds (as roscpp rounds) into an int;
// otherwise the first one that does not, for the log line, e.g.
// "'~avoidance_altitude' is nan, not a finite number" or "'~black_v_max' is 1e+30, outside the
// range of an int".
std::string nonFiniteParameter(const std::vector<NumericParameter>& parameters);

// Logs "<tag> Invalid parameter: <what nonFiniteParameter says>." at ERROR and throws ConfigError
// when a value is refused; the program's main turns that into exit status 1.
void requireFiniteParameters(const char* tag, const std::vector<NumericParameter>& parameters);

// An integer parameter as it is on the parameter server. roscpp rounds a floating-point value into
// an int, which is undefined for NaN, infinities and values beyond the int range (in practice
// INT_MIN, which a lower bound would then hide): the value is taken before that conversion, 0 when
// it is unset or no floating-point number.
NumericParameter integerParameter(const ros::NodeHandle& pnh, const std::string& name);

}  // namespace vexa
