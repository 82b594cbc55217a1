// Where the main thread is (phase and heartbeat), the hang watchdog that reads it, and hang reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace port {

// Adds detail text to a hang report; with mark set it only remembers where the stall began.
using HangDetailsFn = void (*)(char* buffer, size_t size, bool mark);

// The main thread's current step; a static text (kept by pointer) or null when not watched.
void setPhase(const char* phase);
// The current phase ("startup" until the first setPhase).
const char* currentPhase();

// While it lives a box waits on the player, and the main thread may wait on it, which is no hang: the
// main thread is not watched, and its phase comes back when the wait ends. A stall reported before
// the box stands until the main loop goes on.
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
// The program is about to exit: the watchdog started above says the end of a stall it reported
// (see HangWatchdog::exiting) and reports nothing after.
void endHangWatch();

// The watchdog's stall logic, one call per second of the watchdog thread.
class HangWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    using DumpFn = void (*)(const char* title);

    HangWatchdog(int dumpSeconds, Clock::time_point start);
    // One second passed; now gives the "s after start" figure of the lines.
    void tick(Clock::time_point now);
    // The program exits now, between two ticks: a reported stall is said to have ended, as
    // "continued" when the main loop went on since the last tick, else as the end of the run (a
    // stall in the shutdown, which has no loop to return to). Later ticks say nothing.
    void exiting(Clock::time_point now);
    // Replaces the stack dump (tests).
    void setDumpFunction(DumpFn fn) { dump_ = fn; }

private:
    void sayEnded(Clock::time_point now, const char* how);

    std::mutex mutex_; // the watchdog thread's ticks against the exiting thread
    int dumpSeconds_;
    Clock::time_point start_;
    uint64_t prev_;
    int stalled_ = 0; // watched seconds without a heartbeat (a wait on the player restarts them)
    int since_ = 0;   // seconds since the last heartbeat, waits included
    const char* reported_ = nullptr;
    bool exited_ = false;
    DumpFn dump_;
};

// The thread body: sleeps one second between ticks, forever.
[[noreturn]] void hangWatchdogThread(int dumpSeconds, HangWatchdog::Clock::time_point start);

namespace testing {
// Phase "startup", heartbeat 0, no callback, dump counter 0.
void resetHangState();
} // namespace testing

} // namespace port
