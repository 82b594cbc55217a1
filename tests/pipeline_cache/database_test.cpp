// The pipeline cache database on real SQLite files: the upsert keeps the first frame, invalid rows are
// skipped and deleted, unusable files are recreated once, bad records (and who made them), the seed merge
// and its read-only file system; the precache list file and the clear-configuration checks.
#include "cache_fixture.h"
#include "config_corpus.h"
#include "log_capture.h"

#include "easel/gx/config_validate.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/database.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace {

using namespace easel::gfx;
namespace gx = easel::gx;
namespace pc = easel::gfx::pipeline_cache;

gx::PipelineConfig valid_config(uint32_t seed) {
  std::mt19937 rng(seed);
  return gxcorpus::random_valid_config(rng);
}

class Database : public ::testing::Test {
protected:
  void SetUp() override {
    stop_pipeline_workers(); // the configurations known to an earlier test of this process go
    pc::set_pipeline_identity("test 1.0");
  }
  void TearDown() override {
    pc::stop_writer();
    clear_bad_pipelines();
  }
  std::filesystem::path db_path() const { return folder_.cache() / "pipeline_cache.db"; }
  // Applies writes in one transaction, as the writer does.
  void apply(std::initializer_list<pc::PipelineCacheWrite> writes) {
    easel::Transaction tx(pc::detail::connection(), log_module_);
    ASSERT_TRUE(tx.open());
    for (const pc::PipelineCacheWrite& w : writes) ASSERT_TRUE(pc::apply_write(w));
    ASSERT_TRUE(tx.commit());
  }
  pctest::CacheFolder folder_;
  easel::LogModule log_module_{"test"};
};

TEST_F(Database, TheUpsertKeepsTheSmallestFirstFrameInEitherOrder) {
  ASSERT_TRUE(pc::open_database());
  const gx::PipelineConfig a = valid_config(1), b = valid_config(2);
  const uint64_t ha = hash_gx_config(a, 1), hb = hash_gx_config(b, 1);
  apply({pc::make_gx_write(ha, a, 300), pc::make_gx_write(ha, a, 120)});
  apply({pc::make_gx_write(hb, b, 120), pc::make_gx_write(hb, b, 300)});
  pctest::Db db(db_path());
  EXPECT_EQ(db.scalar("SELECT first_frame_used FROM pipeline_cache WHERE hash = " + std::to_string(int64_t(ha))), 120);
  EXPECT_EQ(db.scalar("SELECT first_frame_used FROM pipeline_cache WHERE hash = " + std::to_string(int64_t(hb))), 120);
  EXPECT_EQ(db.scalar("SELECT config_size FROM pipeline_cache WHERE hash = " + std::to_string(int64_t(ha))), 2772);
}

TEST_F(Database, FirstUsesReachTheFileThroughTheWriterAndLoadAtTheNextStart) {
  ASSERT_TRUE(pc::open_database());
  pc::start_writer();
  const gx::PipelineConfig a = valid_config(3);
  EXPECT_TRUE(note_gx_config_use(a, 300, true));
  EXPECT_FALSE(note_gx_config_use(a, 120, true)) << "known already; the smaller frame is written";
  EXPECT_FALSE(note_gx_config_use(a, 500, true));
  const ClearPipelineConfig clear{5, 1, 0, 1, 0};
  note_clear_config_use(clear, 7, true);
  pc::stop_writer(); // writes the queue first
  stop_pipeline_workers();
  {
    pctest::Db db(db_path());
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pipeline_cache"), 2);
    EXPECT_EQ(db.scalar("SELECT first_frame_used FROM pipeline_cache WHERE type = 1"), 120);
  }
  ASSERT_TRUE(pc::open_database());
  EXPECT_EQ(pc::load_clear_configs(), 1u);
  EXPECT_EQ(pc::load_gx_configs(), 1u);
  const std::vector<KnownConfig> known = known_configs();
  ASSERT_EQ(known.size(), 2u);
  for (const KnownConfig& k : known) EXPECT_EQ(k.first_frame_used, k.type == ShaderType::GX ? 120u : 7u);
  stop_pipeline_workers();
}

TEST_F(Database, InvalidRowsAreSkippedWithTheirReasonAndDeleted) {
  ASSERT_TRUE(pc::open_database());
  const gx::PipelineConfig good = valid_config(4);
  gx::PipelineConfig bad_field = valid_config(5);
  reinterpret_cast<uint8_t*>(&bad_field)[2728] = 8; // depth function 8
  apply({pc::make_gx_write(hash_gx_config(good, 1), good, 1), pc::make_gx_write(hash_gx_config(bad_field, 1), bad_field, 2),
         pc::make_gx_write(12345, good, 3)});
  pc::stop_writer();
  {
    pctest::Db db(db_path());
    // 2771 bytes where 2772 are claimed.
    db.exec("INSERT INTO pipeline_cache VALUES (1, 777, 15, 2772, zeroblob(2771), 4)");
    db.exec("INSERT INTO pipeline_cache VALUES (1, 778, 15, 2772, zeroblob(2772), 4294967296)");
  }
  LogCapture log;
  ASSERT_TRUE(pc::open_database());
  EXPECT_EQ(pc::load_gx_configs(), 1u);
  EXPECT_EQ(log.count("(type 1): depth/cull/blend state"), 1u) << log.all();
  EXPECT_EQ(log.count("0000000000003039 (type 1): checksum mismatch"), 1u);
  EXPECT_EQ(log.count("0000000000000309 (type 1): size mismatch"), 1u);
  EXPECT_EQ(log.count("000000000000030a (type 1): first frame out of range"), 1u);
  EXPECT_EQ(log.count("pipeline cache: deleted 4 invalid entries of type 1"), 1u);
  pc::stop_writer();
  pctest::Db db(db_path());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pipeline_cache"), 1);
  stop_pipeline_workers();
}

TEST_F(Database, UnusableFilesAreRecreatedOnceAndAnUnwritableFolderDisablesTheCache) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string header_only;
  {
    // A real database cut after its first page.
    ASSERT_TRUE(pc::open_database());
    apply({pc::make_gx_write(1, valid_config(6), 1)});
    pc::stop_writer();
    std::ifstream in(db_path(), std::ios::binary);
    header_only.assign(std::istreambuf_iterator<char>(in), {});
    header_only.resize(std::min<size_t>(header_only.size(), 1500));
  }
  const Case cases[] = {{"garbage", std::string(8192, 'x')}, {"truncated", header_only}};
  for (const Case& c : cases) {
    std::filesystem::remove(db_path().string() + "-wal");
    std::filesystem::remove(db_path().string() + "-shm");
    {
      std::ofstream out(db_path(), std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    LogCapture log;
    EXPECT_TRUE(pc::open_database()) << c.name;
    EXPECT_EQ(log.count("is unusable; deleting and recreating it"), 1u) << c.name << "\n" << log.all();
    EXPECT_TRUE(pc::database_usable()) << c.name;
    EXPECT_EQ(pc::load_gx_configs(), 0u) << c.name;
    pc::stop_writer();
  }
  // A folder no process can write (not even root): nothing to delete, the run goes without the cache.
  folder_.set_cache("/proc/self/fdinfo");
  LogCapture log;
  EXPECT_FALSE(pc::open_database());
  EXPECT_EQ(log.count("is unusable; deleting and recreating it"), 0u) << log.all();
  EXPECT_EQ(log.count("cannot be used now (unable to open database file); it is left as it is and this run goes "
                      "without it"),
            1u)
      << log.all();
  EXPECT_FALSE(pc::enqueue_config_write(ShaderType::GX, 1, &header_only[0], 8, 1)) << "writes are dropped";
}

// A database another process is writing is busy, not damaged: this run goes without it and the file,
// rows included, is left as it was.
TEST_F(Database, ADatabaseAnotherProcessWritesIsLeftAlone) {
  ASSERT_TRUE(pc::open_database());
  apply({pc::make_gx_write(1, valid_config(9), 1)});
  pc::stop_writer();
  const std::string before = pctest::bytes_of(db_path());
  {
    pctest::WriterProcess writer(db_path());
    ASSERT_TRUE(writer.held());
    LogCapture log;
    EXPECT_FALSE(pc::open_database());
    EXPECT_EQ(log.count("cannot be used now (database is locked); it is left as it is and this run goes without it"),
              1u)
        << log.all();
    EXPECT_EQ(log.count("deleting"), 0u) << log.all();
    EXPECT_FALSE(pc::enqueue_config_write(ShaderType::GX, 2, &before[0], 8, 1)) << "writes are dropped";
    EXPECT_EQ(pctest::bytes_of(db_path()), before);
  }
  pc::stop_writer();
  pctest::Db db(db_path());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pipeline_cache"), 1);
}

TEST_F(Database, ABadRecordDeletesItsRowAndOnlyThisProgramAndDriverHonourIt) {
  ASSERT_TRUE(pc::open_database());
  const gx::PipelineConfig a = valid_config(7), b = valid_config(8);
  const uint64_t ha = hash_gx_config(a, 1), hb = hash_gx_config(b, 1);
  pc::PipelineCacheWrite bad_a{1, ha, 0, {}, 0, 1, 1, 0};
  pc::PipelineCacheWrite suspect_b{1, hb, 0, {}, 0, 1, 2, 1};
  apply({pc::make_gx_write(ha, a, 1), pc::make_gx_write(hb, b, 2), bad_a, suspect_b});
  pc::stop_writer();
  {
    pctest::Db db(db_path());
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pipeline_cache WHERE hash = " + std::to_string(int64_t(ha))), 0)
        << "reason 1 removes the row in the same execution";
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pipeline_cache WHERE hash = " + std::to_string(int64_t(hb))), 1);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pipeline_bad"), 2);
  }
  ASSERT_TRUE(pc::open_database());
  EXPECT_TRUE(is_pipeline_quarantined(ha));
  EXPECT_FALSE(is_pipeline_quarantined(hb)) << "a suspect with one crash is built once more";
  EXPECT_EQ(bad_pipeline_reason(hb), 2u);
  EXPECT_EQ(pc::load_gx_configs(), 1u) << "a crash suspect still loads";
  pc::stop_writer();
  clear_bad_pipelines();

  // A newer program tries them again, and so does this program on another graphics driver.
  pc::set_pipeline_identity("test 1.1");
  ASSERT_TRUE(pc::open_database());
  EXPECT_FALSE(is_pipeline_quarantined(ha));
  EXPECT_EQ(bad_pipeline_reason(hb), 0u);
  pc::stop_writer();
  clear_bad_pipelines();
  pc::set_pipeline_identity("test 1.0");
  pctest::Db(db_path()).exec("UPDATE pipeline_bad SET driver = 'another driver 1.2.3';");
  ASSERT_TRUE(pc::open_database());
  EXPECT_FALSE(is_pipeline_quarantined(ha));
  EXPECT_EQ(bad_pipeline_reason(hb), 0u);
}

TEST_F(Database, RecordingBadPipelinesAndLiftingQuarantine) {
  ASSERT_TRUE(pc::open_database());
  pc::start_writer();
  LogCapture log;
  EXPECT_TRUE(record_bad_pipeline(ShaderType::GX, 42, 2, "crashed"));
  EXPECT_FALSE(is_pipeline_quarantined(42));
  EXPECT_TRUE(record_bad_pipeline(ShaderType::GX, 42, 2, "crashed"));
  EXPECT_TRUE(is_pipeline_quarantined(42));
  EXPECT_EQ(log.count("(repeatedly; it will not be built any more)"), 1u);
  EXPECT_TRUE(record_bad_pipeline(ShaderType::GX, 43, 1, "creation failed"));
  const size_t lines = log.lines.size();
  EXPECT_TRUE(record_bad_pipeline(ShaderType::GX, 43, 2, "crashed"));
  EXPECT_EQ(log.lines.size(), lines) << "a suspect of a bad configuration changes nothing";
  EXPECT_EQ(bad_pipeline_reason(43), 1u);
  record_bad_pipeline(ShaderType::Clear, 44, 2, "crashed");
  lift_quarantine(ShaderType::Clear, 44);
  EXPECT_EQ(log.count("pipeline config 000000000000002c: built fine after a crash, quarantine lifted"), 1u);
  pc::stop_writer();
  pctest::Db db(db_path());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pipeline_bad"), 2);
  EXPECT_EQ(db.scalar("SELECT crashes FROM pipeline_bad WHERE hash = 42"), 2);
  // With the database disabled, a bad record cannot be kept and says so.
  pc::disable_database();
  EXPECT_FALSE(record_bad_pipeline(ShaderType::GX, 45, 1, "creation failed"));
}

TEST_F(Database, AFailedBadRecordWriteIsAFailure) {
  ASSERT_TRUE(pc::open_database());
  // The table goes away under the open connection: the record cannot be written.
  pctest::Db(db_path()).exec("DROP TABLE pipeline_bad;");
  LogCapture log;
  easel::Transaction tx(pc::detail::connection(), log_module_);
  ASSERT_TRUE(tx.open());
  for (uint8_t kind : {1, 2}) {
    const pc::PipelineCacheWrite w{1, 99, 0, {}, 0, kind, kind == 1 ? 1u : 0u, 0};
    EXPECT_FALSE(pc::apply_write(w)) << "kind " << int(kind);
  }
  EXPECT_EQ(log.count("Failed to record bad pipeline"), 2u) << log.all();
}

// A seed database with the given rows (type, hash, size, blob bytes, first frame).
struct SeedRow {
  int type;
  int64_t hash;
  int size;
  std::string blob;
  int64_t first;
};
void write_seed(const std::filesystem::path& path, int schema, const std::vector<SeedRow>& rows) {
  pctest::Db db(path);
  db.exec("CREATE TABLE easel_schema(value INTEGER); INSERT INTO easel_schema VALUES (" + std::to_string(schema) +
          "); CREATE TABLE pipeline_cache (type INTEGER NOT NULL, hash INTEGER NOT NULL, config_version INTEGER NOT "
          "NULL, config_size INTEGER NOT NULL, config BLOB NOT NULL, first_frame_used INTEGER NOT NULL, PRIMARY KEY "
          "(type, hash));");
  for (const SeedRow& r : rows) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.db, "INSERT INTO pipeline_cache VALUES (?, ?, 15, ?, ?, ?)", -1, &s, nullptr);
    sqlite3_bind_int(s, 1, r.type);
    sqlite3_bind_int64(s, 2, r.hash);
    sqlite3_bind_int(s, 3, r.size);
    sqlite3_bind_blob(s, 4, r.blob.data(), static_cast<int>(r.blob.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 5, r.first);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
}

TEST_F(Database, TheSeedIsMergedAtEveryFirstOpenWithoutChangingAnything) {
  const gx::PipelineConfig a = valid_config(9);
  const std::string bytes(reinterpret_cast<const char*>(&a), sizeof a);
  const std::filesystem::path seed = folder_.base() / "initial_pipeline_cache.db";
  write_seed(seed, 2, {{1, int64_t(hash_gx_config(a, 1)), 2772, bytes, 50}, {1, 5, 2772, bytes.substr(1), 1}, {300, 6, 2772, bytes, 1}});
  const std::string before = tktest::readFile(seed);
  for (int run = 0; run < 2; ++run) {
    LogCapture log;
    ASSERT_TRUE(pc::open_database());
    EXPECT_EQ(log.count("Seeded pipeline cache from '" + seed.string() + "' (1 rows merged, 2 rows skipped)"), 1u)
        << log.all();
    if (run == 0) {
      pctest::Db db(db_path());
      db.exec("UPDATE pipeline_cache SET first_frame_used = 10");
    }
    pc::stop_writer();
  }
  pctest::Db db(db_path());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pipeline_cache"), 1);
  EXPECT_EQ(db.scalar("SELECT first_frame_used FROM pipeline_cache"), 10) << "the smaller first frame stays";
  EXPECT_EQ(tktest::readFile(seed), before);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(std::filesystem::exists(seed.string() + suffix));
}

TEST_F(Database, ASeedOfAnotherSchemaOrNoneLeavesTheCacheAlone) {
  {
    LogCapture log;
    ASSERT_TRUE(pc::open_database());
    EXPECT_EQ(log.count("No bundled initial pipeline cache found at '" + pc::seed_database_path() + "'"), 1u);
    pc::stop_writer();
  }
  write_seed(folder_.base() / "initial_pipeline_cache.db", 1, {});
  LogCapture log;
  ASSERT_TRUE(pc::open_database());
  EXPECT_EQ(log.count("does not use schema version 2"), 1u) << log.all();
}

TEST(SeedVfs, RefusesEveryWrite) {
  pctest::CacheFolder folder;
  const std::filesystem::path seed = folder.base() / "initial_pipeline_cache.db";
  write_seed(seed, 2, {});
  sqlite3* db = pc::open_seed_database(seed.string());
  ASSERT_NE(db, nullptr);
  for (const char* sql : {"CREATE TABLE x(a)", "DELETE FROM pipeline_cache", "INSERT INTO easel_schema VALUES (9)"}) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    EXPECT_EQ(rc & 0xFF, SQLITE_READONLY) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  sqlite3_close(db);
  sqlite3* rw = nullptr;
  EXPECT_NE(sqlite3_open_v2(seed.c_str(), &rw, SQLITE_OPEN_READWRITE, "easel_pipeline_cache_sdl_vfs"), SQLITE_OK);
  sqlite3_close(rw);
}

TEST(SeedPath, JoinsTheBaseFolder) {
  pctest::CacheFolder folder;
  EaselConfig& c = easel::mutable_config();
  const char* saved = c.base_path;
  c.base_path = "C:\\Games\\TK\\";
  EXPECT_EQ(pc::seed_database_path(), "C:\\Games\\TK\\initial_pipeline_cache.db");
  c.base_path = "/opt/tk";
  EXPECT_EQ(pc::seed_database_path(), "/opt/tk/initial_pipeline_cache.db");
  c.base_path = "";
  EXPECT_EQ(pc::seed_database_path(), "initial_pipeline_cache.db");
  c.base_path = saved;
}

TEST(StoredConfigs, ClearChecksAndRowHashes) {
  const uint8_t ok[8] = {5, 0, 0, 0, 1, 0, 1, 0};
  EXPECT_EQ(pc::validate_clear_config(ok), nullptr);
  const uint8_t pad[8] = {5, 0, 0, 0, 1, 0, 1, 1};
  EXPECT_STREQ(pc::validate_clear_config(pad), "clear flags");
  const uint8_t version[8] = {4, 0, 0, 0, 1, 0, 1, 0};
  EXPECT_STREQ(pc::validate_clear_config(version), "config version");
  ClearPipelineConfig c{5, 1, 0, 1, 0};
  EXPECT_EQ(pc::check_clear_row(reinterpret_cast<const uint8_t*>(&c), hash_clear_config(c)), nullptr);
  EXPECT_STREQ(pc::check_clear_row(reinterpret_cast<const uint8_t*>(&c), hash_clear_config(c) + 1), "checksum mismatch");
  gx::PipelineConfig g = valid_config(10);
  EXPECT_EQ(pc::check_gx_row(reinterpret_cast<const uint8_t*>(&g), hash_gx_config(g, 1)), nullptr);
  reinterpret_cast<uint8_t*>(&g)[2728] = 8;
  EXPECT_STREQ(pc::check_gx_row(reinterpret_cast<const uint8_t*>(&g), hash_gx_config(g, 1)), "depth/cull/blend state");
}

} // namespace
