// Pipeline requests without a device: thread counts, the queues (promotion of a demand request, a waiting
// draw at the front), the wait limit for a stuck creation, waiting off, and inline creation with its budget
// and with a waiting draw running a creation itself.
#include "cache_fixture.h"
#include "log_capture.h"

#include "easel/frame/precache.h"
#include "easel/pipeline_cache/pipelines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace easel::gfx;

TEST(PipelineThreads, CountsForHardwareAndSetting) {
  struct Case {
    uint32_t configured, hw, target, spawned;
  };
  const Case cases[] = {
      {0, 20, 8, 16}, {0, 2, 1, 1}, {0, 1, 1, 1}, {0, 4, 2, 3}, {0, 17, 8, 16}, {0, 18, 8, 16},
      {40, 20, 32, 32}, {3, 20, 3, 16}, {0xFFFFFFFF, 8, 32, 32}, // a negative number cast to unsigned
  };
  for (const Case& c : cases) {
    const detail::ThreadCounts t = detail::pipeline_thread_counts(c.configured, c.hw);
    EXPECT_EQ(t.target, c.target) << c.configured << " on " << c.hw;
    EXPECT_EQ(t.spawned, c.spawned) << c.configured << " on " << c.hw;
  }
}

TEST(PipelineThreads, ANegativeSettingMeansAutomatic) {
  pctest::CacheFolder folder;
  const uint32_t automatic = detail::pipeline_thread_counts(0, std::max(1u, std::thread::hardware_concurrency())).target;
  for (const char* setting : {"-4", "3"}) {
    setenv("TK_PIPELINE_THREADS", setting, 1);
    precacheInit();
    start_pipeline_workers();
    PipelineStats s{};
    get_pipeline_stats(&s);
    EXPECT_EQ(s.threads, setting[0] == '-' ? automatic : 3u) << setting;
    stop_pipeline_workers();
  }
  unsetenv("TK_PIPELINE_THREADS");
  set_pipeline_thread_count(0);
}

// The pipeline workers on a fresh cache folder, with factories that record the order they run in.
class Queues : public ::testing::Test {
protected:
  void SetUp() override {
    set_pipeline_thread_count(1);
    start_pipeline_workers();
  }
  void TearDown() override {
    detail::pause_workers(false);
    set_pipeline_wait(true);
    detail::set_wait_limit_ns(20'000'000'000ull);
    stop_pipeline_workers();
    set_pipeline_thread_count(0);
  }
  PipelineFactory recorder(uint64_t id) {
    return [this, id] {
      std::lock_guard lk(lock_);
      order_.push_back(id);
      return CompiledPipeline{};
    };
  }
  std::vector<uint64_t> order() {
    std::lock_guard lk(lock_);
    return order_;
  }
  pctest::CacheFolder folder_;
  std::mutex lock_;
  std::vector<uint64_t> order_;
};

TEST_F(Queues, DemandPromotesAQueuedPrecacheAndAWaitingDrawJumpsTheQueue) {
  detail::pause_workers(true);
  for (uint64_t id : {101, 102, 103}) lookup_or_queue_pipeline(id, recorder(id), PipelinePriority::Precache);
  EXPECT_EQ(detail::queued_ids(false), (std::vector<uint64_t>{101, 102, 103}));

  // A draw asks for 102 now: to the back of the high queue, once.
  lookup_or_queue_pipeline(102, recorder(102), PipelinePriority::Demand);
  EXPECT_EQ(detail::queued_ids(true), (std::vector<uint64_t>{102}));
  EXPECT_EQ(detail::queued_ids(false), (std::vector<uint64_t>{101, 103}));

  // A draw that waits for 103 puts it in front of everything.
  std::thread waiter([] {
    CompiledPipeline p;
    wait_for_pipeline(103, p);
  });
  while (detail::queued_ids(true).size() < 2) std::this_thread::yield();
  EXPECT_EQ(detail::queued_ids(true), (std::vector<uint64_t>{103, 102}));
  detail::pause_workers(false);
  waiter.join();
  while (!detail::creation_idle()) std::this_thread::yield();
  EXPECT_EQ(order(), (std::vector<uint64_t>{103, 102, 101}));

  PipelineStats s{};
  get_pipeline_stats(&s);
  EXPECT_EQ(s.waits, 1u);
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(fill_pipeline_count(), 3u) << "failed creations are stored too";
}

TEST_F(Queues, AStuckCreationSkipsItsDrawsInsteadOfFreezingTheWorker) {
  LogCapture log;
  detail::set_wait_limit_ns(50'000'000);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  lookup_or_queue_pipeline(201, [&] {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return release; });
    return CompiledPipeline{};
  }, PipelinePriority::Demand);
  // Should the wait have no limit, the creation is let go after 5 s so that the test fails instead of hanging.
  std::thread safety([&] {
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return release; });
    release = true;
    cv.notify_all();
  });

  CompiledPipeline p;
  EXPECT_FALSE(find_pipeline(201, p, "draw"));
  EXPECT_EQ(log.count("creation still running after"), 1u) << log.all();
  EXPECT_EQ(log.count("draw skipped: pipeline 00000000000000c9 creation stuck"), 1u) << log.all();
  // The next draw does not wait again, and the id is reported once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(find_pipeline(201, p, "draw"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
  EXPECT_EQ(log.count("creation stuck"), 1u);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  safety.join();
  while (!detail::creation_idle()) std::this_thread::yield();
  PipelineStats s{};
  get_pipeline_stats(&s);
  EXPECT_GE(s.skipped_draws, 2u);
}

TEST_F(Queues, WithWaitingOffAQueuedPipelineIsSkippedAndStillBuilt) {
  LogCapture log;
  set_pipeline_wait(false);
  detail::pause_workers(true);
  lookup_or_queue_pipeline(301, recorder(301), PipelinePriority::Demand);
  CompiledPipeline p;
  EXPECT_FALSE(find_pipeline(301, p, "shadow caster"));
  EXPECT_EQ(log.count("shadow caster skipped: pipeline 000000000000012d not built yet (waiting off) (frame"), 1u)
      << log.all();
  EXPECT_EQ(log.count("still queued"), 1u);
  detail::pause_workers(false);
  while (!detail::creation_idle()) std::this_thread::yield();
  EXPECT_EQ(order(), (std::vector<uint64_t>{301}));
}

TEST_F(Queues, AWaitForAnIdThatIsNotQueuedReturnsAtOnce) {
  PipelineStats before{}, after{};
  get_pipeline_stats(&before);
  CompiledPipeline p;
  EXPECT_FALSE(wait_for_pipeline(999, p));
  get_pipeline_stats(&after);
  EXPECT_EQ(after.waits, before.waits);
  get_pipeline_stats(nullptr);
  char buffer[1] = {'x'};
  EXPECT_EQ(describe_running_creations(0, buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(InlineCreation, RequestsCreateAtOnceUntilTheFrameBudgetIsSpent) {
  pctest::CacheFolder folder;
  detail::set_force_inline(true);
  start_pipeline_workers();
  std::vector<uint64_t> created;
  for (uint64_t id = 1; id <= 7; ++id) {
    lookup_or_queue_pipeline(id, [&created, id] {
      created.push_back(id);
      return CompiledPipeline{};
    }, PipelinePriority::Demand);
  }
  EXPECT_EQ(created.size(), 5u) << "each empty result counts 1; the budget is exceeded after 5";
  pump_pipelines_inline();
  EXPECT_EQ(created.size(), 5u) << "the budget of this frame is spent";
  pipeline_frame_tick();
  pump_pipelines_inline();
  EXPECT_EQ(created.size(), 7u);
  // A draw takes a queued task and runs it itself.
  lookup_or_queue_pipeline(50, [&created] {
    created.push_back(50);
    return CompiledPipeline{};
  }, PipelinePriority::Demand);
  pipeline_frame_tick();
  for (uint64_t id = 60; id < 66; ++id) lookup_or_queue_pipeline(id, [] { return CompiledPipeline{}; }, PipelinePriority::Precache);
  CompiledPipeline p;
  EXPECT_FALSE(wait_for_pipeline(65, p)) << "it ran, but its creation failed";
  EXPECT_EQ(detail::queued_ids(false).size(), 0u);
  stop_pipeline_workers();
  detail::set_force_inline(false);
}

// A draw that runs a queued creation itself keeps it queued until its result is in: a request made meanwhile
// on the recording thread queues no second creation of it.
TEST(InlineCreation, ARequestWhileADrawRunsTheCreationQueuesNoSecondOne) {
  pctest::CacheFolder folder;
  detail::set_force_inline(true);
  start_pipeline_workers();
  for (uint64_t id = 1; id <= 5; ++id) lookup_or_queue_pipeline(id, [] { return CompiledPipeline{}; }, PipelinePriority::Demand);
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<int> runs{0};
  lookup_or_queue_pipeline(80, [&] {
    runs++;
    std::unique_lock lk(m);
    started = true;
    cv.notify_all();
    // Let go after a minute should the test never release it, so that it fails instead of hanging.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
    return CompiledPipeline{};
  }, PipelinePriority::Demand);
  std::thread draw([] {
    CompiledPipeline p;
    wait_for_pipeline(80, p);
  });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return started; });
  }
  lookup_or_queue_pipeline(80, [&] {
    runs++;
    return CompiledPipeline{};
  }, PipelinePriority::Demand);
  EXPECT_TRUE(detail::queued_ids(true).empty());
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  draw.join();
  pipeline_frame_tick();
  pump_pipelines_inline();
  EXPECT_EQ(runs.load(), 1);
  stop_pipeline_workers();
  detail::set_force_inline(false);
}

} // namespace
