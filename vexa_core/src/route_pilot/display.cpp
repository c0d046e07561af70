// The route for RViz: in the pose frame, and moved into the LiDAR frame by a fixed yaw and offset.
#include "vexa_core/trajectory_executor.h"

#include <nav_msgs/Path.h>
#include <visualization_msgs/Marker.h>

namespace vexa
{
namespace
{
struct Colour
{
  float r, g, b, a;
};

// Fills a path and a line strip from the same points, so both show the same line. Points are
// appended, so the caller must pass empty messages. An empty route gives a header and style but no
// points.
void buildDisplay(const std::vector<RoutePoint>& points, const std::string& frame, const ros::Time& stamp,
                  const std::string& ns, double width, const Colour& colour, nav_msgs::Path& path,
                  visualization_msgs::Marker& marker)
{
  path.header.stamp = stamp;
  path.header.frame_id = frame;
  marker.header = path.header;
  marker.ns = ns;
  // A fixed id within a fixed namespace makes each new route replace the one on display, so a
  // return route takes the place of the forward one.
  marker.id = 0;
  marker.type = visualization_msgs::Marker::LINE_STRIP;
  marker.action = visualization_msgs::Marker::ADD;
  // The identity rotation; a quaternion left at all zeros is not a valid orientation.
  marker.pose.orientation.w = 1.0;
  // A line strip uses only the x scale, as its line width.
  marker.scale.x = width;
  marker.color.r = colour.r;
  marker.color.g = colour.g;
  marker.color.b = colour.b;
  marker.color.a = colour.a;
  for (const auto& p : points)
  {
    geometry_msgs::PoseStamped pose;
    pose.header = path.header;
    pose.pose.position.x = p.x;
    pose.pose.position.y = p.y;
    pose.pose.position.z = p.z;
    pose.pose.orientation.w = 1.0;
    path.poses.push_back(pose);
    geometry_msgs::Point q;
    q.x = p.x;
    q.y = p.y;
    q.z = p.z;
    marker.points.push_back(q);
  }
}

const Colour kReturnColour{1.0f, 0.35f, 0.05f, 1.0f};
}  // namespace

// Draws whatever route_ holds, so it has to be called after the route is built and before
// finishRoute() clears it.
void TrajectoryExecutor::publishRouteVisualization(bool return_route)
{
  const ros::Time stamp = ros::Time::now();
  // Route points are compared directly with pose coordinates by the follower, so the route is
  // labelled with the frame of the latest pose; "map" is used when that name is empty.
  const std::string frame = current_pose_.header.frame_id.empty() ? "map" : current_pose_.header.frame_id;
  nav_msgs::Path path;
  visualization_msgs::Marker marker;
  buildDisplay(route_, frame, stamp, "vexa_avoidance_route", 0.06,
               return_route ? kReturnColour : Colour{0.0f, 0.9f, 0.25f, 1.0f}, path, marker);
  route_pub_.publish(path);
  route_marker_pub_.publish(marker);
  if (publish_octomap_route_)
    publishOctomapRouteVisualization(return_route, stamp);
  ROS_INFO("[EXECUTOR] Published %s route with %lu points for RViz.", return_route ? "return" : "forward",
           static_cast<unsigned long>(route_.size()));
}

// Shows the same route after a fixed shift and yaw, for a display that works in another frame. The
// follower goes on using route_ in the pose frame. The stamp is passed in so that both versions
// carry the same time.
void TrajectoryExecutor::publishOctomapRouteVisualization(bool return_route, const ros::Time& stamp)
{
  const auto moved =
      route::movedRoute(route_, octomap_route_x_, octomap_route_y_, octomap_route_z_, octomap_route_yaw_);
  nav_msgs::Path path;
  visualization_msgs::Marker marker;
  buildDisplay(moved, octomap_route_frame_, stamp, "vexa_avoidance_route_octomap", 0.08,
               return_route ? kReturnColour : Colour{0.0f, 1.0f, 0.2f, 1.0f}, path, marker);
  octomap_route_pub_.publish(path);
  octomap_route_marker_pub_.publish(marker);
  ROS_INFO("[EXECUTOR] Published OctoMap route in frame '%s' (x=%.2f y=%.2f z=%.2f yaw=%.3f).",
           octomap_route_frame_.c_str(), octomap_route_x_, octomap_route_y_, octomap_route_z_, octomap_route_yaw_);
}

}  // namespace vexa
