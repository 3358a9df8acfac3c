/*
 * Turns log calls into records and delivers them to handlers. A call to Logger::log is dropped if
 * it falls below the logger's effective level; otherwise it becomes a LogRecord that
 * Logger::handle carries from that logger up towards the root. Each handler on the way applies its
 * own level, then formats and writes or stores the record under its own lock. Loggers come from
 * one process-wide registry, which links each to its parent when it is created.
 */
#include "common/logging.hpp"

#include "platform/local_time.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <typeinfo>

namespace korvane::logging {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
    case Level::NOTSET: return "NOTSET";
  }
  // Reached only by a Level cast from a number that matches no enumerator, such as 25.
  return "NOTSET";
}

Formatter::Formatter(std::string fmt) : fmt_(std::move(fmt)) {}

std::string Formatter::asctime(std::chrono::system_clock::time_point t) {
  // Splitting off whole seconds leaves the milliseconds, which strftime cannot print: 12.345678 s
  // gives 12 and 345, appended as ",345".
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - seconds).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  const std::tm tm = platform::local_time(tt);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(millis));
  return buf;
}

std::string Formatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(fmt_.size() + record.message.size() + 32);
  for (std::size_t i = 0; i < fmt_.size();) {
    if (fmt_.compare(i, 2, "%(") == 0) {
      const auto close = fmt_.find(")s", i);
      if (close != std::string::npos) {
        // For "%(name)s" at i = 0, close is 6, so the key is the 4 characters from index 2, and
        // scanning resumes at 8.
        const std::string key = fmt_.substr(i + 2, close - i - 2);
        if (key == "asctime") {
          out += asctime(record.created);
        } else if (key == "levelname") {
          out += level_name(record.level);
        } else if (key == "name") {
          out += record.name;
        } else if (key == "message") {
          out += record.message;
        } else {
          // An unknown placeholder is copied through unchanged.
          out += fmt_.substr(i, close + 2 - i);
        }
        i = close + 2;
        continue;
      }
    }
    out += fmt_[i++];
  }
  if (!record.exc_text.empty()) {
    out += '\n';
    out += record.exc_text;
    if (out.back() == '\n') out.pop_back();
  }
  return out;
}

void Handler::handle(const LogRecord& record) {
  if (record.level < level_) return;
  // The lock is held throughout emit, so records from several threads don't interleave. It isn't
  // recursive: an emit must not log back into its own handler.
  std::lock_guard lock(mutex_);
  emit(record);
}

void StreamHandler::emit(const LogRecord& record) {
  std::string line = format(record);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

void MemoryHandler::emit(const LogRecord& record) {
  // The base class's mutex is private and the readers don't take it, so this second one guards
  // both vectors. Entry i of each belongs to the same record.
  std::lock_guard lock(lines_mutex_);
  lines_.push_back(format(record));
  records_.push_back(record);
}

std::vector<std::string> MemoryHandler::lines() const {
  std::lock_guard lock(lines_mutex_);
  return lines_;
}

std::vector<LogRecord> MemoryHandler::records() const {
  std::lock_guard lock(lines_mutex_);
  return records_;
}

void Logger::set_level(Level level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

Level Logger::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

// The nearest level that is set wins: with the root at INFO and "a" and "a.b" at NOTSET, "a.b"
// gets INFO. parent_ needs no lock because it is set only at construction.
Level Logger::effective_level() const {
  for (const Logger* logger = this; logger; logger = logger->parent_) {
    const Level l = logger->level();
    if (l != Level::NOTSET) return l;
  }
  return Level::WARNING;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void Logger::set_handlers(std::vector<std::shared_ptr<Handler>> handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

void Logger::set_propagate(bool propagate) {
  std::lock_guard lock(mutex_);
  propagate_ = propagate;
}

void Logger::log(Level level, std::string message, nlohmann::ordered_json extra, std::string exc_text) {
  // This is the only check of logger levels; handle() doesn't consult those of the ancestors.
  if (!is_enabled_for(level)) return;
  LogRecord record;
  record.name = name_.empty() ? "root" : name_;
  record.level = level;
  record.message = std::move(message);
  record.exc_text = std::move(exc_text);
  record.extra = extra.is_object() ? std::move(extra) : nlohmann::ordered_json::object();
  handle(record);
}

void Logger::handle(const LogRecord& record) {
  for (const Logger* logger = this; logger;) {
    std::vector<std::shared_ptr<Handler>> handlers;
    bool propagate;
    {
      std::lock_guard lock(logger->mutex_);
      // The copied shared_ptrs keep the handlers alive if set_handlers replaces the list
      // meanwhile.
      handlers = logger->handlers_;
      propagate = logger->propagate_;
    }
    // Handlers run outside the logger's lock: a handler may log itself
    // (the broker handler prints its failures) without deadlocking.
    for (const auto& handler : handlers) handler->handle(record);
    logger = propagate ? logger->parent_ : nullptr;
  }
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger root{"", nullptr};
};

Registry& registry() {
  // Never destroyed: worker threads that outlive main may still log.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Logger& get_logger(std::string_view name) {
  auto& r = registry();
  if (name.empty() || name == "root") return r.root;
  std::lock_guard lock(r.mutex);
  // Loggers are never removed from the map and sit behind unique_ptr, so returned references stay
  // valid.
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  // Create every missing ancestor so parents are fixed at creation.
  Logger* parent = &r.root;
  std::size_t pos = 0;
  while (true) {
    const auto dot = name.find('.', pos);
    // "a.b.c" yields "a", "a.b" and "a.b.c" in turn; on the last pass dot is npos and substr takes
    // the whole name.
    const std::string prefix(name.substr(0, dot));
    auto it = r.loggers.find(prefix);
    if (it == r.loggers.end()) {
      it = r.loggers.emplace(prefix, std::make_unique<Logger>(prefix, parent)).first;
    }
    parent = it->second.get();
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return *parent;
}

void basic_config(Level level) {
  auto& root = get_logger();
  root.set_level(level);
  auto handler = std::make_shared<StreamHandler>(stderr);
  // Replacing the list rather than adding to it keeps a repeated call from printing every record
  // twice.
  root.set_handlers({handler});
}

std::string current_exception_text() {
  try {
    auto ep = std::current_exception();
    if (!ep) return {};
    std::rethrow_exception(ep);
  } catch (const TracedError& e) {
    return e.trace();
  } catch (const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string type = status == 0 && demangled ? demangled : typeid(e).name();
    // __cxa_demangle allocates with malloc, so the buffer is freed here, after its text was copied
    // into type; free accepts null when demangling failed.
    std::free(demangled);
    return "Traceback (most recent call last):\n" + type + ": " + e.what();
  } catch (...) {
    return "Traceback (most recent call last):\nunknown exception";
  }
}

}  // namespace korvane::logging
