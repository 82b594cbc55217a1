// The frame capture's environment switches and diagnostic files, read once at start-up, and the
// interpolation's clock epoch.
#pragma once

#include "recomp/ctx.h"

#include <cstdio>

namespace recomp::interp {

struct CaptureSwitches {
    int test = 0;                 // TK_INTERP_TEST: 0 off, else at least 1 (interpTestSteps)
    bool trace = false;           // TK_INTERP_TRACE
    bool arraysOff = false;       // TK_INTERP_ARRAYS begins with "0": tapes keep live array addresses
    // TK_TAG_LOG: a path, a comma, the first frame, optionally a comma and the last frame.
    std::FILE* tagLog = nullptr;
    u32 tagFirst = 0, tagLast = 0;
    bool tagChains = false;       // TK_TAG_LOG_CHAINS
    // TK_INTERP_DRAWS: the first frame, optionally a comma and the last.
    bool draws = false;
    u32 drawsFirst = 0, drawsLast = 0;
    // TK_TRACK_LOG: a path, optionally a radius and a pixel threshold after commas.
    float trackRadius = 300.0f, trackPixels = 3.0f;
};
const CaptureSwitches& captureSwitches();
// TK_INTERP_TEST's value as a step count: 0 (off) for no value, an empty one, one that does not
// begin with a number, and numbers below 1; at least 1 otherwise (1 for 1, n for n >= 2).
int interpTestSteps(const char* value);

// Steady-clock nanoseconds.
s64 steadyNanos();
// Microseconds and seconds from the interpolation's epoch (taken when the program's static data
// was initialised) to ns.
double microsSinceEpoch(s64 ns);
double secondsSinceEpoch(s64 ns);
// Microseconds since mark; mark moves to now.
s32 elapsedMicros(s64& mark);

// The TK_INTERP_JUDDER file (records), each write under its own mutex; nothing when not open.
bool judderTraceOpen();
void judderTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The TK_JUDDER_LOG file.
bool judderLogOpen();
void judderLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The TK_TRACK_LOG file.
bool trackLogOpen();
void trackLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Flush the three files under their mutexes.
void flushJudderTrace();
void flushJudderLog();
void flushTrackLog();

namespace testing {
// Closes the files and reads every switch again from the environment.
void rereadCaptureSwitches();
} // namespace testing

} // namespace recomp::interp
