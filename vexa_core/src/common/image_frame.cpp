#include "vexa_core/common/image_frame.h"

#include <sensor_msgs/image_encodings.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vexa
{

std::string imageFrameProblem(const sensor_msgs::Image& image)
{
  const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
  if (image.width == 0 || image.height == 0)
    return "image of zero width or height (" + size + ")";

  // Encodings whose pixel size is unknown here (compressed formats, for example) are left to
  // cv_bridge, which refuses what it cannot read; the data length is checked all the same.
  try
  {
    namespace enc = sensor_msgs::image_encodings;
    const std::uint64_t bits = static_cast<std::uint64_t>(enc::bitDepth(image.encoding)) *
                               static_cast<std::uint64_t>(enc::numChannels(image.encoding));
    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(image.width) * bits + 7) / 8;
    if (bits > 0 && image.step < row_bytes)
      return "step " + std::to_string(image.step) + " is shorter than one row of " + size + " " +
             image.encoding + " (" + std::to_string(row_bytes) + " bytes)";
  }
  catch (const std::exception&)
  {
  }

  const std::uint64_t needed = static_cast<std::uint64_t>(image.height) * image.step;
  if (image.data.size() < needed)
    return "data of " + std::to_string(image.data.size()) + " bytes is shorter than height x step (" +
           std::to_string(image.height) + " x " + std::to_string(image.step) + " = " +
           std::to_string(needed) + " bytes)";
  return "";
}

}  // namespace vexa
