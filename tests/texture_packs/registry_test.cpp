// The registry and the lookups that need no GPU texture: folder scans (order, skipped files, bad entries,
// folder-link cycles), priorities, removals and their cache flushes, wildcards, full-load requests and
// failed loads.
#include "easel/device/gpu.h"
#include "easel/easel.h"
#include "easel/replacement/file_walk.h"
#include "easel/replacement/replacement.h"
#include "easel/textures/texture_cache_state.h"
#include "allocation_count.h"
#include "pack_fixture.h"

#include "easel/replacement/engine_state.h"

#include <condition_variable>
#include <future>
#include <unistd.h>

using namespace easel::texture;
using packtest::touch;
using packtest::write_png;

namespace {

namespace fs = std::filesystem;

uint64_t flush_requests() { return easel::gfx::detail::texture_state().flush_requests.load(); }

// A texture object of a size and format over zero texels (the lookups take the key as given).
easel::gx::TexMapSlot object(uint32_t w, uint32_t h, uint32_t format) {
  static const std::vector<uint8_t> texels(1 << 16);
  easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
  t.data = reinterpret_cast<uint64_t>(texels.data());
  t.width = w;
  t.height = h;
  t.format = format;
  return t;
}

ReplacementKey key_of(const std::string& name) { return *parse_replacement_name(name); }

// The file registered under a key: the winner's path.
fs::path winner_path(const ReplacementKey& k) {
  std::lock_guard lock(registry().mutex);
  const Registration* w = winning_registration(k);
  return w != nullptr ? w->path : fs::path();
}

class Registry : public packtest::EngineTest {};

TEST_F(Registry, ScanOrderAndSkippedFiles) {
  const fs::path root = tmp / "pack";
  // Same key in sub/ and at the top: sub/ sorts first. DDS before PNG of one key. a/ before B/.
  touch(root / "tex1_8x8_aaaa_5.png");
  touch(root / "sub" / "tex1_8x8_aaaa_5.png");
  touch(root / "tex1_8x8_bbbb_5.png");
  touch(root / "tex1_8x8_bbbb_5.dds");
  touch(root / "B" / "tex1_8x8_cccc_5.png");
  touch(root / "a" / "tex1_8x8_cccc_5.png");
  // Never registered: mip files, other extensions, names the grammar rejects, the dumps folder.
  touch(root / "tex1_8x8_dddd_5_mip1.png");
  touch(root / "tex1_8x8_eeee_5.jpg");
  touch(root / "TEX1_8x8_ffff_5.png");
  touch(root / "cache" / "Texture_Dumps" / "tex1_8x8_1111_5.png");
  const std::string cache = (root / "cache").string();
  const char* old_cache = easel::config().cache_path;
  easel::mutable_config().cache_path = cache.c_str();

  textest::LogCapture log;
  const std::vector<RegistrationHandle> handles = load_replacement_directory(root, 1);
  easel::mutable_config().cache_path = old_cache;
  ASSERT_EQ(handles.size(), 3u);
  EXPECT_EQ(winner_path(key_of("tex1_8x8_aaaa_5.png")), root / "sub" / "tex1_8x8_aaaa_5.png");
  EXPECT_EQ(winner_path(key_of("tex1_8x8_bbbb_5.png")), root / "tex1_8x8_bbbb_5.dds");
  EXPECT_EQ(winner_path(key_of("tex1_8x8_cccc_5.png")), root / "a" / "tex1_8x8_cccc_5.png");
  EXPECT_EQ(get_stats().registered, 3u);
  EXPECT_TRUE(log.contains("Loaded 3 texture replacement registrations from " + root.string()));
}

// Bad entries are skipped with a warning, link cycles are walked once, and the scan goes on.
TEST_F(Registry, BadEntriesAndLinkCycles) {
  const fs::path root = tmp / "pack";
  touch(root / "deep" / "tex1_8x8_aaaa_5.png");
  fs::create_directory_symlink("..", root / "deep" / "up");      // a cycle back to the pack
  fs::create_directory_symlink(root / "deep", root / "again");  // the same folder twice
  fs::create_symlink("loop.png", root / "loop.png");             // a link to itself: ELOOP
  fs::create_symlink("nowhere.png", root / "tex1_8x8_bbbb_5.png"); // a link to nothing: no file
  touch(root / "tex1_8x8_cccc_5.png");

  textest::LogCapture log;
  const std::vector<RegistrationHandle> handles = load_replacement_directory(root, 1);
  EXPECT_EQ(handles.size(), 2u);
  EXPECT_TRUE(log.contains("texture_replacement: skipped " + (root / "loop.png").string())) << "the ELOOP entry";
  EXPECT_FALSE(log.contains("nowhere")) << "a dangling link is no file and no error";
  // Each folder is entered once, whatever links lead to it.
  std::vector<fs::path> files;
  walk_files(root, [&](const WalkedFile& f) {
    files.push_back(f.path);
    return true;
  });
  EXPECT_EQ(files.size(), 2u);
}

TEST_F(Registry, PriorityThenSequence) {
  const std::string name = "tex1_8x8_aaaa_5.png";
  write_png(tmp / "low" / name, 8, 8);
  write_png(tmp / "high" / name, 8, 8);
  write_png(tmp / "later" / name, 8, 8);
  const auto high = load_replacement_directory(tmp / "high", 3);
  const auto low = load_replacement_directory(tmp / "low", 1);
  EXPECT_EQ(winner_path(key_of(name)), tmp / "high" / name) << "the higher priority, registered earlier";
  const auto later = load_replacement_directory(tmp / "later", 3);
  EXPECT_EQ(winner_path(key_of(name)), tmp / "later" / name) << "equal priorities: the later registration";
  const LookupResult r = lookup_by_content(object(8, 8, 5), key_of(name));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.registration, later[0].id);
  unregister_group(later);
  unregister_group(high);
  EXPECT_EQ(winner_path(key_of(name)), tmp / "low" / name);
  EXPECT_EQ(get_stats().registered, 1u);
}

// Every change requests a cache flush; a removal that changes nothing does not.
// A lookup never waits for a scan: a rescan stopped in the middle of its removal, and again in the middle
// of its registration, does not hold the lookups up; they answer from the registrations before the change,
// and the new pack appears whole.
TEST_F(Registry, LookupsDoNotWaitForAScan) {
  const fs::path root = tmp / "pack";
  touch(root / "tex1_8x8_aaaa_5.png");
  touch(root / "tex1_8x8_bbbb_5.png");
  std::vector<RegistrationHandle> handles = load_replacement_directory(root, 1);
  ASSERT_EQ(handles.size(), 2u);
  const ReplacementKey a = key_of("tex1_8x8_aaaa_5.png"), b = key_of("tex1_8x8_bbbb_5.png");

  std::mutex m;
  std::condition_variable cv;
  int steps = 0;
  bool stopped = false, go = false;
  // Steps 1 and 2 remove the old registrations, 3 and 4 make the new: the scan stops at 1 and at 3.
  easel::texture::testing::set_group_step([&] {
    std::unique_lock lock(m);
    if (++steps != 1 && steps != 3) return;
    stopped = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    go = stopped = false;
  });
  std::thread scan([&] { reload_replacement_directory(root, handles, 1); });
  auto lookup_while_stopped = [&](int step, const ReplacementKey& k) {
    {
      std::unique_lock lock(m);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopped && steps == step; }));
    }
    auto found = std::async(std::launch::async, [&] { return lookup_by_content(object(8, 8, 5), k).found; });
    const bool answered = found.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
      std::lock_guard lock(m);
      go = true;
    }
    cv.notify_all();
    EXPECT_TRUE(answered) << "the lookup waited for the scan";
    return found.get();
  };
  EXPECT_TRUE(lookup_while_stopped(1, b)) << "the old registrations stay until the removal is done";
  EXPECT_FALSE(lookup_while_stopped(3, a)) << "no part of the new pack before all of it";
  scan.join();
  easel::texture::testing::set_group_step({});
  EXPECT_EQ(steps, 4);
  EXPECT_TRUE(lookup_by_content(object(8, 8, 5), a).found);
  EXPECT_TRUE(lookup_by_content(object(8, 8, 5), b).found);
  unregister_group(handles);
}

TEST_F(Registry, RemovalsFlushOnlyWhenTheyChangeSomething) {
  touch(tmp / "pack" / "tex1_8x8_aaaa_5.png");
  touch(tmp / "pack" / "tex1_8x8_bbbb_5.png");
  uint64_t before = flush_requests();
  const auto handles = load_replacement_directory(tmp / "pack", 1);
  EXPECT_EQ(flush_requests() - before, 1u) << "one for the whole pack, which appears at once";
  before = flush_requests();
  unregister_group(handles);
  EXPECT_EQ(flush_requests() - before, 1u);
  EXPECT_EQ(get_stats().registered, 0u);
  before = flush_requests();
  unregister_group(handles);
  unregister_group({RegistrationHandle{}});
  EXPECT_EQ(flush_requests(), before) << "a second removal changes nothing";
  EXPECT_FALSE(replacement_active());
}

TEST_F(Registry, WildcardOrder) {
  const uint64_t t = 0x1111, p = 0x2222, q = 0x3333;
  touch(tmp / "pack" / fmt::format("tex1_16x16_{:x}_{:x}_9.png", t, p));
  touch(tmp / "pack" / fmt::format("tex1_16x16_{:x}_$_9.png", t));
  touch(tmp / "pack" / fmt::format("tex1_16x16_$_{:x}_9.png", q));
  touch(tmp / "pack" / "tex1_16x16_$_5.png");
  const auto handles = load_replacement_directory(tmp / "pack", 1);
  ASSERT_EQ(handles.size(), 4u);
  auto found = [&](uint64_t hash, uint64_t tlut, uint32_t w, uint32_t h, uint32_t format, bool has_tlut) {
    const LookupResult r = lookup_by_content(object(w, h, format),
                                             ReplacementKey::content(hash, tlut, w, h, format, has_tlut));
    if (!r.found) return fs::path();
    for (const RegistrationHandle& handle : handles)
      if (handle.id == r.registration) return winner_path(handle.key);
    return fs::path("?");
  };
  const fs::path dir = tmp / "pack";
  EXPECT_EQ(found(t, p, 16, 16, 9, true), dir / fmt::format("tex1_16x16_{:x}_{:x}_9.png", t, p)) << "exact";
  EXPECT_EQ(found(t, q, 16, 16, 9, true), dir / fmt::format("tex1_16x16_{:x}_$_9.png", t))
      << "the palette wildcard before the texture wildcard";
  EXPECT_EQ(found(0x9999, q, 16, 16, 9, true), dir / fmt::format("tex1_16x16_$_{:x}_9.png", q));
  EXPECT_EQ(found(0x9999, p, 16, 16, 9, true), fs::path()) << "both wildcards are never tried";
  EXPECT_EQ(found(0x9999, 0, 16, 16, 5, false), dir / "tex1_16x16_$_5.png") << "any texels of the shape";
  EXPECT_EQ(found(0x9999, 0, 16, 8, 5, false), fs::path()) << "sizes are never wildcarded";
  EXPECT_EQ(found(t, p, 32, 16, 9, true), fs::path());
  EXPECT_EQ(found(0x9999, 0, 16, 16, 4, false), fs::path()) << "nor formats";
  EXPECT_TRUE(has_replacement(object(16, 16, 5)));
}

// A PNG is read at its first use: found without texture, one full load however often it is asked for; a
// load that fails is never asked for again.
TEST_F(Registry, FullLoadsRequestedOnceAndFailuresNotRetried) {
  touch(tmp / "pack" / "tex1_8x8_aaaa_5.png"); // not a PNG at all
  const auto handles = load_replacement_directory(tmp / "pack", 1);
  const ReplacementKey k = key_of("tex1_8x8_aaaa_5.png");
  set_loading_paused(true);
  for (int i = 0; i < 3; i++) {
    const LookupResult r = lookup_by_content(object(8, 8, 5), k);
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.texture);
  }
  EXPECT_EQ(queued_load_count(), 1u);
  {
    std::lock_guard lock(loader().mutex);
    EXPECT_EQ(loader().full.size(), 1u) << "one queue entry";
    EXPECT_EQ(loader().pending.at(handles[0].id), 3u) << "the newest request's number";
  }
  textest::LogCapture log;
  set_loading_paused(false);
  ASSERT_TRUE(wait_for_completions(handles[0].id, 1, 10000));
  const easel::gfx::CompletedLoadStats stats = process_completed_loads();
  EXPECT_EQ(stats.created, 0u);
  EXPECT_EQ(stats.queued, 0u);
  EXPECT_TRUE(log.contains("texture_replacement: failed to load texture " + (tmp / "pack" / "tex1_8x8_aaaa_5.png").string()));
  EXPECT_EQ(get_stats().failed, 1u);
  const LookupResult again = lookup_by_content(object(8, 8, 5), k);
  EXPECT_TRUE(again.found);
  EXPECT_FALSE(again.texture);
  EXPECT_EQ(queued_load_count(), 0u) << "a failed load is not retried";
  // Registered anew, it is tried again.
  unregister_group(handles);
  EXPECT_EQ(get_stats().failed, 0u);
}

// The drawing thread's lookups allocate nothing while they ask for full loads: not the first request of a
// key, not its renewals, not while a worker holds the loader mutex. The request is a number in the
// registration, and the registration itself is the node that hands it over; the loads are queued all the
// same, once each, by the newest number.
TEST_F(Registry, LookupsThatRequestLoadsAllocateNothing) {
  for (const char* name : {"tex1_8x8_aaaa_5.png", "tex1_8x8_bbbb_5.png", "tex1_8x8_cccc_5.png"}) {
    write_png(tmp / "pack" / name, 8, 8);
  }
  const auto handles = load_replacement_directory(tmp / "pack", 1);
  ASSERT_EQ(handles.size(), 3u);
  set_loading_paused(true);
  start_workers(); // the pool's start allocates, once
  const easel::gx::TexMapSlot t = object(8, 8, 5);
  uint64_t allocations = 0;
  auto found = [&](const RegistrationHandle& h) {
    const uint64_t before = tktest::threadAllocations();
    const bool r = lookup_by_content(t, h.key).found;
    allocations += tktest::threadAllocations() - before;
    return r;
  };
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(found(handles[0]));
    EXPECT_TRUE(found(handles[1]));
  }
  EXPECT_EQ(queued_load_count(), 2u);
  EXPECT_TRUE(found(handles[0])); // a renewal of a request already taken
  {
    std::lock_guard held(loader().mutex); // as a worker holds it
    EXPECT_TRUE(found(handles[2]));
    EXPECT_TRUE(found(handles[1]));
  }
  EXPECT_EQ(allocations, 0u) << "the lookups allocated";
  EXPECT_EQ(queued_load_count(), 3u);
  std::lock_guard lock(loader().mutex);
  EXPECT_EQ(loader().full.size(), 3u) << "one queue entry each";
  EXPECT_EQ(loader().pending.at(handles[0].id), 7u);
  EXPECT_EQ(loader().pending.at(handles[2].id), 8u);
  EXPECT_EQ(loader().pending.at(handles[1].id), 9u) << "the newest request's number";
}

// The texture cache asks for every texture whether replacement is active: the answer needs no lock, so it
// never waits for a holder of the registry mutex.
TEST_F(Registry, WhetherReplacementIsActiveTakesNoLock) {
  touch(tmp / "pack" / "tex1_8x8_aaaa_5.png");
  const auto handles = load_replacement_directory(tmp / "pack", 1);
  std::future<bool> active;
  bool answered = false;
  {
    std::lock_guard held(registry().mutex);
    active = std::async(std::launch::async, [] { return replacement_active(); });
    answered = active.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  EXPECT_TRUE(answered) << "it waited for the registry mutex";
  EXPECT_TRUE(active.get());
}

// A completion whose registration went away meanwhile is dropped and no longer pending.
TEST_F(Registry, CompletionAfterRemovalIsDropped) {
  write_png(tmp / "pack" / "tex1_8x8_aaaa_5.png", 8, 8);
  const auto handles = load_replacement_directory(tmp / "pack", 1);
  lookup_by_content(object(8, 8, 5), handles[0].key);
  ASSERT_TRUE(wait_for_completions(handles[0].id, 1, 10000));
  unregister_group(handles);
  const easel::gfx::CompletedLoadStats stats = process_completed_loads();
  EXPECT_EQ(stats.created, 0u);
  EXPECT_EQ(queued_load_count(), 0u);
  EXPECT_EQ(get_stats().failed, 0u);
}

// The runtime form: in-memory texels under a texel pointer. A BC1 texture of 30 x 30 cannot be made on a
// device with BC compression: refused with the alignment warning and never tried again.
TEST_F(Registry, MemoryRegistrationRefusedForWholeBlocks) {
  const bool had_bc = easel::webgpu::g_has_bc_compression;
  easel::webgpu::g_has_bc_compression = true;
  std::vector<uint8_t> texels(8 * 8 * 8);
  TexelDescription d;
  d.data = texels.data();
  d.size = texels.size();
  d.width = 30;
  d.height = 30;
  d.format = 78;
  d.label = "bc1 30";
  EXPECT_EQ(register_replacement(ReplacementKey::runtime(0), d, 1).id, 0u) << "a null pointer key";
  const RegistrationHandle h = register_replacement(ReplacementKey::runtime(0x20000), d, 1);
  ASSERT_NE(h.id, 0u);
  easel::gx::TexMapSlot t = object(30, 30, 78);
  t.data = 0x20000;
  textest::LogCapture log;
  LookupResult r = lookup_by_runtime_key(t);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.texture);
  EXPECT_TRUE(log.contains(fmt::format("texture_replacement: failed to load texture bc1 30 because 30x30 is not "
                                       "aligned to 4x4 texel blocks for format {}",
                                       static_cast<uint32_t>(WGPUTextureFormat_BC1RGBAUnorm))));
  EXPECT_EQ(get_stats().failed, 1u);
  EXPECT_EQ(get_stats().registered, 0u) << "runtime keys are no content registrations";
  t.data = 0;
  EXPECT_FALSE(lookup_by_runtime_key(t).found);
  unregister_registration(h);
  easel::webgpu::g_has_bc_compression = had_bc;
}

TEST_F(Registry, UsageLogOncePerSwitchOn) {
  std::vector<uint8_t> texels(64);
  TexelDescription d{texels.data(), texels.size(), 4, 4, 1, 6, "mem"};
  const RegistrationHandle h = register_replacement(ReplacementKey::runtime(0x30000), d, 1);
  std::lock_guard lock(registry().mutex);
  const Registration* r = find_registration_by_id(h.key, h.id);
  ASSERT_NE(r, nullptr);
  textest::LogCapture log;
  log_usage(h.key, *r);
  EXPECT_TRUE(log.lines().empty()) << "off";
  log_usage_on().store(true);
  log_usage(h.key, *r);
  log_usage(h.key, *r);
  log_usage_on().store(false);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "easel::texture: texture_replacement: using  for a pointer key");
}

} // namespace
