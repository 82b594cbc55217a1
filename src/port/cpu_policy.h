// Thread kinds and the CPU policy applied to the program's time-critical threads.
#pragma once

#include <cstdint>

namespace port {

// The kind a thread declares at the start of its body.
enum class ThreadKind : uint8_t { Host = 0, RenderWorker = 1, Fifo = 2, Guest = 3, Timer = 4, Audio = 5 };

// Reads the policy switches from the environment; once, on the main thread, before the graphics layer.
void applyCpuPolicy();
// Declares the calling thread's kind and applies its priority; logs once per kind. Never fails.
void applyThreadPolicy(ThreadKind kind);
// Same, with the kind as its number (0 host .. 5 audio); other numbers are ignored.
void applyThreadPolicy(uint8_t kind);
// One sample of the processor class the calling thread runs on (hybrid processors only).
void sampleCpuClass();
// Once per display frame on the main thread.
void cpuPolicyTick();
// The calling thread's declared kind, or -1.
int currentThreadKind();

} // namespace port
