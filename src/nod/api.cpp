// The C entry points: handles, result codes and the per-thread error text.
#include "nod/disc.h"
#include "nod/nod.h"

#include <new>

// What a caller holds for a disc, its partition or one file. Each handle shares ownership of the
// disc, and partition and file handles that of the partition, so handles can be freed in whatever
// order: a file stays readable after its disc handle is gone.
struct NodHandle {
  enum class Kind { Disc, Partition, File } kind;
  std::shared_ptr<nod::Disc> disc;
  std::shared_ptr<nod::Partition> partition;
  uint64_t base = 0; // image offset of byte 0 of what the handle reads
  uint64_t size = 0;
  // Relative to `base`. It may lie beyond `size` after a seek, and nod_read then returns 0.
  uint64_t pos = 0;
  const nod::FstEntry* entry = nullptr; // a file handle's table entry
};

namespace {

// One text per thread, so a failure on one thread does not replace the message another is about to
// read.
thread_local std::string lastError;
thread_local bool hasError = false;

// Hands `code` back so that a caller can record the text and return in one statement.
NodResult setError(NodResult code, const std::string& text) {
  lastError = text;
  hasError = true;
  return code;
}

// Runs `fn`, turning exceptions into a result code and the error text.
template <class Fn> NodResult guarded(Fn&& fn) {
  // No exception may cross into C callers. std::bad_alloc is itself a std::exception, so its
  // handler has to stand before the general one to give its own text.
  try {
    fn();
    return NOD_RESULT_OK;
  } catch (const nod::Error& e) {
    return setError(e.code(), e.what());
  } catch (const std::bad_alloc&) {
    return setError(NOD_RESULT_ERR_IO, "out of memory");
  } catch (const std::exception& e) {
    return setError(NOD_RESULT_ERR_IO, e.what());
  }
}

// `make` is a plain function pointer with its argument passed as const void*, which lets both open
// functions share this code. It runs inside guarded, so a source that cannot be opened becomes a
// result code too, and `*out` stays null.
NodResult openWith(std::unique_ptr<nod::Source> (*make)(const void*), const void* arg, NodHandle** out) {
  if (!out)
    return setError(NOD_RESULT_ERR_ARGUMENT, "no output handle");
  *out = nullptr;
  return guarded([&] {
    auto disc = nod::openDisc(make(arg));
    auto* h = new NodHandle{NodHandle::Kind::Disc, disc, nullptr, 0, disc->reader->size(), 0, nullptr};
    *out = h;
  });
}

} // namespace

extern "C" {

NodResult nod_disc_open(const char* path, const NodDiscOptions*, NodHandle** out) {
  if (!path)
    return setError(NOD_RESULT_ERR_ARGUMENT, "no image path");
  return openWith([](const void* p) { return nod::openFileSource(static_cast<const char*>(p)); }, path, out);
}

NodResult nod_disc_open_stream(const NodDiscStream* stream, const NodDiscOptions*, NodHandle** out) {
  if (!stream)
    return setError(NOD_RESULT_ERR_ARGUMENT, "no image stream");
  return openWith([](const void* s) { return nod::openStreamSource(*static_cast<const NodDiscStream*>(s)); },
                  stream, out);
}

NodResult nod_disc_header(const NodHandle* disc, NodDiscHeader* out) {
  // Tests for a disc, not for the handle's kind, so partition and file handles are accepted as
  // well.
  if (!disc || !out || !disc->disc)
    return setError(NOD_RESULT_ERR_ARGUMENT, "nod_disc_header: null argument");
  std::memcpy(out->bytes, disc->disc->header, sizeof out->bytes);
  return NOD_RESULT_OK;
}

NodResult nod_disc_open_partition_kind(NodHandle* disc, uint32_t kind, const NodPartitionOptions*, NodHandle** out) {
  if (!out)
    return setError(NOD_RESULT_ERR_ARGUMENT, "no output handle");
  *out = nullptr;
  if (!disc || disc->kind != NodHandle::Kind::Disc)
    return setError(NOD_RESULT_ERR_ARGUMENT, "nod_disc_open_partition_kind: not a disc handle");
  if (kind != NOD_PARTITION_KIND_DATA)
    return setError(NOD_RESULT_ERR_NOT_FOUND, "a GameCube disc has no partition of kind " + std::to_string(kind));
  return guarded([&] {
    // Opened before the handle is made, so a throw here leaves `*out` null. The reader's size is
    // asked for afterwards.
    auto p = nod::openDataPartition(disc->disc);
    *out = new NodHandle{NodHandle::Kind::Partition, disc->disc, p, 0, disc->disc->reader->size(), 0, nullptr};
  });
}

// Copies nothing: the pointers lead into the partition's own vectors and hold only while some
// handle keeps that partition alive.
NodResult nod_partition_meta(const NodHandle* partition, NodPartitionMeta* out) {
  if (!partition || !out || !partition->partition)
    return setError(NOD_RESULT_ERR_ARGUMENT, "nod_partition_meta: not a partition handle");
  const nod::Partition& p = *partition->partition;
  *out = NodPartitionMeta{};
  auto set = [](const std::vector<uint8_t>& v, const uint8_t*& ptr, uint64_t& size) {
    // An empty part is given as null with size 0, so callers can test the pointer.
    ptr = v.empty() ? nullptr : v.data();
    size = v.size();
  };
  set(p.boot, out->raw_boot, out->raw_boot_size);
  set(p.bi2, out->raw_bi2, out->raw_bi2_size);
  set(p.apploader, out->raw_apploader, out->raw_apploader_size);
  set(p.dol, out->raw_dol, out->raw_dol_size);
  set(p.fst, out->raw_fst, out->raw_fst_size);
  return NOD_RESULT_OK;
}

uint32_t nod_partition_find_file(const NodHandle* partition, const char* path, uint32_t* out_offset,
                                 uint32_t* out_size) {
  // Cleared before the checks, so a failed search leaves zeros and not old values.
  if (out_offset)
    *out_offset = 0;
  if (out_size)
    *out_size = 0;
  if (!partition || !partition->partition || partition->kind != NodHandle::Kind::Partition) {
    setError(NOD_RESULT_ERR_ARGUMENT, "nod_partition_find_file: not a partition handle");
    return NOD_NOT_FOUND;
  }
  uint32_t index = nod::findFile(*partition->partition, path);
  if (index != NOD_NOT_FOUND) {
    const nod::FstEntry& e = partition->partition->entries[index];
    if (out_offset)
      *out_offset = e.offset;
    if (out_size)
      *out_size = e.value;
  }
  return index;
}

NodResult nod_partition_open_file(NodHandle* partition, uint32_t index, NodHandle** out) {
  if (!out)
    return setError(NOD_RESULT_ERR_ARGUMENT, "no output handle");
  *out = nullptr;
  if (!partition || !partition->partition || partition->kind != NodHandle::Kind::Partition)
    return setError(NOD_RESULT_ERR_ARGUMENT, "nod_partition_open_file: not a partition handle");
  const auto& entries = partition->partition->entries;
  // Entry 0 is the root of the table and no file; the iteration below starts at 1 for the same
  // reason.
  if (index == 0 || index >= entries.size())
    return setError(NOD_RESULT_ERR_NOT_FOUND, "no file-system table entry " + std::to_string(index));
  // The new handle keeps a pointer to this entry inside the partition's table, which its shared
  // partition keeps alive.
  const nod::FstEntry& e = entries[index];
  if (e.dir)
    return setError(NOD_RESULT_ERR_NOT_FOUND, "entry " + std::to_string(index) + " (" + e.name + ") is a directory");
  return guarded([&] {
    *out = new NodHandle{NodHandle::Kind::File, partition->disc, partition->partition, e.offset, e.value, 0, &e};
  });
}

int64_t nod_partition_iterate_fst(const NodHandle* partition, NodFstCallback visit, void* user_data) {
  if (!partition || !partition->partition || partition->kind != NodHandle::Kind::Partition || !visit) {
    setError(NOD_RESULT_ERR_ARGUMENT, "nod_partition_iterate_fst: bad arguments");
    return -1;
  }
  const auto& entries = partition->partition->entries;
  int64_t visited = 0;
  for (uint32_t i = 1; i < entries.size();) {
    const nod::FstEntry& e = entries[i];
    // The callback chooses the next index and may skip entries by returning a higher one. A result
    // not above `i` stops the walk, which also rules out endless loops; one past the table ends it
    // as well.
    uint32_t next = visit(i, e.dir ? NOD_NODE_KIND_DIRECTORY : NOD_NODE_KIND_FILE, e.name.c_str(), e.value, user_data);
    ++visited;
    if (next <= i)
      break;
    i = next;
  }
  return visited;
}

// Returns the bytes read, 0 at the end or for an empty request, and -1 on failure, when the
// position stays where it was.
int64_t nod_read(NodHandle* handle, void* out, size_t length) {
  if (!handle || (!out && length)) {
    setError(NOD_RESULT_ERR_ARGUMENT, "nod_read: null argument");
    return -1;
  }
  if (handle->pos >= handle->size || length == 0)
    return 0;
  // Compared by subtraction, which cannot wrap because `pos` is below `size` here.
  uint64_t n = std::min<uint64_t>(length, handle->size - handle->pos);
  if (handle->entry) {
    // A truncated image: the bytes up to its end, then the reason.
    uint64_t imageSize = handle->disc->reader->size();
    uint64_t at = handle->base + handle->pos;
    if (at >= imageSize) {
      setError(NOD_RESULT_ERR_FORMAT, nod::fileOutsideImage(*handle->entry, imageSize));
      return -1;
    }
    // For a file at 0x1000 of size 0x300 in an image of 0x1200 bytes, the first read gives at most
    // 0x200 bytes, and the next one starts at 0x1200 and fails with the reason.
    n = std::min(n, imageSize - at);
  }
  NodResult r = guarded([&] { handle->disc->reader->read(handle->base + handle->pos, static_cast<uint8_t*>(out), size_t(n)); });
  if (r != NOD_RESULT_OK)
    return -1;
  handle->pos += n;
  return int64_t(n);
}

int64_t nod_seek(NodHandle* handle, int64_t offset, int whence) {
  if (!handle) {
    setError(NOD_RESULT_ERR_ARGUMENT, "nod_seek: null handle");
    return -1;
  }
  int64_t base;
  switch (whence) {
  case 0: base = 0; break;
  case 1: base = int64_t(handle->pos); break;
  case 2: base = int64_t(handle->size); break;
  default:
    setError(NOD_RESULT_ERR_ARGUMENT, "nod_seek: bad whence " + std::to_string(whence));
    return -1;
  }
  int64_t target;
  // The checked addition catches offsets that leave the int64_t range. A target past the end is
  // allowed: with a size of 100, offset -10 from the end gives 90, and +10 gives 110, where reads
  // return 0.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    setError(NOD_RESULT_ERR_ARGUMENT, "nod_seek: position before the start");
    return -1;
  }
  handle->pos = uint64_t(target);
  return target;
}

void nod_free(NodHandle* handle) { delete handle; }

// Successful calls do not clear the text, so it means something only right after a failure. The
// pointer holds until the next error on the same thread.
const char* nod_error_message(void) { return hasError ? lastError.c_str() : nullptr; }

} // extern "C"
