#pragma once
// Reading and writing zip and tar.gz archives (libarchive): unpacking a
// downloaded driver archive under limits, and the one-file zip a Grid node's
// file endpoint takes.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::webdriver {

/// An archive refused as a whole: not an archive, an entry that would land
/// outside the target, an entry that is neither a file nor a folder, or past
/// a limit. The text names the archive's entry when one is at fault.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UnpackLimits {
  /// What all entries may unpack to, together.
  std::uint64_t max_total_bytes = 512ull << 20;
  std::uint64_t max_entries = 10'000;
};

/// Unpacks the zip or tar(.gz) archive at `archive` into `target` (an
/// existing, empty folder). Every entry is checked before anything of it is
/// written: absolute names, ".." steps, hard links, devices, fifos and
/// sockets are refused, and so is a symbolic link whose target is absolute
/// or holds "..". Folders are made 0700, files 0600, or 0700 when the entry
/// is executable. On ArchiveError what was written stays in `target`; the
/// caller removes the folder.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                    const UnpackLimits& limits = {});

/// A zip archive holding one file, deflated: what a Selenium Grid's file
/// endpoint takes.
std::string zip_one_file(const std::string& name, std::string_view content);

}  // namespace korvane::webdriver
