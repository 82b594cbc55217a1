// Present timing: when each frame was submitted, presented and finished by the GPU, for frame pacing.
#pragma once

#include "easel/easel.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace easel::present_timing {

/// Records a frame's times after its present step (render worker); waits for the GPU when on.
void record(uint64_t frame, uint64_t submit_ns, uint64_t present_ns);
/// Stops and joins the waiter (shutdown); waits then return without blocking.
void stop();

namespace detail {
/// Records with a completion test of the caller's in place of the queue's work-done future.
void record_with(uint64_t frame, uint64_t submit_ns, uint64_t present_ns, std::function<bool()> gpu_done);
/// Replaces the clock the waiter measures its 5 s against (null: the steady clock).
void set_clock(int64_t (*now_ns)());
/// Back to the state at start (tests): stopped waiter, empty ring and queue, counts 0, recording off.
void reset();
} // namespace detail

} // namespace easel::present_timing
