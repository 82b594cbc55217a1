// Ways of learning which pages of a mapping were written since tracking started.
#pragma once

#include "recomp/core/guest_memory.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace recomp {

// The written pages of one mapping.
class WriteTracker {
public:
    virtual ~WriteTracker() = default;
    // Calls back (offset from the mapping's start, length) for each run of written 4 KiB pages, in
    // ascending order; false, before any call, when the system could not answer.
    virtual bool forEachWrittenRun(DirtyRangeFn fn, void* user) = 0;
};

// One way of tracking writes.
struct WriteTrackingMethod {
    const char* name;
    // Starts tracking [base, base + length) (page-aligned, nothing written yet); null with the
    // reason in why when this system cannot.
    std::unique_ptr<WriteTracker> (*start)(u8* base, size_t length, std::string& why);
};

// The methods in the order the guest window tries them: userfaultfd write protection with the
// pagemap scan (Linux 6.7 and later, where userfaultfd is allowed), then soft-dirty page bits.
std::span<const WriteTrackingMethod> writeTrackingMethods();

struct StartedTracking {
    std::unique_ptr<WriteTracker> tracker; // null when no method started
    const char* method = nullptr;          // the name of the one that did
    std::string failures;                  // "name: why" of each method that did not, "; " between
};

// Tries the methods in order and keeps the first that starts.
StartedTracking startWriteTracking(u8* base, size_t length, std::span<const WriteTrackingMethod> methods);

} // namespace recomp
