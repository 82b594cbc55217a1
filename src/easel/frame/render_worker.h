// The render worker: one thread that runs recorded frame work in the order it was posted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace easel::gfx::render_worker {

/// What a job is for; only Stop changes how the worker treats it.
enum class JobKind : uint32_t { BeginFrame = 0, Op = 1, EndFrame = 2, Task = 3, Stop = 4 };

/// Completion record shared by a submitter and its job.
struct SyncState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void signal() {
    {
      std::lock_guard lk(mutex);
      done = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mutex);
    cv.wait(lk, [&] { return done; });
  }
};

struct Job {
  JobKind kind = JobKind::Task;
  uint64_t frame = 0;  ///< frame packet number (BeginFrame, Op, EndFrame)
  uint32_t index = 0;  ///< the op's index within its frame (Op)
  std::function<void()> work;
  std::shared_ptr<SyncState> done;
};

/// The bounded first-in first-out queue between the recording threads and the worker.
class JobQueue {
public:
  static constexpr size_t kCapacity = 256;

  /// Blocks while full; false when the queue is closed (the job's waiter is signalled).
  bool push(Job job);
  /// Waits up to `timeout_ms` for a job; `closed_and_drained` reports a closed, empty queue.
  std::optional<Job> pop(int64_t timeout_ms, bool* closed_and_drained);
  void close();
  /// Drops every queued job (their work is not run, their waiters are signalled) and reopens.
  void reset();
  size_t size();
  /// Producers currently blocked on a full queue.
  size_t blocked_producers();

private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  bool closed_ = false;
  size_t blocked_ = 0;
  std::deque<Job> jobs_;
};

/// Starts the worker once ("Easel render worker"); later calls do nothing while it runs.
void start();
/// Runs every job posted before it, then joins the worker and resets the queue.
void stop();
/// Posts a job: inline on the worker itself or when no worker runs; queued otherwise.
void submit(Job job);
void submit_begin_frame(uint64_t frame, std::function<void()> work);
void submit_op(uint64_t frame, uint32_t index, std::function<void()> work);
void submit_end_frame(uint64_t frame, std::function<void()> work);
void submit_task(std::function<void()> work);
/// Returns when every job posted before it has run (or was dropped); at once on the worker.
void wait_idle();
bool is_worker_thread();
/// True when no posted job is pending (a hint).
bool is_idle();
/// The process-wide queue (for diagnostics and tests).
JobQueue& queue();

} // namespace easel::gfx::render_worker
