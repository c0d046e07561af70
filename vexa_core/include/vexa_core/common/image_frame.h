// Checks of a camera frame before cv_bridge wraps its buffer.
//
// cv_bridge takes height, width, step and data as they come: a frame whose data is shorter than
// its rows say would be read past its end. Both camera programs refuse such a frame on their
// conversion's ERROR path instead.
#pragma once

#include <sensor_msgs/Image.h>

#include <string>

namespace vexa
{

// Empty when the frame's buffer holds what its header says: width and height not zero, a step
// of at least one row of pixels (where the encoding's pixel size is known), and at least
// height × step bytes of data. Otherwise a short description of what is wrong, for the log line.
std::string imageFrameProblem(const sensor_msgs::Image& image);

}  // namespace vexa
