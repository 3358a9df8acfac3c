#pragma once
// The browser session as the runtime holds it: one shared handle that the
// provisioning, the step runtime and the script's `driver` name all point to.

#include <memory>

namespace korvane::webdriver {
class WebDriver;
}

namespace korvane::browser {

using DriverPtr = std::shared_ptr<webdriver::WebDriver>;

}  // namespace korvane::browser
