// File, directory and path entry points of the DVD interface.
#include <algorithm>
#include <cstring>

#include "easel/dvd/dvd_state.h"

using namespace easel::dvd;

namespace {

// Resolves paths and entry numbers through the shared table, and turns file reads and seeks into
// commands for the worker queue. Opening a file attaches a data source, overlay or disc, to the
// record's command block, and DVDClose deletes it. The blocking calls submit the asynchronous one,
// wait, and translate the block's final state into a result. File callbacks get their record by
// casting the block back, which works only while `cb` stays the first member of DVDFileInfo.
DVDFileInfo* file_of(DVDCommandBlock* block) { return reinterpret_cast<DVDFileInfo*>(block); }

void file_callback_thunk(int32_t result, DVDCommandBlock* block) {
  DVDFileInfo* file = file_of(block);
  if (file->callback) {
    file->callback(result, file);
  }
}

// `size` must be at least 1, or `size - 1` wraps around; both callers refuse 0. With size 4,
// "/data/" becomes "/da" plus the terminator.
void copy_cut(const std::string& text, char* buffer, uint32_t size) {
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

} // namespace

extern "C" {

void DVDInit(void) {}

int32_t DVDConvertPathToEntrynum(const char* path) {
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  return resolve_path(t, path);
}

// Each of the two calls takes the table mutex itself. It is not recursive, so it must not be held
// across them.
bool DVDOpen(const char* path, DVDFileInfo* file) {
  int32_t entryNum = DVDConvertPathToEntrynum(path);
  if (entryNum < 0) {
    return false;
  }
  return DVDFastOpen(entryNum, file);
}

bool DVDFastOpen(int32_t entryNum, DVDFileInfo* file) {
  if (!file) {
    return false;
  }
  // Zeroing a record whose command is still queued would corrupt the queue and lose its source.
  if (is_pending(&file->cb)) {
    Log.report(EASEL_LOG_ERROR, "DVDFastOpen on a file record whose command is still pending");
    return false;
  }
  DiscState& d = disc();
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  int32_t index = table_index(t, entryNum);
  if (!d.open || index < 0 || !d.partition) {
    return false;
  }
  const FstEntry& entry = t.entries[index];
  if (entry.isDir) {
    return false;
  }
  // This also drops any source pointer without deleting it, so an open record has to go through
  // DVDClose before it is reused.
  std::memset(static_cast<void*>(file), 0, sizeof(*file));
  file->length = entry.sizeOrNext;
  CommandDataBase* source = nullptr;
  if (entry.isOverlay) {
    const EaselDvdOverlayCallbacks* callbacks = overlay_callbacks();
    // Runs with the table mutex held, so the callback must not call back into path or directory
    // functions.
    void* handle = callbacks && callbacks->open ? callbacks->open(entry.overlayUser, entry.sizeOrNext) : nullptr;
    if (!handle) {
      return false;
    }
    source = new CommandDataOverlay(*callbacks, handle);
  } else {
    NodHandle* handle = nullptr;
    // A disc file's entry number is its index in the partition's own table, so it can go straight
    // to the library even though sorting moved its table index.
    if (nod_partition_open_file(d.partition, static_cast<uint32_t>(entry.entryNum), &handle) != NOD_RESULT_OK ||
        !handle) {
      return false;
    }
    source = new CommandDataNod(handle);
  }
  file->cb.source = source;
  store_state(&file->cb, DVD_STATE_END);
  return true;
}

bool DVDClose(DVDFileInfo* file) {
  if (!file) {
    return false;
  }
  // The worker may still be reading through the source, so the command has to end before the
  // delete. Clearing the pointer makes a second close harmless.
  cancel_or_wait(&file->cb);
  delete file->cb.source;
  file->cb.source = nullptr;
  store_state(&file->cb, DVD_STATE_END);
  return true;
}

bool DVDReadAsyncPrio(DVDFileInfo* file, void* addr, int32_t length, int32_t offset, DVDCallback callback,
                      int32_t) {
  if (!file) {
    return false;
  }
  // Set before submitting, because the command may complete before submit_command returns.
  file->callback = callback;
  submit_command(&file->cb, DVD_COMMAND_READ, addr, static_cast<uint32_t>(length), static_cast<uint32_t>(offset),
                 file_callback_thunk);
  return true;
}

int32_t DVDReadPrio(DVDFileInfo* file, void* addr, int32_t length, int32_t offset, int32_t prio) {
  if (!file) {
    return DVD_RESULT_FATAL_ERROR;
  }
  DVDReadAsyncPrio(file, addr, length, offset, nullptr, prio);
  wait_command(&file->cb);
  int32_t state = load_state(&file->cb);
  if (state == DVD_STATE_CANCELED) {
    return DVD_RESULT_CANCELED;
  }
  if (state != DVD_STATE_END) {
    return DVD_RESULT_FATAL_ERROR;
  }
  // Only a command that ended normally reports its byte count; a canceled one gives -6 and any
  // other state -1.
  return static_cast<int32_t>(load_transferred(&file->cb));
}

bool DVDSeekAsyncPrio(DVDFileInfo* file, int32_t offset, DVDCallback callback, int32_t) {
  if (!file) {
    return false;
  }
  file->callback = callback;
  submit_command(&file->cb, DVD_COMMAND_SEEK, nullptr, 0, static_cast<uint32_t>(offset), file_callback_thunk);
  return true;
}

int32_t DVDSeekPrio(DVDFileInfo* file, int32_t offset, int32_t prio) {
  if (!file) {
    return DVD_RESULT_FATAL_ERROR;
  }
  DVDSeekAsyncPrio(file, offset, nullptr, prio);
  wait_command(&file->cb);
  int32_t state = load_state(&file->cb);
  if (state == DVD_STATE_END) {
    return 0;
  }
  return state == DVD_STATE_CANCELED ? DVD_RESULT_CANCELED : DVD_RESULT_FATAL_ERROR;
}

bool DVDOpenDir(const char* path, DVDDir* dir) {
  int32_t entryNum = DVDConvertPathToEntrynum(path);
  if (entryNum < 0) {
    return false;
  }
  return DVDFastOpenDir(entryNum, dir);
}

bool DVDFastOpenDir(int32_t entryNum, DVDDir* dir) {
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  int32_t index = table_index(t, entryNum);
  if (!dir || index < 0 || !t.entries[index].isDir) {
    return false;
  }
  // The cursor covers a half-open range of table indices: a directory at index 5 whose end is 9
  // lists from 6 up to 8.
  dir->entryNum = entryNum;
  dir->location = static_cast<uint32_t>(index) + 1;
  dir->next = t.entries[index].sizeOrNext;
  return true;
}

bool DVDReadDir(DVDDir* dir, DVDDirEntry* entry) {
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  if (!dir || !entry || dir->location >= dir->next || dir->location >= t.entries.size()) {
    return false;
  }
  const FstEntry& e = t.entries[dir->location];
  entry->entryNum = static_cast<uint32_t>(e.entryNum);
  entry->isDir = e.isDir ? 1 : 0;
  entry->name = e.name.empty() ? nullptr : e.name.c_str();
  // Steps over a subdirectory's contents: one at index 6 with end 9 moves the cursor to 9. The
  // comparison guarantees that the cursor advances.
  uint32_t next = dir->location + 1;
  if (e.isDir && e.sizeOrNext > next) {
    next = e.sizeOrNext;
  }
  dir->location = next;
  return true;
}

bool DVDCloseDir(DVDDir*) { return true; }

void DVDRewindDir(DVDDir* dir) {
  if (!dir) {
    return;
  }
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  int32_t index = table_index(t, dir->entryNum);
  if (index >= 0) {
    dir->location = static_cast<uint32_t>(index) + 1;
  }
}

bool DVDChangeDir(const char* path) {
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  int32_t index = table_index(t, resolve_path(t, path));
  if (index < 0 || !t.entries[index].isDir) {
    return false;
  }
  t.currentDir = static_cast<uint32_t>(index);
  // Rebuilt from the table rather than copied from the argument, so "a/../b" given at the root is
  // stored as "/b/".
  t.currentPath = entry_path(t, index);
  return true;
}

bool DVDGetCurrentDir(char* buffer, uint32_t size) {
  if (!buffer || size == 0) {
    return false;
  }
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  copy_cut(t.currentPath, buffer, size);
  return true;
}

bool DVDConvertEntrynumToPath(int32_t entryNum, char* buffer, uint32_t size) {
  if (!buffer || size == 0) {
    return false;
  }
  buffer[0] = '\0';
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  int32_t index = table_index(t, entryNum);
  if (!disc().open || index < 0) {
    return false;
  }
  std::string path = entry_path(t, index);
  copy_cut(path, buffer, size);
  // True only if the terminator fitted too: a path of 6 characters needs a size of 7. A cut path
  // is still written.
  return path.size() < size;
}

const void* DVDGetFSTFirstEntry(void) {
  FstTable& t = fst();
  std::lock_guard lock(t.mutex);
  // The next rebuild clears the entries, which invalidates this pointer.
  return t.entries.empty() ? nullptr : &t.entries.front();
}

} // extern "C"
