// The text of an exception for a log line.
//
// OpenCV's messages end in a line break: logged as they are, they split the line in two and put
// the colour reset of the console on a line of its own.
#pragma once

#include <exception>
#include <string>

namespace vexa
{

// `text` without the line breaks and spaces at its end.
std::string trimmedText(std::string text);
// what() of the exception, trimmed.
std::string errorText(const std::exception& e);

}  // namespace vexa
