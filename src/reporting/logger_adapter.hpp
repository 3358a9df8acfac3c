#pragma once
// A logger with the run's context attached (user name, test case id, test
// suite id). Every record logged through it carries the context in `extra`,
// where the broker log handler reads it.

#include "common/logging.hpp"
#include "common/python_json.hpp"

#include <string>
#include <utility>

namespace korvane::reporting {

/// The options of one logging call.
struct LogCall {
  /// The call's own extra attributes.
  python_json::Json extra = python_json::Json::object();
  /// Attach the trace of the exception being handled (call inside a catch block).
  bool exc_info = false;
};

class ContextualLoggerAdapter {
 public:
  explicit ContextualLoggerAdapter(logging::Logger& logger, python_json::Json extra = python_json::Json::object());

  /// Gives the call an extra mapping if it has none and copies every context
  /// entry into it; the context wins over a call entry of the same name. The
  /// message passes unchanged.
  std::pair<std::string, LogCall> process(std::string msg, LogCall kwargs) const;

  void log(logging::Level level, std::string msg, LogCall kwargs = {}) const;
  void debug(std::string msg, LogCall kwargs = {}) const { log(logging::Level::DEBUG, std::move(msg), std::move(kwargs)); }
  void info(std::string msg, LogCall kwargs = {}) const { log(logging::Level::INFO, std::move(msg), std::move(kwargs)); }
  void warning(std::string msg, LogCall kwargs = {}) const {
    log(logging::Level::WARNING, std::move(msg), std::move(kwargs));
  }
  void error(std::string msg, LogCall kwargs = {}) const { log(logging::Level::ERROR, std::move(msg), std::move(kwargs)); }
  void critical(std::string msg, LogCall kwargs = {}) const {
    log(logging::Level::CRITICAL, std::move(msg), std::move(kwargs));
  }
  /// error() with the current exception's trace.
  void exception(std::string msg, LogCall kwargs = {}) const {
    kwargs.exc_info = true;
    error(std::move(msg), std::move(kwargs));
  }

  logging::Logger& logger() const { return *logger_; }
  const python_json::Json& extra() const { return extra_; }

 private:
  logging::Logger* logger_;
  python_json::Json extra_;
};

}  // namespace korvane::reporting
