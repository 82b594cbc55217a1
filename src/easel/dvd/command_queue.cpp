// The disc reader's command queue: one worker runs reads and seeks strictly in submission order.
#include <algorithm>

#include "easel/dvd/dvd_state.h"

namespace easel::dvd {
namespace {

// Joins the worker at process exit so no thread outlives the queue.
struct QueueHolder {
  CommandQueue q;
  // The body runs before the member is destroyed, so the mutex and the condition variables still
  // exist while the worker is joined.
  ~QueueHolder() { stop_worker(); }
};

// The caller must hold the mutex, which guards both fields.
bool on_worker(const CommandQueue& q) { return q.running && std::this_thread::get_id() == q.workerId; }

bool remove_queued(CommandQueue& q, const DVDCommandBlock* block) {
  auto it = std::find(q.queue.begin(), q.queue.end(), block);
  if (it == q.queue.end()) {
    return false;
  }
  q.queue.erase(it);
  return true;
}

// Must be called without the mutex, since the callback may submit or cancel commands and would
// lock it again. It runs on the canceling thread, not on the worker.
void finish_canceled(DVDCommandBlock* block) {
  set_result(block, DVD_RESULT_CANCELED, 0);
  if (block->callback) {
    block->callback(DVD_RESULT_CANCELED, block);
  }
}

// After execution (worker or inline): the block is no longer current.
void end_current(CommandQueue& q, DVDCommandBlock* block) {
  {
    std::lock_guard lock(q.mutex);
    q.current = nullptr;
    // Drops a request that came after execute_command had made its check. Left in place, it would
    // cancel the next run of the same block.
    if (q.cancelRequested == block) {
      q.cancelRequested = nullptr;
    }
  }
  // Runs after the callback has returned, so a thread woken here finds the command completely
  // finished.
  q.done.notify_all();
}

} // namespace

CommandQueue& queue() {
  static QueueHolder holder;
  return holder.q;
}

// The two special codes are tested before the sign, so they keep states of their own. A read of
// 2048 bytes gives 2048 and ends as END, and so does a seek with result 0.
int32_t result_state(int32_t result) {
  if (result == DVD_RESULT_CANCELED) {
    return DVD_STATE_CANCELED;
  }
  if (result == DVD_RESULT_IGNORED) {
    return DVD_STATE_IGNORED;
  }
  return result < 0 ? DVD_STATE_FATAL_ERROR : DVD_STATE_END;
}

void set_result(DVDCommandBlock* block, int32_t result, uint32_t transferred) {
  // The state changes last, because it is what tells pollers that the command is over.
  store_transferred(block, transferred);
  store_state(block, result_state(result));
}

// Leaves the block's source as it is; without one, execute_command uses the whole disc.
void prepare_command(DVDCommandBlock* block, uint32_t command, void* addr, uint32_t length, uint32_t offset,
                     DVDCBCallback callback) {
  if (!block) {
    return;
  }
  block->command = command;
  block->addr = addr;
  block->length = length;
  block->offset = offset;
  store_transferred(block, 0);
  block->callback = callback;
  store_state(block, DVD_STATE_BUSY);
}

void submit_command(DVDCommandBlock* block, uint32_t command, void* addr, uint32_t length, uint32_t offset,
                    DVDCBCallback callback) {
  if (!block) {
    return;
  }
  prepare_command(block, command, addr, length, offset, callback);
  enqueue_command(block);
}

void enqueue_command(DVDCommandBlock* block) {
  CommandQueue& q = queue();
  std::unique_lock lock(q.mutex);
  // Tested under the mutex: once stop is set the worker leaves without draining the queue, so a
  // block added then would never run.
  if (q.running && !q.stop) {
    store_state(block, DVD_STATE_WAITING);
    q.queue.push_back(block);
    lock.unlock();
    q.work.notify_one();
    return;
  }
  // No worker: the caller runs the command itself.
  q.current = block;
  store_state(block, DVD_STATE_BUSY);
  // execute_command locks the mutex itself and runs the callback, so it must be free here.
  lock.unlock();
  execute_command(block);
  end_current(q, block);
}

void worker_main() {
  CommandQueue& q = queue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.work.wait(lock, [&] { return q.stop || !q.queue.empty(); });
    // Stop wins over queued commands; stop_worker has already taken those to cancel them.
    if (q.stop) {
      return;
    }
    DVDCommandBlock* block = q.queue.front();
    q.queue.pop_front();
    // Set under the same lock as the removal from the queue, so is_pending never finds the block
    // in neither place.
    q.current = block;
    store_state(block, DVD_STATE_BUSY);
    lock.unlock();
    execute_command(block);
    end_current(q, block);
    lock.lock();
  }
}

// Repeats short reads until the length is reached or the source ends. For 100 bytes with 60
// available, the first read gives 60, the next 0, and the result is 60.
int32_t read_fully(CommandDataBase* source, void* buffer, uint32_t length, uint32_t offset, uint32_t& transferred) {
  transferred = 0;
  // Values from 0x80000000 up turn negative here and are refused, which also keeps the byte count
  // within the signed result.
  if (static_cast<int32_t>(length) < 0 || static_cast<int32_t>(offset) < 0 || !buffer || !source) {
    return DVD_RESULT_FATAL_ERROR;
  }
  if (length == 0) {
    return 0;
  }
  if (source->seek(offset, 0) < 0) {
    return DVD_RESULT_FATAL_ERROR;
  }
  uint32_t remaining = length;
  while (remaining > 0) {
    int64_t n = source->read(static_cast<uint8_t*>(buffer) + transferred, remaining);
    if (n < 0) {
      return DVD_RESULT_FATAL_ERROR;
    }
    if (n == 0) {
      break;
    }
    uint64_t got = std::min<uint64_t>(static_cast<uint64_t>(n), remaining);
    transferred += static_cast<uint32_t>(got);
    if (got >= remaining) {
      break;
    }
    remaining -= static_cast<uint32_t>(got);
  }
  return static_cast<int32_t>(transferred);
}

void execute_command(DVDCommandBlock* block) {
  CommandDataBase* source = block->source ? block->source : disc().wholeDisc;
  int32_t result;
  uint32_t transferred = 0;
  if (block->command == DVD_COMMAND_SEEK) {
    result = source && source->seek(block->offset, 0) >= 0 ? 0 : DVD_RESULT_FATAL_ERROR;
  } else {
    result = read_fully(source, block->addr, block->length, block->offset, transferred);
  }
  CommandQueue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    // A cancel does not interrupt the read; it replaces the result afterwards, although the buffer
    // may already have been filled.
    if (q.cancelRequested == block) {
      q.cancelRequested = nullptr;
      result = DVD_RESULT_CANCELED;
      transferred = 0;
    }
  }
  set_result(block, result, transferred);
  // The result is stored before the callback, and the block is not accessed after it, so the
  // callback may reuse the block.
  if (block->callback) {
    block->callback(result, block);
  }
}

void run_command(DVDCommandBlock* block) {
  CommandQueue& q = queue();
  std::unique_lock lock(q.mutex);
  // On the worker, waiting for the queue would block forever, so a call from a callback runs at
  // once, ahead of the queued commands.
  if (on_worker(q)) {
    lock.unlock();
    execute_command(block);
    return;
  }
  lock.unlock();
  enqueue_command(block);
  wait_command(block);
}

void wait_command(DVDCommandBlock* block) {
  if (!block) {
    return;
  }
  CommandQueue& q = queue();
  std::unique_lock lock(q.mutex);
  if (on_worker(q)) {
    // The command would wait behind the callback that waits for it.
    lock.unlock();
    Log.fatal("A synchronous DVD call was made on the DVD worker thread");
  }
  // Without a worker, enqueue_command has already run the command, so there is nothing to wait
  // for.
  while (q.running) {
    int32_t state = load_state(block);
    // A final state alone is not enough: the block stays current until its callback has returned.
    if (state != DVD_STATE_BUSY && state != DVD_STATE_WAITING && q.current != block) {
      break;
    }
    q.done.wait(lock);
  }
}

namespace {
// Cancels the block while it is queued, or waits for it while the worker runs it;
// false when it is neither (the lock is then still held).
bool cancel_queued_or_wait_running(CommandQueue& q, std::unique_lock<std::mutex>& lock, DVDCommandBlock* block) {
  if (remove_queued(q, block)) {
    lock.unlock();
    finish_canceled(block);
    q.done.notify_all();
    return true;
  }
  // The worker is excluded because it would wait for its own command to end.
  if (q.current == block && !on_worker(q)) {
    q.cancelRequested = block;
    q.done.wait(lock, [&] { return !q.running || q.current != block; });
    return true;
  }
  return false;
}
} // namespace

// Unlike cancel_command, leaves the state of an idle block untouched.
void cancel_or_wait(DVDCommandBlock* block) {
  CommandQueue& q = queue();
  std::unique_lock lock(q.mutex);
  cancel_queued_or_wait_running(q, lock, block);
}

bool is_pending(const DVDCommandBlock* block) {
  CommandQueue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.current == block || std::find(q.queue.begin(), q.queue.end(), block) != q.queue.end();
}

void cancel_command(DVDCommandBlock* block) {
  if (!block) {
    return;
  }
  CommandQueue& q = queue();
  std::unique_lock lock(q.mutex);
  if (cancel_queued_or_wait_running(q, lock, block)) {
    return;
  }
  // The block was neither queued nor running on another thread; it is only marked, without a
  // callback.
  store_state(block, DVD_STATE_CANCELED);
  lock.unlock();
  q.done.notify_all();
}

void cancel_all() {
  CommandQueue& q = queue();
  std::deque<DVDCommandBlock*> taken;
  bool waitForCurrent = false;
  {
    std::lock_guard lock(q.mutex);
    // Taking the whole queue at once lets the callbacks run without the lock. Commands they submit
    // go into the emptied queue and are not canceled by this loop.
    taken.swap(q.queue);
    if (q.current && !on_worker(q)) {
      q.cancelRequested = q.current;
      waitForCurrent = true;
    }
  }
  for (DVDCommandBlock* block : taken) {
    finish_canceled(block);
  }
  q.done.notify_all();
  if (waitForCurrent) {
    std::unique_lock lock(q.mutex);
    q.done.wait(lock, [&] { return !q.running || !q.current; });
  }
}

void start_worker() {
  CommandQueue& q = queue();
  std::lock_guard lock(q.mutex);
  if (q.running) {
    return;
  }
  q.stop = false;
  // A worker that stopped itself from a callback was detached; a joinable one has ended.
  if (q.worker.joinable()) {
    q.worker.join();
  }
  // The new thread first locks the mutex held here, so it cannot run a command before workerId and
  // running are set.
  q.worker = std::thread(worker_main);
  q.workerId = q.worker.get_id();
  q.running = true;
}

void stop_worker() {
  CommandQueue& q = queue();
  std::deque<DVDCommandBlock*> taken;
  bool self;
  {
    std::lock_guard lock(q.mutex);
    if (!q.running) {
      return;
    }
    q.stop = true;
    taken.swap(q.queue);
    self = std::this_thread::get_id() == q.workerId;
    if (self) {
      q.running = false;
      // A thread cannot join itself. It is detached and leaves worker_main at its next stop check,
      // after the callback returns.
      q.worker.detach();
    } else if (q.current) {
      q.cancelRequested = q.current;
    }
  }
  for (DVDCommandBlock* block : taken) {
    finish_canceled(block);
  }
  q.done.notify_all();
  if (self) {
    return;
  }
  q.work.notify_all();
  q.worker.join();
  {
    std::lock_guard lock(q.mutex);
    q.running = false;
  }
  // Wakes waiters again, now that they can see running as false.
  q.done.notify_all();
}

} // namespace easel::dvd
