// The simulated pillar field from the parameter server, shared by the LiDAR and the monitor.
#pragma once

#include "vexa_sim/pillar_world.h"

#include <ros/ros.h>
#include <xmlrpcpp/XmlRpcValue.h>

namespace vexa_sim
{

// The agreed field (pose frame), for when no `pillars` list is given.
inline std::vector<PillarPlace> defaultPlaces()
{
  return {{1, -0.8, -2.4}, {2, -0.8, -1.8}, {3, -2.05, -2.4}, {4, -2.05, -1.8}};
}

// A number of a list parameter, written with or without a decimal point.
inline double xmlNumber(XmlRpc::XmlRpcValue& v)
{
  return v.getType() == XmlRpc::XmlRpcValue::TypeInt ? static_cast<double>(static_cast<int>(v))
                                                     : static_cast<double>(v);
}

// `<ns>/pillars` (a list of {id, x, y}) or the agreed field.
inline std::vector<PillarPlace> loadPlaces(const std::string& ns)
{
  XmlRpc::XmlRpcValue list;
  if (!ros::param::get(ns + "/pillars", list) || list.getType() != XmlRpc::XmlRpcValue::TypeArray)
    return defaultPlaces();
  std::vector<PillarPlace> places;
  for (int i = 0; i < list.size(); ++i)
    places.push_back({static_cast<int>(list[i]["id"]), xmlNumber(list[i]["x"]), xmlNumber(list[i]["y"])});
  return places;
}

// `<ns>/occupied` when it lists positions, else the positions of `<ns>/layout` (default 13).
inline std::vector<int> loadOccupied(const std::string& ns)
{
  std::vector<int> occupied;
  if (ros::param::get(ns + "/occupied", occupied) && !occupied.empty())
    return occupied;
  int layout = 13;
  ros::param::get(ns + "/layout", layout);
  return occupiedFromLayout(layout);
}

}  // namespace vexa_sim
