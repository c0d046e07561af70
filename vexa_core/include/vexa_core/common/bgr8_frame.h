// The camera programs' conversion of a frame to bgr8, shared so that both refuse the same frames
// with the same words.
#pragma once

#include <cv_bridge/cv_bridge.h>
#include <sensor_msgs/Image.h>

#include <string>

namespace vexa
{

// A bgr8 deep copy of the frame, or null with `problem` saying why: a buffer shorter than its
// header says (refused before cv_bridge reads it), a conversion cv_bridge refuses (an encoding it
// does not know, or one such as "8UC0" that names no channels), or one OpenCV cannot do (a 16-bit
// frame whose step is not a whole number of samples, for one). Nothing the conversion throws
// escapes.
cv_bridge::CvImagePtr toBgr8Copy(const sensor_msgs::ImageConstPtr& msg, std::string& problem);

}  // namespace vexa
