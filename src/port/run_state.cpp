// The crash reason of this run and the start-to-running step of the run state.
#include "port/run_state.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace port {

namespace {

constexpr size_t kReasonMax = 599;

std::mutex g_reasonMutex;
char g_reason[kReasonMax + 1] = {};

} // namespace

void setFatalReason(const char* text) {
    std::lock_guard lock(g_reasonMutex);
    size_t n = 0;
    if (text) {
        for (; n < kReasonMax && text[n]; ++n)
            g_reason[n] = (text[n] == '\r' || text[n] == '\n') ? ' ' : text[n];
    }
    g_reason[n] = '\0';
}

std::string fatalReason() {
    std::lock_guard lock(g_reasonMutex);
    return g_reason;
}

void markRunning() {
    // The run state file is not kept yet; nothing to record.
}

} // namespace port
