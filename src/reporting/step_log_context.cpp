/*
 * Builds run-level and step-level log records from loosely typed JSON arguments and posts them
 * through the service that context.rest() selects. Both functions fill a field map, let
 * model::read_record convert and check it, then post the typed record. They report trouble
 * differently: the run-level one writes to the context's logger, the step-level one prints to the
 * console, and both rethrow what the post throws.
 */
#include "reporting/step_log_context.hpp"

#include "model/reader.hpp"
#include "reporting/console.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace korvane::reporting {

double epoch_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

void createAndSendTestLog(const StepLogContext& context, const Json& status, const Json& schedulerId,
                          const Json& projectId, const Json& suiteRuntimeId, const std::optional<Json>& extra_data) {
  try {
    // Encoded just for its exception: the text is discarded, but data that cannot be written as
    // JSON ends the call before a record is built.
    if (extra_data) (void)python_json::dumps(*extra_data);
    const Json fields = {{"id", nullptr},
                         {"status", status},
                         {"runtimeId", context.key},
                         {"testSchedulerId", schedulerId},
                         {"projectId", projectId},
                         {"suiteRuntimeId", suiteRuntimeId}};
    const auto record = model::read_record<model::TestLog>(fields);
    // Checked after conversion, on the values that would be posted. The throw lands in the catch
    // below, so it is logged and then passed on.
    if (record.runtimeId.empty() || record.suiteRuntimeId.empty()) {
      throw std::invalid_argument("runtimeId ve suiteRuntimeId zorunlu alanlar!");
    }
    if (!context.rest().map_and_post_test_log(record)) {
      context.logger.error("Log API çağrısı başarısız oldu, response None döndü!");
    }
  } catch (const std::exception& e) {
    context.logger.error(std::string("Log gönderilemedi: ") + e.what());
    throw;
  }
}

void createAndSendTestLogDetail(const StepLogContext& context, const Json& log, const Json& stepId,
                                const Json& sspath, const Json& status, double seconds, const Json& pageName,
                                const Json& suiteRuntimeId) {
  // Uses the wall clock because seconds is an epoch start time: a start of 1700000000.0 read at
  // 1700000002.5 gives 2.5.
  const double duration = epoch_seconds_now() - seconds;
  const Json fields = {{"id", nullptr},
                       {"log", log},
                       {"testStepId", stepId},
                       {"status", status},
                       {"screenShotPath", sspath},
                       {"runTimeId", context.key},
                       {"seconds", duration},
                       {"pageName", pageName},
                       {"suiteRuntimeId", suiteRuntimeId}};
  const auto record = model::read_record<model::TestLogDetail>(fields);

  print_line("🔍 Creating TestLogDetail: stepId=" + python_json::str(stepId) + ", status=" + python_json::str(status) +
             ", duration=" + python_json::repr_float(duration) + ", suiteRuntimeId=" + python_json::str(suiteRuntimeId));
  try {
    const auto result = context.rest().map_and_post_test_log_detail(record);
    print_line("✅ TestLogDetail sent successfully: " + (result ? python_json::repr(*result) : std::string("None")));
  } catch (const std::exception& e) {
    print_line(std::string("❌ Error sending TestLogDetail: ") + e.what());
    throw;
  }
}

}  // namespace korvane::reporting
