// Internal state of the disc reader: data sources, the open image and the command queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "easel/dvd/dvd.h"
#include "easel/dvd/fst.h"
#include "easel/log.h"
#include "nod/nod.h"

namespace easel::dvd {

inline constexpr LogModule Log{"easel::dvd"};

/// Where a file's bytes come from.
class CommandDataBase {
public:
  virtual ~CommandDataBase() = default;
  /// Count read, 0 at the end, negative on error.
  virtual int64_t read(void* buffer, uint64_t length) = 0;
  /// New position, negative on error; whence 0 is from the start.
  virtual int64_t seek(int64_t offset, int32_t whence) = 0;
};

/// A disc, partition or file handle of the disc-image library.
class CommandDataNod final : public CommandDataBase {
public:
  explicit CommandDataNod(NodHandle* handle) : handle_(handle) {}
  ~CommandDataNod() override { nod_free(handle_); }
  int64_t read(void* buffer, uint64_t length) override { return nod_read(handle_, buffer, length); }
  int64_t seek(int64_t offset, int32_t whence) override { return nod_seek(handle_, offset, whence); }

private:
  NodHandle* handle_;
};

/// An overlay file served through the installed overlay callbacks.
class CommandDataOverlay final : public CommandDataBase {
public:
  CommandDataOverlay(const EaselDvdOverlayCallbacks& callbacks, void* handle)
      : callbacks_(callbacks), handle_(handle) {}
  ~CommandDataOverlay() override;
  int64_t read(void* buffer, uint64_t length) override;
  int64_t seek(int64_t offset, int32_t whence) override;

private:
  EaselDvdOverlayCallbacks callbacks_;
  void* handle_;
};

/// The open image.
struct DiscState {
  NodHandle* disc = nullptr;
  NodHandle* partition = nullptr;
  /// Reads of blocks without a source go to the whole disc.
  CommandDataNod* wholeDisc = nullptr;
  DVDDiskID diskId{};
  /// Game code of the last disc opened, for the memory cards; kept when the image is released.
  char gameCode[5]{};
  /// main.dol as taken once at open, so every caller sees the same bytes while the image is open.
  const uint8_t* mainDol = nullptr;
  int32_t mainDolSize = 0;
  std::atomic<bool> open{false};
  uint32_t autoInvalidation = 1;
  uint32_t autoFatalMessaging = 0;
  DVDLowCallback lowCallback = nullptr;
};

DiscState& disc();

/// The overlay callbacks installed, or null.
const EaselDvdOverlayCallbacks* overlay_callbacks();

/// The command queue and its worker.
struct CommandQueue {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<DVDCommandBlock*> queue;
  DVDCommandBlock* current = nullptr;
  DVDCommandBlock* cancelRequested = nullptr;
  std::thread worker;
  std::thread::id workerId;
  bool running = false;
  bool stop = false;
};

CommandQueue& queue();

// Atomic access to the plain fields of a block.
inline int32_t load_state(const DVDCommandBlock* b) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(b->state)).load();
}
inline void store_state(DVDCommandBlock* b, int32_t s) { std::atomic_ref<int32_t>(b->state).store(s); }
inline uint32_t load_transferred(const DVDCommandBlock* b) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(b->transferredSize)).load();
}
inline void store_transferred(DVDCommandBlock* b, uint32_t n) {
  std::atomic_ref<uint32_t>(b->transferredSize).store(n);
}

/// State that belongs to a result: -6 canceled, -2 ignored, other negatives failed, else finished.
int32_t result_state(int32_t result);
/// Stores the result's state and the transferred count.
void set_result(DVDCommandBlock* block, int32_t result, uint32_t transferred);
/// Fills a block for a command and marks it busy.
void prepare_command(DVDCommandBlock* block, uint32_t command, void* addr, uint32_t length, uint32_t offset,
                     DVDCBCallback callback);
/// Prepares and enqueues a command.
void submit_command(DVDCommandBlock* block, uint32_t command, void* addr, uint32_t length, uint32_t offset,
                    DVDCBCallback callback);
/// Hands a prepared block to the worker, or runs it on this thread when no worker runs.
void enqueue_command(DVDCommandBlock* block);
void worker_main();
void execute_command(DVDCommandBlock* block);
/// Reads `length` bytes at `offset`; the result is the count or -1, `transferred` the count.
int32_t read_fully(CommandDataBase* source, void* buffer, uint32_t length, uint32_t offset, uint32_t& transferred);
/// Waits until the block's command has ended (only while the worker runs).
void wait_command(DVDCommandBlock* block);
/// Runs a prepared block's command to its end: through the queue, or at once when the caller
/// is the worker (which alone uses the sources while it runs a command).
void run_command(DVDCommandBlock* block);
void cancel_command(DVDCommandBlock* block);
void cancel_all();
/// Takes the block out of the queue (callback -6) or waits for it to finish executing.
void cancel_or_wait(DVDCommandBlock* block);
/// True while the block is queued or executing.
bool is_pending(const DVDCommandBlock* block);
void start_worker();
void stop_worker();
void release_image();

} // namespace easel::dvd
