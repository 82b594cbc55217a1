// The command-stream processor: one block of the stream turned into register loads, draws and extension
// commands, with malformed commands reported and skipped.
#pragma once

#include "easel/gx/reader.h"

#include <cstdint>
#include <string>

namespace easel::gx {

/// What the malformed-command callback receives (valid only during the call).
struct MalformedCommandInfo {
  const char* what;
  uint64_t streamPosition;
  uint32_t offset;
  uint32_t blockSize;
  uint32_t skipped;
  uint8_t resynchronized; ///< 1: processing resumed inside the block; 0: the rest was dropped
  uint32_t errorCount;
  const uint8_t* before;
  uint32_t beforeLength;
  const uint8_t* at;
  uint32_t afterLength;
};

using MalformedCommandCallback = void (*)(const MalformedCommandInfo* info);
/// Steady-clock nanoseconds; replaceable so tests can drive the error-rate rule.
using StreamClock = uint64_t (*)();

/// Processes one block; returns the bytes consumed in the low 32 bits and bit 32 when the block ended
/// at a draw-done token. A block of size 0 returns 0.
uint64_t process_stream(const uint8_t* data, uint32_t size, uint64_t stream_position);

/// Reports a malformed command at `offset` and returns where processing resumes (size: rest dropped).
uint64_t report_stream_error(const uint8_t* data, uint64_t size, uint64_t offset, const char* description);
/// The first offset from `start` from which a chain of well-formed commands follows.
uint64_t find_resync_point(const uint8_t* data, uint64_t size, uint64_t start);
/// Length of a well-formed command at `offset`, or 0; `weight` says how much it counts for a resync.
uint64_t probe_command(const uint8_t* data, uint64_t size, uint64_t offset, uint32_t& weight);

void set_malformed_command_callback(MalformedCommandCallback callback);
/// Reads the u16 vertex count and decodes the draw's vertices.
void execute_draw_opcode(uint8_t opcode, Reader& reader);

/// Replaces the clock of the error-rate rule (null: the steady clock).
void set_stream_clock(StreamClock clock);
/// Resets the error counters, the ring and the limit (re-read from EASEL_FIFO_ERROR_LIMIT), for tests.
void reset_stream_errors();
/// Forgets the stream range of foreign display lists (stream positions restart with the FIFO).
void reset_stream_positions();
/// Malformed commands since start-up.
uint32_t stream_error_count();

/// Reports a well-formed command that is not carried out (a draw the shaders cannot read, a host-only
/// command in a foreign display list): a warning, in detail for the first ten and then at most once a
/// second. Such commands never count toward the malformed-command limit.
void report_refused_command(const std::string& what);
/// Reports a CP load of an array-base register, which sets nothing (array data arrives through
/// GX_EASEL_LOAD_ARRAYBASE): an error, rate-limited as refused commands are.
void report_array_base_load();
/// Commands refused since start-up (or the last reset_stream_errors).
uint32_t refused_command_count();

} // namespace easel::gx
