#include "vexa_sim/image_stamp.h"

#include <gtest/gtest.h>

#include <cstring>

// The clock reads only the stamps of the detector's debug images: the subscription must be
// accepted by an image publisher and must read the header of a full image off the wire.
TEST(ImageStamp, ReadsTheHeaderOfAnImageOnTheWireAsTheSameType)
{
  namespace mt = ros::message_traits;
  EXPECT_STREQ(mt::MD5Sum<vexa_sim::ImageStamp>::value(), mt::MD5Sum<sensor_msgs::Image>::value());
  EXPECT_STREQ(mt::DataType<vexa_sim::ImageStamp>::value(), "sensor_msgs/Image");
  EXPECT_STREQ(mt::Definition<vexa_sim::ImageStamp>::value(), mt::Definition<sensor_msgs::Image>::value());

  sensor_msgs::Image image;
  image.header.seq = 7;
  image.header.stamp.fromNSec(34633333333ull);
  image.header.frame_id = "downward_camera";
  image.height = 480;
  image.width = 640;
  image.encoding = "bgr8";
  image.step = 3 * 640;
  image.data.assign(static_cast<size_t>(image.step) * image.height, 200);
  const uint32_t length = ros::serialization::serializationLength(image);
  std::vector<uint8_t> wire(length);
  ros::serialization::OStream out(wire.data(), length);
  ros::serialization::serialize(out, image);

  vexa_sim::ImageStamp read;
  ros::serialization::IStream in(wire.data(), length);
  ros::serialization::deserialize(in, read);
  EXPECT_EQ(read.header.seq, 7u);
  EXPECT_EQ(read.header.stamp.toNSec(), 34633333333ull);
  EXPECT_EQ(read.header.frame_id, "downward_camera");
}
