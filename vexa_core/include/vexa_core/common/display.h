// Whether the camera programs can open their OpenCV windows.
//
// OpenCV's HighGUI on Debian is built on Qt, and Qt aborts the whole process (no exception) when
// cv::namedWindow finds no display. A companion computer usually has none, so the camera programs
// ask here first and run without windows when the answer is no.
#pragma once

#include <string>

namespace vexa
{

// True when Qt can open windows here: an X display that accepts a connection, or a Qt platform
// that needs none (QT_QPA_PLATFORM offscreen or minimal). Otherwise false, with `reason` saying why.
bool displayAvailable(std::string& reason);

}  // namespace vexa
