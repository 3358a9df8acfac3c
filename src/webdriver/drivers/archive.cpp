#include "webdriver/drivers/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

namespace korvane::webdriver {
namespace fs = std::filesystem;

namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string library_message(archive* a) {
  const char* m = archive_error_string(a);
  return m ? m : "unknown error";
}

// The entry's name as folder steps, "." and empty steps dropped. Backslashes
// count as separators and a colon is refused: on Windows either would turn
// a harmless-looking name into another place.
std::vector<std::string> safe_steps(const std::string& name) {
  if (name.empty()) throw ArchiveError("an entry has no name");
  if (name.front() == '/' || name.front() == '\\') throw ArchiveError("entry '" + name + "' has an absolute name");
  if (name.find(':') != std::string::npos) throw ArchiveError("entry '" + name + "' names a drive or stream");
  std::vector<std::string> steps;
  std::string step;
  auto close_step = [&] {
    if (step == "..") throw ArchiveError("entry '" + name + "' steps out with '..'");
    if (!step.empty() && step != ".") steps.push_back(step);
    step.clear();
  };
  for (const char c : name) {
    if (c == '/' || c == '\\') {
      close_step();
    } else if (c == '\0') {
      throw ArchiveError("an entry's name holds a NUL");
    } else {
      step.push_back(c);
    }
  }
  close_step();
  return steps;
}

fs::path join(const fs::path& root, const std::vector<std::string>& steps) {
  fs::path p = root;
  for (const auto& s : steps) p /= fs::u8path(s);
  return p;
}

void make_folders(const fs::path& root, const std::vector<std::string>& steps) {
  fs::path p = root;
  for (const auto& s : steps) {
    p /= fs::u8path(s);
    if (fs::is_directory(p)) continue;
    if (!fs::create_directory(p)) throw ArchiveError("cannot make folder " + p.string());
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
  }
}

}  // namespace

void unpack_archive(const fs::path& archive_path, const fs::path& target, const UnpackLimits& limits) {
  std::unique_ptr<archive, ReadCloser> a(archive_read_new());
  if (!a) throw ArchiveError("cannot set up the archive reader");
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  if (archive_read_open_filename(a.get(), archive_path.string().c_str(), 64 * 1024) != ARCHIVE_OK) {
    throw ArchiveError(archive_path.filename().string() + " is not a zip or tar.gz archive (" +
                       library_message(a.get()) + ")");
  }
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::array<char, 64 * 1024> buffer{};
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      throw ArchiveError(archive_path.filename().string() + " cannot be read: " + library_message(a.get()));
    }
    if (++entries > limits.max_entries) {
      throw ArchiveError("the archive holds more than " + std::to_string(limits.max_entries) + " entries");
    }
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    const std::string name = utf8 ? utf8 : raw ? raw : "";
    const auto steps = safe_steps(name);
    if (archive_entry_hardlink(entry) != nullptr) throw ArchiveError("entry '" + name + "' is a hard link");
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      make_folders(target, steps);
      continue;
    }
    if (steps.empty()) throw ArchiveError("entry '" + name + "' names no file");
    const fs::path where = join(target, steps);
    if (fs::exists(fs::symlink_status(where))) throw ArchiveError("entry '" + name + "' appears twice");
    make_folders(target, std::vector<std::string>(steps.begin(), steps.end() - 1));
    if (type == AE_IFLNK) {
      const char* link_utf8 = archive_entry_symlink_utf8(entry);
      const char* link_raw = archive_entry_symlink(entry);
      const std::string link = link_utf8 ? link_utf8 : link_raw ? link_raw : "";
      // A link may only name a place beside or below itself: with no ".."
      // and no absolute start it cannot reach above the target, whatever
      // other links it passes through.
      try {
        safe_steps(link);
      } catch (const ArchiveError&) {
        throw ArchiveError("entry '" + name + "' is a link pointing outside ('" + link + "')");
      }
      fs::create_symlink(fs::u8path(link), where);
      continue;
    }
    if (type != AE_IFREG) throw ArchiveError("entry '" + name + "' is neither a file nor a folder");
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        total + static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_total_bytes) {
      throw ArchiveError("the archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes");
    }
    {
      std::ofstream out(where, std::ios::binary | std::ios::trunc);
      if (!out) throw ArchiveError("cannot write " + where.string());
      for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) throw ArchiveError("entry '" + name + "' cannot be read: " + library_message(a.get()));
        // The sizes in the headers are the archive's word; what it really
        // unpacks to is counted here.
        total += static_cast<std::uint64_t>(n);
        if (total > limits.max_total_bytes) {
          throw ArchiveError("the archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes");
        }
        out.write(buffer.data(), n);
      }
      if (!out.flush()) throw ArchiveError("cannot write " + where.string());
    }
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    fs::permissions(where, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
}

std::string zip_one_file(const std::string& name, std::string_view content) {
  std::string out;
  std::unique_ptr<archive, WriteCloser> a(archive_write_new());
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  if (!a || !entry) throw std::runtime_error("cannot set up the zip writer");
  const auto fail = [&](const char* what) {
    throw std::runtime_error(std::string("cannot write the zip (") + what + "): " + library_message(a.get()));
  };
  // Deflated, as the Selenium clients send it: the writer puts the CRC and
  // sizes after the data, which a Grid's streaming reader (Java's
  // ZipInputStream) refuses for a stored entry. The name is marked UTF-8.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK) {
    fail("format");
  }
  archive_write_set_bytes_in_last_block(a.get(), 1);
  const auto append = [](archive*, void* sink, const void* data, std::size_t n) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) fail("open");
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) fail("header");
  std::size_t done = 0;
  while (done < content.size()) {
    const la_ssize_t n = archive_write_data(a.get(), content.data() + done, content.size() - done);
    if (n <= 0) fail("data");
    done += static_cast<std::size_t>(n);
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) fail("close");
  return out;
}

}  // namespace korvane::webdriver
