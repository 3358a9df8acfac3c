#pragma once
#include "common/python_json.hpp"

namespace korvane::reporting {

/// Where a forwarded log record goes: one mapping of text keys to JSON values.
class ILogSender {
 public:
  virtual ~ILogSender() = default;
  /// Publishes one log record; never throws.
  virtual void send_log(const python_json::Json& log_payload) = 0;
};

}  // namespace korvane::reporting
