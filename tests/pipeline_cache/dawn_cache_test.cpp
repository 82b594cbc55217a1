// The Dawn blob cache on a real SQLite file: the two-call load protocol and its hit accounting, compressed
// and raw rows, damaged rows, the session prune with its VACUUM rule, and readers on many threads.
#include "cache_fixture.h"
#include "log_capture.h"

#include "easel/device/dawn_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// The tests store blobs through the easel cache calls and check them from two sides: through
// dawn_cache_load and its statistics, and through a separate SQLite connection that reads or edits
// rows of the same file. The cache state lives outside the fixture, so TearDown closes and resets
// it before the next test. Within a test, closing the cache ends a run, and the next load or store
// opens the file again as a later session. The prune tests rely on this: they age rows by hand
// between two sessions.
class DawnCache : public ::testing::Test {
protected:
  void TearDown() override {
    easel::close_dawn_cache();
    easel::detail::reset_dawn_cache_for_tests();
  }
  std::filesystem::path db_path() const { return folder_.cache() / "dawn_cache.db"; }
  // The cycle 0 to 6 packs well, and the content depends on the size alone, so a reader can
  // rebuild the expected bytes from a length.
  static std::vector<uint8_t> compressible(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 7);
    return v;
  }
  // Gives the compressor no pattern to use, while the same seed repeats the same bytes for a later
  // comparison.
  static std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }
  static void store(const std::string& key, const std::vector<uint8_t>& value) {
    easel::dawn_cache_store(key.data(), key.size(), value.data(), value.size());
  }
  pctest::CacheFolder folder_;
};

TEST_F(DawnCache, TwoCallProtocolCountsAHitOnlyWhenCopied) {
  const std::vector<uint8_t> value = compressible(1000);
  store("key-a", value);
  const easel::DawnCacheStats before = easel::dawn_cache_stats();
  // A null destination only asks for the size: the value is staged for the next call and no hit is
  // counted yet.
  EXPECT_EQ(easel::dawn_cache_load("key-a", 5, nullptr, 0), 1000u);
  EXPECT_EQ(easel::dawn_cache_stats().hits, before.hits);
  std::vector<uint8_t> out(1000);
  EXPECT_EQ(easel::dawn_cache_load("key-a", 5, out.data(), out.size()), 1000u);
  EXPECT_EQ(out, value);
  EXPECT_EQ(easel::dawn_cache_stats().hits, before.hits + 1);
  // A destination of another size after the size query copies nothing.
  EXPECT_EQ(easel::dawn_cache_load("key-a", 5, nullptr, 0), 1000u);
  // One byte short of 1000. The refusal also uses up the staged value, so the next call starts
  // without one.
  std::vector<uint8_t> small(999);
  EXPECT_EQ(easel::dawn_cache_load("key-a", 5, small.data(), small.size()), 0u);
  // Without a staged value, a wrong size gets the stored size back and nothing copied.
  std::vector<uint8_t> wrong(500, 0xEE);
  // The 0xEE fill would reveal even a partial copy.
  EXPECT_EQ(easel::dawn_cache_load("key-a", 5, wrong.data(), wrong.size()), 1000u);
  EXPECT_EQ(wrong, std::vector<uint8_t>(500, 0xEE));
  EXPECT_EQ(easel::dawn_cache_load("absent", 6, nullptr, 0), 0u);
  // Only the absent key is a miss; the two calls with a wrong size are not counted.
  EXPECT_EQ(easel::dawn_cache_stats().misses, before.misses + 1);
}

// A cache another process is writing is busy, not damaged: this run goes without it, its rows kept.
TEST_F(DawnCache, ACacheAnotherProcessWritesIsLeftAlone) {
  store("kept", compressible(300));
  easel::close_dawn_cache();
  easel::detail::reset_dawn_cache_for_tests();
  const std::string before = pctest::bytes_of(db_path());
  ASSERT_FALSE(before.empty());
  {
    // The block bounds the writer's life, because the last load of this test needs the database
    // free again. Checking held() keeps the test from passing without any contention.
    pctest::WriterProcess writer(db_path());
    ASSERT_TRUE(writer.held());
    LogCapture log;
    EXPECT_EQ(easel::dawn_cache_load("kept", 4, nullptr, 0), 0u);
    store("new", compressible(10));
    // Both the load and the store met the busy file, yet the message may appear only once.
    EXPECT_EQ(log.count("cannot be used now (database is locked); it is left as it is and this run goes without it"), 1u)
        << log.all();
    EXPECT_EQ(log.count("deleting"), 0u) << log.all();
    EXPECT_EQ(easel::dawn_cache_stats().disabled, 1);
    EXPECT_EQ(pctest::bytes_of(db_path()), before);
  }
  easel::close_dawn_cache();
  easel::detail::reset_dawn_cache_for_tests();
  std::vector<uint8_t> out(300);
  EXPECT_EQ(easel::dawn_cache_load("kept", 4, out.data(), out.size()), 300u) << "the next run finds the row";
}

TEST_F(DawnCache, ValuesAreCompressedOnlyWhenSmaller) {
  store("packed", compressible(1000));
  store("raw", noise(1000, 1));
  // The cache is still open here, so the stored rows must already be visible to a second
  // connection.
  pctest::Db db(db_path());
  // The size column keeps the unpacked length, 1000 in both rows; only length(value) shows what
  // packing saved.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cache WHERE compressed = 1 AND size = 1000 AND length(value) < 1000"), 1);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cache WHERE compressed = 0 AND size = 1000 AND length(value) = 1000"), 1);
  // Keys of 6 and 3 bytes both end up as 16 bytes in the table.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cache WHERE length(key) = 16"), 2);
  std::vector<uint8_t> out(1000);
  EXPECT_EQ(easel::dawn_cache_load("raw", 3, out.data(), out.size()), 1000u);
  EXPECT_EQ(out, noise(1000, 1));
  EXPECT_EQ(easel::dawn_cache_load("packed", 6, out.data(), out.size()), 1000u);
  EXPECT_EQ(out, compressible(1000));
}

TEST_F(DawnCache, ARowWithABadChecksumIsDeletedOnItsFirstLookup) {
  store("victim", compressible(200));
  {
    pctest::Db db(db_path());
    // The value stays intact, so only the checksum comparison can notice the damage.
    db.exec("UPDATE cache SET checksum = checksum + 1");
  }
  LogCapture log;
  // The size query alone must already verify the row, before any copy is requested.
  EXPECT_EQ(easel::dawn_cache_load("victim", 6, nullptr, 0), 0u);
  EXPECT_EQ(log.count("Dawn cache entry damaged (checksum mismatch); deleting it"), 1u) << log.all();
  pctest::Db db(db_path());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cache"), 0);
}

// A cache file of `rows` incompressible rows, `stale` of them last used in session 1, the others in session
// 8, whose next open is session 12.
void make_aged_cache(const std::filesystem::path& path, int rows, int stale) {
  std::string key(4, '\0');
  for (int i = 0; i < rows; ++i) {
    // The key is the raw bytes of i, so four zero bytes are key 0; the prune tests rebuild keys
    // the same way.
    std::memcpy(key.data(), &i, 4);
    const std::vector<uint8_t> v = [&] {
      // Seeding with i gives each row its own 3000 bytes that do not shrink, so deleting rows
      // frees whole pages.
      std::mt19937 rng(i);
      std::vector<uint8_t> b(3000);
      for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
      return b;
    }();
    easel::dawn_cache_store(key.data(), key.size(), v.data(), v.size());
  }
  easel::close_dawn_cache();
  pctest::Db db(path);
  // Rows were stored in key order, so the lowest rowids are keys 0 to stale - 1. Session 11 is
  // recorded as the last one, which makes the next open 12.
  db.exec("UPDATE cache SET last_used = 8; UPDATE cache SET last_used = 1 WHERE rowid IN (SELECT rowid FROM cache ORDER BY rowid LIMIT " +
          std::to_string(stale) + "); DELETE FROM easel_session; INSERT INTO easel_session VALUES (11);");
}

TEST_F(DawnCache, PruneDeletesRowsUnusedForFiveSessions) {
  make_aged_cache(db_path(), 10, 3); // keys 0, 1 and 2 are stale
  {
    pctest::Db db(db_path());
    // Moves the stale rows to the exact limit: 12 - 7 = 5 sessions is old enough to go, 12 - 8 = 4
    // is not.
    db.exec("UPDATE cache SET last_used = 7 WHERE last_used = 1");
  }
  // Session 12: rows last used in 7 go unless this run used them; rows of session 8 stay.
  std::string key(4, '\0');
  std::vector<uint8_t> out(3000);
  // Loads key 0, one of the three stale rows. That use saves it, so the prune deletes 2 and leaves
  // 8.
  ASSERT_EQ(easel::dawn_cache_load(key.data(), 4, out.data(), out.size()), 3000u);
  EXPECT_EQ(easel::dawn_cache_stats().session, 12u);
  LogCapture log;
  easel::prune_dawn_cache();
  EXPECT_EQ(log.count("Pruned 2 Dawn cache entries unused for 5 sessions"), 1u) << log.all();
  easel::close_dawn_cache();
  pctest::Db db(db_path());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cache"), 8);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cache WHERE last_used = 12"), 1);
}

TEST_F(DawnCache, VacuumRunsWhenAQuarterOfTheRowsGo) {
  // 24 of 100 is just under a quarter and 25 is exactly one, so the pair pins the limit as
  // inclusive.
  for (int stale : {24, 25}) {
    make_aged_cache(db_path(), 100, stale);
    std::string key(4, '\0');
    // Some key must be used or the prune is skipped; a fresh one leaves the number of deleted rows
    // unchanged.
    const int fresh = 99; // stored last, never stale
    std::memcpy(key.data(), &fresh, 4);
    std::vector<uint8_t> out(3000);
    ASSERT_EQ(easel::dawn_cache_load(key.data(), 4, out.data(), out.size()), 3000u);
    easel::prune_dawn_cache();
    easel::close_dawn_cache();
    pctest::Db db(db_path());
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cache"), 100 - stale);
    // Deleted rows leave their pages on the free list until VACUUM rebuilds the file, so zero free
    // pages shows that it ran.
    if (stale == 25) EXPECT_EQ(db.scalar("PRAGMA freelist_count"), 0) << "vacuumed";
    else EXPECT_GT(db.scalar("PRAGMA freelist_count"), 0) << "only checkpointed";
    // The second pass stores the same keys, so it has to start from an empty table.
    db.exec("DELETE FROM cache");
    easel::detail::reset_dawn_cache_for_tests();
  }
}

TEST_F(DawnCache, NoKeyUsedThisRunOnlyWarns) {
  store("x", compressible(10));
  easel::close_dawn_cache();
  LogCapture log;
  // Nothing is loaded between the close and this call, so the prune has no used keys to go by.
  easel::prune_dawn_cache();
  EXPECT_EQ(log.count("Skipping Dawn cache prune because no cache keys were used"), 1u) << log.all();
}

TEST_F(DawnCache, ManyThreadsReadWhileOneWrites) {
  // Each value has its own length, 100 to 163, so a mix-up between keys shows in the size.
  for (int i = 0; i < 64; ++i) store("k" + std::to_string(i), compressible(100 + i));
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&bad, t] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 64; ++i) {
          const std::string key = "k" + std::to_string(i);
          const size_t n = easel::dawn_cache_load(key.data(), key.size(), nullptr, 0);
          std::vector<uint8_t> out(n);
          // The size query and the copy are separate calls with other threads running in between,
          // so a value staged by one thread must not reach another.
          if (n != 100u + i || easel::dawn_cache_load(key.data(), key.size(), out.data(), n) != n ||
              out != compressible(n)) {
            bad.fetch_add(1);
          }
        }
        // The thread and round numbers make each written key unique, so these writes overlap the
        // lookups without touching the 64 keys being checked.
        const std::string mine = "w" + std::to_string(t) + "-" + std::to_string(round);
        store(mine, compressible(50));
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // 7680 successful copies are the minimum, one per key, round and thread.
  EXPECT_GE(easel::dawn_cache_stats().hits, 6u * 20 * 64);
}

} // namespace
