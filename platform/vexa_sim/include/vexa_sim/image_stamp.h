// A sensor_msgs/Image subscription that reads only the header: the clock paces on the stamps of
// the downward detector's debug images and has no use for their pixels.
#pragma once

#include <ros/message_traits.h>
#include <ros/serialization.h>
#include <sensor_msgs/Image.h>
#include <std_msgs/Header.h>

#include <boost/shared_ptr.hpp>

namespace vexa_sim
{
struct ImageStamp
{
  std_msgs::Header header;
  typedef boost::shared_ptr<ImageStamp const> ConstPtr;
};
}  // namespace vexa_sim

namespace ros
{
namespace message_traits
{
// The wire type is sensor_msgs/Image: publishers accept the subscription only with its sum.
template <>
struct MD5Sum<vexa_sim::ImageStamp>
{
  static const char* value() { return MD5Sum<sensor_msgs::Image>::value(); }
  static const char* value(const vexa_sim::ImageStamp&) { return value(); }
};
template <>
struct DataType<vexa_sim::ImageStamp>
{
  static const char* value() { return DataType<sensor_msgs::Image>::value(); }
  static const char* value(const vexa_sim::ImageStamp&) { return value(); }
};
template <>
struct Definition<vexa_sim::ImageStamp>
{
  static const char* value() { return Definition<sensor_msgs::Image>::value(); }
  static const char* value(const vexa_sim::ImageStamp&) { return value(); }
};
template <>
struct IsMessage<vexa_sim::ImageStamp> : TrueType
{
};
template <>
struct HasHeader<vexa_sim::ImageStamp> : TrueType
{
};
}  // namespace message_traits

namespace serialization
{
template <>
struct Serializer<vexa_sim::ImageStamp>
{
  // The header comes first on the wire; the rest of the image is left unread.
  template <typename Stream>
  inline static void read(Stream& stream, vexa_sim::ImageStamp& m)
  {
    stream.next(m.header);
  }
  template <typename Stream>
  inline static void write(Stream& stream, const vexa_sim::ImageStamp& m)
  {
    sensor_msgs::Image image;
    image.header = m.header;
    stream.next(image);
  }
  inline static uint32_t serializedLength(const vexa_sim::ImageStamp& m)
  {
    sensor_msgs::Image image;
    image.header = m.header;
    return serializationLength(image);
  }
};
}  // namespace serialization
}  // namespace ros
