// The seed database shipped beside the program, read through a private SQLite VFS over SDL's file streams
// that refuses every write, and merged into the pipeline cache database at its first open.
#include "easel/easel.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/database.h"
#include "files/regular_stream.h"

#include <SDL3/SDL.h>
#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace easel::gfx::pipeline_cache {
namespace {

// Copies cached pipeline rows from a read-only SQLite file into the pipeline cache within one
// transaction. seed_from_bundled needs the cache connection open already; it opens the seed, which
// registers the VFS on first use and checks the schema, then steps through the rows, checks each
// one and hands it to apply_write. SQLite reaches the seed through the callbacks in g_vfs and
// kFileMethods. A failed read or upsert rolls the merge back, but only a failed begin or upsert
// disables the cache database.
constexpr LogModule Log{"easel::gfx::pipeline_cache"};
constexpr const char* kVfsName = "easel_pipeline_cache_sdl_vfs";

// SQLite allocates szOsFile bytes for this and passes them around as sqlite3_file*, so base must
// stay the first member. No constructor runs; vfs_open sets both fields.
struct SeedFile {
  sqlite3_file base;
  SDL_IOStream* stream;
};

// The platform's default VFS, stored by register_seed_vfs; the callers cope with null.
sqlite3_vfs* default_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int file_close(sqlite3_file* f) {
  auto* s = reinterpret_cast<SeedFile*>(f);
  if (s->stream) SDL_CloseIO(s->stream);
  s->stream = nullptr;
  return SQLITE_OK;
}

// Loops because a stream may return fewer bytes than asked for.
int file_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  auto* s = reinterpret_cast<SeedFile*>(f);
  if (amount < 0 || offset < 0 || s->stream == nullptr) return SQLITE_IOERR_READ;
  if (SDL_SeekIO(s->stream, offset, SDL_IO_SEEK_SET) < 0) return SQLITE_IOERR_SEEK;
  auto* dst = static_cast<uint8_t*>(out);
  int64_t total = 0;
  while (total < amount) {
    const size_t n = SDL_ReadIO(s->stream, dst + total, static_cast<size_t>(amount - total));
    if (n == 0) {
      if (SDL_GetIOStatus(s->stream) == SDL_IO_STATUS_EOF) {
        // SQLite requires the unread part of the buffer to be zeroed on a short read. With 100
        // bytes asked for and 60 left, the last 40 become zero.
        std::memset(dst + total, 0, static_cast<size_t>(amount - total));
        return SQLITE_IOERR_SHORT_READ;
      }
      return SQLITE_IOERR_READ;
    }
    total += static_cast<int64_t>(n);
    if (total > INT_MAX) return SQLITE_IOERR_READ;
  }
  return SQLITE_OK;
}

int file_readonly(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int file_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
// Stands in for sync, lock and unlock, which have nothing to do on a file that is never written.
int file_ok(sqlite3_file*, int) { return SQLITE_OK; }

int file_size(sqlite3_file* f, sqlite3_int64* size) {
  auto* s = reinterpret_cast<SeedFile*>(f);
  const Sint64 n = s->stream ? SDL_GetIOSize(s->stream) : -1;
  if (n < 0) return SQLITE_IOERR_FSTAT;
  *size = n;
  return SQLITE_OK;
}

int file_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}

// SQLite expects SQLITE_NOTFOUND for operations a VFS does not handle. The zeros answer that no
// lock is held and that the file has not moved.
int file_control(sqlite3_file*, int op, void* arg) {
  switch (op) {
  case SQLITE_FCNTL_LOCKSTATE:
  case SQLITE_FCNTL_HAS_MOVED: *static_cast<int*>(arg) = 0; return SQLITE_OK;
  case SQLITE_FCNTL_SIZE_HINT: return SQLITE_OK;
  default: return SQLITE_NOTFOUND;
  }
}

int file_sector(sqlite3_file*) { return 4096; }
// The immutable flag tells SQLite that nobody changes the file while it is open, so it skips
// locking and change detection.
int file_device(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE | SQLITE_IOCAP_UNDELETABLE_WHEN_OPEN; }

// Interface version 1 ends with the device characteristics; the shared-memory and memory-mapping
// entries after it belong to later versions and stay null.
const sqlite3_io_methods kFileMethods = {
    1, file_close, file_read, file_readonly, file_truncate, file_ok, file_size, file_ok, file_ok, file_reserved,
    file_control, file_sector, file_device, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// On failure pMethods stays null, which tells SQLite not to call file_close; it is set only once
// the stream exists.
int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* s = reinterpret_cast<SeedFile*>(f);
  s->base.pMethods = nullptr;
  s->stream = nullptr;
  // Temporary files come without a name, and journals are opened for writing, so both are refused
  // here along with a writable open.
  if (name == nullptr || (flags & SQLITE_OPEN_READWRITE) != 0 || (flags & SQLITE_OPEN_READONLY) == 0) {
    return SQLITE_CANTOPEN;
  }
  s->stream = easel::fs::open_stream(name, "rb");
  if (s->stream == nullptr) return SQLITE_CANTOPEN;
  s->base.pMethods = &kFileMethods;
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char*, int) { return SQLITE_READONLY; }

// Whether a file exists or can be read is found by opening it with the same call as vfs_open, so
// the two agree. Write access is always denied.
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (out == nullptr) return SQLITE_IOERR_ACCESS;
  if (flags == SQLITE_ACCESS_READWRITE) {
    *out = 0;
    return SQLITE_OK;
  }
  SDL_IOStream* s = name ? easel::fs::open_stream(name, "rb") : nullptr;
  *out = s != nullptr;
  if (s) SDL_CloseIO(s);
  return SQLITE_OK;
}

// The name is passed on unchanged, not made absolute, so vfs_open hands the stream opener the same
// path the caller gave.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (name == nullptr || out == nullptr || size <= 0) return SQLITE_CANTOPEN;
  sqlite3_snprintf(size, out, "%s", name);
  return SQLITE_OK;
}

void* vfs_dlopen(sqlite3_vfs*, const char*) { return nullptr; }
void vfs_dlerror(sqlite3_vfs*, int size, char* out) { sqlite3_snprintf(size, out, "Dynamic loading is unsupported"); }
void (*vfs_dlsym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfs_dlclose(sqlite3_vfs*, void*) {}

// Randomness, sleep and time go to the default VFS, since they have nothing to do with the seed
// file; the fallbacks serve only when it is missing.
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* d = default_vfs(vfs);
  if (d && d->xRandomness) return d->xRandomness(d, size, out);
  std::memset(out, 0, static_cast<size_t>(size));
  return size;
}

int vfs_sleep(sqlite3_vfs* vfs, int us) {
  sqlite3_vfs* d = default_vfs(vfs);
  return d && d->xSleep ? d->xSleep(d, us) : us;
}

int vfs_current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* d = default_vfs(vfs);
  if (d && d->xCurrentTime) return d->xCurrentTime(d, out);
  *out = 2440587.5;
  return SQLITE_OK;
}

int vfs_last_error(sqlite3_vfs*, int, char*) { return 0; }

// The object has static storage because SQLite keeps the pointer after registration and links it
// into its list through the null pNext.
sqlite3_vfs g_vfs = {1,       sizeof(SeedFile), 4096,         nullptr,           kVfsName,       nullptr,
                     vfs_open, vfs_delete,      vfs_access,   vfs_full_pathname, vfs_dlopen,     vfs_dlerror,
                     vfs_dlsym, vfs_dlclose,    vfs_randomness, vfs_sleep,       vfs_current_time, vfs_last_error,
                     nullptr,  nullptr,         nullptr,      nullptr};

} // namespace

// The local static runs the registration once, even with several threads calling, and later calls
// return the first result, failure included.
bool register_seed_vfs() {
  static const bool registered = [] {
    g_vfs.pAppData = sqlite3_vfs_find(nullptr);
    // The 0 keeps this VFS from becoming the default, so other databases are not opened through
    // it; the seed asks for it by name.
    return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

// Adds a separator only if the base lacks one: "/opt/app" and "/opt/app/" both give
// "/opt/app/initial_pipeline_cache.db". Without a base path the name stays relative.
std::string seed_database_path() {
  const char* base = config().base_path;
  if (base == nullptr || *base == '\0') return "initial_pipeline_cache.db";
  std::string path = base;
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path + "initial_pipeline_cache.db";
}

// Returns a connection the caller must close, or null after logging the reason.
sqlite3* open_seed_database(const std::string& path) {
  if (!register_seed_vfs()) {
    Log.report(EASEL_LOG_WARNING, "Failed to register SDL pipeline cache seed VFS");
    return nullptr;
  }
  sqlite3* seed = nullptr;
  if (sqlite3_open_v2(path.c_str(), &seed, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, kVfsName) != SQLITE_OK) {
    // SQLite usually hands out a connection even when the open fails, so it has to be closed here
    // too; closing null does nothing.
    sqlite3_close(seed);
    Log.report(EASEL_LOG_INFO, "No bundled initial pipeline cache found at '{}'", path);
    return nullptr;
  }
  sqlite3_stmt* test = nullptr;
  // SQLite reads the file lazily, so a file that is no database shows up only at this query. A row
  // means schema 2 is present, no row means another schema, and anything else is a read error.
  int rc = sqlite3_prepare_v2(seed, "SELECT 1 FROM easel_schema WHERE value = ?", -1, &test, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int(test, 1, 2);
    rc = sqlite3_step(test);
  }
  sqlite3_finalize(test);
  if (rc == SQLITE_ROW) return seed;
  if (rc == SQLITE_DONE) {
    Log.report(EASEL_LOG_WARNING, "Bundled pipeline cache '{}' does not use schema version {}", path, 2);
  } else {
    Log.report(EASEL_LOG_WARNING, "Failed to read bundled pipeline cache schema from '{}': {}", path, sqlite3_errmsg(seed));
  }
  sqlite3_close(seed);
  return nullptr;
}

void seed_from_bundled() {
  sqlite3* db = detail::connection();
  if (db == nullptr || !database_usable()) return;
  const std::string path = seed_database_path();
  sqlite3* seed = open_seed_database(path);
  if (seed == nullptr) return;
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_prepare_v2(seed, "SELECT type, hash, config_version, config_size, config, first_frame_used FROM pipeline_cache",
                         -1, &rows, nullptr) != SQLITE_OK) {
    Log.report(EASEL_LOG_WARNING, "Failed to read bundled pipeline cache rows from '{}': {}", path, sqlite3_errmsg(seed));
    sqlite3_close(seed);
    return;
  }
  uint32_t merged = 0, skipped = 0;
  bool upsert_failed = false;
  int rc;
  {
    Transaction tx(db, Log);
    if (!tx.open()) {
      Log.report(EASEL_LOG_ERROR, "Failed to begin pipeline cache seed transaction");
      sqlite3_finalize(rows);
      sqlite3_close(seed);
      disable_database();
      return;
    }
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
      const int64_t type = sqlite3_column_int64(rows, 0);
      const int64_t version = sqlite3_column_int64(rows, 2);
      const int64_t size = sqlite3_column_int64(rows, 3);
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(rows, 4));
      const int bytes = sqlite3_column_bytes(rows, 4);
      const int64_t first = sqlite3_column_int64(rows, 5);
      // The unsigned cast rejects negative types as well: -1 becomes a huge number, far above 255.
      // The declared size must equal the blob's real length, because the copy below relies on it.
      if (static_cast<uint64_t>(type) >= 256 || version < 0 || size < 0 || size != bytes || (size != 0 && blob == nullptr) ||
          first < 0 || first > 0xFFFFFFFFll) {
        ++skipped;
        continue;
      }
      PipelineCacheWrite w;
      w.type = static_cast<uint8_t>(type);
      // SQLite integers are signed, so hashes with the top bit set come back negative; the cast
      // restores the same 64 bits.
      w.hash = static_cast<uint64_t>(sqlite3_column_int64(rows, 1));
      w.config_version = static_cast<uint32_t>(version);
      // Copied because the blob pointer is valid only until the next step.
      if (size != 0) w.config.assign(blob, blob + size);
      w.first_frame = static_cast<uint32_t>(first);
      if (!apply_write(w)) {
        upsert_failed = true;
        break;
      }
      ++merged;
    }
    // After a failed upsert rc still holds SQLITE_ROW, so that case must be ruled out before rc is
    // taken as a read error.
    const bool read_failed = !upsert_failed && rc != SQLITE_DONE;
    if (read_failed) {
      Log.report(EASEL_LOG_WARNING, "Failed while reading bundled pipeline cache rows from '{}': {}", path,
                 sqlite3_errmsg(seed));
      tx.rollback();
    } else if (upsert_failed) {
      tx.rollback();
    } else if (!tx.commit()) {
      tx.rollback();
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(rows);
    sqlite3_close(seed);
    // A failed upsert concerns the cache database itself, so it is disabled; a failed read
    // concerns only the seed, and the cache stays in use without it.
    if (upsert_failed) {
      disable_database();
      return;
    }
    if (read_failed) return;
  }
  Log.report(EASEL_LOG_INFO, "Seeded pipeline cache from '{}' ({} rows merged, {} rows skipped)", path, merged, skipped);
}

} // namespace easel::gfx::pipeline_cache
