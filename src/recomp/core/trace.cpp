// The guest call trace (TK_TRACE): per-thread and per-context call rings,
// the listed-function log and the host stack guard.
#include "recomp/core/trace.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "port/log_line.h"
#include "recomp/log.h"

namespace recomp {

// Records guest function entries while tracing is on, so a report can show what led up to it.
// initTrace picks the mode from TK_TRACE and sets g_traceOn, which translated code tests before
// calling trace_enter. That call writes the context's ring and the host thread's ring in every
// mode, checks the remaining host stack, then logs the entry if the mode asks for it. The two
// readers walk only the calling thread's ring, so they need no lock.
bool g_traceOn = false;

namespace {

constexpr u32 kThreadRing = 64;
// Fatal when less than this much host stack is left: enough for the report.
constexpr uintptr_t kStackReserve = 0x20000;

TraceMode s_mode = TraceMode::Off;
std::unordered_set<u32> s_addresses;

// count is the total of entries, not a slot; the slot is count % kThreadRing. low stays 0 when the
// stack limits are unknown.
struct ThreadTrace {
    u32 count = 0;
    u32 fn[kThreadRing] = {};
    u32 lr[kThreadRing] = {};
    bool haveLimits = false;
    uintptr_t low = 0;
    uintptr_t high = 0;
};

thread_local ThreadTrace t_trace;

void askStackLimits(ThreadTrace& t) {
    // Set before asking, so a failure is not retried on every call; low then stays 0 and the stack
    // guard is off for this thread.
    t.haveLimits = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        t.low = reinterpret_cast<uintptr_t>(addr);
        t.high = t.low + size;
    }
    pthread_attr_destroy(&attr);
}

} // namespace

void initTrace() {
    s_mode = TraceMode::Off;
    s_addresses.clear();
    g_traceOn = false;
    const char* env = std::getenv("TK_TRACE");
    if (!env || !*env) return;
    if (std::strcmp(env, "ring") == 0) {
        s_mode = TraceMode::Ring;
    } else if (std::strcmp(env, "all") == 0) {
        s_mode = TraceMode::All;
    } else {
        s_mode = TraceMode::List;
        std::string text = env;
        size_t pos = 0;
        while (true) {
            size_t comma = text.find(',', pos);
            std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            // Base 16 takes pieces with or without 0x; a piece with no hex digits becomes address
            // 0.
            s_addresses.insert(static_cast<u32>(std::strtoul(piece.c_str(), nullptr, 16)));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    g_traceOn = true;
}

TraceMode traceMode() { return s_mode; }

void trace_enter(u32 addr, Ctx& c) {
    c.lastFn = addr;
    c.ring[c.ringPos % 32] = addr;
    c.ringPos++;

    // Recorded before the stack check, so the ring already holds this call if fatal is reached.
    ThreadTrace& t = t_trace;
    t.fn[t.count % kThreadRing] = addr;
    t.lr[t.count % kThreadRing] = c.lr;
    t.count++;

    if (!t.haveLimits) askStackLimits(t);
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The stack grows down towards low, so the room left is here - low.
    if (t.low && here < t.low + kStackReserve)
        fatal("host stack exhausted (%zu KiB used; runaway guest recursion?) guest r1=%08X",
              static_cast<size_t>((t.high - here) / 1024), c.r[1]);

    if (s_mode == TraceMode::All || (s_mode == TraceMode::List && s_addresses.count(addr)))
        log("[trace] %08X lr %08X r3 %08X r4 %08X r5 %08X", addr, c.lr, c.r[3], c.r[4], c.r[5]);
}

void printRecentGuestCalls() {
    if (!g_traceOn) return;
    const ThreadTrace& t = t_trace;
    port::detail::logLine("last guest calls on this thread (oldest first):", true);
    u32 n = t.count < kThreadRing ? t.count : kThreadRing;
    // With count 70, n is 64 and i runs from 6 to 69: slots 6 to 63, then 0 to 5.
    for (u32 i = t.count - n; i != t.count; i++) {
        char line[48];
        std::snprintf(line, sizeof line, "  %08X (from %08X)", t.fn[i % kThreadRing], t.lr[i % kThreadRing]);
        port::detail::logLine(line, true);
    }
}

u32 recentGuestCalls(GuestCall* out, u32 max) {
    if (!g_traceOn) return 0;
    const ThreadTrace& t = t_trace;
    u32 n = t.count < kThreadRing ? t.count : kThreadRing;
    if (n > max) n = max;
    for (u32 i = 0; i < n; i++) {
        // With count 70, i = 0 gives slot 69 % 64 = 5, the latest entry.
        u32 slot = (t.count - 1 - i) % kThreadRing;
        out[i] = {t.fn[slot], t.lr[slot]};
    }
    return n;
}

} // namespace recomp
