// sim_payload: the payload node. Logs every command of "/payload_drop_cmd" and keeps the list,
// written to `record_file` when one is given (one line per command: simulated time, text).
#include <ros/ros.h>
#include <std_msgs/String.h>

#include <fstream>

class SimPayload
{
public:
  SimPayload() : pnh_("~")
  {
    pnh_.param<std::string>("record_file", record_file_, "");
    if (!record_file_.empty())
      std::ofstream(record_file_, std::ios::trunc);
    cmd_sub_ = nh_.subscribe("/payload_drop_cmd", 10, &SimPayload::commandCallback, this);
    ROS_INFO("[PAYLOAD] Ready.");
  }

private:
  void commandCallback(const std_msgs::String::ConstPtr& msg)
  {
    ++count_;
    const char* meaning = msg->data == "servo_1" ? " (payload release)" : "";
    ROS_INFO("[PAYLOAD] Command %d: '%s'%s.", count_, msg->data.c_str(), meaning);
    if (!record_file_.empty())
    {
      std::ofstream out(record_file_, std::ios::app);
      out << ros::Time::now().toSec() << " " << msg->data << "\n";
    }
  }

  ros::NodeHandle nh_, pnh_;
  std::string record_file_;
  ros::Subscriber cmd_sub_;
  int count_ = 0;
};

int main(int argc, char** argv)
{
  ros::init(argc, argv, "sim_payload");
  ros::NodeHandle started;  // starts the node, and with it the /clock subscription
  ros::Time::waitForValid();
  SimPayload payload;
  ros::spin();
  return 0;
}
