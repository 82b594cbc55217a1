// Present timing: a waiter thread that records when the GPU finished each presented frame, a ring of
// the newest 512 records, and the presented-frame number frame pacing waits on.
#include "easel/frame/present_timing.h"

#include "easel/activity.h"
#include "easel/device/gpu.h"
#include "easel/threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace easel::present_timing {
namespace {

// Hands each recorded frame to one waiter thread, which polls the frames in order for GPU
// completion and publishes the results. With timing on, a frame goes from the pending queue to the
// ring, and its number then wakes easel_wait_presented(); with timing off, the number is published
// at once without the waiter. The queues and the stop flag are guarded by one lock, and one
// condition variable serves both the waiter and the callers awaiting a frame, hence notify_all
// throughout.
constexpr LogModule Log{"easel"};
constexpr size_t kRingSize = 512;
constexpr int64_t kGiveUpNs = 5'000'000'000;

struct Pending {
  PresentTiming timing;
  std::function<bool()> gpu_done;
};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct State {
  std::mutex lock;
  std::condition_variable cv;
  bool stop = false;
  std::thread waiter;
  std::deque<Pending> pending;
  std::deque<PresentTiming> ring;
  std::atomic<uint64_t> presented{0};
  std::atomic<uint64_t> timeouts{0};
  std::atomic<bool> enabled{false};
  std::atomic<int64_t (*)()> now{steady_ns};
};

State g;

void publish(const PresentTiming& t) {
  {
    std::lock_guard lk(g.lock);
    // The entry stayed queued while it was polled and leaves only now, in the same locked step
    // that adds its record.
    if (!g.pending.empty()) g.pending.pop_front();
    g.ring.push_back(t);
    while (g.ring.size() > kRingSize) g.ring.pop_front();
    // Stored under the lock so that a caller between testing the number and falling asleep cannot
    // miss the wake-up.
    g.presented.store(t.frame);
  }
  g.cv.notify_all();
}

void waiter_body() {
  // The waiter is started from the pinned render worker: it has no reason to share its cores.
  apply_process_cpu_mask();
  for (;;) {
    Pending front;
    {
      std::unique_lock lk(g.lock);
      g.cv.wait(lk, [] { return g.stop || !g.pending.empty(); });
      if (g.stop) return;
      front = g.pending.front();
    }
    bool done = false;
    {
      ActivityScope scope(kActivityPresentWait, "polling a frame's GPU completion (OnSubmittedWorkDone)");
      const int64_t start = g.now.load()();
      while (g.now.load()() - start < kGiveUpNs) {
        {
          // Looked at in every round so that stop() need not sit out the five seconds. The lock is
          // released before the poll and the sleep.
          std::lock_guard lk(g.lock);
          if (g.stop) return;
        }
        if (front.gpu_done && front.gpu_done()) {
          done = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
    }
    if (done) {
      // The time at which a poll saw the work done, so it can lag the real end by the sleep
      // between polls.
      front.timing.gpu_done_ns = static_cast<uint64_t>(g.now.load()());
    } else {
      // Zero marks a frame that was given up. It is still published, or callers waiting for its
      // number would stay blocked.
      front.timing.gpu_done_ns = 0;
      const uint64_t n = g.timeouts.fetch_add(1) + 1;
      // Warns at the 1st, 100th, 200th and so on, so a stuck GPU does not flood the log.
      if (n == 1 || n % 100 == 0) {
        Log.report(EASEL_LOG_WARNING, "Present timing: frame {} not reported finished by the GPU within 5 s ({} such frames)",
                   front.timing.frame, n);
      }
    }
    publish(front.timing);
  }
}

// Must be called right after the frame's submit: the future covers the work submitted to the queue
// up to this call. The callback is empty because the returned function learns of completion from a
// wait with timeout 0, which only polls.
std::function<bool()> queue_work_done() {
  WGPUQueueWorkDoneCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_WaitAnyOnly;
  cb.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {};
  const WGPUFuture future = wgpuQueueOnSubmittedWorkDone(webgpu::g_queue.get(), cb);
  webgpu::Instance instance = webgpu::g_instance;
  return [future, instance] {
    WGPUFutureWaitInfo wait{future, 0};
    return wgpuInstanceWaitAny(instance.get(), 1, &wait, 0) == WGPUWaitStatus_Success && wait.completed;
  };
}

} // namespace

void record(uint64_t frame, uint64_t submit_ns, uint64_t present_ns) {
  if (!g.enabled.load()) {
    detail::record_with(frame, submit_ns, present_ns, nullptr);
    return;
  }
  detail::record_with(frame, submit_ns, present_ns, queue_work_done());
}

void stop() {
  {
    std::lock_guard lk(g.lock);
    g.stop = true;
  }
  g.cv.notify_all();
  // Joins without the lock, which the waiter needs in order to see the flag. Frames still pending
  // are not published.
  if (g.waiter.joinable() && g.waiter.get_id() != std::this_thread::get_id()) g.waiter.join();
  g.waiter = std::thread();
}

namespace detail {

void record_with(uint64_t frame, uint64_t submit_ns, uint64_t present_ns, std::function<bool()> gpu_done) {
  if (!g.enabled.load()) {
    {
      std::lock_guard lk(g.lock);
      g.presented.store(frame);
    }
    g.cv.notify_all();
    return;
  }
  {
    std::lock_guard lk(g.lock);
    // Once stopped, frames are dropped and no new waiter starts until reset().
    if (g.stop) return;
    if (!g.waiter.joinable()) g.waiter = std::thread(waiter_body);
    g.pending.push_back({{frame, submit_ns, present_ns, 0}, std::move(gpu_done)});
  }
  g.cv.notify_all();
}

void set_clock(int64_t (*now_ns)()) { g.now.store(now_ns ? now_ns : steady_ns); }

void reset() {
  // The waiter must be gone before the queues are cleared, as it works on the front entry.
  stop();
  std::lock_guard lk(g.lock);
  g.stop = false;
  g.pending.clear();
  g.ring.clear();
  g.presented.store(0);
  g.timeouts.store(0);
  g.enabled.store(false);
  g.now.store(steady_ns);
}

} // namespace detail

} // namespace easel::present_timing

using namespace easel::present_timing;

extern "C" void easel_set_present_timing(bool enabled) { g.enabled.store(enabled); }

// Hands over the oldest records first and removes them; those beyond max stay for the next call.
extern "C" size_t easel_drain_present_timings(PresentTiming* out, size_t max) {
  if (out == nullptr) return 0;
  std::lock_guard lk(g.lock);
  const size_t n = std::min(max, g.ring.size());
  for (size_t i = 0; i < n; ++i) {
    out[i] = g.ring.front();
    g.ring.pop_front();
  }
  return n;
}

extern "C" uint64_t easel_get_present_timeout_count(void) { return g.timeouts.load(); }

extern "C" bool easel_wait_presented(uint64_t frame, int64_t timeout_ns) {
  if (g.presented.load() >= frame) return true;
  const int64_t now = steady_ns();
  const int64_t max = std::numeric_limits<int64_t>::max();
  // A huge timeout is held at the largest time instead of overflowing, and zero or less makes this
  // a mere check. The real steady clock is used, not the replaceable one, because wait_until()
  // measures by it.
  const int64_t deadline = timeout_ns > 0 && now > max - timeout_ns ? max : now + std::max<int64_t>(timeout_ns, 0);
  std::unique_lock lk(g.lock);
  const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
  g.cv.wait_until(lk, until, [&] { return g.presented.load() >= frame || g.stop; });
  // Stopped before the frame was presented: it never will be, and the answer says so.
  return g.presented.load() >= frame;
}
