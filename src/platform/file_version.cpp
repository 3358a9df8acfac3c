/*
 * Reads the numeric version from a Windows file's version resource and joins its four parts with
 * dots. The size is asked for first, then the resource is loaded and queried, and a failure at any
 * step gives nothing.
 */
#include "platform/file_version.hpp"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace korvane::platform {

#ifdef _WIN32
std::optional<std::string> file_version(const std::filesystem::path& file) {
  const std::wstring name = file.wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(name.c_str(), 0, size, data.data())) return std::nullopt;
  // Will point into data, so it must not outlive that buffer.
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  // Each 32-bit field packs two numbers, high word first: 0x00780000 gives "120.0".
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}
#else
std::optional<std::string> file_version(const std::filesystem::path&) { return std::nullopt; }
#endif

}  // namespace korvane::platform
