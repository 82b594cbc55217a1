// The peak resident size from /proc/self/status, reset through /proc/self/clear_refs.
#include "peak_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tktest {
namespace {

// VmHWM in bytes.
uint64_t peakResident() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) throw std::runtime_error("cannot read /proc/self/status");
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    // sscanf returns 1 only on the line that starts with VmHWM and holds a number.
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) {
            found = true;
            break;
        }
    std::fclose(f);
    if (!found) throw std::runtime_error("no VmHWM in /proc/self/status");
    return uint64_t{kb} * 1024;
}

void resetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) throw std::runtime_error(std::string("cannot open /proc/self/clear_refs: ") + std::strerror(errno));
    // "5" sets the peak back to the present resident size.
    const bool written = std::fputs("5", f) >= 0;
    // The write is buffered, so the kernel's refusal may show only at fclose. It runs first in the
    // condition, so the file is closed even when fputs failed.
    if (std::fclose(f) != 0 || !written)
        throw std::runtime_error(std::string("cannot reset the peak resident size: ") + std::strerror(errno));
}

} // namespace

uint64_t peakGrowth(const std::function<void()>& f) {
    resetPeak();
    // Just after the reset the peak is the resident size, which makes it the baseline.
    const uint64_t start = peakResident();
    f();
    const uint64_t peak = peakResident();
    // An f that calls peakGrowth itself resets the peak and may leave it below start; the unsigned
    // difference would then wrap.
    return peak > start ? peak - start : 0;
}

} // namespace tktest
