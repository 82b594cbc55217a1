// Where the main thread is (phase and heartbeat), the hang watchdog that reads it, and hang reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace port {

// Adds detail text to a hang report; with mark set it only remembers where the stall began.
using HangDetailsFn = void (*)(char* buffer, size_t size, bool mark);

// The main thread's current step; a static text (kept by pointer) or null when not watched.
void setPhase(const char* phase);
// The current phase ("startup" until the first setPhase).
const char* currentPhase();

// While it lives the main thread waits on the player (a modal message box), which is no hang: the
// thread is not watched, and its phase comes back when the wait ends.
class PlayerWait {
public:
    PlayerWait() : saved_(currentPhase()) { setPhase(nullptr); }
    ~PlayerWait() { setPhase(saved_); }
    PlayerWait(const PlayerWait&) = delete;
    PlayerWait& operator=(const PlayerWait&) = delete;

private:
    const char* saved_;
};
// Counts one main-loop iteration (or setup frame).
void mainLoopHeartbeat();
uint64_t heartbeatCount();
// Set once at start-up.
void setHangDetailsCallback(HangDetailsFn fn);

// One "[hang]" report from the main thread; dump asks for all thread stacks (first two such reports only).
void reportHang(const char* text, bool dump);
// stderr (flushed) and the run log.
void writeDiagnostic(const char* text);

// Starts the detached watchdog thread (TK_HANG_DUMP gives the dump seconds).
void startHangWatchdog();

// The watchdog's stall logic, one call per second of the watchdog thread.
class HangWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    using DumpFn = void (*)(const char* title);

    HangWatchdog(int dumpSeconds, Clock::time_point start);
    // One second passed; now gives the "s after start" figure of the lines.
    void tick(Clock::time_point now);
    // Replaces the stack dump (tests).
    void setDumpFunction(DumpFn fn) { dump_ = fn; }

private:
    int dumpSeconds_;
    Clock::time_point start_;
    uint64_t prev_;
    int stalled_ = 0;
    const char* reported_ = nullptr;
    DumpFn dump_;
};

// The thread body: sleeps one second between ticks, forever.
[[noreturn]] void hangWatchdogThread(int dumpSeconds, HangWatchdog::Clock::time_point start);

namespace testing {
// Phase "startup", heartbeat 0, no callback, dump counter 0.
void resetHangState();
} // namespace testing

} // namespace port
