// Named threads: names, hooks, and the last-level-cache core group.
#include "easel/activity.h"
#include "easel/threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Held while on_start appends. The test reads the list without it, but only after joining the
// thread it started with the hooks installed.
std::mutex g_names_lock;
std::vector<std::string> g_started_names;
// Atomic because ticks come both from a started thread and from the test's own thread.
std::atomic<int> g_ticks{0};

void on_start(const char* name) {
  std::lock_guard lk(g_names_lock);
  g_started_names.push_back(name);
}
void on_tick() { ++g_ticks; }

// Both ends are included: range(0, 7) gives the eight values 0 to 7. A lo above hi gives an empty
// list.
std::vector<uint32_t> range(uint32_t lo, uint32_t hi) {
  std::vector<uint32_t> v;
  for (uint32_t i = lo; i <= hi; ++i) v.push_back(i);
  return v;
}

} // namespace

TEST(ThreadsTest, NamesHooksAndTicks) {
  std::string seen_name;
  auto t = easel::start_named_thread({"Easel texture worker 3", 0, 0}, [&](std::stop_token) {
    // Linux limits a thread name to 16 bytes with its terminator, so 32 bytes are ample and the
    // cut seen below is the kernel's, not this buffer's.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen_name = buf;
  });
  // The join must come before the check: seen_name is a plain string written by the other thread.
  t.join();
  EXPECT_EQ(seen_name, "Easel texture w") << "the kernel keeps 15 bytes";

  // The hooks go in only after the first thread has ended, so its name is not recorded and exactly
  // one start is expected below.
  easel::set_thread_hooks(on_start, on_tick);
  // An empty name still reaches the start hook, as an empty string.
  auto u = easel::start_named_thread({"", 3, 0}, [](std::stop_token) { easel::thread_tick(); });
  u.join();
  easel::thread_tick();
  easel::set_thread_hooks(nullptr, nullptr);
  easel::thread_tick();
  // One tick came from the started thread and one from this thread. The third call came after the
  // hooks were cleared and must not count.
  EXPECT_EQ(g_ticks, 2);
  ASSERT_EQ(g_started_names.size(), 1u);
  EXPECT_EQ(g_started_names[0], "");
}

TEST(ThreadsTest, StopTokenEndsTheThread) {
  // Declared outside the inner block so that it outlives the thread, which writes it through a
  // reference.
  std::atomic<bool> saw_stop{false};
  {
    // The loop ends only on a stop request, so a thread object that joined without requesting the
    // stop would hang here.
    auto t = easel::start_named_thread({"Easel FIFO processor", 1, 0}, [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
  } // destroying the thread object requests the stop and joins
  EXPECT_TRUE(saw_stop);
}

TEST(ThreadsTest, CoreGroupIsTheLargestSharedDataCache) {
  using easel::detail::CacheInfo;
  // The level 4 entry spans the most cores but holds only instructions, so it must be passed over.
  // For core 5 that leaves the level 3 entry, cores 0 to 7.
  const std::vector<CacheInfo> caches = {
      {1, "Data", {5}},
      {1, "Instruction", {5}},
      {2, "Unified", {4, 5}},
      {3, "Unified", range(0, 7)},
      {4, "Instruction", range(0, 15)},
  };
  struct Case {
    const char* name;
    uint32_t cpu;
    std::vector<uint32_t> allowed;
    // An empty optional means no group was found, which is different from a group with no cores.
    std::optional<std::vector<uint32_t>> want;
  };
  // The second case intersects the cache's cores 0 to 7 with the allowed 1, 2, 5 and 9; core 9
  // lies outside the cache and drops out. In the last case core 12 appears only in the level 4
  // instruction cache, which does not count.
  const Case cases[] = {
      {"core 5 of 0-15", 5, range(0, 15), range(0, 7)},
      {"affinity narrows the group", 5, {1, 2, 5, 9}, std::vector<uint32_t>{1, 2, 5}},
      {"no allowed list means all", 5, {}, range(0, 7)},
      {"cpu not in any cache", 12, range(0, 15), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(easel::detail::pick_core_group(c.cpu, caches, c.allowed), c.want) << c.name;
  }
  // Ranges include both ends and the trailing newline is accepted, as the kernel's shared_cpu_list
  // files end with one.
  EXPECT_EQ(easel::detail::parse_cpu_list("0-3,8,10-11\n"), (std::vector<uint32_t>{0, 1, 2, 3, 8, 10, 11}));
  // A reversed range or text that is no number gives an empty list.
  EXPECT_TRUE(easel::detail::parse_cpu_list("3-1").empty());
  EXPECT_TRUE(easel::detail::parse_cpu_list("x").empty());
}

// Runs in a fresh process: the core group is computed once per process.
TEST(ThreadsDeathTest, PinsPlacedThreadsToTheFirstGroupAndOthersToTheProcessMask) {
  // This style runs the test binary again for the child instead of only forking, so nothing
  // computed earlier in this process carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char tmpl[] = "/tmp/easel-sysfs-XXXXXX";
        std::string root = mkdtemp(tmpl);
        int cpu = sched_getcpu();
        cpu_set_t allowed;
        sched_getaffinity(0, sizeof allowed, &allowed);
        std::string list;
        for (int i = 0; i < CPU_SETSIZE; ++i) {
          // Takes the first allowed CPU, the current one and those of the same parity as it. On
          // CPU 5 with 0-7 allowed the list is 0,1,3,5,7: smaller than the process mask, so pinned
          // and unpinned threads can be told apart.
          if (CPU_ISSET(i, &allowed) && (i == cpu || list.empty() || i % 2 == cpu % 2)) {
            list += (list.empty() ? "" : ",") + std::to_string(i);
          }
        }
        std::string dir = root + "/cpu" + std::to_string(cpu) + "/cache/index0";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/level") << "3\n";
        std::ofstream(dir + "/type") << "Unified\n";
        std::ofstream(dir + "/shared_cpu_list") << list << "\n";
        easel::detail::set_sysfs_cpu_root(root);
        easel::apply_thread_options({"Main thread", 1, 1});
        cpu_set_t main_set;
        sched_getaffinity(0, sizeof main_set, &main_set);
        cpu_set_t worker_set;
        auto t = easel::start_named_thread({"Easel render worker", 1, 1}, [&](std::stop_token) {
          // Process id 0 means the calling thread, so this has to run inside the thread being
          // examined.
          sched_getaffinity(0, sizeof worker_set, &worker_set);
        });
        t.join();
        // A thread that is not pinned gets the process's own mask back, not the pinned creator's.
        cpu_set_t loader_set;
        auto u = easel::start_named_thread({"Easel texture worker 0", 0, 0}, [&](std::stop_token) {
          sched_getaffinity(0, sizeof loader_set, &loader_set);
        });
        u.join();
        std::vector<uint32_t> want = easel::detail::parse_cpu_list(list);
        bool ok = CPU_EQUAL(&main_set, &worker_set) && CPU_COUNT(&main_set) == static_cast<int>(want.size());
        ok = ok && CPU_EQUAL(&loader_set, &allowed);
        for (uint32_t c : want) ok = ok && CPU_ISSET(c, &main_set);
        std::filesystem::remove_all(root);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ActivityTest, NestedScopesAndBusyReport) {
  char buf[256];
  EXPECT_EQ(easel_describe_busy_threads(nullptr, 10, 0), 0u);
  EXPECT_EQ(easel_describe_busy_threads(buf, sizeof buf, 0), 0u);
  {
    easel::ActivityScope outer(easel::kActivityHost, "easel_end_frame");
    // Kept to show later that the outer scope gets a new start time when the inner one ends.
    int64_t outer_start = easel::g_activity[0].start;
    {
      // Uses the same slot as the outer scope, so the report shows this label for the host until
      // the block ends.
      easel::ActivityScope inner(easel::kActivityHost, "waiting for the GX FIFO thread (drain)");
      easel::ActivityScope worker(easel::kActivityRenderWorker, "encoding a frame");
      // The last argument is a minimum age: 0 lets in activities that have just begun, while
      // 60'000 below filters out both.
      size_t n = easel_describe_busy_threads(buf, sizeof buf, 0);
      // Building the string from n characters also checks the returned length; the next check
      // reads up to the terminator instead.
      EXPECT_EQ(std::string(buf, n).find("host: waiting for the GX FIFO thread (drain) for "), 0u) << buf;
      EXPECT_NE(std::string(buf).find("; render worker: encoding a frame for 0.0 s"), std::string::npos) << buf;
      // An entry that does not fit is left out whole rather than cut.
      EXPECT_EQ(easel_describe_busy_threads(buf, 20, 0), 0u) << "the first entry does not fit";
      EXPECT_EQ(easel_describe_busy_threads(buf, sizeof buf, 60'000), 0u);
    }
    EXPECT_STREQ(easel::g_activity[0].label, "easel_end_frame");
    EXPECT_GE(easel::g_activity[0].start, outer_start) << "the outer activity restarts its time";
    // This slot had no outer scope, so its label goes back to null.
    EXPECT_EQ(easel::g_activity[1].label, nullptr);
  }
  EXPECT_EQ(easel::g_activity[0].label, nullptr);
}

TEST(ThreadsTest, PriorityOptionsMapToSdlPriorities) {
  struct Case {
    int32_t priority;
    int nice; // what SDL's Linux priorities set
  };
  // Time-critical (3) is applied as normal.
  const Case cases[] = {{0, 19}, {1, 0}, {3, 0}, {2, -10}};
  for (const Case& c : cases) {
    if (c.nice < 0 && geteuid() != 0) continue; // raising the priority needs rights
    // 99 is outside the nice range of -20 to 19, so a body that never ran fails the check.
    int seen = 99;
    auto t = easel::start_named_thread({"prio", c.priority, 0}, [&](std::stop_token) {
      // Linux keeps the nice value per thread, so the kernel's thread id is passed. A failed call
      // returns -1, which matches none of the expected values.
      seen = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    });
    t.join();
    EXPECT_EQ(seen, c.nice) << "priority " << c.priority;
  }
}
