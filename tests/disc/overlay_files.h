// In-memory overlay files for the disc reader's tests; a file can hold its reads at a gate.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "easel/dvd/fst.h"

namespace disctest {

// Serves overlay reads from memory and can stop a read midway, so a test can keep the disc worker
// busy for as long as it likes. Opening hands out a handle with its own position; reads and seeks
// move that position, and closing frees it. Handles point into the list of files, so the list must
// not be changed while one is open. The mutex guards the gate and the counters, and one condition
// variable serves both the held reads and the test waiting for them.
struct OverlayStore {
  struct File {
    std::vector<uint8_t> data;
    bool gated = false;
  };
  struct Handle {
    File* file;
    uint64_t pos = 0;
  };

  std::vector<File> files;
  std::mutex mutex;
  std::condition_variable cv;
  bool gateOpen = true;
  int readsWaiting = 0;
  int opens = 0;
  int closes = 0;

  static OverlayStore& get() {
    static OverlayStore store;
    return store;
  }

  // Installs the callbacks; the user value of a registered file is its index in `files`.
  static void install() {
    EaselDvdOverlayCallbacks cb{};
    cb.open = [](uint64_t user, uint32_t) -> void* {
      OverlayStore& s = get();
      std::lock_guard lock(s.mutex);
      // Counts attempts, so an index out of range is counted although it yields no handle.
      ++s.opens;
      return user < s.files.size() ? new Handle{&s.files[user]} : nullptr;
    };
    cb.close = [](void* h) {
      OverlayStore& s = get();
      {
        std::lock_guard lock(s.mutex);
        ++s.closes;
      }
      delete static_cast<Handle*>(h);
    };
    cb.read = [](void* h, void* out, uint64_t length) -> int64_t {
      auto* handle = static_cast<Handle*>(h);
      OverlayStore& s = get();
      if (handle->file->gated) {
        std::unique_lock lock(s.mutex);
        // Counted and announced before blocking, so the test learns that the read has arrived. The
        // wait then releases the mutex, which lets the gate be opened.
        ++s.readsWaiting;
        s.cv.notify_all();
        s.cv.wait(lock, [&] { return s.gateOpen; });
        --s.readsWaiting;
      }
      const auto& data = handle->file->data;
      if (handle->pos >= data.size()) {
        return 0;
      }
      // Cut to what is left: at position 40 of 50 bytes, a request for 32 copies 10.
      uint64_t n = std::min<uint64_t>(length, data.size() - handle->pos);
      std::memcpy(out, data.data() + handle->pos, n);
      handle->pos += n;
      return static_cast<int64_t>(n);
    };
    cb.seek = [](void* h, int64_t offset, int32_t whence) -> int64_t {
      auto* handle = static_cast<Handle*>(h);
      // Only offsets from the start are accepted. One past the end is allowed, and the next read
      // then returns 0.
      if (whence != 0 || offset < 0) {
        return -1;
      }
      handle->pos = static_cast<uint64_t>(offset);
      return offset;
    };
    easel_dvd_overlay_callbacks(&cb);
  }

  void closeGate() {
    std::lock_guard lock(mutex);
    gateOpen = false;
  }
  void openGate() {
    {
      std::lock_guard lock(mutex);
      gateOpen = true;
    }
    // Wakes every waiter, since held reads and a waiting test share the condition variable.
    cv.notify_all();
  }
  // Waits until a gated read is held at the gate.
  void waitForHeldRead() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return readsWaiting > 0; });
  }
};

} // namespace disctest
