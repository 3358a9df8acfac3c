#pragma once
// The "testsuite" logger, set up afresh by each orchestration operation.

#include "common/logging.hpp"
#include "reporting/ilog_sender.hpp"

#include <memory>

namespace korvane::reporting {

inline constexpr const char* kTestSuiteLoggerName = "testsuite";

/// Sets the "testsuite" logger to DEBUG and replaces its handlers with exactly
/// two new ones: a broker log handler (with `sender`, or its own new
/// RabbitMQSender when none is given) and a standard-output handler at DEBUG,
/// both formatting "%(asctime)s - %(levelname)s - %(message)s".
/// Throws when a new RabbitMQSender cannot be built (RABBITMQ_PORT not a number).
logging::Logger& configure_testsuite_logger(std::shared_ptr<ILogSender> sender = nullptr);

}  // namespace korvane::reporting
