// sim_recognizer: the A/B layout recognizer. Each "START_AB_LAYOUT" on
// "/vexa/target_recognition_cmd" is answered on "/vexa/target_recognition_result" with the word
// `answer` after `delay` seconds; "STOP" cancels an answer not yet given. An empty `answer`
// never answers.
#include <ros/ros.h>
#include <std_msgs/String.h>

#include <cstdio>

class SimRecognizer
{
public:
  SimRecognizer() : pnh_("~")
  {
    pnh_.param<std::string>("answer", answer_, "A_LEFT");
    pnh_.param("delay", delay_, 2.0);
    result_pub_ = nh_.advertise<std_msgs::String>("/vexa/target_recognition_result", 1);
    cmd_sub_ = nh_.subscribe("/vexa/target_recognition_cmd", 1, &SimRecognizer::commandCallback, this);
    if (answer_.empty())
      ROS_INFO("[RECOGNIZER] Ready; never answers.");
    else
      ROS_INFO("[RECOGNIZER] Ready; answers '%s' after %.2f s.", answer_.c_str(), delay_);
  }

private:
  void commandCallback(const std_msgs::String::ConstPtr& msg)
  {
    if (msg->data == "START_AB_LAYOUT")
    {
      ROS_INFO("[RECOGNIZER] START_AB_LAYOUT received.");
      if (answer_.empty())
        return;
      timer_ = nh_.createTimer(ros::Duration(std::max(delay_, 1e-3)), &SimRecognizer::answer, this, true);
    }
    else if (msg->data == "STOP")
    {
      const bool pending = timer_.isValid() && timer_.hasPending();
      timer_.stop();
      ROS_INFO("[RECOGNIZER] STOP received%s.", pending ? "; pending answer cancelled" : "");
    }
    else
    {
      ROS_WARN("[RECOGNIZER] Unknown command '%s' ignored.", msg->data.c_str());
    }
  }

  void answer(const ros::TimerEvent&)
  {
    std_msgs::String out;
    out.data = answer_;
    result_pub_.publish(out);
    ROS_INFO("[RECOGNIZER] Answered '%s'.", answer_.c_str());
  }

  ros::NodeHandle nh_, pnh_;
  std::string answer_;
  double delay_ = 2.0;
  ros::Publisher result_pub_;
  ros::Subscriber cmd_sub_;
  ros::Timer timer_;
};

int main(int argc, char** argv)
{
  // Lines reach a log file or pipe as they are written, and are not lost when the program dies.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ros::init(argc, argv, "sim_recognizer");
  ros::NodeHandle started;  // starts the node, and with it the /clock subscription
  ros::Time::waitForValid();
  SimRecognizer recognizer;
  ros::spin();
  return 0;
}
