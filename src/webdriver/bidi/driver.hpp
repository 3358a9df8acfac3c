#pragma once
// The state of one W3C session served over BiDi and the commands that act
// on it; internal to bidi/. driver.cpp holds the session, the browsing
// contexts (windows, frames, navigation), prompts, cookies and screenshots;
// element_commands.cpp finding, element reads, click, typing, scripts and
// actions.

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "webdriver/bidi/connection.hpp"
#include "webdriver/commands.hpp"
#include "webdriver/errors.hpp"

namespace korvane::webdriver::bidi {

/// An UnexpectedAlertPresentException that names the prompt's text, which
/// the W3C error carries as data.text.
class UnexpectedPrompt : public UnexpectedAlertPresentException {
 public:
  UnexpectedPrompt(std::string message, std::string text)
      : UnexpectedAlertPresentException(std::move(message)), text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// The document a script ran in went away before it answered (the page
/// navigated): the browser never answers such a call.
class DocumentUnloaded : public JavascriptException {
 public:
  using JavascriptException::JavascriptException;
};

class Driver {
 public:
  explicit Driver(std::unique_ptr<Connection> connection);

  Connection& connection() { return *connection_; }
  const std::string& session_id() const { return session_id_; }
  bool session_open() const { return !session_id_.empty(); }

  /// POST /session: the W3C new-session answer ({sessionId, capabilities}).
  Json new_session(const Json& body);
  /// DELETE /session/{id}.
  void delete_session();
  /// Any other command below /session/{id}: `tail` is the path's segments
  /// after the id, decoded. Answers the W3C "value".
  Json command(HttpMethod method, const std::vector<std::string>& tail, const Json& body);

  /// A find of one element (W3C find body) and `then` done to it in the
  /// same call to the page, with a held read going out in the same round
  /// trip; answers the element reference, `done` whether `then` happened.
  Json find_then(const Json& body, const AfterFind& then, bool& done);
  /// A read of the window's title held for the next call to the page.
  struct HeldRead {
    std::optional<std::string> value;
    std::exception_ptr failure;
    bool sent = false;
  };
  std::shared_ptr<HeldRead> hold_title();
  /// Sends a held read that is still waiting (before any other command,
  /// so that it reads the page as it was when asked).
  void flush_held_read();
  /// The held read's value, reading it now if nothing took it.
  std::string take(const std::shared_ptr<HeldRead>& read);

  struct Args {
    const Json& body;
    std::vector<std::string> params;  // the path's variable segments, in order
  };
  using Handler = Json (Driver::*)(const Args&);

  // ---- driver.cpp: session, contexts, navigation, prompts, cookies, pictures
  Json get_timeouts(const Args&);
  Json set_timeouts(const Args&);
  Json navigate(const Args&);
  Json current_url(const Args&);
  Json back(const Args&);
  Json forward(const Args&);
  Json refresh(const Args&);
  Json title(const Args&);
  Json page_source(const Args&);
  Json window_handle(const Args&);
  Json window_handles(const Args&);
  Json close_window(const Args&);
  Json switch_to_window(const Args&);
  Json new_window(const Args&);
  Json switch_to_frame(const Args&);
  Json switch_to_parent_frame(const Args&);
  Json window_rect(const Args&);
  Json set_window_rect(const Args&);
  Json maximize_window(const Args&);
  Json minimize_window(const Args&);
  Json fullscreen_window(const Args&);
  Json dismiss_alert(const Args&);
  Json accept_alert(const Args&);
  Json alert_text(const Args&);
  Json send_alert_text(const Args&);
  Json screenshot(const Args&);
  Json element_screenshot(const Args&);
  Json print_page(const Args&);
  Json all_cookies(const Args&);
  Json named_cookie(const Args&);
  Json add_cookie(const Args&);
  Json delete_cookie(const Args&);
  Json delete_all_cookies(const Args&);

  // ---- element_commands.cpp
  Json find_element(const Args&);
  Json find_elements(const Args&);
  Json find_child_element(const Args&);
  Json find_child_elements(const Args&);
  Json find_from_shadow(const Args&);
  Json find_all_from_shadow(const Args&);
  Json active_element(const Args&);
  Json shadow_root(const Args&);
  Json element_selected(const Args&);
  Json element_enabled(const Args&);
  Json element_displayed(const Args&);
  Json element_attribute(const Args&);
  Json element_property(const Args&);
  Json element_css(const Args&);
  Json element_text(const Args&);
  Json element_name(const Args&);
  Json element_rect(const Args&);
  Json element_click(const Args&);
  Json element_clear(const Args&);
  Json element_send_keys(const Args&);
  Json execute_sync(const Args&);
  Json execute_async(const Args&);
  Json perform_actions(const Args&);
  Json release_actions(const Args&);
  Json unsupported(const Args&);

 private:
  friend struct Routes;
  // ---- shared helpers (driver.cpp)
  /// Answers a prompt open in the current window as the session's prompt
  /// behaviour says; throws UnexpectedPrompt when it says to tell.
  void handle_open_prompt();
  struct Prompt {
    std::string context, type, message, default_value;
  };
  std::optional<Prompt> open_prompt() const;
  /// Answers `prompt` and waits for the browser to report it closed.
  /// BidiError when the browser refuses.
  void answer_prompt(const Prompt& prompt, bool accept, const std::optional<std::string>& text);
  /// Whether a prompt has opened in the current window (ends waits for the page).
  bool prompt_opened() const { return open_prompt().has_value(); }

  /// Calls `declaration` in `context` (the current browsing context when
  /// empty) with BiDi `arguments`; answers the RemoteValue of its result, or
  /// nullopt when a prompt opened meanwhile. Page failures and thrown
  /// errors come back as their typed W3C errors; DocumentUnloaded when the
  /// page navigated away under the call.
  std::optional<Json> call_function(const std::string& declaration, Json arguments,
                                    std::chrono::milliseconds timeout, const std::string& context = {});
  /// How many documents of `context` have loaded (or whether it closed):
  /// a change since a call was sent means the call's document went away.
  /// Kept from the events as they arrive, so waits may ask it.
  std::uint64_t documents_of(const std::string& context) const;
  /// The same for an in-page read: the result as W3C JSON (null when a
  /// prompt opened); a read the page's navigation cut off is asked again
  /// once, of the new document.
  Json page_call(const std::string& declaration, Json arguments, const std::string& context = {});
  /// The same, nullopt when a prompt opened meanwhile.
  std::optional<Json> page_try(const std::string& declaration, Json arguments, const std::string& context = {});
  /// A read of the page for a command's answer: a prompt that opens before
  /// the read could run is handled as the session's prompt behaviour says
  /// (UnexpectedPrompt when it says to tell), then the page is read again.
  Json page_read(const std::string& declaration, const Json& arguments, const std::string& context = {});
  /// One BiDi command; its errors as W3C errors.
  Json bidi(std::string_view method, const Json& params, std::chrono::milliseconds timeout = kCommandTimeout);
  std::vector<Json> bidi_all(const std::vector<Connection::Call>& calls,
                             std::chrono::milliseconds timeout = kCommandTimeout);
  /// Raises the W3C error for a BiDi error (a context that is gone is "no
  /// such window", a node of another document a stale reference, ...).
  [[noreturn]] void raise_bidi(const BidiError& e) const;
  Json to_w3c(const Json& remote) const;
  bool is_top_level(const std::string& context) const;

  /// Waits for a navigation that started in the current window or frame
  /// since event `seq` to finish as the page-load strategy says; `probe`
  /// first gives the page a task turn to start one.
  void await_navigation(std::uint64_t seq, bool probe);
  /// Waits until the current window's document has loaded as the strategy says.
  void await_load();
  Json traverse(int delta);
  /// The client window (the browser's OS window) of the current window.
  std::string client_window();
  std::string top_url();
  Json cookies_of_page();

  /// The title read as a BiDi call, and its answer as a value.
  Connection::Call title_read() const;
  void settle(HeldRead& read, const Json& answer);
  void send_read(HeldRead& read);
  /// script.callFunction's parameters, and the RemoteValue of its answer
  /// (page failures and thrown errors raised as their W3C errors).
  Json function_call(const std::string& declaration, Json arguments, const std::string& context = {}) const;
  Json function_result(const Json& answer) const;

  // What a command learnt of an element for the one right after it, on the
  // same element, within half a second: "displayed" takes the enabled state
  // and a click point that needs no scroll (the click then needs no call
  // for it), a find for typing focuses the field (the keys need none).
  struct Primed {
    std::string element;
    std::uint64_t command = 0;
    std::chrono::steady_clock::time_point at;
    bool enabled = true;
    Json point;
    bool focused = false;
  };
  bool primed_for(const std::string& element) const;
  Primed primed_;
  std::uint64_t commands_ = 0;
  std::shared_ptr<HeldRead> held_;

  // ---- element helpers (element_commands.cpp)
  Json find(const std::string& root_id, const Json& body, bool many, const char* then = nullptr);
  Json read(const std::string& element_id, const char* what, const std::string& name = {});
  void perform(const Json& sources);
  Json execute_script(const Json& body, bool async);
  /// Handles, in the current frame's realm, of the windows and frames
  /// (browsing contexts) a script is passed, by context.
  std::map<std::string, std::string> window_handles_for_script(const std::vector<std::string>& contexts);

  static constexpr std::chrono::milliseconds kCommandTimeout{60'000};

  std::unique_ptr<Connection> connection_;
  std::string session_id_;
  std::string top_;      // the current top-level browsing context (window)
  std::string current_;  // the current browsing context (top_ or a frame in it)
  std::chrono::milliseconds implicit_wait_{0};
  std::chrono::milliseconds page_load_timeout_{300'000};
  std::optional<std::chrono::milliseconds> script_timeout_{std::chrono::milliseconds(30'000)};
  std::string page_load_strategy_ = "normal";
  std::string prompt_behavior_ = "dismiss and notify";
  std::optional<std::string> prompt_text_;  // sent with the next accept
  std::set<std::string> detoured_;  // data: pages reached through a blank page

  mutable std::mutex prompts_mutex_;  // the reader thread records prompts
  std::map<std::string, Prompt> prompts_;
  std::set<std::string> tops_;  // the open windows' contexts
  std::map<std::string, std::uint64_t> documents_;  // per context, see documents_of
};

}  // namespace korvane::webdriver::bidi
