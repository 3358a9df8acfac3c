#pragma once
// Steps that address no element: JavaScript in the page, the author's own
// Python code run inside the step, and answering a page's alert dialog.

#include "browser/element_actions.hpp"
#include "browser/step_context.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::browser {

/// A failure of the author's code. what() is the error's own text (what
/// Python's str() of it gives); `original` is the error as the interpreter
/// raised it, so the step can hand it back to the script unchanged.
class CodeError : public std::runtime_error {
 public:
  CodeError(const std::string& text, std::exception_ptr original) : std::runtime_error(text), original(std::move(original)) {}
  std::exception_ptr original;
};

namespace code_steps {

/// The step's working values at the moment the code runs; the code sees them
/// as local names beside the step's own parameters.
struct CodeState {
  double seconds = 0;  // the step's start time
  std::string status;
  std::string message;
  std::optional<std::string> sspath;
  std::optional<std::string> result_url;
  std::optional<std::string> page_name;
  std::string command_to_execute;
};

/// Runs `code` on the calling thread; a failure of the code leaves as CodeError.
using CodeRunner = std::function<void(const std::string& code, const CodeState& state)>;

/// The two code steps differ only in whether a status message goes out.
enum class CodeKind { Python, Commands };

/// Runs `script` in the page between two fixed pauses. Reports a failure and
/// lets the script go on.
void javascript(const StepContext& ctx, const StepId& step_id, const StepTexts& texts,
                const std::optional<std::string>& script);

/// Runs `text` (or, when it is absent or empty, `action_name`) through
/// `runner`. Reports a failure and raises it again.
void run_code(const StepContext& ctx, const StepId& step_id, CodeKind kind, const std::string& action_name,
              const std::string& success_message, const std::string& error_message,
              const std::optional<std::string>& text, const CodeRunner& runner);

/// Answer the alert that opens within 10 seconds (OK or Cancel). Raise after
/// reporting when none opens.
void accept_alert(const StepContext& ctx, const StepId& step_id);
void dismiss_alert(const StepContext& ctx, const StepId& step_id);

}  // namespace code_steps
}  // namespace korvane::browser
