// Dawn's blob cache in SQLite: reads through per-thread connections, writes under one mutex.
#include "easel/device/dawn_cache.h"

#include "easel/easel.h"
#include "easel/log.h"
#include "easel/pipeline_cache/database.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "files/regular_file.h"

#include <sqlite3.h>
#include <zstd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace easel {
namespace {

// Keeps binary values under a 128-bit hash of the caller's key, compressed when that saves space
// and checked against a checksum when read. ensure_open, called with g_mutex held, opens, rebuilds
// or gives up on the database. Loads normally read through their thread's own connection, while
// changes to rows go through the shared g_db; a change of g_generation makes a thread replace its
// reader. Keys that were hit or stored gather in g_used, and their rows are stamped with the
// session number, by which the prune judges what is stale.
constexpr LogModule Log{"easel::gpu::cache"};
// The number is also written out in kRebuild, so the two must change together: check_schema looks
// for kSchema, and a mismatch would drop the table at every open.
constexpr int kSchema = 3;
constexpr int64_t kPruneSessions = 5;
constexpr const char* kLookup = "SELECT value, size, compressed, checksum FROM cache WHERE key = ?";
constexpr const char* kStore =
    "REPLACE INTO cache (key, value, size, compressed, checksum, last_used) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kRebuild =
    "DROP TABLE IF EXISTS cache;\nCREATE TABLE cache (\n  key BLOB PRIMARY KEY NOT NULL,\n  value BLOB NOT NULL,\n  size "
    "INTEGER NOT NULL,\n  compressed INTEGER NOT NULL,\n  checksum INTEGER NOT NULL,\n  last_used INTEGER NOT NULL DEFAULT "
    "0\n);\nDELETE FROM easel_schema;\nINSERT INTO easel_schema VALUES (3);";

using KeyHash = std::array<uint8_t, 16>;

std::mutex g_mutex;
sqlite3* g_db = nullptr;
sqlite3_stmt* g_lookup = nullptr;
sqlite3_stmt* g_store = nullptr;
// Used under g_mutex; g_disabled_flag repeats it as an atomic so that dawn_cache_stats can answer
// without the lock.
bool g_disabled = false;
// Set when a store meets a damaged file. The rebuild waits for the next ensure_open, since the
// store's Transaction still works on g_db at that point.
bool g_recreate = false;
bool g_hook_called = false;
void (*g_hook)() = nullptr;
int64_t g_session = 0;
// The row count taken when the database was opened; stores and prunes do not adjust it.
std::atomic<uint32_t> g_entries{0};
std::atomic<uint32_t> g_session_low{0};
std::atomic<bool> g_disabled_flag{false};
// Starts at 1 while a thread's own generation starts at 0, so a thread's first lookup opens a
// reader.
uint64_t g_generation = 1;
std::vector<KeyHash> g_used;
// Entries of g_used before this index need no further stamping; flush_usage starts here.
size_t g_used_written = 0;
std::vector<uint8_t> g_scratch;
std::atomic<uint32_t> g_hits{0}, g_misses{0}, g_stores{0};
std::atomic<uint64_t> g_load_ns{0}, g_store_ns{0};

// One thread's reader and its single staged value. no_reader means that opening failed for this
// generation, so the thread uses the shared connection under the mutex.
struct ThreadState {
  sqlite3* reader = nullptr;
  sqlite3_stmt* lookup = nullptr;
  uint64_t generation = 0;
  bool no_reader = false;
  std::vector<uint8_t> staged;
  bool has_staged = false;
  KeyHash staged_key{};
  // The statement goes first because sqlite3_close refuses a connection with unfinalized
  // statements. Both calls accept null, so closing twice does no harm. generation is left alone: a
  // caller that wants a new reader sets it to 0.
  void close() {
    sqlite3_finalize(lookup);
    sqlite3_close(reader);
    lookup = nullptr;
    reader = nullptr;
  }
  ~ThreadState() { close(); }
};
thread_local ThreadState t_state;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Adds the time up to scope exit, whichever return is taken. Load and store create it before they
// take g_mutex, so waiting for the lock counts too.
struct Timer {
  std::atomic<uint64_t>& total;
  uint64_t start = now_ns();
  ~Timer() { total.fetch_add(now_ns() - start); }
};

std::filesystem::path cache_path() {
  const char* cache = config().cache_path;
  return std::filesystem::path(cache ? cache : "") / "dawn_cache.db";
}

KeyHash hash_key(const void* key, size_t size) {
  const XXH128_hash_t h = XXH3_128bits(key, size);
  KeyHash k;
  std::memcpy(k.data(), &h.low64, 8);
  std::memcpy(k.data() + 8, &h.high64, 8);
  return k;
}

void log_rc(int rc, sqlite3* db) {
  if (rc != SQLITE_OK) Log.report(EASEL_LOG_ERROR, "SQLite operation failed: {}", sqlite3_errmsg(db));
}

// Needs g_mutex. It also works on a partly opened database, since SQLite accepts null here, and
// the raised generation makes threads drop their readers of the old file.
void close_shared() {
  sqlite3_finalize(g_lookup);
  sqlite3_finalize(g_store);
  g_lookup = g_store = nullptr;
  sqlite3_close(g_db);
  g_db = nullptr;
  ++g_generation;
}

// Accepts a database whose easel_schema holds kSchema and rebuilds any other with an empty cache
// table. One transaction covers the steps, so the new table and its version row are committed
// together.
bool check_schema() {
  Transaction tx(g_db, Log);
  if (!tx.open()) {
    Log.report(EASEL_LOG_ERROR, "Failed to open schema check transaction");
    return false;
  }
  std::string error;
  const auto fail = [&](const char* format) {
    Log.report(EASEL_LOG_ERROR, fmt::runtime(format), error);
    return false;
  };
  if (!sql_exec(g_db, "CREATE TABLE IF NOT EXISTS easel_schema(value INTEGER);", &error)) {
    return fail("Failed to create schema table: {}");
  }
  bool found = false;
  {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(g_db, "SELECT * FROM easel_schema WHERE value = ?", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int(s, 1, kSchema);
      rc = sqlite3_step(s);
    }
    sqlite3_finalize(s);
    // A failed prepare skips the step and arrives here with its own code, so both kinds of failure
    // are handled once.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      error = sqlite3_errmsg(g_db);
      return fail("Failed to check schema table: {}");
    }
    found = rc == SQLITE_ROW;
  }
  if (found) {
    bool has_last_used = false;
    if (!sql_exec(g_db, "PRAGMA table_info(cache);", &error, [&](int n, char** v, char**) {
          if (n > 1 && v[1] && std::strcmp(v[1], "last_used") == 0) has_last_used = true;
        })) {
      return fail("Failed to read the cache table layout: {}");
    }
    // Existing rows get 0 and so count as last used in session 0: from session 5 on (5 - 5 = 0) a
    // prune removes them unless they have been stamped since.
    if (!has_last_used &&
        !sql_exec(g_db, "ALTER TABLE cache ADD COLUMN last_used INTEGER NOT NULL DEFAULT 0;", &error)) {
      return fail("Failed to add the last_used column: {}");
    }
  } else if (!sql_exec(g_db, kRebuild, &error)) {
    return fail("Failed to update schema: {}");
  }
  return tx.commit();
}

bool open_dawn_cache() {
  const std::string path = cache_path().string();
  Log.report(EASEL_LOG_DEBUG, "SQLite version {}", sqlite3_libversion());
  Log.report(EASEL_LOG_DEBUG, "Using dawn cache at {}", path);
  // SQLite opens the files itself: one that is a pipe would hold its first read for good.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    easel::fs::OpenResult why;
    if (!easel::fs::regular_or_missing((path + suffix).c_str(), &why)) {
      Log.report(EASEL_LOG_ERROR, "Failed to open database: {}", easel::fs::open_failure(path + suffix, why));
      return false;
    }
  }
  // SQLite usually hands back a connection even when opening fails. It stays in g_db so that
  // ensure_open can read the error code before closing it.
  if (sqlite3_open(path.c_str(), &g_db) != SQLITE_OK) {
    Log.report(EASEL_LOG_ERROR, "Failed to open database: {}", sqlite3_errmsg(g_db));
    return false;
  }
  sqlite3_busy_timeout(g_db, 2000);
  std::string error;
  if (!sql_exec(g_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", &error)) {
    Log.report(EASEL_LOG_ERROR, "Failed to set pragmas: {}", error);
    return false;
  }
  // This only logs: lookup compares the checksum of each entry it reads, whether or not the last
  // run ended cleanly.
  if (gfx::previous_run_unclean()) {
    Log.report(EASEL_LOG_INFO, "The previous session did not exit cleanly: Dawn cache entries are verified as they are read");
  }
  static const bool quick_check = std::getenv("EASEL_CACHE_QUICK_CHECK") != nullptr;
  if (quick_check) {
    bool ok = false;
    std::string other;
    const bool ran = sql_exec(g_db, "PRAGMA quick_check;", &error, [&](int n, char** v, char**) {
      // A sound database gives the single row "ok"; otherwise the rows describe problems, and the
      // first is kept for the log.
      if (n > 0 && v[0] && std::strcmp(v[0], "ok") == 0) ok = true;
      else if (other.empty() && n > 0 && v[0]) other = v[0];
    });
    if (!ran || !ok) {
      Log.report(EASEL_LOG_ERROR, "Dawn cache integrity check failed: {}", ran ? other : error);
      return false;
    }
  }
  if (!check_schema()) {
    Log.report(EASEL_LOG_ERROR, "Failed to validate schema");
    return false;
  }
  {
    Transaction tx(g_db, Log);
    if (!tx.open()) return false;
    int64_t value = 0;
    if (!sql_exec(g_db, "CREATE TABLE IF NOT EXISTS easel_session(value INTEGER);SELECT value FROM easel_session LIMIT 1;",
                  &error, [&](int n, char** v, char**) {
                    if (n > 0 && v[0]) value = std::strtoll(v[0], nullptr, 10);
                  })) {
      Log.report(EASEL_LOG_ERROR, "Failed to read the cache session counter: {}", error);
      return false;
    }
    // A reopening within the same run counts as a session too. Without a row, value stays 0 and
    // the first session is 1; a stored 7 gives 8, which then replaces the old row.
    g_session = value + 1;
    sqlite3_stmt* s = nullptr;
    bool ok = sql_exec(g_db, "DELETE FROM easel_session;", &error) &&
              sqlite3_prepare_v2(g_db, "INSERT INTO easel_session VALUES (?)", -1, &s, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_int64(s, 1, g_session);
      ok = sqlite3_step(s) == SQLITE_DONE;
      if (!ok) error = sqlite3_errmsg(g_db);
    } else if (error.empty()) {
      error = sqlite3_errmsg(g_db);
    }
    sqlite3_finalize(s);
    if (!ok) {
      Log.report(EASEL_LOG_ERROR, "Failed to write the cache session counter: {}", error);
      return false;
    }
    if (!tx.commit()) return false;
  }
  g_session_low.store(static_cast<uint32_t>(g_session));
  // Keys still held in g_used have not been stamped with the new session number, so all of them
  // are pending again.
  g_used_written = 0;
  // Prepared last, because both statements need the table, and kStore the last_used column, that
  // check_schema may just have created.
  if (sqlite3_prepare_v3(g_db, kLookup, -1, SQLITE_PREPARE_PERSISTENT, &g_lookup, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(g_db, kStore, -1, SQLITE_PREPARE_PERSISTENT, &g_store, nullptr) != SQLITE_OK) {
    Log.report(EASEL_LOG_ERROR, "Failed to prepare statement: {}", sqlite3_errmsg(g_db));
    return false;
  }
  return true;
}

// -1 when the count failed.
int64_t count_rows() {
  sqlite3_stmt* s = nullptr;
  constexpr const char* sql = "SELECT COUNT(*) FROM cache";
  if (sqlite3_prepare_v2(g_db, sql, -1, &s, nullptr) != SQLITE_OK) {
    Log.report(EASEL_LOG_ERROR, "Failed to prepare statement '{}': {}", sql, sqlite3_errmsg(g_db));
    return -1;
  }
  int64_t n = -1;
  if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
  else Log.report(EASEL_LOG_ERROR, "Failed to execute statement '{}': {}", sql, sqlite3_errmsg(g_db));
  sqlite3_finalize(s);
  return n;
}

// Reads the whole file and drops the bytes; what remains is a warm system file cache for the
// lookups. The path is passed by value because the detached thread may outlive its starter. A 10
// MiB file takes reads of 4, 4 and 2 MiB, then an empty one ends the loop.
void prefetch(std::string path) {
  const uint64_t start = now_ns();
  std::FILE* f = easel::fs::fopen_regular(path.c_str(), "rb");
  if (f == nullptr) return;
  std::vector<uint8_t> buffer;
  uint64_t total = 0;
  for (;;) {
    buffer.resize(total + 4194304);
    const size_t n = std::fread(buffer.data() + total, 1, 4194304, f);
    if (n == 0) break;
    total += n;
  }
  std::fclose(f);
  Log.report(EASEL_LOG_INFO, "Dawn shader cache prefetched ({} MB in {:.0f} ms)", total / 1048576,
             static_cast<double>(now_ns() - start) / 1e6);
}

// Needs g_mutex. It leaves g_db null, so the next ensure_open creates the new file. The used keys
// go as well, since their rows are gone.
void recreate() {
  Log.report(EASEL_LOG_WARNING, "Dawn cache database is damaged; deleting and recreating it");
  close_shared();
  delete_dawn_cache_files();
  g_used.clear();
}

// From here on ensure_open fails at once, so lookups answer 0 and stores do nothing, until the
// reset for tests.
void disable() {
  g_disabled = true;
  g_disabled_flag.store(true);
  close_shared();
}

// With the mutex held.
bool ensure_open() {
  if (g_disabled) return false;
  // Handled before the g_db check, because a database marked as damaged is still open.
  if (g_recreate) {
    g_recreate = false;
    recreate();
  }
  if (g_db != nullptr) return true;
  if (!g_hook_called) {
    // Marked before the call, so the hook runs at most once even if the database is opened again
    // later.
    g_hook_called = true;
    if (g_hook) g_hook();
  }
  if (!open_dawn_cache()) {
    // The failing call's code (a failed integrity check leaves none: that file is damaged). A database
    // another process holds, or one that cannot be written, is left as it is for this run.
    const int code = g_db != nullptr ? sqlite3_extended_errcode(g_db) : SQLITE_NOMEM;
    // g_db is still null when the file check refused a path before SQLite was called; that case
    // arrives here as SQLITE_NOMEM.
    if (!sqlite_file_damaged(code == SQLITE_OK ? SQLITE_CORRUPT : code)) {
      Log.report(EASEL_LOG_WARNING,
                 "Dawn cache database '{}' cannot be used now ({}); it is left as it is and this run goes without it",
                 cache_path().string(), sqlite3_errstr(code));
      disable();
      return false;
    }
    Log.report(EASEL_LOG_WARNING, "Dawn cache database is unusable; deleting and recreating it");
    close_shared();
    delete_dawn_cache_files();
    // One retry on fresh files; a second failure turns the cache off instead of deleting again at
    // every call.
    if (!open_dawn_cache()) {
      Log.report(EASEL_LOG_ERROR, "SQLite DB init failed");
      disable();
      return false;
    }
  }
  const int64_t rows = count_rows();
  g_entries.store(rows > 0 ? static_cast<uint32_t>(rows) : 0);
  Log.report(EASEL_LOG_INFO, "Dawn shader cache {} opened (session {}, {} entries)", cache_path().string(), g_session,
             g_entries.load());
  if (g_entries.load() != 0) std::thread(prefetch, cache_path().string()).detach();
  return true;
}

// Assumes failure first: no_reader and the generation are set before anything is tried, so an
// early return leaves the thread on the shared connection, with no new attempt until the
// generation changes.
void open_reader(ThreadState& t, uint64_t generation) {
  t.close();
  t.generation = generation;
  t.no_reader = true;
  const std::string path = cache_path().string();
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. NOMUTEX drops
  // SQLite's own locking of the connection, which one thread alone uses.
  if (sqlite3_open_v2(path.c_str(), &t.reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    t.close();
    return;
  }
  sqlite3_busy_timeout(t.reader, 2000);
  if (sqlite3_prepare_v3(t.reader, kLookup, -1, SQLITE_PREPARE_PERSISTENT, &t.lookup, nullptr) != SQLITE_OK) {
    t.close();
    return;
  }
  t.no_reader = false;
}

enum class Lookup { Absent, Found, DamagedEntry, DamagedDatabase };

// Runs on a thread's reader or on the shared connection, which needs g_mutex. out holds a usable
// value only for Found. The statement is reset on each path, which ends the read and readies it
// for the next key.
Lookup lookup(sqlite3* db, sqlite3_stmt* s, const KeyHash& key, std::vector<uint8_t>& out) {
  sqlite3_bind_blob(s, 1, key.data(), 16, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    return Lookup::Absent;
  }
  if (rc != SQLITE_ROW) {
    Log.report(EASEL_LOG_ERROR, "Looking up cache key failed: {}", sqlite3_errmsg(db));
    sqlite3_reset(s);
    // The low byte is the primary code: 267, an extended form of SQLITE_CORRUPT, gives 11. Other
    // errors, such as a busy database, count as a miss and leave the entry in place.
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? Lookup::DamagedDatabase : Lookup::Absent;
  }
  // The pointer is valid only until the reset, so the value is decompressed or copied into out
  // before that.
  const void* value = sqlite3_column_blob(s, 0);
  const auto bytes = static_cast<size_t>(sqlite3_column_bytes(s, 0));
  const int64_t size = sqlite3_column_int64(s, 1);
  const bool compressed = sqlite3_column_int64(s, 2) != 0;
  const auto checksum = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
  const char* reason = nullptr;
  // Checked before the resize, since the size in the row decides the allocation: 1 byte to 1 GiB.
  if (size < 1 || size > 1073741824 || (bytes != 0 && value == nullptr)) {
    reason = "bad size";
  } else if (compressed) {
    out.resize(static_cast<size_t>(size));
    // Output longer than the recorded size makes ZSTD fail; shorter output is caught by comparing
    // n.
    const size_t n = ZSTD_decompress(out.data(), out.size(), value, bytes);
    if (ZSTD_isError(n) || n != static_cast<size_t>(size)) reason = "decompression failed";
  } else if (bytes != static_cast<size_t>(size)) {
    reason = "size mismatch";
  } else {
    out.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + bytes);
  }
  // The checksum covers the uncompressed bytes, so one check serves both stored forms.
  if (reason == nullptr && XXH3_64bits(out.data(), out.size()) != checksum) reason = "checksum mismatch";
  sqlite3_reset(s);
  if (reason == nullptr) return Lookup::Found;
  Log.report(EASEL_LOG_WARNING, "Dawn cache entry damaged ({}); deleting it", reason);
  out.clear();
  return Lookup::DamagedEntry;
}

// Needs g_mutex, and writes through g_db even when a thread's reader saw the damage. The outcome
// is not checked: a row that stays is found damaged again at its next lookup.
void delete_entry(const KeyHash& key) {
  if (g_db == nullptr) return;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(g_db, "DELETE FROM cache WHERE key = ?", -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_blob(s, 1, key.data(), 16, SQLITE_TRANSIENT);
    sqlite3_step(s);
  }
  sqlite3_finalize(s);
}

// Takes g_mutex itself, so a caller must not hold it; std::mutex cannot be locked twice by one
// thread.
void record_hit(const KeyHash& key) {
  {
    std::lock_guard lk(g_mutex);
    g_used.push_back(key);
  }
  g_hits.fetch_add(1);
}

// Stamps the pending keys in one transaction, so many hits cost one commit. A repeated key just
// gets the same number again. BEGIN IMMEDIATE asks for the write lock at the start, before any row
// is touched.
void flush_usage() {
  if (g_db == nullptr || g_disabled || g_used_written >= g_used.size()) return;
  std::string error;
  if (!sql_exec(g_db, "BEGIN IMMEDIATE", &error)) {
    Log.report(EASEL_LOG_ERROR, "Failed to start transaction: {}", error);
    return;
  }
  const auto rollback = [] {
    std::string e;
    if (!sql_exec(g_db, "ROLLBACK", &e)) Log.report(EASEL_LOG_ERROR, "Failed to roll back transaction (uh oh?): {}", e);
  };
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(g_db, "UPDATE cache SET last_used = ? WHERE key = ?", -1, &s, nullptr) != SQLITE_OK) {
    Log.report(EASEL_LOG_WARNING, "Failed to prepare dawn cache usage update: {}", sqlite3_errmsg(g_db));
    rollback();
    return;
  }
  for (size_t i = g_used_written; i < g_used.size(); ++i) {
    sqlite3_bind_int64(s, 1, g_session);
    sqlite3_bind_blob(s, 2, g_used[i].data(), 16, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  if (!sql_exec(g_db, "COMMIT", &error)) {
    Log.report(EASEL_LOG_ERROR, "Failed to commit transaction: {}", error);
    rollback();
  }
  g_used_written = g_used.size();
}

// For statements with one integer parameter and no result rows; a returned row would count as
// failure.
bool exec_bound(const char* sql, int64_t value, std::string& error) {
  sqlite3_stmt* s = nullptr;
  bool ok = sqlite3_prepare_v2(g_db, sql, -1, &s, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_int64(s, 1, value);
    ok = sqlite3_step(s) == SQLITE_DONE;
  }
  if (!ok) error = sqlite3_errmsg(g_db);
  sqlite3_finalize(s);
  return ok;
}

} // namespace

// A null value asks for the size. A buffer of the wrong length is left untouched: the answer is
// then the stored size, or 0 if the value had been staged.
size_t dawn_cache_load(const void* key, size_t key_size, void* value, size_t value_size) {
  Timer timer{g_load_ns};
  const KeyHash hash = hash_key(key, key_size);
  ThreadState& t = t_state;
  // Dawn asks for the size first and then for the value: the second call takes what the first kept.
  if (value != nullptr && t.has_staged && t.staged_key == hash) {
    // The stage is used up even when the length does not match, so a repeated request goes to the
    // database.
    t.has_staged = false;
    if (value_size != t.staged.size()) return 0;
    std::memcpy(value, t.staged.data(), value_size);
    record_hit(hash);
    return value_size;
  }
  // Each thread reads through a connection of its own, so lookups run side by side; after the file was made again
  // (a new generation) it opens another.
  std::vector<uint8_t> found;
  Lookup result;
  {
    std::unique_lock lk(g_mutex);
    if (!ensure_open()) return 0;
    const uint64_t generation = g_generation;
    if (t.generation != generation) open_reader(t, generation);
    if (!t.no_reader) {
      // Only a thread's own reader may run unlocked. g_lookup holds one key and one row at a time,
      // so the other branch keeps the lock.
      lk.unlock();
      result = lookup(t.reader, t.lookup, hash, found);
      lk.lock();
    } else {
      if (!ensure_open()) return 0;
      result = lookup(g_db, g_lookup, hash, found);
    }
    // A damaged entry is deleted; a damaged file is made again, which every reader's next lookup follows.
    if (result == Lookup::DamagedEntry) {
      delete_entry(hash);
    } else if (result == Lookup::DamagedDatabase) {
      // This thread's reader closes before the files are deleted. The load counts as a miss, and
      // the new file appears at the next ensure_open.
      t.close();
      t.generation = 0;
      recreate();
    }
  }
  if (result != Lookup::Found) {
    g_misses.fetch_add(1);
    return 0;
  }
  // The size query keeps the value for the read that follows.
  if (value == nullptr) {
    // No hit is recorded until the value is copied out. There is one slot per thread, so a size
    // query for another key replaces it.
    t.staged = std::move(found);
    t.staged_key = hash;
    t.has_staged = true;
    return t.staged.size();
  }
  if (value_size != found.size()) return found.size();
  std::memcpy(value, found.data(), value_size);
  record_hit(hash);
  return value_size;
}

// Failures are logged, not returned. Compression runs under g_mutex as well, because g_scratch is
// shared.
void dawn_cache_store(const void* key, size_t key_size, const void* value, size_t value_size) {
  Timer timer{g_store_ns};
  std::lock_guard lk(g_mutex);
  if (!ensure_open()) return;
  Transaction tx(g_db, Log);
  if (!tx.open()) {
    Log.report(EASEL_LOG_ERROR, "Failed to open store transaction");
    return;
  }
  const size_t bound = ZSTD_compressBound(value_size);
  if (ZSTD_isError(bound)) {
    Log.report(EASEL_LOG_ERROR, "Failed to calculate ZSTD_compressBound: {}", ZSTD_getErrorName(bound));
    return;
  }
  // Only grows, so later stores reuse it; close_dawn_cache gives the memory back.
  if (g_scratch.size() < bound) g_scratch.resize(bound);
  const size_t compressed = ZSTD_compress(g_scratch.data(), g_scratch.size(), value, value_size, 0);
  if (ZSTD_isError(compressed)) {
    Log.report(EASEL_LOG_ERROR, "ZSTD compression error: {}", ZSTD_getErrorName(compressed));
    return;
  }
  const KeyHash hash = hash_key(key, key_size);
  // Small or random data can grow: 100 bytes that compress to 109 are stored raw with flag 0.
  // Equal sizes stay raw too.
  const bool use_compressed = compressed < value_size;
  const auto bind = [](int rc) {
    if (rc != SQLITE_OK) Log.report(EASEL_LOG_ERROR, "SQLite operation failed: {}", sqlite3_errmsg(g_db));
  };
  bind(sqlite3_bind_blob(g_store, 1, hash.data(), 16, SQLITE_TRANSIENT));
  // SQLITE_STATIC avoids a copy, which requires g_scratch to stay unchanged until the step is
  // done.
  if (use_compressed) bind(sqlite3_bind_blob(g_store, 2, g_scratch.data(), static_cast<int>(compressed), SQLITE_STATIC));
  else bind(sqlite3_bind_blob(g_store, 2, value, static_cast<int>(value_size), SQLITE_TRANSIENT));
  bind(sqlite3_bind_int64(g_store, 3, static_cast<int64_t>(value_size)));
  bind(sqlite3_bind_int(g_store, 4, use_compressed ? 1 : 0));
  bind(sqlite3_bind_int64(g_store, 5, static_cast<int64_t>(XXH3_64bits(value, value_size))));
  bind(sqlite3_bind_int64(g_store, 6, g_session));
  const int rc = sqlite3_step(g_store);
  if (rc == SQLITE_DONE) {
    log_rc(sqlite3_reset(g_store), g_db);
    // A reset keeps bindings. Null replaces the pointer into g_scratch, which a later resize could
    // leave dangling.
    log_rc(sqlite3_bind_null(g_store, 2), g_db);
    tx.commit();
    // A stored key counts as used, so a prune in the same session keeps it.
    g_used.push_back(hash);
    g_stores.fetch_add(1);
    return;
  }
  Log.report(EASEL_LOG_ERROR, "Failed to insert row: {}", sqlite3_errmsg(g_db));
  sqlite3_reset(g_store);
  sqlite3_bind_null(g_store, 2);
  const int primary = rc & 0xFF;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) g_recreate = true;
}

// Stamping and deleting share one transaction; the VACUUM comes after it, since SQLite does not
// allow one inside a transaction.
void prune_dawn_cache() {
  std::lock_guard lk(g_mutex);
  if (!ensure_open()) return;
  if (g_used.empty()) {
    Log.report(EASEL_LOG_WARNING, "Skipping Dawn cache prune because no cache keys were used");
    return;
  }
  int64_t rows;
  int64_t deleted;
  {
    Transaction tx(g_db, Log);
    if (!tx.open()) {
      Log.report(EASEL_LOG_ERROR, "Failed to open dawn cache prune transaction");
      return;
    }
    std::string error;
    // The temporary table lives as long as the connection, so keys of an earlier prune are removed
    // first. OR IGNORE below absorbs keys that g_used holds more than once.
    if (!sql_exec(g_db, "CREATE TEMP TABLE IF NOT EXISTS cache_keys_used (key BLOB PRIMARY KEY NOT NULL);DELETE FROM "
                        "cache_keys_used;",
                  &error)) {
      Log.report(EASEL_LOG_ERROR, "Failed to prepare dawn cache prune key table: {}", error);
      return;
    }
    sqlite3_stmt* ins = nullptr;
    if (sqlite3_prepare_v2(g_db, "INSERT OR IGNORE INTO cache_keys_used (key) VALUES (?)", -1, &ins, nullptr) != SQLITE_OK) {
      Log.report(EASEL_LOG_ERROR, "Failed to prepare dawn cache prune key insert: {}", sqlite3_errmsg(g_db));
      return;
    }
    bool ok = true;
    for (const KeyHash& k : g_used) {
      if (sqlite3_bind_blob(ins, 1, k.data(), 16, SQLITE_TRANSIENT) != SQLITE_OK) {
        Log.report(EASEL_LOG_ERROR, "Failed to bind dawn cache prune key: {}", sqlite3_errmsg(g_db));
        ok = false;
      } else if (sqlite3_step(ins) != SQLITE_DONE) {
        Log.report(EASEL_LOG_ERROR, "Failed to insert dawn cache prune key: {}", sqlite3_errmsg(g_db));
        ok = false;
      }
      sqlite3_reset(ins);
      sqlite3_clear_bindings(ins);
      if (!ok) break;
    }
    sqlite3_finalize(ins);
    if (!ok) return;
    // Counted before the deletion, so the share tested below is of the old total.
    rows = count_rows();
    if (rows < 0) return;
    // Must come before the deletion: an old entry used again in this run would otherwise be
    // removed as stale.
    if (!exec_bound("UPDATE cache SET last_used = ? WHERE key IN (SELECT key FROM cache_keys_used)", g_session, error)) {
      Log.report(EASEL_LOG_ERROR, "Failed to mark used dawn cache rows: {}", error);
      return;
    }
    // In session 12 the limit is 7: rows last used in session 7 or earlier go, those of session 8
    // stay.
    if (!exec_bound("DELETE FROM cache WHERE last_used <= ?", g_session - kPruneSessions, error)) {
      Log.report(EASEL_LOG_ERROR, "Failed to prune dawn cache rows: {}", error);
      return;
    }
    // Read before any other change, as it counts the rows of the latest INSERT, UPDATE or DELETE.
    deleted = sqlite3_changes64(g_db);
    g_used_written = g_used.size();
    tx.commit();
  }
  if (deleted == 0) {
    Log.report(EASEL_LOG_DEBUG, "Dawn cache prune completed; no stale entries found");
    return;
  }
  Log.report(EASEL_LOG_INFO, "Pruned {} Dawn cache entries unused for {} sessions", deleted, kPruneSessions);
  std::string error;
  // VACUUM rewrites the whole file, so it needs at least a quarter of the rows gone: 25 of 100
  // gives 2500 >= 2500, 24 does not. Below that, SQLite can reuse the freed pages.
  if (rows != 0 && deleted * 100 >= rows * 25 && !sql_exec(g_db, "VACUUM;", &error)) {
    Log.report(EASEL_LOG_WARNING, "Failed to vacuum dawn cache after pruning: {}", error);
    return;
  }
  if (!sql_exec(g_db, "PRAGMA wal_checkpoint(TRUNCATE);", &error)) {
    Log.report(EASEL_LOG_WARNING, "Failed to checkpoint dawn cache WAL: {}", error);
  }
}

// Usage is written while g_db is still open. Readers of other threads stay open until their next
// lookup or the thread's end. The cache is not disabled: a later load or store opens it again as a
// new session.
void close_dawn_cache() {
  {
    std::lock_guard lk(g_mutex);
    flush_usage();
    ++g_generation;
    t_state.close();
    t_state.generation = 0;
  }
  std::lock_guard lk(g_mutex);
  g_scratch.clear();
  g_scratch.shrink_to_fit();
  g_used.clear();
  // Both statements go before the connection, which would otherwise refuse to close.
  if (g_lookup) log_rc(sqlite3_finalize(g_lookup), g_db);
  if (g_store) log_rc(sqlite3_finalize(g_store), g_db);
  g_lookup = g_store = nullptr;
  if (g_db) log_rc(sqlite3_close(g_db), g_db);
  g_db = nullptr;
}

// Callers close g_db first. Side files may be absent; the error_code overload keeps that and other
// failures from throwing.
void delete_dawn_cache_files() {
  const std::string path = cache_path().string();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
}

// The hook runs inside ensure_open with g_mutex held, so it must not load, store, prune or close.
// It is written without the lock and belongs before the first use of the cache.
void set_dawn_cache_open_hook(void (*hook)()) { g_hook = hook; }

// Takes no lock: each counter is read atomically by itself, so the values may come from slightly
// different moments.
DawnCacheStats dawn_cache_stats() {
  DawnCacheStats s{};
  s.hits = g_hits.load();
  s.misses = g_misses.load();
  s.stores = g_stores.load();
  s.load_ns = g_load_ns.load();
  s.store_ns = g_store_ns.load();
  s.disabled = g_disabled_flag.load() ? 1 : 0;
  s.entries = g_entries.load();
  s.session = g_session_low.load();
  return s;
}

namespace detail {
// An open connection, the session number, the used keys and the mark that the hook has run all
// stay.
void reset_dawn_cache_for_tests() {
  std::lock_guard lk(g_mutex);
  g_disabled = false;
  g_disabled_flag.store(false);
  g_recreate = false;
  g_hits.store(0);
  g_misses.store(0);
  g_stores.store(0);
  g_entries.store(0);
}
} // namespace detail

} // namespace easel
