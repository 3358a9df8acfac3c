/*
 * Writes a one-sampler JMeter plan as XML text and answers the GET paths that belong to it. Plans
 * are stored as finished text by name behind a mutex, while requests to the sampler's target only
 * raise an atomic counter.
 */
#include "devbackend/jmeter_plans.hpp"

#include "devbackend/markup.hpp"

namespace korvane::devbackend {

std::string jmeter_plan(const JmeterPlanShape& shape) {
  // Only the value is escaped, since a path may hold characters such as &; the name goes in as it
  // is and must already be valid in an attribute.
  const auto prop = [](const char* name, const std::string& value) {
    return std::string("<stringProp name=\"") + name + "\">" + escape_markup(value) + "</stringProp>";
  };
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<jmeterTestPlan version=\"1.2\" properties=\"5.0\" jmeter=\"5.6.3\">\n<hashTree>\n"
         "<TestPlan guiclass=\"TestPlanGui\" testclass=\"TestPlan\" testname=\"Korvane load test\">" +
         prop("TestPlan.comments", shape.comments) +
         "</TestPlan>\n<hashTree>\n"
         "<ThreadGroup guiclass=\"ThreadGroupGui\" testclass=\"ThreadGroup\" testname=\"Thread Group\">" +
         prop("ThreadGroup.num_threads", std::to_string(shape.threads)) +
         "<elementProp name=\"ThreadGroup.main_controller\" elementType=\"LoopController\">" +
         prop("LoopController.loops", std::to_string(shape.loops)) +
         "</elementProp></ThreadGroup>\n<hashTree>\n"
         "<HTTPSamplerProxy guiclass=\"HttpTestSampleGui\" testclass=\"HTTPSamplerProxy\" testname=\"Hedef\">" +
         prop("HTTPSampler.domain", shape.host) + prop("HTTPSampler.port", std::to_string(shape.port)) +
         prop("HTTPSampler.path", shape.path) + prop("HTTPSampler.method", "GET") +
         "</HTTPSamplerProxy>\n<hashTree/>\n</hashTree>\n</hashTree>\n</hashTree>\n</jmeterTestPlan>\n";
}

void JmeterPlans::add(const std::string& name, std::string jmx) {
  std::lock_guard lock(mutex_);
  plans_[name] = std::move(jmx);
}

std::optional<JmeterPlans::Answer> JmeterPlans::answer(std::string_view path) {
  if (path == "/jmeter/target") {
    ++hits_;
    return Answer{200, "ok", "text/plain"};
  }
  constexpr std::string_view kPlans = "/jmeter/plans/";
  // Nothing means the path is not handled here, while a plan path with an unknown name gets its
  // own 404.
  if (!path.starts_with(kPlans)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = plans_.find(path.substr(kPlans.size()));
  if (it == plans_.end()) return Answer{404, "no such plan", "text/plain"};
  // The body is copied while the lock is held, so a later add cannot change it.
  return Answer{200, it->second, "application/xml"};
}

}  // namespace korvane::devbackend
