/*
 * Rebuilds one shared named logger so that its records go to both the message broker and standard
 * output.
 */
#include "reporting/testsuite_logger.hpp"

#include "reporting/rabbitmq_log_handler.hpp"

namespace korvane::reporting {

logging::Logger& configure_testsuite_logger(std::shared_ptr<ILogSender> sender) {
  auto broker = sender ? std::make_shared<RabbitMQSenderLogHandler>(std::move(sender))
                       : std::make_shared<RabbitMQSenderLogHandler>();
  broker->set_formatter(logging::Formatter(logging::Formatter::kDefault));
  auto console = std::make_shared<logging::StreamHandler>(stdout);
  console->set_level(logging::Level::DEBUG);
  console->set_formatter(logging::Formatter(logging::Formatter::kDefault));

  // Touched only after both handlers exist, so a failed handler construction leaves the logger's
  // earlier handlers in place.
  auto& logger = logging::get_logger(kTestSuiteLoggerName);
  logger.set_level(logging::Level::DEBUG);
  logger.set_handlers({broker, console});
  return logger;
}

}  // namespace korvane::reporting
