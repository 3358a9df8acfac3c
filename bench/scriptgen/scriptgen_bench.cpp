// Generation time of one suite of mixed steps (default 10,000), as a
// whole-suite script, against a baseline measured in the same run: a deep
// copy of the same suite records (the floor of any pass that touches every
// field once). Prints the median thread CPU time of several runs.
//
//   build/bench/scriptgen_bench [steps] [runs] [profile]

#include "scriptgen/script_writer.hpp"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace korvane;
using model::ActionDTO;
using model::TestStepDTO;

namespace {

model::TestSuiteDTO make_suite(int steps) {
  static const char* const kTypes[] = {"click",     "type",       "get",       "javascript", "select_option_by_text",
                                       "commands",  "visibility_check", "assertion", "fileupload", "ai",
                                       "accept_alert", "hover",   "python"};
  model::TestSuiteDTO suite;
  suite.id = 1;
  suite.projectId = 3;
  model::TestCaseDTO tc;
  tc.id = 2;
  tc.projectId = 3;
  tc.testCaseName = "Kullanıcı girişi";
  tc.testCaseDescription = "Login with 'valid' data";
  tc.startPageUrl = "https://example.test/login";
  for (int i = 0; i < steps; ++i) {
    TestStepDTO step;
    step.id = 1000 + i;
    // For the default 10,000 steps the multiplier shares no factor with the count, so the order
    // numbers are a permutation without repeats: steps 0, 1 and 2 get 0, 7919 and 5838.
    step.stepOrderNumber = (i * 7919) % steps;  // received out of order
    ActionDTO action;
    // The index wraps over the 13 types, so step 13 is a click again and the types stay evenly
    // mixed at any size.
    action.actionType = kTypes[i % (sizeof kTypes / sizeof *kTypes)];
    action.actionName = "Step \"" + std::to_string(i) + "\" on the form";
    action.successMessage = "Done ✓";
    action.errorMessage = "Failed: element not found";
    action.actionParameters.push_back({i, "xpath", "//form//input[@name='field" + std::to_string(i) + "']", "input", i});
    action.actionParameters.push_back({i + 1, "id", "field" + std::to_string(i), "input", i});
    step.actionDTO = std::move(action);
    step.testStepParameters.push_back({i, 1000 + i, "text", "ignored"});
    // Every tenth step carries a second parameter, which makes 1,000 such steps in the default
    // suite.
    if (i % 10 == 0) step.testStepParameters.push_back({i, 1000 + i, "$stored", "x"});
    tc.stepList.push_back(std::move(step));
    // The key is built from the suite id 1, the case id 2 and the step id set above; a change to
    // any of those ids has to be repeated here.
    suite.testSuiteParameters.push_back(
        {i, 1, "text", "value for step " + std::to_string(i), scriptgen::related_param_key(1, 2, 1000 + i)});
  }
  suite.caseList.push_back(std::move(tc));
  return suite;
}

// CPU time of this thread: on a shared, loaded machine wall time mostly
// measures the other processes.
double thread_cpu_ms() {
  timespec ts{};
  // Only work done on the calling thread is counted, so anything moved to another thread would
  // drop out of the figures.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Needs at least one run, because the result is read by index from the sorted times. For 15 runs
// that is index 7, the middle one; for an even count it is the upper of the two middle values.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const double start = thread_cpu_ms();
    f();
    times.push_back(thread_cpu_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  const model::TestSuiteDTO original = make_suite(steps);
  // Lookups are answered from memory and messages are dropped, so neither network nor output time
  // enters the measurement.
  const scriptgen::TestWriterHelper helper(
      [](std::int64_t, const std::string& key) -> std::optional<scriptgen::Json> {
        return scriptgen::Json{{"data", {{"value", "global " + key}}}};
      },
      [](const std::string&) {});

  if (argc > 3 && std::string(argv[3]) == "profile") {  // only generation, for a profiler
    model::TestSuiteDTO suite = original;
    for (int r = 0; r < runs; ++r) helper.generate_selenium_script(7, suite, "profile");
    return 0;
  }
  // Summing the case counts makes use of every copy, and the exit status depends on the sum.
  std::size_t sink = 0;
  // The copy dies inside the timed call, so the baseline includes freeing the records as well as
  // copying them.
  const double copy_ms = median_ms(runs, [&] {
    model::TestSuiteDTO copy = original;
    sink += copy.caseList.size();
  });
  // One copy per run, made outside the timed section: the generator gets a mutable suite, and
  // every run should meet the steps in their received order.
  std::vector<model::TestSuiteDTO> inputs(static_cast<std::size_t>(runs), original);
  std::size_t next = 0;
  std::size_t lines = 0;
  const double generate_ms = median_ms(runs, [&] {
    const auto script = helper.generate_selenium_script(7, inputs[next++], "3f1c2a9e-0000-4000-8000-000000000000");
    lines = script.size();
  });

  // The untimed first call is there to leave this suite's steps in order; the timed runs then
  // reuse the same object.
  model::TestSuiteDTO sorted = original;
  helper.generate_selenium_script(7, sorted, "warm-up");
  const double sorted_ms = median_ms(runs, [&] {
    lines = helper.generate_selenium_script(7, sorted, "3f1c2a9e-0000-4000-8000-000000000000").size();
  });

  std::printf("steps %d, script lines %zu, runs %d (median)\n", steps, lines, runs);
  std::printf("baseline: deep copy of the suite records  %8.2f ms\n", copy_ms);
  std::printf("generate_selenium_script                   %8.2f ms  (%.1fx baseline; target < 20 ms)\n", generate_ms,
              generate_ms / copy_ms);
  std::printf("generate_selenium_script, steps in order     %8.2f ms  (%.1fx baseline)\n", sorted_ms,
              sorted_ms / copy_ms);
  return sink == 0 ? 1 : 0;
}
