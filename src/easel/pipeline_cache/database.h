// The pipeline cache database (pipeline_cache.db): every configuration used, the bad-pipeline records, the
// batched writer thread, and the merge of the read-only seed database shipped beside the program.
#pragma once

#include "easel/log.h"
#include "easel/pipeline_cache/pipelines.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;

namespace easel {

/// "BEGIN IMMEDIATE" on construction, "ROLLBACK" on destruction unless committed.
class Transaction {
public:
  Transaction(sqlite3* db, const LogModule& log);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool open() const { return open_; }
  /// False (logged, still open) when "COMMIT" failed.
  bool commit();
  void rollback();

private:
  sqlite3* db_;
  const LogModule& log_;
  bool open_ = false;
};

/// Runs SQL text without values; the callback sees each row's columns as text. False on error (message in `error`).
bool sql_exec(sqlite3* db, const char* sql, std::string* error,
              const std::function<void(int columns, char** values, char** names)>& row = {});

/// True when an SQLite result code says the file itself is damaged, so that deleting it is the cure. A
/// database busy or locked by another process, read-only, on a full disk or failing to open or read is
/// not: such a file is left as it is.
bool sqlite_file_damaged(int code);

} // namespace easel

namespace easel::gfx::pipeline_cache {

struct PipelineCacheWrite {
  uint8_t type = 0;
  uint64_t hash = 0;
  uint32_t config_version = 0;
  std::vector<uint8_t> config;
  uint32_t first_frame = 0;
  uint8_t kind = 0; ///< 0 upsert the row, 1 record a bad pipeline, 2 forget a bad record
  uint32_t reason = 0;
  uint32_t crashes = 0;
};

PipelineCacheWrite make_clear_write(uint64_t hash, const ClearPipelineConfig& config, uint32_t first_frame);
PipelineCacheWrite make_gx_write(uint64_t hash, const gx::PipelineConfig& config, uint32_t first_frame);
/// Applies one write on the open connection inside the caller's transaction.
bool apply_write(const PipelineCacheWrite& write);
void clear_write_queue();

std::filesystem::path database_path();
void delete_database_files(const std::filesystem::path& path);
/// Sets the disabled flag and closes the connection.
void disable_database();
/// The program version and graphics driver recorded with bad-pipeline records: a record made by another
/// program or driver is tried again.
void set_pipeline_identity(const std::string& program_version);
std::string pipeline_identity_driver();

// The seed database.
std::string seed_database_path();
sqlite3* open_seed_database(const std::string& path);
bool register_seed_vfs();
void seed_from_bundled();

namespace detail {
/// The writes waiting for the writer (tests).
size_t queued_writes();
/// The open connection (tests; null when closed).
sqlite3* connection();
} // namespace detail

} // namespace easel::gfx::pipeline_cache
