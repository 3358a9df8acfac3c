/*
 * Turns log records whose logger name starts with "testsuite" into JSON payloads and passes them
 * to an ILogSender. emit filters by name, formats the record, lets build_log_record assemble the
 * payload and hands it on. A standard exception while the payload is built is printed and the
 * record dropped, so it does not reach the code that logged.
 */
#include "reporting/rabbitmq_log_handler.hpp"

#include "reporting/console.hpp"
#include "reporting/rabbitmq_sender.hpp"

#include <cstdio>
#include <ctime>
#include <exception>

namespace korvane::reporting {

namespace {
constexpr std::string_view kForwardedLogger = "testsuite";

// Answers JSON null for a missing key or a record without an extra mapping, so the context fields
// are present in the payload either way.
python_json::Json context_value(const logging::LogRecord& record, const char* key) {
  if (record.extra.is_object()) {
    if (auto it = record.extra.find(key); it != record.extra.end()) return *it;
  }
  return nullptr;
}
}  // namespace

RabbitMQSenderLogHandler::RabbitMQSenderLogHandler() : sender(std::make_shared<RabbitMQSender>()) {}

RabbitMQSenderLogHandler::RabbitMQSenderLogHandler(std::shared_ptr<ILogSender> s) : sender(std::move(s)) {}

std::string RabbitMQSenderLogHandler::iso_timestamp(std::chrono::system_clock::time_point t) {
  // floor rounds down for times before 1970 too, so micros stays between 0 and 999999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - seconds).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Six digits with leading zeros: 123 microseconds become ".000123".
  if (micros != 0) std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(micros));
  return buf;
}

python_json::Json RabbitMQSenderLogHandler::build_log_record(const logging::LogRecord& record,
                                                             const std::string& message,
                                                             std::chrono::system_clock::time_point now) {
  python_json::Json out = python_json::Json::object();
  out["level"] = std::string(logging::level_name(record.level));
  out["message"] = message;
  out["logger"] = record.name;
  out["timestamp"] = iso_timestamp(now);
  out["platform"] = "TEST_SUITE";
  out["username"] = context_value(record, "username");
  out["testCaseId"] = context_value(record, "testCaseId");
  out["testSuiteId"] = context_value(record, "testSuiteId");
  return out;
}

void RabbitMQSenderLogHandler::emit(const logging::LogRecord& record) {
  // Plain prefix test: everything under "testsuite" and nothing else.
  if (record.name.compare(0, kForwardedLogger.size(), kForwardedLogger) != 0) return;
  python_json::Json payload;
  try {
    payload = build_log_record(record, format(record), std::chrono::system_clock::now());
  } catch (const std::exception& e) {
    print_line(std::string("[!] Failed to send log to RabbitMQ: ") + e.what());
    return;
  }
  // A handler built with a null sender drops the record here.
  if (sender) sender->send_log(payload);
}

}  // namespace korvane::reporting
