// Phase and heartbeat of the main thread, the hang watchdog's stall episodes and the hang reports.
#include "port/diagnostics/hang_watch.h"

#include "port/diagnostics/stack_dump.h"
#include "port/log_line.h"
#include "port/run_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace port {

namespace {

// The main thread publishes its phase as a text pointer and its progress as a counter, both
// atomics, and a detached thread compares the counter about once a second with the value it saw
// last. An unchanged value lengthens a stall, which leads to log lines, a hang reason in the run
// state and, if enabled, stack dumps; a changed value closes the stall. The exiting thread reaches
// the same watchdog through a global pointer, so ticks and exit take one mutex, and ticks after
// the exit do nothing.
std::atomic<const char*> g_phase{"startup"};
std::atomic<uint64_t> g_heartbeat{0};
std::atomic<HangDetailsFn> g_details{nullptr};
std::atomic<int32_t> g_dumpCount{0};

// The buffer is terminated at both ends: without a callback the text is empty, and a callback that
// fills it completely still leaves a string. The size must be at least 1.
void details(char* buf, size_t size, bool mark) {
    buf[0] = '\0';
    if (HangDetailsFn fn = g_details.load())
        fn(buf, size, mark);
    buf[size - 1] = '\0';
}

} // namespace

void setPhase(const char* phase) { g_phase.store(phase); }
const char* currentPhase() { return g_phase.load(); }
void mainLoopHeartbeat() { g_heartbeat.fetch_add(1, std::memory_order_relaxed); }
uint64_t heartbeatCount() { return g_heartbeat.load(std::memory_order_relaxed); }
void setHangDetailsCallback(HangDetailsFn fn) { g_details.store(fn); }

void writeDiagnostic(const char* text) { detail::logLine(text, true); }

void reportHang(const char* text, bool dump) {
    char more[512];
    details(more, sizeof more, false);
    char line[1024];
    std::snprintf(line, sizeof line, "[hang] %s%s%s\n", text, more[0] ? "; " : "", more);
    writeDiagnostic(line);
    // fetch_add returns the old value, so requests 0 and 1 dump and later ones do not. Reports
    // with dump false leave the counter alone.
    if (dump && g_dumpCount.fetch_add(1) < 2)
        dumpAllThreadStacks(text);
}

HangWatchdog::HangWatchdog(int dumpSeconds, Clock::time_point start)
    : dumpSeconds_(dumpSeconds), start_(start), prev_(heartbeatCount()), dump_(&dumpAllThreadStacks) {}

// Needs mutex_ held and reported_ non-null, as it is printed with %s.
void HangWatchdog::sayEnded(Clock::time_point now, const char* how) {
    char line[256];
    std::snprintf(line, sizeof line, "[hang] %.0f s after start: main thread %s after %d s (%s)\n",
                  std::chrono::duration<double>(now - start_).count(), how, since_, reported_);
    writeDiagnostic(line);
    setHangReason(nullptr);
}

void HangWatchdog::tick(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exited_) return;
    uint64_t cur = heartbeatCount();
    const char* phase = currentPhase();
    double sinceStart = std::chrono::duration<double>(now - start_).count();
    if (cur != prev_) {
        // Must come before the resets below, since the line prints since_ and reported_.
        if (reported_) sayEnded(now, "continued");
        prev_ = cur;
        stalled_ = 0;
        since_ = 0;
        reported_ = nullptr;
        return;
    }
    // Unlike stalled_, this also counts waits: 20 stalled ticks, 10 under a box, then a heartbeat
    // gives "continued after 30 s".
    ++since_;
    if (!phase) {
        // A box is up, which the main thread may be waiting on: the player's time is no stall, but
        // the loop has not moved either, so a stall reported before it still stands.
        stalled_ = 0;
        return;
    }
    int i = stalled_;
    int next = i + 1;
    // The first tick without progress only lets the callback mark the place; its text is dropped.
    if (i == 0) {
        char mark[8];
        details(mark, sizeof mark, true);
    } else if (next == 15 || (i >= 15 && (i - 14) % 30 == 0)) {
        // Reached at 15 watched seconds, then every 30: i = 44 gives (44 - 14) % 30 == 0, so the
        // next report says 45 s, then 75 s.
        char more[512];
        details(more, sizeof more, false);
        char line[1024];
        std::snprintf(line, sizeof line,
                      "[hang] %.0f s after start: main thread has not returned to its loop for %d s (%s)%s%s\n",
                      sinceStart, next, phase, more[0] ? "; " : "", more);
        writeDiagnostic(line);
        char reason[160];
        std::snprintf(reason, sizeof reason, "no progress for %d s during %s", next, phase);
        setHangReason(reason);
        reported_ = phase;
    }
    // A stall before the first heartbeat (a start-up message box) is reported but never dumped.
    if (dumpSeconds_ > 0 && prev_ != 0 && next >= dumpSeconds_ && i < dumpSeconds_ + 2 && dump_) {
        // With dumpSeconds_ 10 this runs for i = 9, 10 and 11, so a stall dumps on three
        // successive ticks, all titled with the threshold of 10 s.
        char title[96];
        std::snprintf(title, sizeof title, "main loop stalled for %d s (TK_HANG_DUMP)", dumpSeconds_);
        dump_(title);
    }
    stalled_ = next;
}

void HangWatchdog::exiting(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exited_) return;
    exited_ = true;
    // Progress since the last tick has not been seen by tick() yet, so the counter is compared
    // once more here.
    if (reported_) sayEnded(now, heartbeatCount() != prev_ ? "continued" : "reached the end of the run");
}

namespace {
// Null until the watchdog thread has built its object; endHangWatch does nothing before that.
std::atomic<HangWatchdog*> g_watchdog{nullptr};
} // namespace

void hangWatchdogThread(int dumpSeconds, HangWatchdog::Clock::time_point start) {
    // Lives as long as the process: the thread never ends, and endHangWatch may reach it at any time.
    auto* watchdog = new HangWatchdog(dumpSeconds, start);
    g_watchdog.store(watchdog);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        watchdog->tick(HangWatchdog::Clock::now());
    }
}

void startHangWatchdog() {
    const char* v = std::getenv("TK_HANG_DUMP");
    // Unset or non-numeric text gives 0, which turns off the dumps but not the reports.
    int dumpSeconds = v ? std::atoi(v) : 0;
    auto start = HangWatchdog::Clock::now();
    std::thread(hangWatchdogThread, dumpSeconds, start).detach();
}

void endHangWatch() {
    if (HangWatchdog* watchdog = g_watchdog.load()) watchdog->exiting(HangWatchdog::Clock::now());
}

namespace testing {

void resetHangState() {
    g_phase.store("startup");
    g_heartbeat.store(0);
    g_details.store(nullptr);
    g_dumpCount.store(0);
}

} // namespace testing

} // namespace port
