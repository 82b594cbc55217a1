// The optional guest call trace (TK_TRACE) and its host stack guard.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

enum class TraceMode { Off, Ring, List, All };

// Reads TK_TRACE; once at start-up, before the game module is loaded.
void initTrace();
TraceMode traceMode();

// Called on every translated function entry while g_traceOn.
void trace_enter(u32 addr, Ctx& c);

// While tracing: the calling thread's last guest calls on the error stream.
void printRecentGuestCalls();

struct GuestCall {
    u32 fn; // guest function entered
    u32 lr; // lr at entry
};

// The calling host thread's recorded calls, newest first; returns how many
// were copied (at most 64, none while tracing is off).
u32 recentGuestCalls(GuestCall* out, u32 max);

} // namespace recomp
