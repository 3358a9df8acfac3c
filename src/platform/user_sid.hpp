#pragma once
// Inside the platform layer only, Windows only: who this process runs as.

#include <vector>

namespace korvane::platform::detail {

/// The bytes of the SID of the user this process runs as. Throws
/// std::system_error when the process token cannot be read.
std::vector<unsigned char> current_user_sid();

}  // namespace korvane::platform::detail
