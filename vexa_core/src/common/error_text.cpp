/*
 * Strips trailing whitespace from exception messages.
 */
#include "vexa_core/common/error_text.h"

namespace vexa
{

std::string trimmedText(std::string text)
{
  const auto end = text.find_last_not_of(" \t\r\n");
  // Text of nothing but whitespace finds npos and becomes empty.
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

std::string errorText(const std::exception& e)
{
  return trimmedText(e.what());
}

}  // namespace vexa
