// The guest memory window: one anonymous mapping whose written pages are tracked where the system
// allows it (see write_tracking.cpp); without tracking every query reports the whole window.
#include "recomp/core/guest_memory.h"

#include "recomp/core/write_tracking.h"

#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace recomp {

u8* g_mem = nullptr;

namespace {

struct Window {
    std::once_flag once;
    u8* base = nullptr;
    std::unique_ptr<WriteTracker> tracker; // never destroyed while the window lives
    std::string tracking = "no write tracking";
    bool forceUntracked = false;
    std::mutex queryMu;
};

Window& window() {
    static Window* w = new Window;
    return *w;
}

} // namespace

u8* allocGuestMemory() {
    Window& w = window();
    std::call_once(w.once, [&] {
        if (!w.forceUntracked) {
            void* p = mmap(nullptr, kHostMemSize + kHostMemTail, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED) {
                // Page-sized tracking granularity; huge pages would report 2 MiB at a time.
                madvise(p, kHostMemSize, MADV_NOHUGEPAGE);
                StartedTracking t = startWriteTracking(static_cast<u8*>(p), kHostMemSize, writeTrackingMethods());
                if (t.tracker) {
                    w.base = static_cast<u8*>(p);
                    w.tracker = std::move(t.tracker);
                    w.tracking = t.method;
                    return;
                }
                w.tracking = "no write tracking (" + t.failures + ")";
                munmap(p, kHostMemSize + kHostMemTail);
            }
        }
        w.base = static_cast<u8*>(std::calloc(1, size_t(kHostMemSize) + kHostMemTail));
    });
    return w.base;
}

bool guestWriteTracking() { return window().tracker != nullptr; }

const std::string& guestWriteTrackingMethod() { return window().tracking; }

void forEachDirtyRange(DirtyRangeFn fn, void* user) {
    Window& w = window();
    if (!w.tracker) {
        fn(0, kHostMemSize, user);
        return;
    }
    std::lock_guard<std::mutex> g(w.queryMu);
    if (!w.tracker->forEachWrittenRun(fn, user)) fn(0, kHostMemSize, user);
}

namespace testing {
void disableWriteTracking() { window().forceUntracked = true; }
} // namespace testing

} // namespace recomp
