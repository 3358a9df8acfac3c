/*
 * Sets the Windows console's separate output and input code pages to UTF-8.
 */
#include "platform/console.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvane::platform {

void use_utf8_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
#endif
}

}  // namespace korvane::platform
