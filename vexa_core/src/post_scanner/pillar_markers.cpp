// The four ROI boxes as translucent cubes for a display: red while free, green when occupied.
#include "vexa_core/pillar_code.h"
#include "vexa_core/pillar_detector.h"

#include <visualization_msgs/MarkerArray.h>

void PillarDetector::publishRVizMarkers(bool box1_occupied, bool box2_occupied, bool box3_occupied,
                                        bool box4_occupied)
{
  // Nothing is built without a display.
  if (marker_pub_.getNumSubscribers() == 0)
    return;

  // Shared, so that a display in the same process gets it without a copy.
  const visualization_msgs::MarkerArray::Ptr markers(new visualization_msgs::MarkerArray);

  auto makeRoiMarker = [this](int id, Eigen::Matrix<float, 4, 1, 0, 4, 1> min, Eigen::Matrix<float, 4, 1, 0, 4, 1> max,
                              bool occupied) {
    visualization_msgs::Marker m;
    m.header.frame_id = cloud_frame_id_.empty() ? std::string("camera_init") : cloud_frame_id_;
    m.header.stamp = ros::Time::now();
    m.ns = "roi";
    m.id = id;
    m.type = visualization_msgs::Marker::CUBE;
    m.action = visualization_msgs::Marker::ADD;
    const vexa::pillar::CubeGeometry g = vexa::pillar::cubeGeometry(min, max);
    m.pose.position.x = g.center[0];
    m.pose.position.y = g.center[1];
    m.pose.position.z = g.center[2];
    m.scale.x = g.scale[0];
    m.scale.y = g.scale[1];
    m.scale.z = g.scale[2];
    if (occupied)
    {
      m.color.r = 0.0f;
      m.color.g = 1.0f;
      m.color.b = 0.0f;
      m.color.a = 0.8f;
    }
    else
    {
      m.color.r = 1.0f;
      m.color.g = 0.0f;
      m.color.b = 0.0f;
      m.color.a = 0.3f;
    }
    return m;
  };

  markers->markers.push_back(makeRoiMarker(1, box1_min_, box1_max_, box1_occupied));
  markers->markers.push_back(makeRoiMarker(2, box2_min_, box2_max_, box2_occupied));
  markers->markers.push_back(makeRoiMarker(3, box3_min_, box3_max_, box3_occupied));
  markers->markers.push_back(makeRoiMarker(4, box4_min_, box4_max_, box4_occupied));
  marker_pub_.publish(markers);
}
