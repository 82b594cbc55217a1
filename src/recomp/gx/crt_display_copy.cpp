// The display copy as the CRT filter reads it: a snapshot of the copy filter's weights, the display
// gamma and the copy's source height that the GX replacements publish whenever the game sets one of
// them, read once per display frame on the main thread (the game thread may be setting the next one
// meanwhile).
#include "port/crt/crt_filter.h"
#include "recomp/gx/gx_hle.h"

#include <cstring>
#include <mutex>

namespace recomp {

namespace {

std::mutex gLock;
port::DisplayCopyState gState; // the console's start state until the game sets a filter

port::DisplayCopyState read() {
    std::lock_guard lk(gLock);
    return gState;
}

[[maybe_unused]] const bool gInstalled = (port::setDisplayCopyReader(read), true);

} // namespace

void publishDisplayCopyFilter(const DisplayCopyFilter& filter) {
    std::lock_guard lk(gLock);
    std::memcpy(gState.weights, filter.coefficients, sizeof gState.weights);
    gState.gammaCode = filter.gammaCode;
    gState.efbLines = filter.efbHeight;
}

} // namespace recomp
