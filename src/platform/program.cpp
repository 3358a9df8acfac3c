/*
 * Answers questions about the running process and its kernel, with one branch per platform chosen
 * at compile time. Nothing is cached, so a repeated call asks again. On Windows the process name
 * is taken from the executable's path; elsewhere the two are looked up separately.
 */
#include "platform/program.hpp"

#include "platform/text.hpp"

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdlib>
#include <vector>
#endif
#endif

namespace korvane::platform {

std::filesystem::path program_location() {
#if defined(_WIN32)
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result that fills the whole buffer means the path was cut, so only a smaller count is
    // accepted; otherwise the buffer doubles, from 260 to 520 and so on.
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  // With no buffer this call only stores the needed size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buf.data(), ec);
  return ec ? std::filesystem::path(buf.data()) : resolved;
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
#endif
}

std::string process_name() {
#if defined(_WIN32)
  return narrow(program_location().filename().wstring());
#elif defined(__APPLE__)
  const char* name = getprogname();
  return name ? name : "";
#else
  std::string name;
  {
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, name);
  }
  // The kernel cuts the name at 15 characters; the first word of the command
  // line then gives the whole one when it starts the same way.
  if (name.size() >= 15) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    const auto slash = argv0.find_last_of('/');
    std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    // For example, "long-program-na" becomes "long-program-name" when argv[0] is
    // "/opt/long-program-name". If argv[0] does not start with the kernel's name, that name stays.
    if (base.rfind(name, 0) == 0) name = base;
  }
  return name;
#endif
}

std::string os_name() {
#ifdef _WIN32
  return "Windows";
#else
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.sysname;
#endif
}

}  // namespace korvane::platform
