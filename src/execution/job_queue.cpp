/*
 * Runs jobs on a fixed set of worker threads fed from a bounded queue, and keeps a status text for
 * each job in a table. submit() records and queues a job; a worker takes it, runs it outside the
 * lock and stores the outcome through finish(), which also trims the table. One mutex guards what
 * the threads share, ready_ wakes workers and idle_ wakes shutdown(). order_ and finished_ point
 * at keys inside table_, so an entry has to leave both lists before the table erases it.
 */
#include "execution/job_queue.hpp"

#include "common/logging.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace korvane::execution {

namespace {
std::atomic<JobQueue*> g_started{nullptr};
}  // namespace

JobQueue& JobQueue::instance() {
  // Workers are background threads that never keep the process alive: the
  // process-wide queue is never destroyed and its threads are detached.
  // Process exit goes through shutdown(), which waits for them.
  static JobQueue* queue = [] {
    auto* q = new JobQueue(kWorkers, kCapacity);
    for (auto& t : q->workers_) t.detach();
    q->detached_ = true;
    // Published last, so a thread that gets the pointer from started_instance() finds the threads
    // already detached.
    g_started = q;
    return q;
  }();
  return *queue;
}

JobQueue* JobQueue::started_instance() { return g_started.load(); }

JobQueue::JobQueue(std::size_t workers, std::size_t capacity, std::size_t finished_kept)
    : capacity_(capacity), max_concurrent_(workers), finished_kept_(finished_kept) {
  // Set before the first thread starts, because each worker lowers it by one when it leaves its
  // loop.
  alive_ = workers;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

// Workers leave only once the queue is empty, so jobs still waiting here are run before the joins
// return, unless shutdown() has already dropped them.
JobQueue::~JobQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (!detached_) {
    for (auto& t : workers_) t.join();
  }
}

namespace {

std::string record_text(const Json& status) {
  // Error texts may hold bytes that are not UTF-8; they are kept readable.
  return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// A known id keeps its place in order_ and its old text until the caller overwrites it. It has to
// leave finished_, or trimming could later erase the record of a job that is waiting or running
// again.
JobQueue::Table::iterator JobQueue::entry(const std::string& id) {
  auto [it, fresh] = table_.try_emplace(id);
  if (fresh) {
    order_.push_back(&it->first);
  } else {
    std::erase(finished_, &it->first);  // a resubmitted id is no longer finished
  }
  return it;
}

bool JobQueue::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    // The entry is made before the checks, so a refused job can be looked up too.
    const auto it = entry(job.id);
    if (stopping_) {
      finish(it, Json{{"status", "rejected"}, {"reason", "Shutting down"}});
      return false;
    }
    if (queue_.size() >= capacity_) {
      // A job that no worker will ever take must not look as if it were waiting.
      finish(it, Json{{"status", "rejected"}, {"reason", "Queue is full"}});
      return false;
    }
    it->second = record_text(Json{{"status", "queued"}});
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

Json JobQueue::queue_status() const {
  std::lock_guard lock(mutex_);
  return Json{{"queued_jobs", queue_.size()}, {"active_workers", busy_}, {"max_concurrent", max_concurrent_}};
}

Json JobQueue::get_job_status(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  if (auto it = table_.find(job_id); it != table_.end()) return Json::parse(it->second);
  return Json{{"status", "not_found"}};
}

Json JobQueue::get_job_statuses() const {
  std::lock_guard lock(mutex_);
  Json all = Json::object();
  // Follows order_, and ordered_json keeps insertion order, so the jobs appear in the order their
  // ids were first recorded.
  for (const std::string* id : order_) all[*id] = Json::parse(table_.find(*id)->second);
  return all;
}

bool JobQueue::shutdown(std::chrono::milliseconds grace) {
  auto& log = logging::get_logger("execution.job_queue");
  std::unique_lock lock(mutex_);
  // Set under the same lock that empties the queue: no submit() can slip a job in between, and
  // idle workers find nothing left and leave.
  stopping_ = true;
  std::deque<Job> dropped = std::move(queue_);
  // A moved-from deque is valid but its content is unspecified; clearing it makes sure workers see
  // it empty.
  queue_.clear();
  for (const auto& job : dropped) {
    finish(entry(job.id), Json{{"status", "abandoned"}, {"reason", "The agent is shutting down"}});
    log.warning("Job abandoned before it started: " + job.id + " (" + job.type + ")");
  }
  ready_.notify_all();
  if (!dropped.empty()) {
    // Reports go to the backend; no lock is held while they wait for it.
    lock.unlock();
    bool reachable = true;
    for (auto& job : dropped) {
      if (!job.dropped) continue;
      try {
        // The call stands on the left of && so that it is made even after a failure. With three
        // jobs whose second returns false, the calls get true, true and false. An exception leaves
        // the flag as it was.
        reachable = job.dropped(reachable) && reachable;
      } catch (const std::exception& e) {
        log.error("Reporting the dropped job " + job.id + " failed: " + e.what());
      }
    }
    lock.lock();
  }
  if (!running_.empty()) {
    log.info("Waiting up to " + std::to_string(grace.count() / 1000.0).substr(0, 5) + " s for " +
             std::to_string(running_.size()) + " running job(s) to finish");
  }
  const bool all_ended = idle_.wait_for(lock, grace, [&] { return alive_ == 0; });
  for (const auto& id : running_) log.warning("Job abandoned while running: " + id);
  return all_ended;
}

void JobQueue::finish(Table::iterator job, const Json& status) {
  job->second = record_text(status);
  finished_.push_back(&job->first);
  // With a limit of 1000, the 1001st finished job pushes out the oldest. With a limit of 0 the
  // entry just written goes at once, so callers must not use their iterator after this call.
  while (finished_.size() > finished_kept_) {
    const std::string* oldest = finished_.front();
    finished_.pop_front();
    std::erase(order_, oldest);
    table_.erase(table_.find(*oldest));
  }
}

void JobQueue::worker_loop() {
  auto& log = logging::get_logger("execution.job_queue");
  // Leaving the loop is counted under the lock, so shutdown() knows when no
  // worker can touch anything any more.
  struct Leave {
    JobQueue& q;
    ~Leave() {
      std::lock_guard lock(q.mutex_);
      --q.alive_;
      q.idle_.notify_all();
    }
  } leave{*this};
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_ && queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      running_.push_back(job.id);
      entry(job.id)->second = record_text(Json{{"status", "running"}});
    }
    log.info("🚀 Job starting: " + job.id + " (" + job.type + ")");
    std::string error;
    bool ok = false;
    Json result;
    try {
      // A job without a run function succeeds with a null result.
      result = job.run ? job.run() : Json();
      ok = true;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    {
      std::lock_guard lock(mutex_);
      // The outcome is stored before busy_ is lowered, so for a moment a job can read "success"
      // while it still counts as an active worker.
      finish(entry(job.id), ok ? Json{{"status", "success"}, {"result", std::move(result)}}
                               : Json{{"status", "failed"}, {"error", error}});
    }
    if (ok) {
      log.info("✅ Job completed: " + job.id);
    } else {
      log.error("❌ Job failed: " + job.id + " - " + error);
    }
    // This lock is declared after job and result, so it is released before they are destroyed;
    // whatever the job's closures own is freed outside the lock.
    std::lock_guard lock(mutex_);
    --busy_;
    std::erase(running_, job.id);
  }
}

}  // namespace korvane::execution
