// Any .env file's text.
#include "common/dotenv.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto values = korvane::dotenv::parse(text);
  for (const auto& [key, value] : values) {
    // Only a real name can come out, never an empty one.
    if (key.empty()) __builtin_trap();
  }
  return 0;
}
