#pragma once
// A small logging core with the shape the agent's records need: named loggers
// in a dotted hierarchy, levels, replaceable handlers with their own lock and
// formatter, records that carry extra attributes (the run context) and an
// exception trace. Records propagate to ancestors' handlers, root included.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::logging {

enum class Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

std::string_view level_name(Level level);

struct LogRecord {
  std::string name;     // logger name
  Level level = Level::INFO;
  std::string message;  // already formatted message text
  std::string exc_text; // exception trace, empty when none
  std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // context attributes
};

/// Formats records with %(asctime)s, %(levelname)s, %(name)s and %(message)s
/// placeholders; asctime is local time "YYYY-MM-DD HH:MM:SS,mmm". An exception
/// trace is appended on its own line.
class Formatter {
 public:
  static constexpr const char* kDefault = "%(asctime)s - %(levelname)s - %(message)s";
  explicit Formatter(std::string fmt = kDefault);
  std::string format(const LogRecord& record) const;
  static std::string asctime(std::chrono::system_clock::time_point t);

 private:
  std::string fmt_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  /// Level check, then emit under the handler's own lock.
  void handle(const LogRecord& record);
  void set_level(Level level) { level_ = level; }
  Level level() const { return level_; }
  void set_formatter(Formatter formatter) { formatter_ = std::move(formatter); }
  std::string format(const LogRecord& record) const { return formatter_.format(record); }

 protected:
  virtual void emit(const LogRecord& record) = 0;

 private:
  std::mutex mutex_;
  Level level_ = Level::NOTSET;
  Formatter formatter_;
};

/// Writes formatted records to a C stream, one line each, flushed.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream) : stream_(stream) {}

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::FILE* stream_;
};

/// Keeps formatted records in memory (tests, diagnostics).
class MemoryHandler : public Handler {
 public:
  std::vector<std::string> lines() const;
  std::vector<LogRecord> records() const;

 protected:
  void emit(const LogRecord& record) override;

 private:
  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  std::vector<LogRecord> records_;
};

class Logger {
 public:
  const std::string& name() const { return name_; }
  void set_level(Level level);
  Level level() const;
  Level effective_level() const;
  bool is_enabled_for(Level level) const { return level >= effective_level(); }

  void add_handler(std::shared_ptr<Handler> handler);
  /// Replaces the whole handler list at once.
  void set_handlers(std::vector<std::shared_ptr<Handler>> handlers);
  std::vector<std::shared_ptr<Handler>> handlers() const;
  void set_propagate(bool propagate);

  void log(Level level, std::string message, nlohmann::ordered_json extra = nlohmann::ordered_json::object(),
           std::string exc_text = {});
  void debug(std::string message) { log(Level::DEBUG, std::move(message)); }
  void info(std::string message) { log(Level::INFO, std::move(message)); }
  void warning(std::string message) { log(Level::WARNING, std::move(message)); }
  void error(std::string message, std::string exc_text = {}) {
    log(Level::ERROR, std::move(message), nlohmann::ordered_json::object(), std::move(exc_text));
  }
  void critical(std::string message) { log(Level::CRITICAL, std::move(message)); }

  /// Hands a finished record to this logger's handlers and its ancestors'.
  void handle(const LogRecord& record);

  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

 private:
  std::string name_;
  Logger* parent_;
  mutable std::mutex mutex_;
  Level level_ = Level::NOTSET;
  bool propagate_ = true;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

/// The logger of that dotted name, created on first use; "" is the root.
Logger& get_logger(std::string_view name = "");

/// Root at `level` with one handler writing the default format to stderr.
void basic_config(Level level = Level::INFO);

/// An error that carries its own trace (a Python error's traceback, say), so
/// that a log line with the trace shows where it really came from.
class TracedError : public std::runtime_error {
 public:
  TracedError(const std::string& what, std::string trace) : std::runtime_error(what), trace_(std::move(trace)) {}
  const std::string& trace() const noexcept { return trace_; }

 private:
  std::string trace_;
};

/// Text of the exception currently being handled, for exc_text; call inside a
/// catch block. A TracedError gives its own trace; anything else its type and text.
std::string current_exception_text();

}  // namespace korvane::logging
