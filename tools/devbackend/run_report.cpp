/*
 * Turns the received run and step records into one HTML page, the run with the latest record
 * first. Case labels are first collected from the pushed requests, then the records are merged by
 * arrival into attempts, attempts of the same case are grouped into runs, and the runs are written
 * out. That order matters, as grouping needs the labels and the runs point into the finished list
 * of attempts. Nothing is kept between calls, and text from records passes through escape_markup
 * on its way into the page.
 */
#include "devbackend/run_report.hpp"

#include "devbackend/markup.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

namespace korvane::devbackend {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

/// A member as text ("" when absent or null); numbers keep their JSON form.
std::string member_text(const Json& j, const char* name) {
  // Values that are not strings are dumped, so an id sent as 42 in one record and as "42" in
  // another gives the same text and still matches.
  if (!j.is_object() || !j.contains(name) || j[name].is_null()) return "";
  const Json& v = j[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// One step record with its arrival time; the body is a copy, so rendering does not reach back into
// the input for it.
struct Step {
  Json body;
  Clock::time_point received;
};

/// Everything that carried one run identifier: one attempt of a test case.
struct Attempt {
  // Each of these stays empty until a record or a pushed request supplies it; the page then shows
  // a dash or a substitute title.
  std::string runtime_id, scheduler, suite_run, project, case_label;
  std::vector<std::string> statuses;  // run-level statuses in order of arrival
  std::vector<Step> steps;
  // Starting from the opposite extremes lets the first call of saw set both ends without a special
  // case.
  Clock::time_point first{Clock::time_point::max()}, last{Clock::time_point::min()};

  void saw(Clock::time_point t) {
    first = std::min(first, t);
    last = std::max(last, t);
  }
  // The first non-empty value wins, so a later record can fill a gap but not change what is known.
  void take(const Json& body, const char* member, std::string& field) {
    if (field.empty()) field = member_text(body, member);
  }
};

/// Attempts of the same test case in the same suite run of one scheduler.
struct Run {
  // Points into the list of attempts in render_run_report, which must not grow once runs exist.
  std::vector<const Attempt*> attempts;  // oldest first
  Clock::time_point first{Clock::time_point::max()}, last{Clock::time_point::min()};
};

/// Step id -> "case name (#id)" for every test case in the pushed requests.
void collect_cases(const Json& j, std::map<std::string, std::string>& out) {
  // Looks for "stepList" at every depth, so it does not matter how deeply a request nests its
  // cases. A case named "Login" with id 7 gives "Login (#7)" for each of its step ids. emplace
  // keeps the first label when a step id turns up again.
  if (j.is_object()) {
    if (j.contains("stepList") && j["stepList"].is_array()) {
      std::string label = member_text(j, "testCaseName");
      std::string id = member_text(j, "testCaseId");
      // "testCaseId" is preferred, and the plain "id" only fills in when that is missing.
      if (id.empty()) id = member_text(j, "id");
      if (label.empty()) label = "Test case";
      if (!id.empty()) label += " (#" + id + ")";
      for (const auto& step : j["stepList"])
        if (auto step_id = member_text(step, "id"); !step_id.empty()) out.emplace(step_id, label);
    }
    for (const auto& item : j.items()) collect_cases(item.value(), out);
  } else if (j.is_array()) {
    for (const auto& value : j) collect_cases(value, out);
  }
}

// Compares without regard to case. The four results are the class names that the style sheet below
// colours, so both must change together.
std::string status_class(const std::string& status) {
  std::string upper;
  for (char c : status) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper == "COMPLETED" || upper == "PASSED" || upper == "SUCCESS" || upper == "OK") return "ok";
  if (upper == "FAILED" || upper == "ERROR" || upper == "FAILURE") return "failed";
  if (upper == "RUNNING") return "running";
  return "other";
}

// Only the class is derived from the status; the text shown keeps its own spelling, and an empty
// one reads UNKNOWN.
std::string badge(const std::string& status) {
  const std::string shown = status.empty() ? "UNKNOWN" : status;
  return "<span class=\"status " + status_class(status) + "\">" + escape_markup(shown) + "</span>";
}

// Two decimals, so 1.5 gives "1.50 s". snprintf cuts off what does not fit the buffer instead of
// writing past it.
std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f s", seconds);
  return buffer;
}

std::string clock_text(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  // Local time of the machine. localtime_r fills our own tm, so renders on several threads do not
  // share a buffer as they would with localtime.
  localtime_r(&tt, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// Gives 0 when the order is reversed, which also covers the untouched max and min starting values,
// whose difference would overflow.
double between(Clock::time_point a, Clock::time_point b) {
  if (a > b) return 0;
  return std::chrono::duration<double>(b - a).count();
}

// The class names here are written out by hand in the markup below and in badge; renaming one
// means changing both places.
constexpr const char* kStyle = R"(
body { font-family: system-ui, sans-serif; margin: 1.5rem; color: #1d232a; background: #f6f7f9; }
h1 { font-size: 1.4rem; margin: 0 0 .3rem; }
.summary { color: #5b6570; margin: 0 0 1.2rem; }
.run { background: #fff; border: 1px solid #d9dde2; border-radius: 6px; margin: 0 0 1.2rem; padding: .8rem 1rem; }
.run h2 { font-size: 1.1rem; margin: 0 0 .4rem; }
.facts { display: flex; flex-wrap: wrap; gap: .4rem 1.4rem; margin: 0 0 .6rem; }
.facts dt { color: #5b6570; font-size: .8rem; }
.facts dd { margin: 0; font-weight: 600; }
.attempt h3 { font-size: .95rem; margin: .8rem 0 .3rem; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: .35rem .5rem; border-top: 1px solid #e6e9ec; }
th { font-size: .8rem; color: #5b6570; }
pre { margin: 0; white-space: pre-wrap; word-break: break-word; font-size: .85rem; }
img.shot { max-width: 320px; border: 1px solid #d9dde2; }
.missing { display: inline-block; padding: .6rem; border: 1px dashed #b5bcc4; color: #5b6570; font-size: .85rem; }
.status { display: inline-block; padding: .05rem .45rem; border-radius: 3px; font-size: .8rem; font-weight: 700; }
.status.ok { background: #dcf3e3; color: #17663a; }
.status.failed { background: #fbe0e0; color: #9b1c1c; }
.status.running { background: #e1ecfb; color: #1c4f9b; }
.status.other { background: #eceef1; color: #3c444d; }
)";

}  // namespace

std::string render_run_report(const RunReportInput& input) {
  std::map<std::string, std::string> case_of_step;
  // A request of one scheduler that holds a single case names the case of
  // every attempt of that scheduler, even one that failed before its steps.
  std::map<std::string, std::set<std::string>> cases_of_scheduler;
  for (const auto& request : input.requests) {
    std::map<std::string, std::string> cases;
    collect_cases(request, cases);
    // Labels add up over all requests of a scheduler, so two requests with different cases leave
    // two labels and no single name to fall back on.
    auto& labels = cases_of_scheduler[member_text(request, "schedulerId")];
    for (const auto& [step, label] : cases) labels.insert(label);
    // insert keeps entries that exist, so for a step id in several requests the earliest request
    // names the case.
    case_of_step.insert(cases.begin(), cases.end());
  }

  // Attempts in order of their first record.
  std::vector<Attempt> attempts;
  std::map<std::string, std::size_t> by_runtime;
  // The reference lasts only until the next call, because push_back may move the list. For the
  // same reason the map holds positions rather than pointers.
  auto attempt_for = [&](const std::string& runtime_id) -> Attempt& {
    // The position offered is the one a new attempt is about to take; emplace ignores it when the
    // id is already known.
    auto [it, fresh] = by_runtime.emplace(runtime_id, attempts.size());
    if (fresh) attempts.push_back(Attempt{.runtime_id = runtime_id});
    return attempts[it->second];
  };
  // Records are merged by arrival, so a run's records and its steps interleave as they happened.
  std::vector<std::pair<const ReceivedRecord*, bool>> all;  // (record, is step)
  for (const auto& r : input.runs) all.emplace_back(&r, false);
  for (const auto& s : input.steps) all.emplace_back(&s, true);
  // Being stable, the sort keeps the order of each list at equal times and puts run records before
  // step records.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first->received < b.first->received; });
  for (const auto& [record, is_step] : all) {
    const Json& body = record->body;
    // The two record kinds spell the member differently, with a capital T in step records. Records
    // without an id all end up in one attempt with an empty id.
    Attempt& a = attempt_for(member_text(body, is_step ? "runTimeId" : "runtimeId"));
    a.saw(record->received);
    a.take(body, "suiteRuntimeId", a.suite_run);
    if (is_step) {
      a.steps.push_back(Step{body, record->received});
      // The first step found in a pushed request names the case; later steps leave the label
      // alone.
      if (auto it = case_of_step.find(member_text(body, "testStepId")); it != case_of_step.end() && a.case_label.empty())
        a.case_label = it->second;
    } else {
      a.statuses.push_back(member_text(body, "status"));
      a.take(body, "testSchedulerId", a.scheduler);
      a.take(body, "projectId", a.project);
    }
  }

  // Runs after the merge because the scheduler comes only from run records, which may arrive after
  // the steps. A scheduler with exactly one known case lends its label; with two or more the
  // attempt stays unnamed.
  for (Attempt& a : attempts) {
    if (!a.case_label.empty() || a.scheduler.empty()) continue;
    if (auto it = cases_of_scheduler.find(a.scheduler); it != cases_of_scheduler.end() && it->second.size() == 1)
      a.case_label = *it->second.begin();
  }

  // Retries of a case share its suite run; an attempt whose case is unknown stands alone.
  std::vector<Run> runs;
  std::map<std::string, std::size_t> run_index;
  for (const Attempt& a : attempts) {
    // Two attempts with scheduler 5, suite run 9 and case "Login (#7)" share a key and become one
    // run. The line breaks keep neighbouring fields apart: without them, scheduler 1 with suite
    // run 23 would read like 12 with 3.
    std::string key = a.case_label.empty() ? "attempt\n" + a.runtime_id
                                           : a.scheduler + "\n" + a.suite_run + "\n" + a.case_label;
    auto [it, fresh] = run_index.emplace(key, runs.size());
    if (fresh) runs.emplace_back();
    Run& run = runs[it->second];
    // Attempts are visited in the order of their first record, so the last pointer in a run is its
    // latest attempt.
    run.attempts.push_back(&a);
    run.first = std::min(run.first, a.first);
    run.last = std::max(run.last, a.last);
  }
  // Sorted by the last record, so an old run moves up again when a new record reaches it.
  std::stable_sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.last > y.last; });

  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       << "<title>Run report</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n"
       << "<h1>Run report</h1>\n<p class=\"summary\">" << runs.size() << (runs.size() == 1 ? " run, " : " runs, ")
       << input.steps.size() << (input.steps.size() == 1 ? " step record" : " step records")
       << ", most recent first.</p>\n";
  if (runs.empty()) html << "<p class=\"empty\">No runs received yet.</p>\n";

  for (const Run& run : runs) {
    // A run is created only together with its first attempt, so back() is valid.
    const Attempt& latest = *run.attempts.back();
    // The latest attempt decides: a run whose first attempt ended FAILED and whose retry ended
    // COMPLETED is shown as COMPLETED. Step records alone give no run status.
    const std::string status = latest.statuses.empty() ? "" : latest.statuses.back();
    const std::string title = latest.case_label.empty() ? "Run " + latest.runtime_id : latest.case_label;
    html << "<section class=\"run\">\n<h2>" << escape_markup(title) << " " << badge(status) << "</h2>\n"
         << "<dl class=\"facts\">"
         << "<div><dt>Scheduler</dt><dd class=\"scheduler\">" << escape_markup(latest.scheduler.empty() ? "—" : latest.scheduler)
         << "</dd></div>"
         << "<div><dt>Project</dt><dd>" << escape_markup(latest.project.empty() ? "—" : latest.project) << "</dd></div>"
         << "<div><dt>Suite run</dt><dd>" << escape_markup(latest.suite_run.empty() ? "—" : latest.suite_run) << "</dd></div>"
         << "<div><dt>Status</dt><dd class=\"run-status\">" << escape_markup(status.empty() ? "UNKNOWN" : status) << "</dd></div>"
         << "<div><dt>Attempts</dt><dd class=\"attempts\">" << run.attempts.size() << "</dd></div>"
         << "<div><dt>Duration</dt><dd>" << seconds_text(between(run.first, run.last)) << "</dd></div>"
         << "<div><dt>Last record</dt><dd>" << clock_text(run.last) << "</dd></div>"
         << "</dl>\n";

    int number = 0;
    for (const Attempt* a : run.attempts) {
      ++number;
      std::string statuses;
      // Joins the statuses in order of arrival, for example "RUNNING → COMPLETED".
      for (const auto& s : a->statuses) statuses += (statuses.empty() ? "" : " → ") + s;
      html << "<div class=\"attempt\">\n<h3>Attempt " << number << " of " << run.attempts.size() << " · "
           << escape_markup(statuses.empty() ? "no run records" : statuses) << " · "
           << seconds_text(between(a->first, a->last)) << "</h3>\n";
      // This branch closes the attempt's div itself, since continue skips the closing tags at the
      // end of the loop.
      if (a->steps.empty()) {
        html << "<p>No step records.</p>\n</div>\n";
        continue;
      }
      html << "<table>\n<thead><tr><th>Step</th><th>Status</th><th>Message</th><th>Duration</th><th>Screenshot</th>"
              "</tr></thead>\n<tbody>\n";
      for (const Step& step : a->steps) {
        const std::string step_status = member_text(step.body, "status");
        const std::string page = member_text(step.body, "pageName");
        html << "<tr class=\"step\"><td>" << escape_markup(member_text(step.body, "testStepId"));
        if (!page.empty()) html << "<br><small>" << escape_markup(page) << "</small>";
        html << "</td><td class=\"step-status\">" << badge(step_status) << "</td><td><pre>"
             << escape_markup(member_text(step.body, "log")) << "</pre></td><td>";
        // Only a JSON number is shown as a duration; a missing value or a text such as "1.5" gives
        // a dash.
        const Json seconds = step.body.is_object() && step.body.contains("seconds") ? step.body["seconds"] : Json();
        html << (seconds.is_number() ? seconds_text(seconds.get<double>()) : std::string("—")) << "</td><td>";
        const std::string shot = member_text(step.body, "screenShotPath");
        std::optional<std::string> address;
        // image_address may be unset and is tested before the call. It can also return nothing for
        // a path, and then the placeholder below names the path.
        if (!shot.empty() && input.image_address) address = input.image_address(shot);
        if (address) {
          // The address is escaped because it stands inside quoted attributes, where a quote would
          // end the value early.
          html << "<a href=\"" << escape_markup(*address) << "\"><img class=\"shot\" src=\"" << escape_markup(*address)
               << "\" alt=\"Screenshot of step " << escape_markup(member_text(step.body, "testStepId")) << "\"></a>";
        } else {
          html << "<span class=\"missing\">Screenshot missing";
          if (!shot.empty()) html << "<br><small>" << escape_markup(shot) << "</small>";
          html << "</span>";
        }
        html << "</td></tr>\n";
      }
      html << "</tbody>\n</table>\n</div>\n";
    }
    html << "</section>\n";
  }
  html << "</body>\n</html>\n";
  return html.str();
}

}  // namespace korvane::devbackend
