#pragma once
// The process-wide job queue: twenty workers, a bounded first-in-first-out
// queue of twenty waiting jobs, and a job table with a busy count under one
// lock. Callers never wait for a run; they get an answer as soon as the job
// is in the queue (or the queue is full).

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::execution {

using Json = nlohmann::ordered_json;

struct Job {
  std::string id;
  std::string type;  // "multi_test" or "single_test"
  /// Runs the job on a worker; its return value becomes the job's "result".
  std::function<Json()> run;
  /// Runs, outside the queue's lock, when the job is dropped at exit before
  /// it started. `report` says whether the backend is still worth trying;
  /// returns false when it was tried and could not be reached, and the jobs
  /// dropped after this one are then only logged.
  std::function<bool(bool report)> dropped = nullptr;
};

class JobQueue {
 public:
  static constexpr std::size_t kCapacity = 20;
  static constexpr std::size_t kWorkers = 20;
  /// Finished jobs (done, failed, rejected, abandoned) the table remembers;
  /// older ones are forgotten, so an agent that runs for days stays small.
  static constexpr std::size_t kFinishedKept = 1000;

  /// The queue of the process, started (workers included) on first use.
  static JobQueue& instance();
  /// The process's queue when something has started it, else null.
  static JobQueue* started_instance();

  /// A queue of its own (tests); workers start at once and are joined on destruction.
  JobQueue(std::size_t workers, std::size_t capacity, std::size_t finished_kept = kFinishedKept);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  /// Records the job as "queued" and queues it without waiting. False when the
  /// queue is full; the table entry then says "rejected".
  bool submit(Job job);

  /// {"queued_jobs", "active_workers", "max_concurrent"}.
  Json queue_status() const;
  /// A copy of the job's status record, or {"status": "not_found"}.
  Json get_job_status(const std::string& job_id) const;
  /// A snapshot of the whole table.
  Json get_job_statuses() const;

  /// At process exit: takes no more jobs, drops the waiting ones (marked
  /// "abandoned", each one's `dropped` run in queue order), and waits up to
  /// `grace` for the running ones. Every job
  /// still running then is logged as abandoned. True when every worker has
  /// ended, so nothing a worker uses can still be in use.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  // A job's status record, kept as compact JSON text: a parsed record costs a
  // node per value, some 900 bytes for a single case's result against some
  // 200 as text, and the table holds up to a thousand of them. Records are
  // read rarely and written once or twice.
  using Table = std::map<std::string, std::string, std::less<>>;

  void worker_loop();
  /// The job's entry, made (and put in the order) when it is new. Under the lock.
  Table::iterator entry(const std::string& id);
  /// Records a final status; forgets the oldest finished job past the limit. Under the lock.
  void finish(Table::iterator job, const Json& status);

  const std::size_t capacity_;
  const std::size_t max_concurrent_;
  const std::size_t finished_kept_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  Table table_;
  // The keys of table_ (its nodes never move): in the order they were
  // recorded, and the finished ones, oldest first.
  std::vector<const std::string*> order_;
  std::deque<const std::string*> finished_;
  std::size_t busy_ = 0;
  std::size_t alive_ = 0;  // workers that have not left their loop
  std::condition_variable idle_;
  std::vector<std::string> running_;  // ids of the jobs being run
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  bool detached_ = false;
};

}  // namespace korvane::execution
