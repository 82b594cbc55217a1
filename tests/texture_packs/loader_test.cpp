// The loader pool: DDS previews (which levels, complete or not, refused sizes), full loads before
// previews, a lookup while a worker holds the loader mutex, removals during a callback read, and a
// shutdown while a worker reads.
#include "easel/device/gpu.h"
#include "pack_fixture.h"
#include "support/special_files.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

using namespace easel::texture;
using packtest::write_dds;

namespace {

namespace fs = std::filesystem;

textest::DdsSpec bc1(uint32_t w, uint32_t h, uint32_t mips) {
  textest::DdsSpec s;
  s.width = w;
  s.height = h;
  s.mips = mips;
  s.data_bytes = packtest::bc1_bytes(w, h, mips);
  return s;
}

// A texture object of an 8 x 8 RGB5A3 texture (format 5), as the lookups take it.
easel::gx::TexMapSlot rgb5a3_8x8() {
  easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
  t.data = 0x10000;
  t.width = t.height = 8;
  t.format = 5;
  return t;
}

class Loader : public packtest::EngineTest {
protected:
  void SetUp() override {
    had_bc_ = easel::webgpu::g_has_bc_compression;
    easel::webgpu::g_has_bc_compression = true;
  }
  void TearDown() override {
    EngineTest::TearDown();
    easel::webgpu::g_has_bc_compression = had_bc_;
  }
  // The preview a worker stored, as (levels, width, complete); levels 0 without one.
  std::tuple<uint32_t, uint32_t, bool> preview_of(const RegistrationHandle& h) {
    EXPECT_TRUE(wait_for_completions(h.id, 1, 10000));
    std::lock_guard lock(registry().mutex);
    const Registration* r = find_registration_by_id(h.key, h.id);
    const DecodedImage* p = r != nullptr ? r->preview.load() : nullptr;
    if (p == nullptr) return {0, 0, false};
    return {p->mips, p->width, p->complete};
  }
  bool had_bc_ = false;
};

TEST_F(Loader, DdsPreviews) {
  write_dds(tmp / "p" / "tex1_1024x1024_a_14.dds", bc1(1024, 1024, 11));
  write_dds(tmp / "p" / "tex1_32x32_b_14.dds", bc1(32, 32, 6));
  write_dds(tmp / "p" / "tex1_4096x4_c_14.dds", bc1(4096, 4, 13));
  packtest::write_png(tmp / "p" / "tex1_8x8_d_5.png", 8, 8);
  textest::LogCapture log;
  const auto handles = load_replacement_directory(tmp / "p", 1);
  ASSERT_EQ(handles.size(), 4u);
  EXPECT_EQ(preview_of(handles[0]), std::make_tuple(7u, 64u, false)) << "64 x 64 down to 1 x 1";
  EXPECT_EQ(preview_of(handles[1]), std::make_tuple(6u, 32u, true)) << "the whole texture";
  EXPECT_EQ(preview_of(handles[2]), std::make_tuple(0u, 0u, false));
  EXPECT_TRUE(log.contains(fmt::format("texture_replacement: failed to load texture TextureReplacement "
                                       "tex1_4096x4_c_14.dds because 64x1 is not aligned to 4x4 texel blocks for "
                                       "format {}",
                                       static_cast<uint32_t>(WGPUTextureFormat_BC1RGBAUnorm))));
  std::lock_guard lock(loader().mutex);
  EXPECT_EQ(loader().completed.size(), 3u) << "no preview for the PNG";
  EXPECT_TRUE(loader().preview_ids.empty());
}

// A worker stores a preview without the registry mutex, which the lookups hold: a pack of DDS files being
// read never makes a lookup wait for a worker (here the mutex is held throughout the preview's load).
TEST_F(Loader, APreviewIsStoredWithoutTheRegistryMutex) {
  write_dds(tmp / "p" / "tex1_32x32_b_14.dds", bc1(32, 32, 6));
  set_loading_paused(true);
  const auto handles = load_replacement_directory(tmp / "p", 1);
  ASSERT_EQ(handles.size(), 1u);
  {
    std::lock_guard held(registry().mutex);
    set_loading_paused(false);
    ASSERT_TRUE(wait_for_completions(handles[0].id, 1, 10000)) << "the worker waited for the registry mutex";
  }
  EXPECT_EQ(preview_of(handles[0]), std::make_tuple(6u, 32u, true));
}

TEST_F(Loader, FullLoadsGoBeforePreviews) {
  set_worker_count(1);
  set_loading_paused(true);
  for (int i = 0; i < 10; i++) write_dds(tmp / "p" / fmt::format("tex1_8x8_{:x}_14.dds", 0x100 + i), bc1(8, 8, 1));
  packtest::write_png(tmp / "p" / "tex1_8x8_eeee_5.png", 8, 8);
  const auto handles = load_replacement_directory(tmp / "p", 1);
  ASSERT_EQ(handles.size(), 11u);
  const RegistrationHandle& png = handles.back();
  const easel::gx::TexMapSlot t = rgb5a3_8x8();
  EXPECT_TRUE(lookup_by_content(t, png.key).found);
  EXPECT_EQ(queued_load_count(), 1u); // takes the lookup's request into the queue
  {
    std::lock_guard lock(loader().mutex);
    EXPECT_EQ(loader().workers.size(), 1u);
    EXPECT_EQ(loader().previews.size(), 10u);
    EXPECT_EQ(loader().full.size(), 1u);
  }
  set_loading_paused(false);
  for (const RegistrationHandle& h : handles) ASSERT_TRUE(wait_for_completions(h.id, 1, 10000));
  std::lock_guard lock(loader().mutex);
  EXPECT_EQ(loader().completed.front().request.id, png.id) << "the texture in use first";
}

// Pack files replaced by named pipes after the scan hold no worker: a DDS's preview and a PNG's full load
// are refused by what the files now are, with a warning naming each, and the engine's shutdown returns.
TEST_F(Loader, PackFilesReplacedByPipesAfterTheScanHoldNoWorker) {
  set_worker_count(2);
  set_loading_paused(true);
  const fs::path dds = tmp / "p" / "tex1_8x8_aaaa_14.dds", png = tmp / "p" / "tex1_8x8_bbbb_5.png";
  write_dds(dds, bc1(8, 8, 1));
  packtest::write_png(png, 8, 8);
  textest::LogCapture log;
  const auto handles = load_replacement_directory(tmp / "p", 1);
  ASSERT_EQ(handles.size(), 2u);
  const easel::gx::TexMapSlot t = rgb5a3_8x8();
  EXPECT_TRUE(lookup_by_content(t, handles[1].key).found);
  EXPECT_EQ(queued_load_count(), 1u);
  for (const fs::path& file : {dds, png}) {
    fs::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  }
  bool completed = false;
  const auto took = tktest::timeUnblocked(
      [&] {
        set_loading_paused(false);
        completed = wait_for_completions(handles[0].id, 1, 10000) && wait_for_completions(handles[1].id, 1, 10000);
        shutdown();
      },
      std::vector<std::string>{dds.string(), png.string()}, std::chrono::seconds(5));
  ASSERT_TRUE(took.has_value()) << "a worker waited on a pipe";
  EXPECT_TRUE(completed);
  for (const fs::path& file : {dds, png}) {
    EXPECT_TRUE(log.contains("texture_replacement: " + file.string() + " is a named pipe, not a regular file"))
        << file;
  }
}

// A lookup that needs a full load while a worker holds the loader mutex neither waits for it nor loses the
// request: the lookup returns with the mutex still held, and the load is made once it is free. (The holder
// gives up after 10 s; a lookup that waited for it returns only then.)
TEST_F(Loader, ALookupNeverWaitsForTheLoaderMutex) {
  set_worker_count(1);
  packtest::write_png(tmp / "p" / "tex1_8x8_eeee_5.png", 8, 8);
  const auto handles = load_replacement_directory(tmp / "p", 1);
  ASSERT_EQ(handles.size(), 1u);
  const easel::gx::TexMapSlot t = rgb5a3_8x8();
  start_workers();
  std::promise<void> holding;
  std::atomic<bool> looked_up{false}, gave_up{false};
  std::thread holder([&] {
    std::lock_guard lock(loader().mutex);
    holding.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!looked_up && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gave_up = !looked_up;
  });
  holding.get_future().wait();
  EXPECT_TRUE(lookup_by_content(t, handles[0].key).found);
  looked_up = true;
  holder.join();
  EXPECT_FALSE(gave_up) << "the lookup waited for the mutex";
  ASSERT_TRUE(wait_for_completions(handles[0].id, 1, 10000)) << "the request handed over was loaded";
  std::lock_guard lock(loader().mutex);
  ASSERT_EQ(loader().completed.size(), 1u);
  EXPECT_TRUE(loader().completed.front().image.has_value());
  EXPECT_EQ(loader().pending.size(), 1u);
}

// A virtual source whose reads the test holds: entered, released on request.
struct HeldSource {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  static bool read(void* user, const std::string&, std::vector<uint8_t>& out) {
    auto* self = static_cast<HeldSource*>(user);
    if (self->calls++ == 0) self->entered.set_value();
    self->released.wait();
    out = textest::make_dds(bc1(8, 8, 1));
    return true;
  }
  // Whether a worker came to read within the time a woken worker takes many times over.
  bool worker_entered() { return entered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  ~HeldSource() {
    // A read still held would wait for ever: release it before the source goes.
    try {
      release.set_value();
    } catch (const std::future_error&) { // released already
    }
  }
};

// Whether every loader worker is asleep (the kernel's state of its thread), which with nothing queued means
// in its idle wait.
bool workers_asleep() {
  size_t workers = 0, asleep = 0;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::string name, stat;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "Easel texture w") continue; // the thread name as the kernel keeps it: 15 bytes
    workers++;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    const size_t close = stat.rfind(')'); // the state follows the name in parentheses
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') asleep++;
  }
  return workers != 0 && asleep == workers;
}

// Each request wakes an idle worker: once the pool sleeps, every further request must be taken in seconds.
// Without the wake the idle workers sleep on, and this fails at the first such request.
TEST_F(Loader, EachRequestWakesAnIdleWorker) {
  set_worker_count(2);
  for (int i = 0; i < 6; i++) write_dds(tmp / fmt::format("p{}", i) / fmt::format("tex1_8x8_{}_14.dds", 20 + i), bc1(8, 8, 1));
  for (int i = 0; i < 6; i++) {
    if (i != 0) ASSERT_TRUE(tktest::waitUntil(workers_asleep)) << "the workers never went idle";
    const auto handles = load_replacement_directory(tmp / fmt::format("p{}", i), 1);
    ASSERT_EQ(handles.size(), 1u);
    ASSERT_TRUE(wait_for_completions(handles[0].id, 1, 10000))
        << "request " << i + 1 << " was not taken in 10 s: the idle workers were not woken";
  }
}

TEST_F(Loader, RemovalDuringAReadWaitsAndTheReadFails) {
  HeldSource source;
  const RegistrationHandle h = register_replacement_data("virt/tex1_8x8_abcd_14.dds", {&HeldSource::read, &source}, 1);
  ASSERT_NE(h.id, 0u);
  ASSERT_TRUE(source.worker_entered()) << "no worker took the preview read in 10 s";
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    unregister_registration(h);
    removed = true;
  });
  EXPECT_FALSE(tktest::waitUntil([&] { return removed.load(); }, std::chrono::milliseconds(100)))
      << "the removal waits for the read";
  source.release.set_value();
  remover.join();
  EXPECT_TRUE(wait_for_completions(h.id, 1, 10000));
  std::lock_guard lock(loader().mutex);
  EXPECT_FALSE(loader().completed.front().preview_stored) << "a cancelled read gives nothing";
  EXPECT_EQ(source.calls.load(), 1);
}

TEST_F(Loader, ShutdownWhileAWorkerReads) {
  set_worker_count(1);
  HeldSource source;
  const RegistrationHandle h = register_replacement_data("v/tex1_8x8_1_14.dds", {&HeldSource::read, &source}, 1);
  ASSERT_NE(h.id, 0u);
  ASSERT_TRUE(source.worker_entered()) << "no worker took the preview read in 10 s";
  for (int i = 0; i < 5; i++) write_dds(tmp / "q" / fmt::format("tex1_8x8_{}_14.dds", 10 + i), bc1(8, 8, 1));
  load_replacement_directory(tmp / "q", 1); // queued behind the held read
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    shutdown();
    done = true;
  });
  EXPECT_FALSE(tktest::waitUntil([&] { return done.load(); }, std::chrono::milliseconds(100)));
  source.release.set_value();
  stopper.join();
  std::lock_guard lock(loader().mutex);
  EXPECT_TRUE(loader().workers.empty());
  EXPECT_TRUE(loader().previews.empty()) << "queued requests are discarded";
  EXPECT_TRUE(loader().completed.empty());
  EXPECT_TRUE(loader().pending.empty());
  EXPECT_EQ(source.calls.load(), 1);
}

} // namespace
