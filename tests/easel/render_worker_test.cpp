// The render worker: order, back-pressure, fences, inline posting, stop and the index pool.
#include "easel/frame/index_pool.h"
#include "easel/frame/render_worker.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace rw = easel::gfx::render_worker;

namespace {

// Names of this process's threads as the kernel shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

// Polls until the condition holds, for at most 10 s: a wrong expectation fails instead of hanging the run.
using tktest::waitUntil;

class RenderWorkerTest : public ::testing::Test {
protected:
  void TearDown() override { rw::stop(); }
};

} // namespace

TEST_F(RenderWorkerTest, RunsJobsInPostingOrderAndNamesItsThread) {
  rw::start();
  rw::start();
  std::vector<int> order;
  for (int i = 0; i < 1000; ++i) {
    switch (i % 4) {
    case 0: rw::submit_begin_frame(i, [&order, i] { order.push_back(i); }); break;
    case 1: rw::submit_op(i, 3, [&order, i] { order.push_back(i); }); break;
    case 2: rw::submit_end_frame(i, [&order, i] { order.push_back(i); }); break;
    default: rw::submit_task([&order, i] { order.push_back(i); }); break;
    }
  }
  rw::wait_idle();
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
  EXPECT_TRUE(rw::is_idle());
  EXPECT_FALSE(rw::is_worker_thread());

  auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Easel render wo"), 1) << "start twice starts one thread";
}

TEST_F(RenderWorkerTest, FullQueueBlocksTheNextProducer) {
  rw::start();
  std::latch gate(1);
  std::atomic<bool> holding{false};
  rw::submit_task([&] {
    holding = true;
    gate.wait();
  });
  ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
  // The worker is held inside its job: the queue fills to its capacity without blocking. Producers run
  // on threads of their own, so a wrong bound fails the waits below instead of hanging the test.
  std::atomic<int> ran{0};
  std::atomic<bool> filled{false};
  std::thread filler([&] {
    for (size_t i = 0; i < rw::JobQueue::kCapacity; ++i) rw::submit_task([&] { ++ran; });
    filled = true;
  });
  EXPECT_TRUE(waitUntil([&] { return filled.load(); })) << "the queue blocked before holding 256 jobs";
  EXPECT_EQ(rw::queue().size(), rw::JobQueue::kCapacity);

  std::atomic<bool> returned{false};
  std::thread producer([&] {
    rw::submit_task([&] { ++ran; });
    returned = true;
  });
  EXPECT_TRUE(waitUntil([] { return rw::queue().blocked_producers() != 0; })) << "the 257th submit did not block";
  EXPECT_FALSE(returned);
  gate.count_down();
  filler.join();
  producer.join();
  EXPECT_TRUE(returned);
  rw::wait_idle();
  EXPECT_EQ(ran, 257);
}

TEST_F(RenderWorkerTest, JobsPostedFromTheWorkerRunInline) {
  rw::start();
  std::vector<std::string> trace;
  rw::submit_task([&] {
    EXPECT_TRUE(rw::is_worker_thread());
    rw::submit_task([&] { trace.push_back("inner"); });
    trace.push_back("after inner");
    rw::wait_idle(); // must not wait for itself
    trace.push_back("fence passed");
  });
  rw::wait_idle();
  EXPECT_EQ(trace, (std::vector<std::string>{"inner", "after inner", "fence passed"}));
}

TEST_F(RenderWorkerTest, StopDrainsThenJoins) {
  rw::start();
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) rw::submit_task([&] { ++ran; });
  rw::stop();
  EXPECT_EQ(ran, 100);
  EXPECT_FALSE(rw::is_worker_thread());
  // The kernel lists a joined thread a moment longer (the join returns once the thread has let go of its
  // id, before it is taken off the list); a thread that was not ended stays listed.
  const auto listed = [] {
    auto names = thread_names();
    return std::count(names.begin(), names.end(), "Easel render wo");
  };
  EXPECT_TRUE(waitUntil([&] { return listed() == 0; })) << "the worker thread is still there after stop()";
  // Stopped: work runs inline on the caller and the fence returns at once.
  std::thread::id where;
  rw::submit_task([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
  rw::wait_idle();
  // And the worker can start again.
  rw::start();
  rw::submit_task([&] { where = std::this_thread::get_id(); });
  rw::wait_idle();
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(JobQueueTest, RefusedOrDiscardedFencesStillWake) {
  rw::JobQueue q;
  auto discarded = std::make_shared<rw::SyncState>();
  bool ran = false;
  ASSERT_TRUE(q.push({rw::JobKind::Task, 0, 0, [&] { ran = true; }, discarded}));
  q.reset();
  EXPECT_TRUE(discarded->done);
  EXPECT_FALSE(ran);
  EXPECT_EQ(q.size(), 0u);

  q.close();
  auto refused = std::make_shared<rw::SyncState>();
  EXPECT_FALSE(q.push({rw::JobKind::Task, 0, 0, {}, refused}));
  EXPECT_TRUE(refused->done);
  bool drained = false;
  EXPECT_FALSE(q.pop(0, &drained).has_value());
  EXPECT_TRUE(drained);
}

TEST(IndexPoolTest, LowestFreeFirst) {
  easel::gfx::IndexPool pool(2);
  EXPECT_EQ(pool.try_acquire(), 0u);
  EXPECT_EQ(pool.try_acquire(), 1u);
  EXPECT_FALSE(pool.try_acquire().has_value());
  pool.release(7);
  EXPECT_EQ(pool.count_free(), 0u);
  pool.release(1);
  EXPECT_EQ(pool.try_acquire(), 1u);
  std::thread waiter([&] { EXPECT_EQ(pool.acquire(), 0u); });
  pool.release(0);
  waiter.join();
  pool.reset();
  EXPECT_EQ(pool.count_free(), 2u);
}
