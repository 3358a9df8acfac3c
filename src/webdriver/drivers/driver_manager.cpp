/*
 * Finds a driver program that matches the installed browser, fetching and caching one when none is
 * at hand. DriverManager::resolve tries the driver named by a setting, then PATH, then the cache,
 * then a download, and compares versions through driver_fits wherever both versions are known.
 * Context carries one request through find_download, which works out address and version, and
 * install, which fills the version's folder under a lock. Versions read from programs, and notices
 * already given, sit in one process-wide Remembered behind a mutex. Processes sharing the cache
 * coordinate through VersionLock and whole-folder renames. When a cached driver will not start,
 * discard_if_broken takes it out so that the next resolve can fetch it again.
 */
#include "webdriver/drivers/driver_manager.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/directories.hpp"
#include "platform/executable_lookup.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_version.hpp"
#include "platform/ownership.hpp"
#include "platform/process.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/drivers/service.hpp"

namespace korvane::webdriver {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The Chrome address is a complete JSON document, while the Edge and geckodriver ones below are
// bases that find_download extends with a version and a file name.
constexpr const char* kChromeIndex =
    "https://googlechromelabs.github.io/chrome-for-testing/known-good-versions-with-downloads.json";
constexpr const char* kEdgeBase = "https://msedgedriver.microsoft.com";
constexpr const char* kGeckoBase = "https://github.com/mozilla/geckodriver/releases/download";

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
#endif

// The same name is looked for in the cache, in an unpacked archive and at the installed place, so
// all of them must get it from here.
std::string program_file(DriverKind kind) { return driver_name(kind) + kExeSuffix; }

std::string default_index(DriverKind kind) {
  switch (kind) {
    case DriverKind::chromedriver: return kChromeIndex;
    case DriverKind::msedgedriver: return kEdgeBase;
    case DriverKind::geckodriver: return kGeckoBase;
  }
  return {};
}

// Lets a mirror be configured with or without a trailing slash, since find_download puts its own
// slash after the base.
std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Only `text` is lowered, so `prefix` must be given in lower case or it cannot match.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// ---- remembered versions -------------------------------------------------

struct Stamp {
  fs::file_time_type mtime;
  std::uintmax_t size = 0;
  bool operator==(const Stamp& o) const { return mtime == o.mtime && size == o.size; }
};

// Gives nothing when either value cannot be read, so a half-filled stamp is never compared.
std::optional<Stamp> stamp_of(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  const auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return Stamp{t, n};
}

struct Remembered {
  std::mutex mutex;
  // Keyed by "d:" or "b:" plus the real path; the stamp tells whether the version beside it still
  // holds for the file.
  std::map<std::string, std::pair<Stamp, Version>> versions;
  // Texts passed to first_notice; forget_versions leaves them, so a notice is not repeated after
  // versions are forgotten.
  std::set<std::string> noticed;
};

// Allocated once and not destroyed, so a thread or a static destructor still running at exit can
// use it.
Remembered& remembered() {
  static auto* r = new Remembered();
  return *r;
}

// The version a program prints for --version; `bundle_plist`, when it
// exists, is read instead (a macOS app bundle's Info.plist).
Version read_version(const fs::path& program) {
#ifdef __APPLE__
  // .../Foo.app/Contents/MacOS/Foo → .../Foo.app/Contents/Info.plist
  const fs::path plist = program.parent_path().parent_path() / "Info.plist";
  // Reading the bundle's file avoids starting the browser; without the file or the key in it, the
  // program is run instead.
  if (fs::is_regular_file(plist)) {
    std::ifstream in(plist, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const auto key = s.find("<key>CFBundleShortVersionString</key>");
    if (key != std::string::npos) {
      const auto open = s.find("<string>", key);
      const auto close = s.find("</string>", open);
      // The added 8 steps over the opening tag, which is eight characters long, leaving just the
      // text between the tags.
      if (open != std::string::npos && close != std::string::npos)
        return Version::find_in(std::string_view(s).substr(open + 8, close - open - 8));
    }
  }
#endif
#ifdef _WIN32
  if (auto v = platform::file_version(program); v) return Version::find_in(*v);
  return {};
#else
  // A program that cannot be started or fails to finish in 20 seconds counts as one of unknown
  // version, which callers see as an empty Version.
  try {
    const auto run = platform::run_captured({program.string(), "--version"}, 20s);
    return Version::find_in(run.out);
  } catch (const std::exception&) {
    return {};
  }
#endif
}

// Remembered per real path, modification time and size: a session start
// whose browser has not changed starts no process.
Version remembered_version(const fs::path& program, bool driver_program) {
  std::error_code ec;
  // Links to one program share an entry this way, and replacing the target behind a link changes
  // the stamp that is compared.
  fs::path real = fs::canonical(program, ec);
  if (ec) real = program;
  const auto stamp = stamp_of(real);
  // Without a stamp there is nothing to tell a later change by, so the program is not even run.
  if (!stamp) return {};
  // The prefix keeps the two kinds of reading apart, since a browser's version may come from its
  // bundle and a driver's from its output.
  const std::string key = (driver_program ? "d:" : "b:") + real.string();
  auto& r = remembered();
  {
    // The mutex is let go before the program is run, which can take 20 seconds. Two threads may
    // then both read the same version; the later one just writes it again.
    std::lock_guard lock(r.mutex);
    if (const auto it = r.versions.find(key); it != r.versions.end() && it->second.first == *stamp)
      return it->second.second;
  }
  Version v;
#ifdef _WIN32
  v = read_version(program);
#else
  // A driver is asked directly, so that an Info.plist that happens to lie two folders above it is
  // not taken for its own.
  if (driver_program) {
    try {
      v = Version::find_in(platform::run_captured({program.string(), "--version"}, 20s).out);
    } catch (const std::exception&) {
    }
  } else {
    v = read_version(program);
  }
#endif
  // An unknown version is not remembered, so a program that failed once, for instance by being too
  // slow, is asked again next time.
  if (!v.empty()) {
    std::lock_guard lock(r.mutex);
    // The stamp was taken before the program was read. If the file was replaced in between, the
    // next call sees a different stamp and reads it again.
    r.versions[key] = {*stamp, v};
  }
  return v;
}

// True the first time a text is noticed in this process.
bool first_notice(const std::string& text) {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  return r.noticed.insert(text).second;
}

// ---- the cache -----------------------------------------------------------

// Makes the folder (and its missing parents) the user's own. An existing
// folder keeps its mode unless `tighten_existing`: it may be shared.
void make_private_dir(const fs::path& dir, bool tighten_existing = true) {
  std::error_code ec;
  if (!fs::is_directory(dir)) {
    fs::create_directories(dir, ec);
    // Another process may have made the folder at the same moment, so an error counts only if the
    // folder is still not there.
    if (ec && !fs::is_directory(dir)) throw FetchError("cannot make " + dir.string() + ": " + ec.message());
  } else if (!tighten_existing) {
    return;
  }
  // A failure here is not reported; resolve checks the result with user_only_chain before it hands
  // out a driver from the cache.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// A place only this user can change: a driver found there is what this
// agent put there.
bool user_only_chain(const fs::path& cache, const fs::path& file) {
  // cache/<driver>/<version>/<program>
  const auto mine = platform::only_user_may_change;
  // From the program upwards these are its version folder, its driver folder and the cache root.
  // Whoever can write to one of them could swap what lies below, so all four must pass.
  return mine(cache) && mine(file.parent_path().parent_path()) && mine(file.parent_path()) && mine(file);
}

// Held while a version folder is checked, filled or set aside, by this
// process or another agent sharing the cache.
class VersionLock {
 public:
  explicit VersionLock(const fs::path& file) : lock_(acquire(file)) {}

 private:
  // Turns the lock's system_error into a FetchError that names the file, the same kind of error
  // the other install steps give.
  static platform::FileLock acquire(const fs::path& file) {
    try {
      return platform::FileLock(file);
    } catch (const std::system_error& e) {
      throw FetchError("cannot lock " + file.string() + ": " + e.code().message());
    }
  }
  platform::FileLock lock_;
};

// The cached versions of a driver, newest first.
std::vector<std::pair<Version, fs::path>> cached_versions(const fs::path& cache, DriverKind kind) {
  std::vector<std::pair<Version, fs::path>> out;
  const fs::path dir = cache / driver_name(kind);
  std::error_code ec;
  // A missing driver folder sets `ec` and ends the loop at once, so an empty cache gives an empty
  // list and no exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skips the lock files and the .incoming- folders, whose names start with a dot.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    Version v = Version::find_in(name);
    // The name must read back exactly: "120.0.1-old" gives 120.0.1, whose text differs from the
    // name, so that folder is passed over.
    if (v.empty() || v.text() != name) continue;
    const fs::path program = it->path() / program_file(kind);
    if (platform::is_executable_file(program)) out.emplace_back(std::move(v), program);
  }
  // Callers take the first version that fits, so this order is what makes them choose the highest.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  return out;
}

// The process id separates agents sharing a cache and the counter separates threads and calls
// within one: process 4211 gets 4211-0, then 4211-1.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(platform::current_process_id()) + "-" + std::to_string(counter.fetch_add(1));
}

// Finds the driver program in an unpacked tree (at its top or one folder
// down, as the vendors pack it).
fs::path find_program(const fs::path& tree, const std::string& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a link bearing the driver's name is not accepted as
  // the program.
  if (fs::is_regular_file(fs::symlink_status(tree / file))) return tree / file;
  for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (fs::is_regular_file(fs::symlink_status(it->path() / file))) return it->path() / file;
  }
  return {};
}

std::string host_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, so a user part that itself holds one does not end up in the host.
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

// Moves a version folder out of its place (one rename, so it is never half
// there) and removes it; what a crash leaves is cleared by the next install.
void set_aside(const fs::path& version_dir, const fs::path& driver_dir, const std::string& version) {
  std::error_code ec;
  // The name follows the pattern install looks for, and it stays within the driver's folder so
  // that the rename does not have to cross file systems.
  const fs::path aside = driver_dir / (".incoming-" + version + "-" + unique_suffix());
  fs::rename(version_dir, aside, ec);
  if (ec) throw FetchError("cannot replace " + version_dir.string() + ": " + ec.message());
  // The place is already free, so a failed removal is ignored; the rest carries the .incoming-
  // name and goes with a later install of this version.
  fs::remove_all(aside, ec);
}

// What one fetch is to install.
struct Download {
  std::string url;
  Version version;
};

// The chromedriver download for `browser` in a Chrome for Testing index: the
// entry with the browser's MAJOR.MINOR.BUILD and the highest patch not above
// the browser's. Both the list of known-good versions and the per-build
// object are read.
std::optional<Download> pick_chrome(const std::string& body, const Version& browser, const std::string& platform,
                                    const std::string& index) {
  // Parsed without exceptions; a body that is not JSON comes back as a discarded value and is
  // reported with the index's address.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw FetchError(index + " is not a driver index (not JSON)");
  // These point into `doc`, which must stay alive and unchanged until the choice is made.
  std::vector<const nlohmann::json*> entries;
  if (const auto it = doc.find("versions"); it != doc.end() && it->is_array()) {
    for (const auto& e : *it) entries.push_back(&e);
  } else if (const auto b = doc.find("builds"); b != doc.end() && b->is_object()) {
    for (const auto& [k, e] : b->items()) entries.push_back(&e);
  } else {
    throw FetchError(index + " is not a driver index (no \"versions\")");
  }
  std::optional<Download> best;
  for (const auto* e : entries) {
    if (!e->is_object() || !e->contains("version") || !(*e)["version"].is_string()) continue;
    const Version v = Version::find_in((*e)["version"].get<std::string>());
    // For browser 120.0.6099.109, the entry 120.0.6099.71 passes, 120.0.6099.129 is above the
    // browser and 120.0.6100.5 is another build.
    if (!v.same_build(browser) || browser < v) continue;
    // Entries need not be sorted. `best` changes only once a download for the platform is found,
    // so a higher patch without one does not displace a usable lower patch.
    if (best && v < best->version) continue;
    const auto downloads = e->find("downloads");
    if (downloads == e->end() || !downloads->is_object()) continue;
    const auto drivers = downloads->find("chromedriver");
    if (drivers == downloads->end() || !drivers->is_array()) continue;
    for (const auto& d : *drivers) {
      if (d.is_object() && d.value("platform", "") == platform && d.contains("url") && d["url"].is_string()) {
        best = Download{d["url"].get<std::string>(), v};
      }
    }
  }
  return best;
}

// A release note of the Edge host: one version, often UTF-16 with a mark.
Version edge_release(const std::string& body) {
  // Dropping zero bytes and bytes from 0x80 up removes the mark and the upper half of each UTF-16
  // digit, so both encodings end as the same ASCII text.
  std::string plain;
  for (const char c : body)
    if (c != '\0' && static_cast<unsigned char>(c) < 0x80) plain.push_back(c);
  return Version::find_in(plain);
}

}  // namespace

// ---- public helpers ------------------------------------------------------

std::string driver_name(DriverKind kind) {
  switch (kind) {
    case DriverKind::chromedriver: return "chromedriver";
    case DriverKind::msedgedriver: return "msedgedriver";
    case DriverKind::geckodriver: return "geckodriver";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

std::string browser_label(DriverKind kind) {
  switch (kind) {
    case DriverKind::chromedriver: return "Chrome";
    case DriverKind::msedgedriver: return "Edge";
    case DriverKind::geckodriver: return "Firefox";
  }
  return {};
}

// The inverse of find_in for plain names. Cache folders and download addresses are built from this
// text, and comparing it with a folder's name shows whether the name is a version and nothing
// else.
std::string Version::text() const {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(parts[i]);
  }
  return out;
}

// Returns the first dotted number with at least two parts: "Google Chrome 120.0.6099.109" gives
// 120, 0, 6099, 109. Text without one gives an empty Version.
Version Version::find_in(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
    // A number must not start inside a word or another number, so the digits of "x86" are skipped.
    // It also means "v0.36.0" yields nothing, which is why the release table holds its versions
    // without the "v".
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.')) continue;
    Version v;
    std::size_t j = i;
    for (;;) {
      long n = 0;
      std::size_t k = j;
      // Nine digits are the most read per part, as 999999999 still fits an int; a longer run ends
      // the version there.
      while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])) && k - j < 9)
        n = n * 10 + (text[k++] - '0');
      if (k == j) break;
      v.parts.push_back(static_cast<int>(n));
      j = k;
      // A dot belongs to the version only if a digit follows, so the full stop in "version 120.0."
      // is left out.
      if (j + 1 < text.size() && text[j] == '.' && std::isdigit(static_cast<unsigned char>(text[j + 1]))) {
        ++j;
        continue;
      }
      break;
    }
    if (v.parts.size() >= 2) return v;
    i = j;
  }
  return {};
}

// Compares MAJOR.MINOR.BUILD and ignores the patch: 120.0.6099.71 and 120.0.6099.109 match. With
// fewer than three parts on either side nothing matches.
bool Version::same_build(const Version& other) const {
  if (parts.size() < 3 || other.parts.size() < 3) return false;
  return std::equal(parts.begin(), parts.begin() + 3, other.parts.begin());
}

// Must stay newest first: driver_fits takes the front entry as the newest release, and
// find_download takes the first that fits. A maximum of 0 means no upper bound.
const std::vector<GeckoRelease>& gecko_releases() {
  // geckodriver's own table of supported Firefox versions.
  static const std::vector<GeckoRelease> table{
      {"0.36.0", 128, 0}, {"0.35.0", 115, 0},  {"0.34.0", 115, 0},  {"0.33.0", 102, 120},
      {"0.32.2", 102, 120}, {"0.31.0", 91, 120}, {"0.30.0", 78, 90},
  };
  return table;
}

bool driver_fits(DriverKind kind, const Version& driver, const Version& browser) {
  // An unknown version fits nothing, so a driver that would not tell its version is passed over.
  if (driver.empty() || browser.empty()) return false;
  if (kind != DriverKind::geckodriver) return driver.same_build(browser);
  const auto& table = gecko_releases();
  const int major = browser.major();
  const auto in_range = [&](const GeckoRelease& r) {
    // Firefox 115 is below the 128 that 0.36.0 asks for but within 0.35.0; Firefox 95 falls
    // through to 0.31.0, which covers 91 to 120.
    return major >= r.min_firefox && (r.max_firefox == 0 || major <= r.max_firefox);
  };
  for (const auto& r : table) {
    const Version rv = Version::find_in(r.version);
    if (rv == driver) return in_range(r);
  }
  // A release newer than the table serves what the newest one does.
  if (Version::find_in(table.front().version) < driver) return in_range(table.front());
  // A release missing from the table and not newer than its front, such as 0.32.0, counts as unfit
  // because its range is not known.
  return false;
}

namespace {

#if defined(_M_ARM64) || defined(__aarch64__) || defined(__arm64__)
constexpr bool kArm64 = true;
#else
constexpr bool kArm64 = false;
#endif

// What each vendor calls this machine's platform in its download names.
struct PlatformNames {
  // Callers fill these by position, so a change of order here must be made in all the lists passed
  // to host_platform too.
  const char* win32;
  const char* win64;
  const char* win_arm64;
  const char* mac_x64;
  const char* mac_arm64;
  const char* linux_x64;
  const char* linux_arm64;
};

// The choice follows the platform this program was built for, not what the machine reports at run
// time.
std::string host_platform(const PlatformNames& n) {
#if defined(_WIN32)
#if defined(_WIN64)
  return kArm64 ? n.win_arm64 : n.win64;
#else
  return n.win32;
#endif
#elif defined(__APPLE__)
  return kArm64 ? n.mac_arm64 : n.mac_x64;
#else
  return kArm64 ? n.linux_arm64 : n.linux_x64;
#endif
}

}  // namespace

// Chrome for Testing has no arm64 build for Windows or Linux.
std::string chrome_platform_tag() {
  return host_platform({"win32", "win64", "win64", "mac-x64", "mac-arm64", "linux64", "linux64"});
}

// On arm64 Linux this gives the x64 tag, as there is no separate arm64 name in the list.
std::string edge_platform_tag() {
  return host_platform({"win32", "win64", "arm64", "mac64", "mac64_m1", "linux64", "linux64"});
}

// Forms the end of the release note's name, as in LATEST_RELEASE_120_LINUX.
std::string edge_os_tag() {
#if defined(_WIN32)
  return "WINDOWS";
#elif defined(__APPLE__)
  return "MACOS";
#else
  return "LINUX";
#endif
}

std::string gecko_platform_tag() {
  return host_platform({"win32", "win64", "win-aarch64", "macos", "macos-aarch64", "linux64", "linux-aarch64"});
}

// Decides whether an address may be fetched: https to any host, plain http only to this machine or
// to the host of a `configured` address that is itself plain http. An https index therefore cannot
// lead to a plain http download elsewhere.
bool url_allowed(const std::string& url, const std::string& configured) {
  if (starts_with_ci(url, "https://")) return true;
  if (!starts_with_ci(url, "http://")) return false;
  const std::string host = host_of(url);
  if (starts_with_ci(configured, "http://") && !host.empty() && host == host_of(configured)) return true;
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad, nothing after it.
  int dots = 0;
  for (const char c : host) {
    // A character other than a digit or a dot ends the check, so a name like "127.0.0.1.example"
    // does not pass as a loopback address.
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3 && host.rfind("127.", 0) == 0;
}

// Gives the digest as 64 lower-case hex digits; install lowers the published checksum to compare
// the two as text.
std::string sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FetchError("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and fails the stream, yet gcount still tells how many
    // bytes arrived, and they belong to the digest.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

Version browser_version(const fs::path& browser) { return remembered_version(browser, false); }

// Lists places in order of preference. On macOS and Windows these are possible paths that may not
// exist, so resolve still checks each; elsewhere only programs found on the search path are
// listed.
std::vector<fs::path> browser_candidates(DriverKind kind, const std::optional<std::string>& search_path) {
  std::vector<fs::path> out;
#if defined(__APPLE__)
  std::vector<std::pair<std::string, std::string>> bundles;  // app, program
  switch (kind) {
    case DriverKind::chromedriver:
      bundles = {{"Google Chrome.app", "Google Chrome"}, {"Chromium.app", "Chromium"}};
      break;
    case DriverKind::msedgedriver: bundles = {{"Microsoft Edge.app", "Microsoft Edge"}}; break;
    case DriverKind::geckodriver: bundles = {{"Firefox.app", "firefox"}}; break;
  }
  std::vector<fs::path> roots{"/Applications"};
  // The system-wide folder comes first, so a browser there wins over one in the user's own
  // Applications.
  if (const char* home = std::getenv("HOME"); home && *home) roots.push_back(fs::path(home) / "Applications");
  for (const auto& root : roots)
    for (const auto& [app, program] : bundles) out.push_back(root / app / "Contents" / "MacOS" / program);
  (void)search_path;
#elif defined(_WIN32)
  std::vector<fs::path> roots;
  for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"})
    if (const char* v = std::getenv(var); v && *v) roots.emplace_back(v);
  std::vector<fs::path> rel;
  switch (kind) {
    case DriverKind::chromedriver: rel = {"Google/Chrome/Application/chrome.exe"}; break;
    case DriverKind::msedgedriver: rel = {"Microsoft/Edge/Application/msedge.exe"}; break;
    case DriverKind::geckodriver: rel = {"Mozilla Firefox/firefox.exe"}; break;
  }
  for (const auto& root : roots)
    for (const auto& r : rel) out.push_back(root / r);
  (void)search_path;
#else
  std::vector<const char*> names;
  switch (kind) {
    case DriverKind::chromedriver:
      names = {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"};
      break;
    case DriverKind::msedgedriver: names = {"microsoft-edge", "microsoft-edge-stable"}; break;
    case DriverKind::geckodriver: names = {"firefox", "firefox-esr"}; break;
  }
  for (const char* n : names)
    if (fs::path p = platform::find_executable(n, search_path); !p.empty()) out.push_back(p);
#endif
  return out;
}

// ---- the manager ---------------------------------------------------------

DriverManager::DriverManager(ManagerOptions options) : options_(std::move(options)) {
  // Settled once here, because install, discard_if_broken and the cache search all build on this
  // folder.
  if (options_.cache_dir.empty()) options_.cache_dir = default_driver_cache_dir();
}

// The first line is due one whole period after the start, so a download that ends sooner reports
// nothing.
DownloadProgress::DownloadProgress(std::string what, Clock::duration every,
                                   std::function<void(const std::string&)> line, Clock::time_point start)
    : what_(std::move(what)), every_(every), line_(std::move(line)), start_(start), next_(start + every) {}

void DownloadProgress::update(std::uint64_t received, std::optional<std::uint64_t> total, Clock::time_point now) {
  if (!line_ || now < next_) return;
  // The next line comes a whole period after this one, however late this one was.
  next_ = now + every_;
  std::string text = "⏳ " + what_ + ": " + byte_count_text(static_cast<double>(received));
  // A share is shown only when the total is known, not zero and not below what has arrived; 50 of
  // 150 bytes gives 33 %, rounded down.
  if (total && *total >= received && *total > 0) {
    text += " of " + byte_count_text(static_cast<double>(*total)) + " (" +
            std::to_string(received * 100 / *total) + " %)";
  } else {
    text += " so far";
  }
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Avoids a division by zero when no time has passed.
  if (seconds > 0) text += ", " + byte_count_text(static_cast<double>(received) / seconds) + "/s";
  line_(text);
}

// Counts in steps of 1000, not 1024: 999 gives "999 B" and 1536000 gives "1.5 MB". Beyond TB the
// number just grows.
std::string byte_count_text(double bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  while (bytes >= 1000 && unit + 1 < std::size(units)) {
    bytes /= 1000;
    ++unit;
  }
  char out[32];
  if (unit == 0) std::snprintf(out, sizeof out, "%.0f B", bytes);
  else std::snprintf(out, sizeof out, "%.1f %s", bytes, units[unit]);
  return out;
}

void DriverManager::forget_versions() {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  r.versions.clear();
}

// True means the folder is gone and resolving again can fetch a new copy; false means the driver
// stays. Needed because a cached driver is chosen by its folder's name without being run.
bool DriverManager::discard_if_broken(const ResolvedDriver& driver) const {
  if (driver.from != ResolvedDriver::From::cache && driver.from != ResolvedDriver::From::download) return false;
  // Only ever <cache>/<driver>/<version>/<program>, where this manager put it.
  const fs::path version_dir = driver.driver.parent_path();
  const fs::path driver_dir = version_dir.parent_path();
  std::error_code ec;
  // equivalent compares the folders themselves, so another spelling of the cache path still
  // matches; an error counts as no match.
  if (!fs::equivalent(driver_dir.parent_path(), options_.cache_dir, ec) || ec) return false;
  const std::string version = version_dir.filename().string();
  // The folder's name must be exactly a version, or something that was not installed here might be
  // removed.
  if (Version::find_in(version).text() != version) return false;
  VersionLock lock(driver_dir / ("." + version + ".lock"));
  if (!fs::exists(fs::symlink_status(version_dir))) return true;  // another start removed it meanwhile
  try {
    // Run afresh under the lock and past the remembered versions, since another process may have
    // put a working copy in place meanwhile.
    const auto run = platform::run_captured({driver.driver.string(), "--version"}, 20s);
    if (!Version::find_in(run.out).empty()) return false;
  } catch (const std::exception&) {
  }
  try {
    set_aside(version_dir, driver_dir, version);
  } catch (const FetchError&) {
    return false;
  }
  if (options_.notice)
    options_.notice("🧹 " + driver.driver.string() + " does not run; it is removed from the cache and fetched again");
  return true;
}

namespace {

// Lives for one resolve call and refers to the manager's options and the caller's request, so it
// must not outlive either.
struct Context {
  const ManagerOptions& options;
  const DriverRequest& request;
  std::string name;     // chromedriver
  std::string label;    // Chrome
  std::string index;    // the address in use
  std::string index_setting;

  void notice(const std::string& text) const {
    if (options.notice) options.notice(text);
  }

  // What to fetch for `browser`, or a FetchError saying why there is nothing.
  Download find_download(const Version& browser) const {
    // Checks an address before it is fetched and caps the size of the answer, for the Chrome index
    // and the Edge release note alike.
    const auto text = [&](const std::string& url) {
      if (!url_allowed(url, index)) throw FetchError("refused to fetch " + url + " over plain http");
      return options.fetcher.text(url, options.max_index_bytes);
    };
    switch (request.kind) {
      case DriverKind::chromedriver: {
        if (browser.major() < 115)
          throw FetchError("Chrome " + browser.text() + " predates the index of drivers (115 and later)");
        const auto hit = pick_chrome(text(index), browser, chrome_platform_tag(), index);
        if (!hit)
          throw FetchError(index + " lists no chromedriver " + std::to_string(browser.parts[0]) + "." +
                           std::to_string(browser.parts[1]) + "." + std::to_string(browser.parts[2]) +
                           ".x for " + chrome_platform_tag());
        return *hit;
      }
      case DriverKind::msedgedriver: {
        const std::string base = trim_slash(index);
        Version v = edge_release(
            text(base + "/LATEST_RELEASE_" + std::to_string(browser.major()) + "_" + edge_os_tag()));
        // The host keeps a driver for every browser build; the latest of the
        // major may be a build ahead of this browser.
        if (v.empty() || !v.same_build(browser)) v = browser;
        return {base + "/" + v.text() + "/edgedriver_" + edge_platform_tag() + ".zip", v};
      }
      case DriverKind::geckodriver: {
        // The table runs from newest to oldest, so the first fitting entry is the newest usable
        // release.
        for (const auto& r : gecko_releases()) {
          const Version rv = Version::find_in(r.version);
          if (!driver_fits(DriverKind::geckodriver, rv, browser)) continue;
#ifdef _WIN32
          const char* ext = ".zip";
#else
          const char* ext = ".tar.gz";
#endif
          const std::string tag = std::string("v") + r.version;
          // For 0.36.0 on x64 Linux the name ends in /v0.36.0/geckodriver-v0.36.0-linux64.tar.gz;
          // the tag appears twice, as folder and in the file.
          return {trim_slash(index) + "/" + tag + "/geckodriver-" + tag + "-" + gecko_platform_tag() + ext, rv};
        }
        throw FetchError("no geckodriver release supports Firefox " + browser.text());
      }
    }
    throw FetchError("unknown driver");
  }

  // Downloads, checks and unpacks `what` into <cache>/<driver>/<version>.
  fs::path install(const Download& what) const {
    // Checked again because a Chrome download address comes from the index's content and may point
    // to another host.
    if (!url_allowed(what.url, index))
      throw FetchError("refused to fetch " + what.url + " over plain http");
    const fs::path cache = options.cache_dir;
    const fs::path dir = cache / name;
    // A root named by a setting may be a folder that is not the cache's
    // alone (/tmp, /opt; as root, its mode would simply be replaced): it is
    // left as it is, and drivers run from it only while others cannot write
    // to it. The default root and everything below a root are the agent's.
    make_private_dir(cache, cache == default_driver_cache_dir());
    make_private_dir(dir);
    const std::string version = what.version.text();
    const fs::path final_dir = dir / version;
    const fs::path program = final_dir / program_file(request.kind);
    VersionLock lock(dir / ("." + version + ".lock"));
    // Another agent, or another session start here, may have installed it
    // while this one waited.
    if (platform::is_executable_file(program)) return program;
    std::error_code ec;
    // Half-done work of one that crashed holding the lock.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // The lock covers this version alone, so other versions' folders may be in use. The closing
      // dash keeps 120.0.1 from matching 120.0.10.
      if (it->path().filename().string().rfind(".incoming-" + version + "-", 0) == 0) fs::remove_all(it->path(), ec);
    }
    // A version folder without a runnable driver (deleted or damaged by
    // hand) would refuse the rename below for good: it goes first.
    if (fs::exists(fs::symlink_status(final_dir))) {
      set_aside(final_dir, dir, version);
      notice("🧹 Replacing " + final_dir.string() + ", which holds no runnable " + name);
    }
    // Lies beside the final folder, so that the closing rename stays within one file system.
    const fs::path work = dir / (".incoming-" + version + "-" + unique_suffix());
    make_private_dir(work);
    // Removes the work folder on success and on exceptions alike. Declared after the lock, it is
    // destroyed first, so the folder is gone before another start gets the lock.
    struct Cleanup {
      fs::path p;
      ~Cleanup() {
        std::error_code e;
        fs::remove_all(p, e);
      }
    } cleanup{work};
    const fs::path archive = work / "archive";
    notice("⬇️ Fetching " + name + " " + version + " from " + what.url);
    DownloadProgress progress(name + " " + version, options.progress_every,
                              [this](const std::string& line) { notice(line); });
    options.fetcher.file(what.url, archive, options.max_archive_bytes,
                         [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                           progress.update(received, total);
                         });
    // A checksum published beside the archive must match it.
    std::string published;
    try {
      published = options.fetcher.text(what.url + ".sha256", 4096);
    } catch (const FetchError& e) {
      // 404 and 403 are taken as no checksum being published, and the comparison is skipped. Other
      // failures stop the install, since a checksum may exist that could not be read.
      if (e.status != 404 && e.status != 403)
        throw FetchError("the checksum beside " + what.url + " could not be read: " + e.what());
    }
    if (!published.empty()) {
      // Takes the first run of hex digits, lowered, and stops at what follows, so a line of
      // digest, spaces and file name gives just the digest.
      std::string want;
      for (const char c : published) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
          want.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else if (!want.empty()) {
          break;
        }
      }
      const std::string got = sha256_file(archive);
      // An answer without a hex digit leaves `want` empty, which also fails here.
      if (want != got) throw FetchError(what.url + " does not match the SHA-256 published beside it");
    }
    const fs::path tree = work / "tree";
    // Separate from the archive's own folder because unpack_archive expects an empty target.
    make_private_dir(tree);
    try {
      unpack_archive(archive, tree, options.unpack);
    } catch (const ArchiveError& e) {
      // Recast so that the message names the address, and the caller has one kind of error for a
      // failed fetch.
      throw FetchError(what.url + " was refused: " + e.what());
    }
    const std::string file = program_file(request.kind);
    fs::path found = find_program(tree, file);
    if (found.empty()) throw FetchError(what.url + " holds no " + file);
    // A driver packed one folder down is lifted to the top, where `program` and cached_versions
    // expect it.
    if (found != tree / file) {
      // find_program prefers a regular file at the top, so what stands here is a link, a folder or
      // the like, and the rename must not meet it.
      if (fs::exists(fs::symlink_status(tree / file))) throw FetchError(what.url + " holds two " + file);
      fs::rename(found, tree / file);
    }
    // unpack_archive leaves a file at 0600 unless its entry is marked executable; without this
    // such a driver would not count as runnable.
    fs::permissions(tree / file, fs::perms::owner_all, fs::perm_options::replace);
    // Comes last, because cached_versions reads the cache without the lock: a version folder
    // appears there complete or not at all.
    fs::rename(tree, final_dir, ec);
    if (ec) throw FetchError("cannot install into " + final_dir.string() + ": " + ec.message());
    return program;
  }
};

}  // namespace

ResolvedDriver DriverManager::resolve(const DriverRequest& request) const {
  // An index named in the request replaces the vendor's own, and url_allowed then measures
  // downloads against it.
  Context c{options_, request, driver_name(request.kind), browser_label(request.kind),
            request.index_url.empty() ? default_index(request.kind) : request.index_url, request.index_setting};
  const std::string& name = c.name;
  const std::string setting_hint = request.driver_setting.empty() ? "" : " (" + request.driver_setting + ")";

  ResolvedDriver out;
  // A driver named by a setting is used without looking for a browser or comparing versions, so
  // both versions stay empty in the result.
  if (!request.driver.empty()) {
    if (!platform::is_executable_file(request.driver))
      throw DriverNotFoundException(request.driver_setting + " names " + request.driver.string() +
                                    ", which is not an executable file");
    out.driver = request.driver;
    out.browser = request.browser;
    out.from = ResolvedDriver::From::setting;
    return out;
  }

  // The browser, and what it says it is.
  std::vector<fs::path> looked;
  if (!request.browser.empty()) {
    // A wrong setting is an error and not a reason to search on, which could quietly start a
    // different browser.
    if (!platform::is_executable_file(request.browser))
      throw DriverNotFoundException(request.browser_setting + " names " + request.browser.string() +
                                    ", which is not an executable file");
    out.browser = request.browser;
  } else {
    looked = browser_candidates(request.kind, request.search_path);
    for (const auto& p : looked)
      if (platform::is_executable_file(p)) {
        out.browser = p;
        break;
      }
  }
  const fs::path on_path = platform::find_executable(name + kExeSuffix, request.search_path);
  if (!out.browser.empty()) out.browser_version = browser_version(out.browser);
  // Covers both no browser found and a browser that told no version; the message below says which.
  if (out.browser_version.empty()) {
    // Nothing to match against: a driver on PATH may still find a browser.
    if (!on_path.empty()) {
      out.driver = on_path;
      out.from = ResolvedDriver::From::path;
      return out;
    }
    std::string where = out.browser.empty() ? "no " + c.label + " was found" : out.browser.string() + " did not tell its version";
    throw DriverNotFoundException(name + " (the " + c.label + " driver) was not found on PATH, and " + where +
                                  " to fetch a matching one for; set " + request.browser_setting + " to the " +
                                  c.label + " program, or " + request.driver_setting + " to a driver");
  }
  const Version& browser = out.browser_version;

  if (!on_path.empty()) {
    // This may run the driver, but the answer is remembered until the file changes.
    const Version v = remembered_version(on_path, true);
    if (driver_fits(request.kind, v, browser)) {
      out.driver = on_path;
      out.driver_version = v;
      out.from = ResolvedDriver::From::path;
      return out;
    }
    const std::string text = "Passing over " + on_path.string() + " (" + name + " " +
                             (v.empty() ? std::string("of unknown version") : v.text()) + "): " + c.label + " is " +
                             browser.text() + " (" + out.browser.string() + "); the matching " + name +
                             " is used from the cache or fetched";
    // Shown once per process for the same text; after a browser update the versions in it differ,
    // so it is shown again.
    if (first_notice(text)) c.notice(text);
  }

  const fs::path& cache = options_.cache_dir;
  // Takes the highest cached version that fits and fills `out`. It is called again after a failed
  // fetch, so it must not rely on `out` being untouched.
  const auto from_cache = [&]() -> bool {
    for (auto& [v, program] : cached_versions(cache, request.kind)) {
      if (!driver_fits(request.kind, v, browser)) continue;
      if (!user_only_chain(cache, program)) {
        const std::string text = "Not running " + program.string() + ": its folder is not the user's own, or others may write to it";
        if (first_notice(text)) c.notice(text);
        // An older version may still qualify, so the search goes on instead of failing.
        continue;
      }
      out.driver = program;
      out.driver_version = v;
      out.from = ResolvedDriver::From::cache;
      return true;
    }
    return false;
  };
  if (from_cache()) return out;

  try {
    // Missing fetch functions mean a set-up without downloads. Thrown inside the try, this still
    // gets the second look at the cache and the full message below.
    if (!options_.fetcher.text || !options_.fetcher.file) throw FetchError("fetching is off");
    const Download what = c.find_download(browser);
    out.driver = c.install(what);
    // A freshly installed driver is checked too, because install leaves the mode of a configured
    // cache root as it found it.
    if (!user_only_chain(cache, out.driver)) throw FetchError(cache.string() + " is not the user's own, or others may write to it");
    out.driver_version = what.version;
    out.from = ResolvedDriver::From::download;
    return out;
  } catch (const std::exception& e) {
    // One concurrent start may have finished the install this one failed.
    if (from_cache()) return out;
    // Gathers what was tried at each stage and which settings would help, as this is the one error
    // the caller sees when a fetch fails.
    std::string message = name + " for " + c.label + " " + browser.text() + " (" + out.browser.string() +
                          ") was not found: ";
    message += on_path.empty() ? "none on PATH" : "the one on PATH (" + on_path.string() + ") does not fit";
    message += ", none fitting in " + (cache / name).string() + ", and fetching it from " + c.index +
               " failed: " + e.what() + ". Set " + request.driver_setting + " to a " + name +
               " of that version, or " + request.index_setting + " to a reachable mirror";
    throw DriverNotFoundException(message);
  }
}

}  // namespace korvane::webdriver
