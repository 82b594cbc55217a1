// What the CRT filter's sources share: its clock and the field clock's start.
#pragma once

#include <cstdint>

namespace port::crt_internal {

// Nanoseconds of the monotonic clock (or the clock a test installed).
int64_t nowNs();

// The field clock: TK_CRT_FIELD read once, the start taken on the first frame that needs it.
struct FieldClock {
    bool read = false;
    bool fixed = false;
    int64_t fixedField = 0;
    bool started = false;
    int64_t start = 0;
};
FieldClock& fieldClock();

} // namespace port::crt_internal
