#include "vexa_core/common/bgr8_frame.h"

#include "vexa_core/common/error_text.h"
#include "vexa_core/common/image_frame.h"

#include <sensor_msgs/image_encodings.h>

namespace vexa
{

cv_bridge::CvImagePtr toBgr8Copy(const sensor_msgs::ImageConstPtr& msg, std::string& problem)
{
  problem = imageFrameProblem(*msg);
  if (!problem.empty())
    return nullptr;
  try
  {
    return cv_bridge::toCvCopy(msg, sensor_msgs::image_encodings::BGR8);
  }
  catch (const std::exception& e)
  {
    // cv_bridge::Exception, cv::Exception, and the std::runtime_error of the encoding helpers
    // (an encoding such as "8UC0" that names no channels).
    problem = errorText(e);
  }
  return nullptr;
}

}  // namespace vexa
