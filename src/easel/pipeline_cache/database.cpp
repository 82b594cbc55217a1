// The pipeline cache database: schema, loads with row checks, bad records, the batched writer.
#include "easel/pipeline_cache/database.h"

#include "easel/device/gpu.h"
#include "easel/easel.h"
#include "easel/gx/config_validate.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/threads.h"
#include "files/regular_file.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace easel {

// Keeps pipeline configurations and bad-pipeline records in SQLite between runs. open_database
// opens or rebuilds the file, reads the bad records, records crash suspects and merges the seed;
// the load functions then hand each row that passes the checks to the pipeline module. New writes
// go into a queue that one writer thread empties in batches, a transaction per batch, through
// apply_write. The connection, its two prepared statements and the disabled flag are shared by all
// of this, and g_writer_mutex guards the queue and the closing of the connection.
// set_pipeline_identity has to run before the first open, because bad records are matched against
// that program version.
Transaction::Transaction(sqlite3* db, const LogModule& log) : db_(db), log_(log) {
  std::string error;
  if (db_ != nullptr && sql_exec(db_, "BEGIN IMMEDIATE", &error)) {
    open_ = true;
  } else {
    log_.report(EASEL_LOG_ERROR, "Failed to start transaction: {}", db_ ? error : "no database");
  }
}

// Leaving a scope early undoes its writes. The connection has to outlive an open transaction, so
// error paths roll back before they call disable_database.
Transaction::~Transaction() { rollback(); }

bool Transaction::commit() {
  // True here means there was nothing to commit, not that anything was written; callers test
  // open() after construction to tell a failed BEGIN apart.
  if (!open_) return true;
  std::string error;
  if (!sql_exec(db_, "COMMIT", &error)) {
    log_.report(EASEL_LOG_ERROR, "Failed to commit transaction: {}", error);
    return false;
  }
  // Cleared after COMMIT succeeds, so after a failed one rollback() or the destructor still ends
  // the transaction.
  open_ = false;
  return true;
}

void Transaction::rollback() {
  if (!open_) return;
  // Cleared before the ROLLBACK runs, so a failing one is logged once and not tried again by the
  // destructor.
  open_ = false;
  std::string error;
  if (!sql_exec(db_, "ROLLBACK", &error)) log_.report(EASEL_LOG_ERROR, "Failed to roll back transaction (uh oh?): {}", error);
}

bool sql_exec(sqlite3* db, const char* sql, std::string* error,
              const std::function<void(int, char**, char**)>& row) {
  char* message = nullptr;
  // sqlite3_exec takes a plain C function pointer, so a lambda without captures receives the
  // std::function through the user pointer. Returning 0 lets the query go on to its next row.
  const auto trampoline = [](void* user, int n, char** values, char** names) -> int {
    (*static_cast<const std::function<void(int, char**, char**)>*>(user))(n, values, names);
    return 0;
  };
  const int rc = sqlite3_exec(db, sql, row ? +trampoline : nullptr, const_cast<void*>(static_cast<const void*>(&row)),
                              &message);
  // SQLite may fail without supplying a message; the generic text of the result code stands in
  // then, so a failure leaves a non-empty error. has_column's caller relies on that.
  if (rc != SQLITE_OK && error != nullptr) *error = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

bool sqlite_file_damaged(int code) {
  // The low byte of an extended result code is its primary code: SQLITE_IOERR_READ is 266, and 266
  // & 0xFF gives 10, SQLITE_IOERR. Codes not listed below, other than SQLITE_OK, count as damage
  // and let the callers delete the file, so a new temporary condition belongs in this list.
  switch (code & 0xFF) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
  case SQLITE_READONLY:
  case SQLITE_FULL:
  case SQLITE_IOERR:
  case SQLITE_CANTOPEN:
  case SQLITE_PERM:
  case SQLITE_NOMEM:
  case SQLITE_INTERRUPT:
  case SQLITE_PROTOCOL:
  case SQLITE_NOLFS:
  case SQLITE_AUTH:
    return false;
  default:
    return code != SQLITE_OK;
  }
}

} // namespace easel

namespace easel::gfx::pipeline_cache {
namespace {

constexpr LogModule Log{"easel::gfx::pipeline_cache"};
// Has to equal the value kRebuild inserts into easel_schema; if they differ, the version lookup
// fails at each open and the cache is dropped every time.
constexpr int kSchemaVersion = 2;

// With a write-ahead log, readers and the writer do not block each other. NORMAL syncs less often:
// a power cut may lose the latest commits but leaves the database consistent.
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
// The primary key (type, hash) is the conflict target of kUpsert, and the index matches the filter
// and leading sort column of kLoad. pipeline_bad is dropped here too, so kCreateBad has to run
// afterwards.
constexpr const char* kRebuild =
    "DROP TABLE IF EXISTS pipeline_cache;\nDROP TABLE IF EXISTS pipeline_bad;\nCREATE TABLE pipeline_cache (\n  type "
    "INTEGER NOT NULL,\n  hash INTEGER NOT NULL,\n  config_version INTEGER NOT NULL,\n  config_size INTEGER NOT "
    "NULL,\n  config BLOB NOT NULL,\n  first_frame_used INTEGER NOT NULL,\n  PRIMARY KEY (type, hash)\n);\nCREATE INDEX "
    "pipeline_cache_load_order_idx\n  ON pipeline_cache(type, config_version, first_frame_used);\nDELETE FROM "
    "easel_schema;\nINSERT INTO easel_schema VALUES (2);";
constexpr const char* kCreateBad =
    "CREATE TABLE IF NOT EXISTS pipeline_bad (\n  type INTEGER NOT NULL,\n  hash INTEGER NOT NULL,\n  reason INTEGER NOT "
    "NULL,\n  crashes INTEGER NOT NULL,\n  PRIMARY KEY (type, hash)\n);";
// Bad records name the program and driver that made them; another program or driver tries again.
constexpr const char* kBadIdentity[] = {"ALTER TABLE pipeline_bad ADD COLUMN program TEXT NOT NULL DEFAULT '';",
                                        "ALTER TABLE pipeline_bad ADD COLUMN driver TEXT NOT NULL DEFAULT '';"};
// Configurations seen earliest come first, with rowid settling ties. Rows of another
// config_version stay in the table but are not returned.
constexpr const char* kLoad = "SELECT hash, config, first_frame_used FROM pipeline_cache WHERE type = ? AND "
                              "config_version = ? ORDER BY first_frame_used ASC, rowid ASC";
// A known hash takes the new configuration but keeps its earliest frame: a stored 120 and a
// written 45 give 45, while a stored 45 and a written 300 stay 45.
constexpr const char* kUpsert =
    "INSERT INTO pipeline_cache (type, hash, config_version, config_size, config, first_frame_used) VALUES (?, ?, ?, ?, "
    "?, ?) ON CONFLICT(type, hash) DO UPDATE SET config_version = excluded.config_version, config_size = "
    "excluded.config_size, config = excluded.config, first_frame_used = MIN(pipeline_cache.first_frame_used, "
    "excluded.first_frame_used)";
constexpr const char* kRecordBad =
    "INSERT INTO pipeline_bad (type, hash, reason, crashes, program, driver) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(type, "
    "hash) DO UPDATE SET reason = excluded.reason, crashes = excluded.crashes, program = excluded.program, driver = "
    "excluded.driver;";
constexpr const char* kForgetBad = "DELETE FROM pipeline_bad WHERE type = ? AND hash = ?;";
constexpr const char* kDeleteRow = "DELETE FROM pipeline_cache WHERE type = ? AND hash = ?;";
constexpr const char* kOldVersions = "DELETE FROM pipeline_cache WHERE type = ? AND config_version < ?";

// disable_database changes the connection and the flag under g_writer_mutex, the lock
// enqueue_write holds while testing them, so no write is queued once the database has been
// disabled.
sqlite3* g_db = nullptr;
bool g_disabled = false;
sqlite3_stmt* g_load = nullptr;
sqlite3_stmt* g_upsert = nullptr;

std::mutex g_writer_mutex;
std::condition_variable g_writer_cv;
std::deque<PipelineCacheWrite> g_queue;
bool g_writer_stop = false;
std::jthread g_writer;

std::string g_program;

// A statement prepared for one use.
struct Statement {
  sqlite3_stmt* s = nullptr;
  // A failed prepare leaves s null, which operator bool reports and sqlite3_finalize accepts. The
  // object has to end before its connection closes.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Statement() { sqlite3_finalize(s); }
  explicit operator bool() const { return s != nullptr; }
};

void close_connection() {
  // Statements go first: sqlite3_close refuses a connection that still has unfinalized ones.
  // Nulling the pointers makes a second call harmless, which matters because failure paths may
  // disable the database twice.
  sqlite3_finalize(g_load);
  sqlite3_finalize(g_upsert);
  g_load = g_upsert = nullptr;
  sqlite3_close(g_db);
  g_db = nullptr;
}

const char* errmsg() { return g_db ? sqlite3_errmsg(g_db) : "no database"; }

// quick_check returns a single "ok" row for a sound file, otherwise rows describing problems, of
// which the first is logged. failure_format needs exactly one placeholder, since fmt::runtime
// skips the compile-time check.
bool integrity_ok(sqlite3* db, const char* failure_format) {
  bool ok = false;
  std::string other, error;
  const bool ran = sql_exec(db, "PRAGMA quick_check;", &error, [&](int n, char** values, char**) {
    if (n > 0 && values[0] && std::strcmp(values[0], "ok") == 0) ok = true;
    else if (other.empty() && n > 0 && values[0]) other = values[0];
  });
  if (ran && ok) return true;
  Log.report(EASEL_LOG_ERROR, fmt::runtime(failure_format), ran ? other : error);
  return false;
}

// False means either that the column is missing or that the query failed. The caller tells them
// apart by the error text, so that string has to be empty on entry. Column 1 of a table_info row
// is the name.
bool has_column(sqlite3* db, const char* table_info_sql, const char* column, std::string* error) {
  bool found = false;
  if (!sql_exec(db, table_info_sql, error, [&](int n, char** values, char**) {
        if (n > 1 && values[1] && std::strcmp(values[1], column) == 0) found = true;
      })) {
    return false;
  }
  return found;
}

// Why the last open_connection failed: an SQLite result code (SQLITE_CORRUPT for a failed integrity check).
int g_open_failure = SQLITE_OK;

bool open_connection() {
  const std::string path = database_path().string();
  g_open_failure = SQLITE_OK;
  // The failing call's code, taken before anything closes the connection.
  const auto failed = [](int code) {
    // A failure reported with SQLITE_OK is stored as SQLITE_ERROR, so g_open_failure does not read
    // as success after a failed open.
    g_open_failure = code == SQLITE_OK ? SQLITE_ERROR : code;
    return false;
  };
  // sqlite3_open leaves a null handle when it cannot allocate one, hence SQLITE_NOMEM.
  const auto last = [] { return g_db ? sqlite3_extended_errcode(g_db) : SQLITE_NOMEM; };
  // SQLite opens the files itself: one that is a pipe would hold its first read for good.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    easel::fs::OpenResult why;
    if (!easel::fs::regular_or_missing((path + suffix).c_str(), &why)) {
      Log.report(EASEL_LOG_ERROR, "Failed to open pipeline cache database: {}",
                 easel::fs::open_failure(path + suffix, why));
      return failed(SQLITE_CANTOPEN);
    }
  }
  if (sqlite3_open(path.c_str(), &g_db) != SQLITE_OK) {
    Log.report(EASEL_LOG_ERROR, "Failed to open pipeline cache database: {}", errmsg());
    return failed(last());
  }
  // Waits up to 2000 ms for a lock another connection holds before a statement fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(g_db, 2000);
  std::string error;
  if (!sql_exec(g_db, kPragmas, &error)) {
    Log.report(EASEL_LOG_ERROR, "Failed to set pipeline cache pragmas: {}", error);
    return failed(last());
  }
  // Only an unclean end can have left the file damaged; the check reads every page, so a clean end skips it.
  if (previous_run_unclean() && !integrity_ok(g_db, "Pipeline cache integrity check failed: {}")) {
    const int code = last();
    // A check that ran but found problems leaves a success code behind. Without mapping it to
    // SQLITE_CORRUPT, open_database would not learn that the file is damaged and has to be
    // recreated.
    return failed(code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE ? SQLITE_CORRUPT : code);
  }
  // A file of another schema version starts empty; an older bad-pipeline table gains the program and driver
  // columns, so its records stay.
  {
    // All schema steps share one transaction, so a failure midway leaves the file as it was. BEGIN
    // IMMEDIATE takes the write lock before the version is read, so another process cannot change
    // the schema between the check and the rebuild.
    Transaction tx(g_db, Log);
    if (!tx.open()) {
      Log.report(EASEL_LOG_ERROR, "Failed to begin pipeline cache schema transaction");
      const int code = last();
      disable_database();
      return failed(code);
    }
    const auto fail = [&](const char* format) {
      Log.report(EASEL_LOG_ERROR, fmt::runtime(format), error);
      // The order matters: the code is read before ROLLBACK can replace it, and the rollback comes
      // before disable_database closes the connection it needs.
      const int code = last();
      tx.rollback();
      disable_database();
      return failed(code);
    };
    if (!sql_exec(g_db, "CREATE TABLE IF NOT EXISTS easel_schema(value INTEGER);", &error)) {
      return fail("Failed to create pipeline cache schema table: {}");
    }
    bool found = false;
    {
      Statement test(g_db, "SELECT 1 FROM easel_schema WHERE value = ?");
      if (!test) {
        error = errmsg();
        return fail("Failed to read pipeline cache schema version: {}");
      }
      sqlite3_bind_int(test.s, 1, kSchemaVersion);
      const int rc = sqlite3_step(test.s);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = errmsg();
        return fail("Failed to read pipeline cache schema version: {}");
      }
      // No row covers both a table just created and a file of another version; both go through
      // kRebuild.
      found = rc == SQLITE_ROW;
    }
    if (!found && !sql_exec(g_db, kRebuild, &error)) return fail("Failed to initialize pipeline cache schema: {}");
    if (!sql_exec(g_db, kCreateBad, &error)) return fail("Failed to create pipeline_bad table: {}");
    // A table kCreateBad has just made also lacks the two identity columns, so new and older files
    // gain them by the same path.
    if (!has_column(g_db, "PRAGMA table_info(pipeline_bad);", "program", &error)) {
      if (!error.empty()) return fail("Failed to create pipeline_bad table: {}");
      for (const char* sql : kBadIdentity) {
        if (!sql_exec(g_db, sql, &error)) return fail("Failed to create pipeline_bad table: {}");
      }
    }
    if (!tx.commit()) tx.rollback();
  }
  // The load and upsert statements live as long as the connection.
  if (sqlite3_prepare_v3(g_db, kLoad, -1, SQLITE_PREPARE_PERSISTENT, &g_load, nullptr) != SQLITE_OK) {
    Log.report(EASEL_LOG_ERROR, "Failed to prepare pipeline cache load statement: {}", errmsg());
    const int code = last();
    disable_database();
    return failed(code);
  }
  if (sqlite3_prepare_v3(g_db, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &g_upsert, nullptr) != SQLITE_OK) {
    Log.report(EASEL_LOG_ERROR, "Failed to prepare pipeline cache upsert statement: {}", errmsg());
    const int code = last();
    disable_database();
    return failed(code);
  }
  return true;
}

void load_bad_records() {
  Statement s(g_db, "SELECT type, hash, reason, crashes, program, driver FROM pipeline_bad");
  if (!s) return;
  // Compared by exact text with the stored driver, so a change to the driver or to the format in
  // pipeline_identity_driver makes earlier records be passed over.
  const std::string driver = pipeline_identity_driver();
  while (sqlite3_step(s.s) == SQLITE_ROW) {
    const int64_t type = sqlite3_column_int64(s.s, 0);
    const int64_t reason = sqlite3_column_int64(s.s, 2);
    const int64_t crashes = sqlite3_column_int64(s.s, 3);
    const auto* program = reinterpret_cast<const char*>(sqlite3_column_text(s.s, 4));
    const auto* made_by = reinterpret_cast<const char*>(sqlite3_column_text(s.s, 5));
    // Checked before the narrowing casts below: a type of 256 would otherwise become 0 and name a
    // different kind of pipeline.
    if ((reason != 1 && reason != 2) || type < 0 || type >= 256) continue;
    if (g_program != (program ? program : "") || driver != (made_by ? made_by : "")) continue;
    set_bad_pipeline({static_cast<uint64_t>(sqlite3_column_int64(s.s, 1)), static_cast<uint8_t>(type),
                      static_cast<uint32_t>(reason), static_cast<uint32_t>(std::max<int64_t>(crashes, 0))});
  }
}

// What a stored row has to match to be loaded: pipeline type (0 clear, 1 GX), configuration
// version and exact blob size in bytes.
struct LoadKind {
  uint8_t type;
  uint32_t version;
  size_t size;
};

// Steps through g_load for one kind and passes each row that passes the checks to accept,
// returning how many there were. The blob pointer is valid until the next step, so accept has to
// copy what it keeps. A failed read still returns the rows accepted before it, and the database is
// disabled.
template <typename Accept>
uint32_t load_rows(const LoadKind& kind, Accept&& accept) {
  if (!open_database()) return 0;
  if (sqlite3_bind_int(g_load, 1, kind.type) != SQLITE_OK) {
    Log.report(EASEL_LOG_ERROR, "Failed to bind pipeline cache load type: {}", errmsg());
    disable_database();
    return 0;
  }
  if (sqlite3_bind_int64(g_load, 2, kind.version) != SQLITE_OK) {
    Log.report(EASEL_LOG_ERROR, "Failed to bind pipeline cache load config version: {}", errmsg());
    disable_database();
    return 0;
  }
  // A row that fails a check is not loaded; it is deleted once the read is complete.
  uint32_t count = 0, failed = 0;
  std::vector<int64_t> bad;
  int rc;
  while ((rc = sqlite3_step(g_load)) == SQLITE_ROW) {
    const auto hash = static_cast<uint64_t>(sqlite3_column_int64(g_load, 0));
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(g_load, 1));
    const auto blob_size = static_cast<size_t>(sqlite3_column_bytes(g_load, 1));
    const auto first = static_cast<uint64_t>(sqlite3_column_int64(g_load, 2));
    const char* reason = nullptr;
    // The size is tested first because the content checks read the blob as a whole configuration.
    // A first frame of -1 becomes 0xFFFFFFFFFFFFFFFF in the unsigned cast and is refused by the
    // range test. The check functions return null for a good row, and then the bad record is
    // looked up. Reason 1 blocks the row; a crash suspect, reason 2, still loads.
    if (blob == nullptr || blob_size != kind.size) reason = "size mismatch";
    else if (first > 0xFFFFFFFFull) reason = "first frame out of range";
    else if ((reason = kind.type == 0 ? check_clear_row(blob, hash) : check_gx_row(blob, hash)) != nullptr) {
    } else if (bad_pipeline_reason(hash) == 1) reason = "recorded as bad";
    if (reason == nullptr) {
      accept(blob, static_cast<uint32_t>(first));
      ++count;
      continue;
    }
    // Limits the log, not the cleanup: with 20 invalid rows, 16 are named and all 20 are put up
    // for deletion.
    if (failed++ < 16) {
      Log.report(EASEL_LOG_WARNING, "pipeline cache: skipping invalid entry {:016x} (type {}): {}", hash, kind.type, reason);
    }
    bad.push_back(static_cast<int64_t>(hash));
  }
  const bool done = rc == SQLITE_DONE;
  if (!done) Log.report(EASEL_LOG_ERROR, "Failed to read pipeline cache rows: {}", errmsg());
  // Reset before the deletions, so the load statement holds no read open under their transaction.
  sqlite3_reset(g_load);
  sqlite3_clear_bindings(g_load);
  if (done && !bad.empty()) {
    Log.report(EASEL_LOG_WARNING, "pipeline cache: deleted {} invalid entries of type {}", bad.size(), kind.type);
    Transaction tx(g_db, Log);
    Statement del(g_db, kDeleteRow);
    // The deletions succeed or fail together: if one fails, ok turns false, commit is skipped and
    // the destructor rolls back, so the rows stay and are rejected again at the next load.
    bool ok = tx.open() && del;
    for (size_t i = 0; ok && i < bad.size(); ++i) {
      sqlite3_bind_int(del.s, 1, kind.type);
      sqlite3_bind_int64(del.s, 2, bad[i]);
      ok = sqlite3_step(del.s) == SQLITE_DONE;
      sqlite3_reset(del.s);
    }
    if (ok) tx.commit();
  }
  // Only a damaged file is deleted; one another process holds, or a failing disk, is left alone.
  if (!done && sqlite_file_damaged(rc)) {
    Log.report(EASEL_LOG_WARNING, "pipeline cache: database damaged, it will be recreated");
    disable_database();
    delete_database_files(database_path());
  } else if (!done) {
    disable_database();
  }
  return count;
}

// Turns a result code into a bool so that apply_write can chain its bindings with && and stop at
// the first failure. The text needs one placeholder for SQLite's message.
bool bind_ok(int rc, const char* what) {
  if (rc == SQLITE_OK) return true;
  Log.report(EASEL_LOG_ERROR, fmt::runtime(what), errmsg());
  return false;
}

// Stores or deletes one bad record within the caller's transaction. The delete statement has two
// parameters and the insert six, so the last four are bound for kind 1 alone.
bool apply_bad_record(const PipelineCacheWrite& w) {
  Statement s(g_db, w.kind == 2 ? kForgetBad : kRecordBad);
  bool ok = static_cast<bool>(s);
  if (ok) {
    sqlite3_bind_int(s.s, 1, w.type);
    // SQLite integers are signed, so the hash is stored by its bits: 0xFFFFFFFFFFFFFFFF is kept as
    // -1, and the cast back to uint64_t on loading restores it.
    sqlite3_bind_int64(s.s, 2, static_cast<int64_t>(w.hash));
    if (w.kind == 1) {
      const std::string driver = pipeline_identity_driver();
      sqlite3_bind_int64(s.s, 3, w.reason);
      sqlite3_bind_int64(s.s, 4, w.crashes);
      sqlite3_bind_text(s.s, 5, g_program.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s.s, 6, driver.c_str(), -1, SQLITE_TRANSIENT);
    }
    ok = sqlite3_step(s.s) == SQLITE_DONE;
  }
  // A pipeline known to be bad also loses its cached configuration. A crash suspect keeps its row,
  // so a later run can still load it.
  if (ok && w.kind == 1 && w.reason == 1) {
    Statement del(g_db, kDeleteRow);
    ok = static_cast<bool>(del);
    if (ok) {
      sqlite3_bind_int(del.s, 1, w.type);
      sqlite3_bind_int64(del.s, 2, static_cast<int64_t>(w.hash));
      ok = sqlite3_step(del.s) == SQLITE_DONE;
    }
  }
  if (!ok) Log.report(EASEL_LOG_ERROR, "Failed to record bad pipeline: {}", errmsg());
  return ok;
}

// Sleeps until there are writes, takes the whole queue and commits it as one transaction. A stop
// request ends the loop once the queue is empty, so writes queued before it are still stored. A
// failed BEGIN or write disables the database and ends the thread.
void writer_thread() {
  std::deque<PipelineCacheWrite> local;
  for (;;) {
    {
      std::unique_lock lk(g_writer_mutex);
      g_writer_cv.wait(lk, [] { return g_writer_stop || !g_queue.empty(); });
      if (g_writer_stop && g_queue.empty()) break;
      // Swapping under the lock and writing after its release keeps enqueue_write from waiting on
      // the disk. local is empty at this point because each pass clears it; leftovers would be
      // swapped back into the queue.
      local.swap(g_queue);
    }
    Transaction tx(g_db, Log);
    if (!tx.open()) {
      Log.report(EASEL_LOG_ERROR, "Failed to begin pipeline cache write transaction");
      disable_database();
      break;
    }
    bool ok = true;
    for (const PipelineCacheWrite& w : local) {
      if (!(ok = apply_write(w))) break;
    }
    if (!ok) {
      // One failed write undoes its whole batch. The rollback needs the connection, so it precedes
      // disable_database, which takes g_writer_mutex itself and so must not be called with that
      // lock held.
      tx.rollback();
      disable_database();
      break;
    }
    // After a failed COMMIT this batch is dropped, but the database stays enabled and the next
    // batch is tried.
    if (!tx.commit()) tx.rollback();
    local.clear();
  }
  local.clear();
}

} // namespace

// [SECTION] Writes

PipelineCacheWrite make_clear_write(uint64_t hash, const ClearPipelineConfig& config, uint32_t first_frame) {
  PipelineCacheWrite w;
  w.type = 0;
  w.hash = hash;
  w.config.assign(reinterpret_cast<const uint8_t*>(&config), reinterpret_cast<const uint8_t*>(&config) + sizeof config);
  // The version is taken from the first four bytes of the configuration, so the struct has to keep
  // its version there; kLoad filters on this value.
  std::memcpy(&w.config_version, w.config.data(), 4);
  w.first_frame = first_frame;
  return w;
}

PipelineCacheWrite make_gx_write(uint64_t hash, const gx::PipelineConfig& config, uint32_t first_frame) {
  PipelineCacheWrite w;
  w.type = 1;
  w.hash = hash;
  w.config.assign(reinterpret_cast<const uint8_t*>(&config), reinterpret_cast<const uint8_t*>(&config) + sizeof config);
  std::memcpy(&w.config_version, w.config.data(), 4);
  w.first_frame = first_frame;
  return w;
}

// Takes the write under the same lock disable_database uses. The lock is released before the
// notification, so the woken writer does not have to wait for it.
bool enqueue_write(PipelineCacheWrite&& write) {
  {
    std::lock_guard lk(g_writer_mutex);
    if (g_disabled || g_db == nullptr) return false;
    g_queue.push_back(std::move(write));
  }
  g_writer_cv.notify_one();
  return true;
}

// Copies the configuration, so the caller's buffer can go once this returns. It has to hold at
// least four bytes, as the version is read from its start.
bool enqueue_config_write(ShaderType type, uint64_t hash, const void* config, uint32_t size, uint32_t first_frame) {
  PipelineCacheWrite w;
  w.type = static_cast<uint8_t>(type);
  w.hash = hash;
  w.config.assign(static_cast<const uint8_t*>(config), static_cast<const uint8_t*>(config) + size);
  std::memcpy(&w.config_version, config, 4);
  w.first_frame = first_frame;
  return enqueue_write(std::move(w));
}

bool enqueue_bad_write(uint8_t kind, ShaderType type, uint64_t hash, uint32_t reason, uint32_t crashes) {
  PipelineCacheWrite w;
  w.kind = kind;
  w.type = static_cast<uint8_t>(type);
  w.hash = hash;
  w.reason = reason;
  w.crashes = crashes;
  return enqueue_write(std::move(w));
}

void clear_write_queue() {
  std::lock_guard lk(g_writer_mutex);
  g_queue.clear();
}

// Needs the open connection and its upsert statement, and a transaction begun by the caller. It
// does not roll back on failure; writer_thread does that when this returns false.
bool apply_write(const PipelineCacheWrite& w) {
  if (g_db == nullptr || g_upsert == nullptr) return false;
  if (w.kind != 0) return apply_bad_record(w);
  bool ok = bind_ok(sqlite3_bind_int(g_upsert, 1, w.type), "Failed to bind pipeline cache type: {}") &&
            bind_ok(sqlite3_bind_int64(g_upsert, 2, static_cast<int64_t>(w.hash)), "Failed to bind pipeline cache hash: {}") &&
            bind_ok(sqlite3_bind_int64(g_upsert, 3, w.config_version), "Failed to bind pipeline cache config version: {}") &&
            bind_ok(sqlite3_bind_int64(g_upsert, 4, static_cast<int64_t>(w.config.size())),
                    "Failed to bind pipeline cache config size: {}") &&
            bind_ok(sqlite3_bind_blob(g_upsert, 5, w.config.data(), static_cast<int>(w.config.size()), SQLITE_TRANSIENT),
                    "Failed to bind pipeline cache config blob: {}") &&
            bind_ok(sqlite3_bind_int64(g_upsert, 6, w.first_frame), "Failed to bind pipeline cache first-frame-used: {}");
  if (ok && sqlite3_step(g_upsert) != SQLITE_DONE) {
    Log.report(EASEL_LOG_ERROR, "Failed to upsert pipeline cache row: {}", errmsg());
    ok = false;
  }
  // Done after failures too: the statement is reused for the next write, and a reset alone would
  // keep the old bindings.
  sqlite3_reset(g_upsert);
  sqlite3_clear_bindings(g_upsert);
  return ok;
}

// [SECTION] Files and state

std::filesystem::path database_path() {
  // Without a cache path this yields a bare relative file name; open_database refuses that case
  // before the path is used.
  const char* cache = config().cache_path;
  return std::filesystem::path(cache ? cache : "") / "pipeline_cache.db";
}

// The companion files go with the database, since a leftover log must not meet a newly made file.
// The connection has to be closed first, as both callers here do through disable_database. Errors
// are ignored because a companion is often absent.
void delete_database_files(const std::filesystem::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path.string() + suffix, ec);
  }
}

void disable_database() {
  std::lock_guard lk(g_writer_mutex);
  g_disabled = true;
  close_connection();
}

void reenable_database() {
  std::lock_guard lk(g_writer_mutex);
  // The flag is cleared while no connection is open; the file itself is opened by the next
  // open_database call.
  if (g_db == nullptr) g_disabled = false;
  g_writer_stop = false;
}

bool database_usable() { return g_db != nullptr && !g_disabled; }

void set_pipeline_identity(const std::string& program_version) { g_program = program_version; }

std::string pipeline_identity_driver() {
  const WGPUAdapterInfo& a = webgpu::g_adapter_info;
  return fmt::format("{} {} {} {}", a.vendor, a.device, a.description, static_cast<uint32_t>(a.backendType));
}

// Opens the database on first use and returns at once afterwards, so load_rows can call it before
// each load. A damaged file is recreated once; if the second attempt fails too, the database stays
// disabled.
bool open_database() {
  // A database disabled after a failure stays closed until it is enabled again; without a cache folder there is none.
  if (g_disabled) return false;
  if (g_db != nullptr) return true;
  const char* cache = config().cache_path;
  if (cache == nullptr || *cache == '\0') {
    g_disabled = true;
    return false;
  }
  // A damaged file is deleted and made again; a busy, locked or unwritable one is left as it is, and
  // this run goes without it.
  if (!open_connection()) {
    if (!sqlite_file_damaged(g_open_failure)) {
      Log.report(EASEL_LOG_WARNING,
                 "Pipeline cache database '{}' cannot be used now ({}); it is left as it is and this run goes without it",
                 database_path().string(), sqlite3_errstr(g_open_failure));
      disable_database();
      return false;
    }
    Log.report(EASEL_LOG_WARNING, "Pipeline cache database '{}' is unusable; deleting and recreating it",
               database_path().string());
    disable_database();
    delete_database_files(database_path());
    // disable_database has just set the flag; left set, it would make enqueue_write refuse writes
    // on the new connection.
    g_disabled = false;
    if (!open_connection()) {
      disable_database();
      return false;
    }
  }
  // The bad-pipeline records before any load, which skips the configurations they name.
  load_bad_records();
  // A creation the last run ended in may be what ended it: it is recorded as a crash suspect.
  for (const auto& [type, hash] : take_crash_suspects()) {
    record_bad_pipeline(static_cast<ShaderType>(type), hash, 2, "the previous run ended while it was being created");
  }
  seed_from_bundled();
  // The seed's merge disables the database when its writes fail.
  return database_usable();
}

void prune_old_versions() {
  if (!database_usable()) return;
  Statement s(g_db, kOldVersions);
  // These versions have to match those in load_clear_configs and load_gx_configs. With 15 for GX,
  // a row of version 14 is deleted and one of 15 kept; a row of 16 also stays, though the load,
  // which wants an exact match, passes over it.
  for (auto [type, version, message] : {std::tuple{0, 5, "Failed to prune clear pipeline cache rows: {}"},
                                        std::tuple{1, 15, "Failed to prune GX pipeline cache rows: {}"}}) {
    bool ok = static_cast<bool>(s);
    if (ok) {
      sqlite3_bind_int(s.s, 1, type);
      sqlite3_bind_int(s.s, 2, version);
      ok = sqlite3_step(s.s) == SQLITE_DONE;
      sqlite3_reset(s.s);
    }
    if (!ok) {
      Log.report(EASEL_LOG_ERROR, fmt::runtime(message), errmsg());
      disable_database();
      return;
    }
  }
}

uint32_t load_clear_configs() {
  // load_rows has compared the blob with the size given here, so that 8 has to equal
  // sizeof(ClearPipelineConfig) for the copy to stay within the blob.
  return load_rows({0, 5, 8}, [](const uint8_t* blob, uint32_t first) {
    ClearPipelineConfig c;
    std::memcpy(&c, blob, sizeof c);
    note_clear_config_use(c, first, false);
  });
}

uint32_t load_gx_configs() {
  return load_rows({1, 15, sizeof(gx::PipelineConfig)}, [](const uint8_t* blob, uint32_t first) {
    gx::PipelineConfig c;
    copy_gx_config(c, blob);
    note_gx_config_use(c, first, false);
  });
}

void start_writer() {
  {
    std::lock_guard lk(g_writer_mutex);
    // stop_writer leaves this flag set; without the reset a new writer would quit as soon as it
    // found the queue empty.
    g_writer_stop = false;
  }
  g_writer = start_named_thread({"Easel pipeline cache writer", 0, 0}, [](std::stop_token) { writer_thread(); });
}

// Lets the writer finish its queue and joins it before the connection closes, since the thread
// uses that connection without a lock. A writer that ended on a failure can leave writes behind,
// which are dropped. Clearing the disabled flag lets a later open_database start afresh.
void stop_writer() {
  {
    std::lock_guard lk(g_writer_mutex);
    g_writer_stop = true;
  }
  g_writer_cv.notify_all();
  if (g_writer.joinable()) g_writer.join();
  clear_write_queue();
  std::lock_guard lk(g_writer_mutex);
  close_connection();
  g_disabled = false;
}

namespace detail {
// Counts writes still in the queue; a batch the writer has already taken is not included.
size_t queued_writes() {
  std::lock_guard lk(g_writer_mutex);
  return g_queue.size();
}
sqlite3* connection() { return g_db; }
} // namespace detail

} // namespace easel::gfx::pipeline_cache
