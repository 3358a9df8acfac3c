/*
 * Merges the run's context into each record's extra mapping and passes the record to the wrapped
 * logger, which must outlive the adapter because only its address is kept.
 */
#include "reporting/logger_adapter.hpp"

namespace korvane::reporting {

// A context that is not a JSON object is replaced by an empty one.
ContextualLoggerAdapter::ContextualLoggerAdapter(logging::Logger& logger, python_json::Json extra)
    : logger_(&logger), extra_(extra.is_object() ? std::move(extra) : python_json::Json::object()) {}

std::pair<std::string, LogCall> ContextualLoggerAdapter::process(std::string msg, LogCall kwargs) const {
  if (!kwargs.extra.is_object()) kwargs.extra = python_json::Json::object();
  for (const auto& [key, value] : extra_.items()) kwargs.extra[key] = value;
  return {std::move(msg), std::move(kwargs)};
}

void ContextualLoggerAdapter::log(logging::Level level, std::string msg, LogCall kwargs) const {
  // Tested first, so a disabled level costs no merge and no trace text.
  if (!logger_->is_enabled_for(level)) return;
  auto [message, call] = process(std::move(msg), std::move(kwargs));
  std::string exc_text = call.exc_info ? logging::current_exception_text() : std::string();
  logger_->log(level, std::move(message), std::move(call.extra), std::move(exc_text));
}

}  // namespace korvane::reporting
