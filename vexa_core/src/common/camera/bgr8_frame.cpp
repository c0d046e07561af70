#include "vexa_core/common/bgr8_frame.h"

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
  catch (const cv_bridge::Exception& e)
  {
    problem = e.what();
  }
  catch (const cv::Exception& e)
  {
    problem = e.what();
    // OpenCV ends its messages with a line break; the log line has its own.
    while (!problem.empty() && (problem.back() == '\n' || problem.back() == ' '))
      problem.pop_back();
  }
  return nullptr;
}

}  // namespace vexa
