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

// Process-wide, once before the first frame (glibc): keeps freed buffers of a few MB in the heap.
// A camera program allocates and frees several frame-sized buffers per frame (the received image,
// its bgr8 copy, the republished one, OpenCV's Hough transform), and glibc otherwise hands them
// back to the kernel and faults fresh pages in on every frame: some 700 faults and 15 ms of CPU a
// 640x480 frame, more than the frame's own work. Changes no result.
void retainFrameBuffers();

}  // namespace vexa
