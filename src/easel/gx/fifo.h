// The command FIFO: one growable buffer of the GX command stream, its publish/process/drain cycle, the
// processing thread, and the per-thread recorders that redirect writes into a caller's buffer.
#pragma once

#include <atomic>
#include <cstdint>

namespace easel::gx::fifo {

inline constexpr uint8_t kModeInline = 1;
inline constexpr uint8_t kModeThread = 2;
inline constexpr uint32_t kInitialCapacity = 65536;

/// A thread's redirect of its writes into a caller's buffer.
struct Recorder {
  uint8_t active;
  uint8_t overflow;
  uint8_t* data; ///< not owned
  uint32_t capacity;
  uint32_t size;
  uint32_t command_start; ///< offset of a command still being written (`begin_command`); kNoCommand when none
};
inline constexpr uint32_t kNoCommand = UINT32_MAX;

/// Called when the processor meets the draw-done token.
using DrawDoneCallback = void (*)();
/// Processes one block: returns the bytes consumed in the low 32 bits and bit 32 when the block ended
/// at a draw-done token.
using Consumer = uint64_t (*)(const uint8_t* data, uint32_t size, uint64_t stream_position);

/// Stops the thread, (re)allocates the buffer, resets every position, reads EASEL_FIFO_INLINE and
/// EASEL_FIFO_DELAY_US, clears this thread's recorder and starts the thread in thread mode.
void init();
/// Stops and joins the thread after everything published was processed.
void shutdown();
void begin_frame();
void end_frame();

/// Appends bytes, growing the buffer (the writers' slow path).
void write_data(const void* data, uint32_t count);
/// Overwrites four bytes at a buffer offset, big-endian; false, nothing written, when the bytes are
/// already published (the processor may have read them). Fatal for an offset outside the buffer.
bool patch_u32(uint32_t offset, uint32_t value);
/// The same inside this thread's active recording (offset in the recorder's buffer); a patch past what
/// the recorder holds (after an overflow) is dropped.
void patch_recording_u32(uint32_t offset, uint32_t value);
/// Publishes everything written (inside a frame, while this thread is not recording), up to the start
/// of a command still being written.
void publish();
/// Marks the write end as the start of a command whose bytes are still to come (a draw between its
/// header and its end): no publish or drain hands the processor anything from here on until
/// `end_command`. While this thread records, the mark is the recorder's own.
void begin_command();
/// The command this thread began with `begin_command` is whole (or will never be: its batch ended).
void end_command();
/// Offset of the unfinished command in this thread's current write target (its active recorder, else
/// the FIFO buffer); kNoCommand when that target holds none.
uint32_t command_offset();
/// Removes the unfinished command's bytes from the current write target and clears its mark (a cut of
/// the target moves the command whole elsewhere, or the command is dropped).
void drop_command();
/// The first byte of this thread's current write target.
const uint8_t* target_data();
/// Publishes at the end of a draw.
void publish_after_draw();
/// Runs the consumer until `processed` reaches target.
void process(uint64_t target, std::memory_order order);
/// Publishes, waits until everything is processed and rebases the buffer; a command still being written
/// stays in the buffer unprocessed, and the buffer is then not rebased.
void drain();
/// Appends recorded bytes and publishes.
void replay(const uint8_t* data, uint32_t count);
/// Rebases when nothing published is pending.
void clear_buffer();

DrawDoneCallback set_draw_done_callback(DrawDoneCallback callback);
void on_draw_done();

/// The write end: base + length.
uint64_t stream_position();
uint64_t processed_position();
uint64_t published_position();
const uint8_t* buffer();
uint32_t buffer_size();
uint32_t buffer_capacity();
uint8_t mode();

void begin_record(uint8_t* data, uint32_t capacity);
/// Ends recording; returns the size padded to a multiple of 32, never more than the buffer holds
/// (a padded size past the capacity counts as an overflow).
uint32_t end_record();
uint8_t last_record_overflowed();
/// Joins the recording thread's recorder (join) or returns to this thread's own; returns the pointer set.
Recorder* share_recording(uint8_t join);
uint8_t is_recording();
uint32_t record_size();

/// Replaces the block consumer (null: the command-stream processor). Call while no thread processes.
void set_consumer(Consumer consumer);

namespace detail {

/// The FIFO's buffer fields that the inline writers touch; written only by the one writing thread.
struct WriteBuffer {
  uint8_t* data;
  std::atomic<uint32_t> length; ///< read by the processing thread's range check
  uint32_t capacity;
};
extern WriteBuffer g_buffer;
extern thread_local constinit Recorder t_own_recorder;
extern thread_local constinit Recorder* t_current_recorder;

inline Recorder& current_recorder() { return t_current_recorder ? *t_current_recorder : t_own_recorder; }

} // namespace detail

} // namespace easel::gx::fifo
