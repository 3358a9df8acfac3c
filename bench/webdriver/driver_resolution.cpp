// What finding the driver costs at a session start: today's lookup (PATH,
// then the cache, no version check) against the driver manager with a warm
// cache (the browser's version remembered, the driver on PATH or in the
// cache), and the first fetch of a driver from a mirror on loopback (index,
// archive of the installed chromedriver, unpack, install). The browser is
// the installed Chromium behind a wrapper that counts its starts, so the
// warm rows show that no process was started.
//
//   webdriver_driver_resolution [iterations]     (default 2000; fetches: 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "browser/local_drivers.hpp"
#include "devbackend/dev_backend.hpp"
#include "platform/process.hpp"
#include "support/driver_mirror.hpp"
#include "webdriver/drivers/driver_manager.hpp"
#include "webdriver/drivers/service.hpp"

using namespace korvane::webdriver;
namespace kt = korvane::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double median = 0;
  double p95 = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

Stats time_each(int n, const std::function<void(int)>& f) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return stats(std::move(ms));
}

std::size_t lines_in(const fs::path& file) {
  const std::string text = kt::read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

DriverManager manager(const fs::path& cache) {
  ManagerOptions o;
  o.cache_dir = cache;
  o.fetcher = korvane::browser::http_fetcher();
  return DriverManager(std::move(o));
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("KORVANE_SOURCE_DIR", KORVANE_SOURCE_DIR, 0);
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const fs::path chromedriver = kt::find_chromedriver();
  if (chromedriver.empty() || !fs::exists("/usr/bin/chromium")) {
    std::fprintf(stderr, "Chromium and chromedriver must be installed\n");
    return 1;
  }
  kt::TempDir work("korvane-resolution-bench");
  // PATH with the driver, and one without it; the browser counts its starts.
  const fs::path with_driver = work.path() / "with";
  const fs::path without_driver = work.path() / "without";
  const fs::path starts = work.path() / "browser-starts";
  for (const auto& dir : {with_driver, without_driver}) {
    kt::write_program(dir / "chromium",
                      "#!/bin/sh\necho x >> '" + starts.string() + "'\nexec /usr/bin/chromium \"$@\"\n");
  }
  fs::create_symlink(fs::canonical(chromedriver), with_driver / "chromedriver");
  const std::string version =
      Version::find_in(korvane::platform::run_captured({"/usr/bin/chromium", "--version"}, std::chrono::seconds(30)).out)
          .text();

  // The mirror: an index like Chrome for Testing's and the zip of the
  // installed chromedriver.
  korvane::devbackend::DevBackend mirror(korvane::devbackend::Options{});
  mirror.start();
  const fs::path zip = work.path() / "chromedriver-linux64.zip";
  kt::make_archive(zip, nlohmann::json::array({{{"name", "chromedriver-linux64/chromedriver"},
                                               {"source", fs::canonical(chromedriver).string()},
                                               {"mode", 0755}}}));
  korvane::devbackend::ServedFile archive;
  archive.body = kt::read_file(zip);
  mirror.serve_file("/cft/chromedriver-linux64.zip", archive);
  korvane::devbackend::ServedFile index;
  index.body = kt::cft_index({{version, mirror.http_base_url() + "/cft/chromedriver-linux64.zip"}});
  mirror.serve_file("/cft/index.json", index);

  const fs::path warm_cache = work.path() / "cache";
  DriverRequest on_path = korvane::browser::driver_request(DriverKind::chromedriver, with_driver.string());
  on_path.index_url = mirror.http_base_url() + "/cft/index.json";
  DriverRequest from_cache = on_path;
  from_cache.search_path = without_driver.string();

  // The first resolves read the versions (processes) and fill the cache.
  const auto fill_start = Clock::now();
  manager(warm_cache).resolve(from_cache);
  const double first_fill =
      std::chrono::duration<double, std::milli>(Clock::now() - fill_start).count();
  manager(warm_cache).resolve(on_path);
  DriverManager::forget_versions();
  const auto cold_start = Clock::now();
  manager(warm_cache).resolve(from_cache);
  const double cold_memo = std::chrono::duration<double, std::milli>(Clock::now() - cold_start).count();
  manager(warm_cache).resolve(on_path);

  const Stats before = time_each(n, [&](int) { locate_driver("chromedriver", "Chrome", warm_cache, with_driver.string()); });
  const std::size_t starts_before = lines_in(starts);
  const Stats warm_path = time_each(n, [&](int) { manager(warm_cache).resolve(on_path); });
  const Stats warm_cache_row = time_each(n, [&](int) { manager(warm_cache).resolve(from_cache); });
  const std::size_t warm_starts = lines_in(starts) - starts_before;

  const int fetches = 5;
  const Stats fetch = time_each(fetches, [&](int i) {
    manager(work.path() / ("fetch-" + std::to_string(i))).resolve(from_cache);
  });

  std::printf("chromedriver %s, archive %.1f MB; median (p95) of %d, ms\n", version.c_str(),
              static_cast<double>(archive.body.size()) / 1e6, n);
  std::printf("%-48s %9.3f (%.3f)\n", "before: locate_driver (PATH, no version check)", before.median, before.p95);
  std::printf("%-48s %9.3f (%.3f)\n", "after, warm: fitting driver on PATH", warm_path.median, warm_path.p95);
  std::printf("%-48s %9.3f (%.3f)\n", "after, warm: driver in the cache", warm_cache_row.median, warm_cache_row.p95);
  std::printf("%-48s %9.1f\n", "after, first resolve in a process (--version)", cold_memo);
  std::printf("%-48s %9.1f (%.1f), first %.1f\n", "after, first fetch (index, zip, unpack)", fetch.median, fetch.p95,
              first_fill);
  std::printf("ratio warm cache / before: %.2fx; browser starts during the %d warm rows: %zu\n",
              before.median > 0 ? warm_cache_row.median / before.median : 0.0, 2 * n, warm_starts);
  mirror.stop();
  return warm_starts == 0 ? 0 : 2;
}
