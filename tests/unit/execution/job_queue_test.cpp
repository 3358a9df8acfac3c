#include "execution/job_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using korvane::execution::Job;
using korvane::execution::JobQueue;
using korvane::execution::Json;

namespace {

// Blocks every worker that runs a gated job until the test opens the gate.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;

  Job job(const std::string& id) {
    return Job{id, "single_test", [this] {
                 {
                   std::lock_guard lock(m);
                   ++entered;
                 }
                 cv.notify_all();
                 opened.wait();
                 return Json::array();
               }};
  }
  void wait_entered(int n) {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; }));
  }
};

Json wait_status(const JobQueue& q, const std::string& id, const std::string& status) {
  for (int i = 0; i < 3000; ++i) {
    auto s = q.get_job_status(id);
    if (s["status"] == status) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return q.get_job_status(id);
}

}  // namespace

TEST(JobQueue, TwentyRunningTwentyWaitingThenTheNextIsRejected) {
  Gate gate;
  JobQueue q(20, 20);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.submit(gate.job("run-" + std::to_string(i))));
  gate.wait_entered(20);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.submit(gate.job("wait-" + std::to_string(i))));

  EXPECT_EQ(q.queue_status(), (Json{{"queued_jobs", 20}, {"active_workers", 20}, {"max_concurrent", 20}}));
  EXPECT_FALSE(q.submit(gate.job("overflow")));
  EXPECT_EQ(q.get_job_status("overflow")["status"], "rejected");
  EXPECT_EQ(q.get_job_status("wait-0")["status"], "queued");
  EXPECT_EQ(q.get_job_status("run-0")["status"], "running");

  gate.open_promise.set_value();
  EXPECT_EQ(wait_status(q, "wait-19", "success")["result"], Json::array());
  EXPECT_EQ(q.get_job_statuses().size(), 41u);
}

TEST(JobQueue, ResultsErrorsAndUnknownIds) {
  JobQueue q(2, 20);
  ASSERT_TRUE(q.submit(Job{"ok", "multi_test", [] { return Json(); }}));
  ASSERT_TRUE(q.submit(Job{"bad", "single_test", []() -> Json { throw std::runtime_error("boom"); }}));
  EXPECT_EQ(wait_status(q, "ok", "success"), (Json{{"status", "success"}, {"result", nullptr}}));
  EXPECT_EQ(wait_status(q, "bad", "failed"), (Json{{"status", "failed"}, {"error", "boom"}}));
  EXPECT_EQ(q.get_job_status("never-issued"), (Json{{"status", "not_found"}}));
  // Records are kept as text: a result comes back as it was, members in
  // their order, and an error text that is not UTF-8 stays readable.
  const Json rich{{"z", 1}, {"a", Json::array({1.5, "ü", nullptr, Json::object()})}, {"big", 9007199254740993}};
  ASSERT_TRUE(q.submit(Job{"rich", "single_test", [&rich] { return rich; }}));
  ASSERT_TRUE(q.submit(Job{"bytes", "single_test", []() -> Json { throw std::runtime_error("bad \xff byte"); }}));
  EXPECT_EQ(wait_status(q, "rich", "success")["result"].dump(), rich.dump());
  EXPECT_EQ(wait_status(q, "bytes", "failed")["error"], "bad \xef\xbf\xbd byte");
  // A failed job does not take its worker down: both workers still serve.
  ASSERT_TRUE(q.submit(Job{"after", "single_test", [] { return Json(1); }}));
  EXPECT_EQ(wait_status(q, "after", "success")["result"], 1);
  for (int i = 0; i < 3000 && q.queue_status()["active_workers"] != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(q.queue_status()["active_workers"], 0);
}

// An agent runs for days: past the limit the table forgets the oldest
// finished jobs (done, failed, rejected), never one that waits or runs.
TEST(JobQueue, TheTableKeepsOnlyTheLastFinishedJobs) {
  Gate gate;
  JobQueue q(1, 2, 3);
  ASSERT_TRUE(q.submit(gate.job("running")));
  gate.wait_entered(1);
  ASSERT_TRUE(q.submit(gate.job("waiting-1")));
  ASSERT_TRUE(q.submit(gate.job("waiting-2")));
  for (const char* id : {"refused-1", "refused-2", "refused-3", "refused-4"}) EXPECT_FALSE(q.submit(gate.job(id)));

  EXPECT_EQ(q.get_job_status("refused-1"), (Json{{"status", "not_found"}}));
  EXPECT_EQ(q.get_job_status("running")["status"], "running");
  EXPECT_EQ(q.get_job_status("waiting-2")["status"], "queued");
  const auto ids = [&q] {
    std::vector<std::string> kept;
    const Json all = q.get_job_statuses();
    for (const auto& [id, status] : all.items()) kept.push_back(id);
    return kept;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"running", "waiting-1", "waiting-2", "refused-2", "refused-3",
                                            "refused-4"}));

  gate.open_promise.set_value();
  EXPECT_EQ(wait_status(q, "waiting-2", "success")["result"], Json::array());
  EXPECT_EQ(ids(), (std::vector<std::string>{"running", "waiting-1", "waiting-2"}));
}

// At exit: nothing new is taken, waiting jobs are dropped, running jobs get
// the grace time, and the answer says whether every worker has ended.
TEST(JobQueue, ShutdownWaitsForRunningJobsWithinTheGraceTime) {
  Gate gate;
  JobQueue q(2, 5);
  ASSERT_TRUE(q.submit(gate.job("run-a")));
  ASSERT_TRUE(q.submit(gate.job("run-b")));
  gate.wait_entered(2);
  ASSERT_TRUE(q.submit(gate.job("waiting")));

  EXPECT_FALSE(q.shutdown(std::chrono::milliseconds(50))) << "both jobs still run";
  EXPECT_EQ(q.get_job_status("waiting")["status"], "abandoned");
  EXPECT_EQ(q.get_job_status("run-a")["status"], "running");
  EXPECT_FALSE(q.submit(gate.job("late")));
  EXPECT_EQ(q.get_job_status("late")["status"], "rejected");

  auto opener = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.open_promise.set_value();
  });
  EXPECT_TRUE(q.shutdown(std::chrono::seconds(30))) << "the running jobs finish inside the grace time";
  EXPECT_EQ(q.get_job_status("run-a")["status"], "success");
  EXPECT_EQ(q.get_job_status("run-b")["status"], "success");
}
