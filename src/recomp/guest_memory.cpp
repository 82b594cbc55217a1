// The guest memory window: one anonymous mapping, written pages tracked by userfaultfd.
//
// Write tracking uses asynchronous userfaultfd write protection: the kernel marks a page written
// on its first store and lets the store through, so no signal handler is involved and system
// calls that read into guest memory keep working. PAGEMAP_SCAN then lists the written pages.
// When any of this is missing the window is plain zeroed memory and every query reports the
// whole window.
#include "recomp/guest_memory.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace recomp {

u8* g_mem = nullptr;

namespace {

// Kernel interfaces newer than the system headers (Linux 6.7: asynchronous write protection and
// the pagemap scan).
constexpr uint64_t kUffdFeatureWpUnpopulated = 1u << 14;
constexpr uint64_t kUffdFeatureWpAsync = 1u << 15;
constexpr int kUffdUserModeOnly = 1;
constexpr uint64_t kPageIsWritten = 1u << 1;

struct PageRegion {
    uint64_t start, end, categories;
};

struct PmScanArg {
    uint64_t size, flags, start, end, walkEnd, vec, vecLen, maxPages;
    uint64_t categoryInverted, categoryMask, categoryAnyofMask, returnMask;
};

constexpr unsigned long kPagemapScan = _IOWR('f', 16, PmScanArg);

constexpr u32 kPageSize = 0x1000;
constexpr u32 kMaxRegions = kHostMemSize / kPageSize; // 16384: one per page at worst

struct Window {
    std::once_flag once;
    u8* base = nullptr;
    bool tracking = false;
    bool forceUntracked = false;
    int pagemapFd = -1;
    std::mutex queryMu;
    std::unique_ptr<PageRegion[]> regions; // allocated on the first query, then kept
};

Window& window() {
    static Window* w = new Window;
    return *w;
}

// Registers [base, base + kHostMemSize) for asynchronous write protection. The descriptor stays
// open for the life of the process: closing it would end the tracking.
bool startTracking(u8* base, int& pagemapFd) {
    int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | kUffdUserModeOnly));
    if (uffd < 0) uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (uffd < 0) return false;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = kUffdFeatureWpAsync | kUffdFeatureWpUnpopulated;
    uffdio_register reg{};
    reg.range = {reinterpret_cast<uintptr_t>(base), kHostMemSize};
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    uffdio_writeprotect wp{};
    wp.range = reg.range;
    wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
    int pm = -1;
    if (ioctl(uffd, UFFDIO_API, &api) != 0 || ioctl(uffd, UFFDIO_REGISTER, &reg) != 0 ||
        ioctl(uffd, UFFDIO_WRITEPROTECT, &wp) != 0 || (pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)) < 0) {
        close(uffd);
        return false;
    }
    // A scan must work too, or the flag would promise what queries cannot deliver.
    PageRegion one;
    PmScanArg arg{};
    arg.size = sizeof arg;
    arg.start = reinterpret_cast<uintptr_t>(base);
    arg.end = arg.start + kPageSize;
    arg.vec = reinterpret_cast<uintptr_t>(&one);
    arg.vecLen = 1;
    arg.categoryMask = kPageIsWritten;
    arg.returnMask = kPageIsWritten;
    if (ioctl(pm, kPagemapScan, &arg) < 0) {
        close(pm);
        close(uffd);
        return false;
    }
    pagemapFd = pm;
    return true;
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
                if (startTracking(static_cast<u8*>(p), w.pagemapFd)) {
                    w.base = static_cast<u8*>(p);
                    w.tracking = true;
                    return;
                }
                munmap(p, kHostMemSize + kHostMemTail);
            }
        }
        w.base = static_cast<u8*>(std::calloc(1, size_t(kHostMemSize) + kHostMemTail));
    });
    return w.base;
}

bool guestWriteTracking() { return window().tracking; }

void forEachDirtyRange(DirtyRangeFn fn, void* user) {
    Window& w = window();
    if (!w.tracking) {
        fn(0, kHostMemSize, user);
        return;
    }
    std::lock_guard<std::mutex> g(w.queryMu);
    if (!w.regions) w.regions.reset(new PageRegion[kMaxRegions]);
    PmScanArg arg{};
    arg.size = sizeof arg;
    arg.start = reinterpret_cast<uintptr_t>(w.base);
    arg.end = arg.start + kHostMemSize;
    arg.vec = reinterpret_cast<uintptr_t>(w.regions.get());
    arg.vecLen = kMaxRegions;
    arg.categoryMask = kPageIsWritten;
    arg.returnMask = kPageIsWritten;
    long n = ioctl(w.pagemapFd, kPagemapScan, &arg);
    if (n < 0) {
        fn(0, kHostMemSize, user);
        return;
    }
    // The kernel merges neighbouring pages already; merge again so runs never split.
    u32 runStart = 0, runEnd = 0;
    bool haveRun = false;
    for (long i = 0; i < n; i++) {
        u32 s = static_cast<u32>(w.regions[i].start - arg.start);
        u32 e = static_cast<u32>(w.regions[i].end - arg.start);
        if (haveRun && s == runEnd) {
            runEnd = e;
            continue;
        }
        if (haveRun) fn(runStart, runEnd - runStart, user);
        runStart = s;
        runEnd = e;
        haveRun = true;
    }
    if (haveRun) fn(runStart, runEnd - runStart, user);
}

namespace testing {
void disableWriteTracking() { window().forceUntracked = true; }
} // namespace testing

} // namespace recomp
