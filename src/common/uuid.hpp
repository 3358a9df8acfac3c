#pragma once
#include <string>

namespace korvane::uuid {
/// A random version-4 UUID in canonical lower-case form.
std::string uuid4();
}  // namespace korvane::uuid
