// sim_payload: the payload node. Logs every command of "/payload_drop_cmd" with where the vehicle
// is at that moment (its last "/mavros/local_position/pose"), and keeps the list, written to
// `record_file` when one is given (one line per command: simulated time, text, and x, y, z once a
// pose has come).
#include <geometry_msgs/PoseStamped.h>
#include <ros/ros.h>
#include <std_msgs/String.h>

#include <cstdio>
#include <fstream>
#include <iomanip>

class SimPayload
{
public:
  SimPayload() : pnh_("~")
  {
    pnh_.param<std::string>("record_file", record_file_, "");
    if (!record_file_.empty())
      std::ofstream(record_file_, std::ios::trunc);
    pose_sub_ = nh_.subscribe("/mavros/local_position/pose", 10, &SimPayload::poseCallback, this);
    cmd_sub_ = nh_.subscribe("/payload_drop_cmd", 10, &SimPayload::commandCallback, this);
    ROS_INFO("[PAYLOAD] Ready.");
  }

private:
  void poseCallback(const geometry_msgs::PoseStamped::ConstPtr& msg) { pose_ = msg; }

  void commandCallback(const std_msgs::String::ConstPtr& msg)
  {
    ++count_;
    const char* meaning = msg->data == "servo_1" ? " (payload release)" : "";
    char where[80] = "; vehicle position unknown";
    if (pose_)
      std::snprintf(where, sizeof(where), " at (%.2f, %.2f, %.2f)", pose_->pose.position.x, pose_->pose.position.y,
                    pose_->pose.position.z);
    ROS_INFO("[PAYLOAD] Command %d: '%s'%s%s.", count_, msg->data.c_str(), meaning, where);
    if (!record_file_.empty())
    {
      std::ofstream out(record_file_, std::ios::app);
      out << std::fixed << std::setprecision(3) << ros::Time::now().toSec() << " " << msg->data;
      if (pose_)
        out << " " << pose_->pose.position.x << " " << pose_->pose.position.y << " " << pose_->pose.position.z;
      out << "\n";
    }
  }

  ros::NodeHandle nh_, pnh_;
  std::string record_file_;
  ros::Subscriber pose_sub_, cmd_sub_;
  geometry_msgs::PoseStamped::ConstPtr pose_;
  int count_ = 0;
};

int main(int argc, char** argv)
{
  // Lines reach a log file or pipe as they are written, and are not lost when the program dies.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ros::init(argc, argv, "sim_payload");
  ros::NodeHandle started;  // starts the node, and with it the /clock subscription
  ros::Time::waitForValid();
  SimPayload payload;
  ros::spin();
  return 0;
}
