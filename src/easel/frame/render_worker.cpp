// The render worker thread, its bounded job queue and the idle fence.
#include "easel/frame/render_worker.h"

#include "easel/activity.h"
#include "easel/threads.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace easel::gfx::render_worker {
namespace {

// Jobs run one at a time, in posting order, on a single thread fed by a bounded queue. submit
// decides where a job runs: in place when called from the worker or when no worker is started,
// otherwise through the queue. g_pending counts the queued and running jobs, and a job's SyncState
// wakes whoever waits for it. stop sends its own job through the same queue, so the work ahead of
// it is finished before the join.
JobQueue g_queue;
std::jthread g_thread;
std::atomic<bool> g_started{false};
std::atomic<std::thread::id> g_worker_id{};
std::atomic<int64_t> g_pending{0};

void run_inline(Job& job) {
  if (job.work) job.work();
  if (job.done) job.done->signal();
}

void worker_body(std::stop_token st) {
  g_worker_id.store(std::this_thread::get_id());
  for (;;) {
    bool drained = false;
    // The 1 ms limit lets an idle worker notice a stop request that comes without a job.
    std::optional<Job> job = g_queue.pop(1, &drained);
    if (job) {
      if (job->work) {
        ActivityScope scope(kActivityRenderWorker, "encoding a frame");
        job->work();
      }
      // Counted finished before its waiter wakes, so is_idle() holds right after a fence.
      g_pending.fetch_sub(1);
      if (job->done) job->done->signal();
      thread_tick();
      if (job->kind == JobKind::Stop) break;
    } else if (drained || st.stop_requested()) {
      break;
    }
  }
  // The system may reuse a finished thread's id, and a later thread must not be taken for the
  // worker.
  g_worker_id.store(std::thread::id{});
}

} // namespace

bool JobQueue::push(Job job) {
  std::unique_lock lk(mutex_);
  for (;;) {
    // Checked again after each wait, so close() also releases producers blocked on a full queue.
    if (closed_) {
      lk.unlock();
      // A refused fence must not leave its waiter hanging.
      if (job.done) job.done->signal();
      return false;
    }
    if (jobs_.size() < kCapacity) {
      jobs_.push_back(std::move(job));
      lk.unlock();
      not_empty_.notify_one();
      return true;
    }
    ++blocked_;
    not_full_.wait(lk);
    --blocked_;
  }
}

std::optional<Job> JobQueue::pop(int64_t timeout_ms, bool* closed_and_drained) {
  using namespace std::chrono;
  const int64_t now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Both sums are capped to avoid overflow: 1 ms becomes 1000000 ns, while a timeout above
  // 9223372036854 ms becomes the largest value and so waits without a practical end.
  const int64_t add = timeout_ms > max / 1'000'000 ? max : timeout_ms * 1'000'000;
  const int64_t deadline_ns = now > max - add ? max : now + add;
  const steady_clock::time_point deadline{duration_cast<steady_clock::duration>(nanoseconds(deadline_ns))};

  std::unique_lock lk(mutex_);
  not_empty_.wait_until(lk, deadline, [&] { return closed_ || !jobs_.empty(); });
  // Jobs left in a closed queue are still handed out; the flag turns true only once they are gone.
  if (closed_and_drained) *closed_and_drained = closed_ && jobs_.empty();
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  lk.unlock();
  not_full_.notify_one();
  return job;
}

void JobQueue::close() {
  {
    std::lock_guard lk(mutex_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void JobQueue::reset() {
  std::deque<Job> dropped;
  {
    std::lock_guard lk(mutex_);
    // Swapped out so that waiters are signalled, and the jobs' closures destroyed, without holding
    // the lock.
    dropped.swap(jobs_);
    closed_ = false;
  }
  not_full_.notify_all();
  // Discarded jobs never run, but anyone fenced on them is released.
  for (Job& j : dropped) {
    if (j.done) j.done->signal();
  }
}

size_t JobQueue::size() {
  std::lock_guard lk(mutex_);
  return jobs_.size();
}

size_t JobQueue::blocked_producers() {
  std::lock_guard lk(mutex_);
  return blocked_;
}

JobQueue& queue() { return g_queue; }

void start() {
  if (g_started.exchange(true)) return;
  g_queue.reset();
  g_pending.store(0);
  g_thread = start_named_thread({"Easel render worker", 1, 1}, worker_body);
}

void stop() {
  if (!g_started.load()) return;
  submit(Job{JobKind::Stop, 0, 0, {}, {}});
  g_thread.join(); // from the worker itself this throws resource_deadlock_would_occur
  g_thread = std::jthread();
  g_started.store(false);
  g_queue.close();
  // Jobs that slipped in behind the Stop job are dropped here and their waiters released.
  g_queue.reset();
  g_pending.store(0);
}

void submit(Job job) {
  if (is_worker_thread()) {
    run_inline(job); // never queue behind the job that is running
    return;
  }
  if (g_started.load()) {
    // Counted before the push, since the worker could otherwise finish the job and subtract first,
    // leaving the count at -1.
    g_pending.fetch_add(1);
    if (!g_queue.push(std::move(job))) g_pending.fetch_sub(1);
    return;
  }
  run_inline(job);
}

void submit_begin_frame(uint64_t frame, std::function<void()> work) {
  submit(Job{JobKind::BeginFrame, frame, 0, std::move(work), {}});
}

void submit_op(uint64_t frame, uint32_t index, std::function<void()> work) {
  submit(Job{JobKind::Op, frame, index, std::move(work), {}});
}

void submit_end_frame(uint64_t frame, std::function<void()> work) {
  submit(Job{JobKind::EndFrame, frame, 0, std::move(work), {}});
}

void submit_task(std::function<void()> work) { submit(Job{JobKind::Task, 0, 0, std::move(work), {}}); }

void wait_idle() {
  if (is_worker_thread()) return;
  auto done = std::make_shared<SyncState>();
  // An empty job serves as the fence: the queue is first in, first out, so its signal comes after
  // all earlier jobs. With no worker it is signalled inside submit and the wait ends at once.
  submit(Job{JobKind::Task, 0, 0, {}, done});
  done->wait();
}

bool is_worker_thread() {
  std::thread::id id = g_worker_id.load();
  return id != std::thread::id{} && id == std::this_thread::get_id();
}

bool is_idle() { return g_pending.load() == 0; }

} // namespace easel::gfx::render_worker
