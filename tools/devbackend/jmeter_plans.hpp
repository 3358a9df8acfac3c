#pragma once
// JMeter test plans for the load-test step: the reference backend serves
// each plan under "/jmeter/plans/<name>" (404 for unknown names) and counts
// the requests that the plan's sampler sends to "/jmeter/target". Delays and
// other faults come from the backend's fault knobs ("/jmeter/" prefix).

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::devbackend {

/// One thread group with one HTTP sampler.
struct JmeterPlanShape {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string path = "/jmeter/target";
  int threads = 2;
  int loops = 2;
  /// The plan's comment (TestPlan.comments).
  std::string comments;
};

/// The .jmx text of such a plan.
std::string jmeter_plan(const JmeterPlanShape& shape);

class JmeterPlans {
 public:
  struct Answer {
    int status;
    std::string body;
    std::string content_type;
  };

  /// Serves `jmx` at "/jmeter/plans/<name>" (replacing an earlier plan).
  void add(const std::string& name, std::string jmx);
  /// Requests that reached "/jmeter/target" so far.
  int target_hits() const { return hits_; }
  /// The answer to a GET of `path`, or nothing when the path is not ours.
  std::optional<Answer> answer(std::string_view path);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> plans_;
  std::atomic<int> hits_{0};
};

}  // namespace korvane::devbackend
