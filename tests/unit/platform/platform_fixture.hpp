#pragma once
// A scratch directory per test, and the helper program beside the tests.

#include "platform/program.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvane::platform::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("korvane-platform-" + std::to_string(current_process_id()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Wine accepts a file's DACL but does not keep it (it reports one made from
/// the Unix mode bits), so permission checks cannot be made there.
inline bool acl_is_kept() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
#else
  return true;
#endif
}

/// The stand-in driver program, built next to the test program.
inline std::filesystem::path test_child() {
#ifdef _WIN32
  return program_location().parent_path() / "platform_test_child.exe";
#else
  return program_location().parent_path() / "platform_test_child";
#endif
}

}  // namespace korvane::platform::test
