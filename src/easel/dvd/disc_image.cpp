// Opening and releasing the disc image behind the DVD interface.
#include <SDL3/SDL_iostream.h>

#include <cstring>

#include "easel/dvd/dvd_state.h"
#include "files/regular_stream.h"

namespace easel::dvd {
namespace {

// Opens a disc image through the nod library and publishes its handles, main executable and file
// table for the DVD interface. An SDL stream supplies the bytes by way of the three stream
// callbacks. Opening stops the worker and releases the previous image first, then fills the shared
// state and starts the worker last; a failure on the way releases what was stored. The handles and
// the table are shared with lookups on other threads under the file table's mutex.
int64_t stream_read_at(void* user, uint64_t offset, void* out, size_t length) {
  auto* io = static_cast<SDL_IOStream*>(user);
  if (static_cast<int64_t>(offset) < 0 || !io || !out) {
    return -1;
  }
  if (SDL_SeekIO(io, static_cast<Sint64>(offset), SDL_IO_SEEK_SET) < 0) {
    return -1;
  }
  size_t total = 0;
  // SDL may return less than asked, so the read repeats. At the end of the image the count is
  // short: 100 bytes asked with 40 left gives 40.
  while (total < length) {
    size_t n = SDL_ReadIO(io, static_cast<uint8_t*>(out) + total, length - total);
    if (n == 0) {
      break;
    }
    total += n;
  }
  return static_cast<int64_t>(total);
}

int64_t stream_length(void* user) {
  auto* io = static_cast<SDL_IOStream*>(user);
  if (!io) {
    return -1;
  }
  Sint64 size = SDL_GetIOSize(io);
  return size < 0 ? -1 : size;
}

void stream_close(void* user) {
  if (user) {
    SDL_CloseIO(static_cast<SDL_IOStream*>(user));
  }
}

} // namespace

DiscState& disc() {
  static DiscState state;
  return state;
}

// The worker must be stopped first, since a running command may still use the handles. Calling
// this with no image open is harmless to the state, which is simply reset again.
void release_image() {
  DiscState& d = disc();
  FstTable& t = fst();
  // Lookups on other threads read the handles and the table under this lock.
  std::lock_guard lock(t.mutex);
  // The partition goes before the disc handle it was opened from.
  nod_free(d.partition);
  d.partition = nullptr;
  delete d.wholeDisc; // frees the disc handle
  d.wholeDisc = nullptr;
  d.disc = nullptr;
  d.mainDol = nullptr;
  d.mainDolSize = 0;
  t.entries.clear();
  t.byEntryNum.clear();
  t.discEntryCount = 0;
  t.currentDir = 0;
  t.currentPath = "/";
  std::memset(&d.diskId, 0, sizeof(d.diskId));
  d.open = false;
}

} // namespace easel::dvd

using namespace easel::dvd;

extern "C" bool easel_dvd_open_image(const char* path) {
  if (!path) {
    return false;
  }
  stop_worker();
  release_image();

  SDL_IOStream* io = easel::fs::open_stream(path, "rb");
  if (!io) {
    return false;
  }
  NodDiscStream stream{io, stream_read_at, stream_length, stream_close};
  NodDiscOptions options{0, 1};
  NodHandle* discHandle = nullptr;
  // The library closes the stream itself when opening fails.
  if (nod_disc_open_stream(&stream, &options, &discHandle) != NOD_RESULT_OK || !discHandle) {
    release_image();
    return false;
  }

  DiscState& d = disc();
  NodHandle* partition = nullptr;
  bool partitionOk = nod_disc_open_partition_kind(discHandle, NOD_PARTITION_KIND_DATA, nullptr, &partition) ==
                         NOD_RESULT_OK &&
                     partition;
  {
    std::lock_guard lock(fst().mutex);
    // Stored even when the partition failed to open, so release_image can free the disc through
    // wholeDisc.
    d.disc = discHandle;
    d.wholeDisc = new CommandDataNod(discHandle);
    d.partition = partitionOk ? partition : nullptr;
  }
  if (!partitionOk) {
    release_image();
    return false;
  }

  NodDiscHeader header{};
  if (nod_disc_header(discHandle, &header) == NOD_RESULT_OK) {
    std::memcpy(&d.diskId, header.bytes, 10);
    std::memcpy(d.gameCode, header.bytes, 4);
  }
  NodPartitionMeta meta{};
  // The size is handed out as a signed 32-bit number, so a larger executable is left unset;
  // opening continues without it.
  if (nod_partition_meta(partition, &meta) == NOD_RESULT_OK && meta.raw_dol &&
      meta.raw_dol_size <= static_cast<uint64_t>(INT32_MAX)) {
    d.mainDol = meta.raw_dol;
    d.mainDolSize = static_cast<int32_t>(meta.raw_dol_size);
  }

  if (!rebuild_fst()) {
    release_image();
    return false;
  }
  {
    std::lock_guard lock(fst().mutex);
    fst().currentDir = 0;
    fst().currentPath = "/";
  }
  d.open = true;
  // Started last, so no queued command meets a half-filled state.
  start_worker();
  return true;
}

extern "C" void easel_dvd_close_image(void) {
  stop_worker();
  release_image();
}

// The pointer is borrowed and must not be used after the image is released. Without an executable
// the result is null and the size, if wanted, is 0.
extern "C" const uint8_t* easel_dvd_main_dol(int32_t* size) {
  DiscState& d = disc();
  std::lock_guard lock(fst().mutex);
  if (!d.partition || !d.mainDol) {
    if (size) {
      *size = 0;
    }
    return nullptr;
  }
  if (size) {
    *size = d.mainDolSize;
  }
  return d.mainDol;
}

// Points into the static state, so the pointer outlives the image; release_image does not clear
// these bytes.
const char* easel::dvd::disc_game_code() { return disc().gameCode; }
