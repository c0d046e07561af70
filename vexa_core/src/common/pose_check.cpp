/*
 * Decides whether a pose is usable and says why not, an empty string meaning that it passed.
 * Non-finite fields are reported before the orientation's length is tested.
 */
#include "vexa_core/common/pose_check.h"

#include <cmath>

namespace vexa
{

std::string nonFinitePoseFields(const geometry_msgs::Pose& pose)
{
  const struct
  {
    const char* name;
    double value;
  } fields[] = {
      {"position.x", pose.position.x},       {"position.y", pose.position.y},
      {"position.z", pose.position.z},       {"orientation.x", pose.orientation.x},
      {"orientation.y", pose.orientation.y}, {"orientation.z", pose.orientation.z},
      {"orientation.w", pose.orientation.w},
  };
  std::string out;
  for (const auto& f : fields)
  {
    if (std::isfinite(f.value))
      continue;
    if (!out.empty())
      out += ", ";
    out += f.name;
  }
  return out;
}

std::string poseProblem(const geometry_msgs::Pose& pose)
{
  const std::string bad = nonFinitePoseFields(pose);
  if (!bad.empty())
    return bad + " not finite";
  const auto& q = pose.orientation;
  // A quaternion this short gives no usable rotation. NaN would compare false here and pass, so
  // the finite check has to come first.
  if (std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) < kMinOrientationNorm)
    return "orientation of zero length";
  return "";
}

}  // namespace vexa
