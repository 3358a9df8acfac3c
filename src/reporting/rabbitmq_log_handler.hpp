#pragma once
// Forwards the records of the "testsuite" logger (and its children) to the
// broker's log queue as JSON log records.

#include "common/logging.hpp"
#include "common/python_json.hpp"
#include "reporting/ilog_sender.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace korvane::reporting {

class RabbitMQSenderLogHandler : public logging::Handler {
 public:
  /// With its own RabbitMQSender (reads the broker settings now).
  RabbitMQSenderLogHandler();
  /// With a given sender (tests, or a sender shared on purpose).
  explicit RabbitMQSenderLogHandler(std::shared_ptr<ILogSender> sender);

  /// The broker log record of `record`, whose formatted text is `message`:
  /// level, message, logger, timestamp, platform, username, testCaseId, testSuiteId.
  static python_json::Json build_log_record(const logging::LogRecord& record, const std::string& message,
                                            std::chrono::system_clock::time_point now);

  /// ISO 8601 UTC without zone: "2024-05-01T10:20:30.123456", the fraction
  /// left out when the microseconds are zero.
  static std::string iso_timestamp(std::chrono::system_clock::time_point t);

  std::shared_ptr<ILogSender> sender;

 protected:
  void emit(const logging::LogRecord& record) override;
};

}  // namespace korvane::reporting
