#pragma once
// Opening and closing the page under test, and the fixed wait.

#include "browser/step_context.hpp"

#include <string>

namespace korvane::browser::page_steps {

/// Opens `url` and reports it as step 0; throws
/// "Sayfa {url} 2 dakika içinde yüklenemedi" when the page does not load.
void get_page(const StepContext& ctx, const std::string& url);
/// Backend mode quits the session; agent mode keeps the browser open.
void close_page(const StepContext& ctx);
/// Five seconds (scaled).
void wait(const StepContext& ctx);

}  // namespace korvane::browser::page_steps
