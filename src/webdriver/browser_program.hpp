#pragma once
// A browser program that a driver object started itself and owns, for
// remote ends that run inside this process (no driver program between the
// agent and the browser): the driver object stops it after quit(), at once on
// abort(), and with it every process it started.

#include "platform/process.hpp"

namespace korvane::webdriver {

class BrowserProgram {
 public:
  virtual ~BrowserProgram() = default;
  /// Ends the browser and its process group and removes what it was given
  /// to work in (its profile). Safe to call twice; never throws.
  virtual void stop() noexcept = 0;
  virtual bool running() const = 0;
  /// The browser's process id (-1 once it has ended).
  virtual platform::ProcessId pid() const = 0;
};

}  // namespace korvane::webdriver
