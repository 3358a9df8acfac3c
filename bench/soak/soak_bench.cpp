// Soak: the agent in agent mode (one visible Chromium under Xvfb, kept
// between runs) runs single test cases of six steps pushed by the reference
// backend, one after another, and every few cases its resident memory, open
// descriptors, threads and child processes are printed. After warm-up each
// figure must stay flat; the last line gives the growth from the first report
// after warm-up to the last, as a ratio (1.00 is flat).
//
//   build/bench/soak_bench [cases, default 500] [report every, default 50]

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/requests.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace korvane::e2e;

struct Figures {
  long rss_kib = 0;
  int descriptors = 0;
  int threads = 0;
  int children = 0;  // every descendant: drivers, browsers and their helpers
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

int descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children_of;
  for (const auto& name : entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // getline absorbs the failed read of a process that has just ended.
    std::ifstream in("/proc/" + name + "/stat");
    std::string text;
    std::getline(in, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children_of.emplace(parent, static_cast<pid_t>(std::atol(name.c_str())));
  }
  int count = 0;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    for (auto [it, end] = children_of.equal_range(next); it != end; ++it) {
      ++count;
      pending.push_back(it->second);
    }
  }
  return count;
}

Figures measure(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {status_field(pid, "VmRSS"), static_cast<int>(entries(proc + "/fd").size()),
          static_cast<int>(entries(proc + "/task").size()), descendants(pid)};
}

std::size_t finished_runs(AgentSession& s) {
  std::size_t n = 0;
  for (const auto& r : s.logs_of_scheduler(0)) {
    const auto status = r.value("status", std::string());
    n += status == "COMPLETED" || status == "FAILED";
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int cases = argc > 1 ? std::atoi(argv[1]) : 500;
  const int every = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  ::setenv("KORVANE_SOURCE_DIR", KORVANE_SOURCE_DIR, 0);  // the demo pages the backend serves
  AgentSession s;
  if (!s.subscribed() || !s.pipeline_loaded()) {
    std::fprintf(stderr, "the agent did not come up:\n%s\n", s.output().c_str());
    return 1;
  }
  std::printf("%6s %10s %6s %8s %9s\n", "cases", "rss_kib", "fds", "threads", "children");
  std::vector<Figures> reports;
  for (int i = 1; i <= cases; ++i) {
    s.push(test_case_request(typing_case(10'000 + i, s.page(), 6), "soak.user"));
    if (!s.wait_until([&] { return finished_runs(s) >= static_cast<std::size_t>(i); }, std::chrono::minutes(2))) {
      std::fprintf(stderr, "case %d did not finish:\n%s\n", i, s.output().c_str());
      return 1;
    }
    if (i % every == 0) {
      const Figures f = measure(s.agent_pid());
      reports.push_back(f);
      std::printf("%6d %10ld %6d %8d %9d\n", i, f.rss_kib, f.descriptors, f.threads, f.children);
      std::fflush(stdout);
    }
  }
  // The first report is warm-up (interpreter, browser, connection caches).
  if (reports.size() >= 3) {
    const Figures& a = reports[1];
    const Figures& b = reports.back();
    const auto ratio = [](double later, double earlier) { return earlier > 0 ? later / earlier : 0.0; };
    std::printf("growth after warm-up: rss %.3f, fds %.2f, threads %.2f, children %.2f\n",
                ratio(b.rss_kib, a.rss_kib), ratio(b.descriptors, a.descriptors), ratio(b.threads, a.threads),
                ratio(b.children, a.children));
    const int cases_between = every * static_cast<int>(reports.size() - 2);
    std::printf("rss per case after warm-up: %.2f KiB over %d cases\n",
                static_cast<double>(b.rss_kib - a.rss_kib) / cases_between, cases_between);
  }
  std::size_t failed = 0;
  for (const auto& r : s.logs_of_scheduler(0)) failed += r.value("status", std::string()) == "FAILED";
  std::printf("runs failed: %zu of %d\n", failed, cases);
  return s.finish() == 0 ? 0 : 1;
}
