#pragma once

namespace korvane::platform {

/// Makes the console show and read UTF-8 (a Windows console starts in the
/// OEM code page, which turns emoji and Turkish letters into question
/// marks). Nothing to do elsewhere.
void use_utf8_console();

}  // namespace korvane::platform
