// Write tracking of a mapping by userfaultfd write protection or by soft-dirty page bits.
//
// Userfaultfd's asynchronous write protection marks a page written on its first store and lets
// the store through, so no signal handler is involved and system calls that write into the
// mapping keep working; PAGEMAP_SCAN then lists the written pages (both Linux 6.7). Soft-dirty
// bits do the same on older kernels built with them: clearing the process's bits write-protects
// its pages, the first store sets the page's bit, /proc/self/pagemap shows it.
#include "recomp/core/write_tracking.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace recomp {

namespace {

constexpr size_t kPageSize = 0x1000;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Turns ascending page-aligned ranges into maximal runs (neighbours merge).
class RunMerger {
public:
    RunMerger(DirtyRangeFn fn, void* user) : fn_(fn), user_(user) {}
    void add(u32 start, u32 end) {
        if (have_ && start == end_) {
            end_ = end;
            return;
        }
        finish();
        start_ = start;
        end_ = end;
        have_ = true;
    }
    void finish() {
        if (have_) fn_(start_, end_ - start_, user_);
        have_ = false;
    }

private:
    DirtyRangeFn fn_;
    void* user_;
    u32 start_ = 0, end_ = 0;
    bool have_ = false;
};

// [SECTION] userfaultfd write protection and PAGEMAP_SCAN

// Kernel interfaces newer than the system headers.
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

class UffdTracker final : public WriteTracker {
public:
    UffdTracker(u8* base, size_t length, int uffd, int pagemap)
        : base_(base), length_(length), uffd_(uffd), pagemap_(pagemap) {}
    // Closing the userfaultfd ends the tracking.
    ~UffdTracker() override {
        close(pagemap_);
        close(uffd_);
    }

    // Written pages of [start, end) into vec; the count, or -1.
    long scan(uint64_t start, uint64_t end, PageRegion* vec, size_t vecLen) {
        PmScanArg arg{};
        arg.size = sizeof arg;
        arg.start = start;
        arg.end = end;
        arg.vec = reinterpret_cast<uintptr_t>(vec);
        arg.vecLen = vecLen;
        arg.categoryMask = kPageIsWritten;
        arg.returnMask = kPageIsWritten;
        return ioctl(pagemap_, kPagemapScan, &arg);
    }

    bool forEachWrittenRun(DirtyRangeFn fn, void* user) override {
        size_t pages = length_ / kPageSize;
        if (!regions_) regions_.reset(new PageRegion[pages]); // one per page at worst; then kept
        uint64_t start = reinterpret_cast<uintptr_t>(base_);
        long n = scan(start, start + length_, regions_.get(), pages);
        if (n < 0) return false;
        // The kernel merges neighbouring pages already; merge again so runs never split.
        RunMerger runs(fn, user);
        for (long i = 0; i < n; i++)
            runs.add(static_cast<u32>(regions_[i].start - start), static_cast<u32>(regions_[i].end - start));
        runs.finish();
        return true;
    }

private:
    u8* base_;
    size_t length_;
    int uffd_, pagemap_;
    std::unique_ptr<PageRegion[]> regions_;
};

std::unique_ptr<WriteTracker> startUffd(u8* base, size_t length, std::string& why) {
    int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | kUffdUserModeOnly));
    if (uffd < 0) uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (uffd < 0) {
        why = errnoText("userfaultfd");
        return nullptr;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = kUffdFeatureWpAsync | kUffdFeatureWpUnpopulated;
    uffdio_register reg{};
    reg.range = {reinterpret_cast<uintptr_t>(base), length};
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    uffdio_writeprotect wp{};
    wp.range = reg.range;
    wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
    const char* step = nullptr;
    if (ioctl(uffd, UFFDIO_API, &api) != 0)
        step = "asynchronous write protection";
    else if (ioctl(uffd, UFFDIO_REGISTER, &reg) != 0)
        step = "registering the range";
    else if (ioctl(uffd, UFFDIO_WRITEPROTECT, &wp) != 0)
        step = "write-protecting the range";
    if (step) {
        why = errnoText(step);
        close(uffd);
        return nullptr;
    }
    int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pm < 0) {
        why = errnoText("/proc/self/pagemap");
        close(uffd);
        return nullptr;
    }
    auto t = std::make_unique<UffdTracker>(base, length, uffd, pm);
    // A scan must work too, or the tracker would promise what queries cannot deliver.
    PageRegion one;
    uint64_t start = reinterpret_cast<uintptr_t>(base);
    if (t->scan(start, start + kPageSize, &one, 1) < 0) {
        why = errnoText("pagemap scan");
        return nullptr;
    }
    return t;
}

// [SECTION] Soft-dirty page bits

constexpr uint64_t kPagemapSoftDirty = uint64_t(1) << 55;

// Reads the pagemap entries of count pages from addr; false on a failed or short read.
bool readPagemap(int fd, const void* addr, uint64_t* out, size_t count) {
    size_t want = count * sizeof(uint64_t), got = 0;
    off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(addr) / kPageSize * sizeof(uint64_t));
    while (got < want) {
        ssize_t n = pread(fd, reinterpret_cast<char*>(out) + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

class SoftDirtyTracker final : public WriteTracker {
public:
    SoftDirtyTracker(u8* base, size_t length, int pagemap) : base_(base), length_(length), pagemap_(pagemap) {}
    ~SoftDirtyTracker() override { close(pagemap_); }

    bool forEachWrittenRun(DirtyRangeFn fn, void* user) override {
        size_t pages = length_ / kPageSize;
        if (!entries_) entries_.reset(new uint64_t[pages]); // allocated on the first query, then kept
        if (!readPagemap(pagemap_, base_, entries_.get(), pages)) return false;
        RunMerger runs(fn, user);
        for (size_t i = 0; i < pages; i++)
            if (entries_[i] & kPagemapSoftDirty)
                runs.add(static_cast<u32>(i * kPageSize), static_cast<u32>((i + 1) * kPageSize));
        runs.finish();
        return true;
    }

private:
    u8* base_;
    size_t length_;
    int pagemap_;
    std::unique_ptr<uint64_t[]> entries_;
};

// Clears the soft-dirty bits of the whole process (they serve no one else here).
bool clearSoftDirty(std::string& why) {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        why = errnoText("/proc/self/clear_refs");
        return false;
    }
    bool ok = write(fd, "4", 1) == 1;
    if (!ok) why = errnoText("clearing soft-dirty bits");
    close(fd);
    return ok;
}

std::unique_ptr<WriteTracker> startSoftDirty(u8* base, size_t length, std::string& why) {
    int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pm < 0) {
        why = errnoText("/proc/self/pagemap");
        return nullptr;
    }
    auto t = std::make_unique<SoftDirtyTracker>(base, length, pm);
    // Kernels built without soft-dirty accept the clear and never set a bit: try it on a page of
    // our own. Fresh mappings count as dirty until a clear, so the clear comes after both maps.
    void* probe = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
        why = errnoText("mmap");
        return nullptr;
    }
    uint64_t after = 0, first = 0;
    bool ok = clearSoftDirty(why);
    if (ok) {
        *static_cast<volatile u8*>(probe) = 0;
        ok = readPagemap(pm, probe, &after, 1) && readPagemap(pm, base, &first, 1);
        if (!ok) why = errnoText("/proc/self/pagemap");
    }
    munmap(probe, kPageSize);
    if (!ok) return nullptr;
    if (!(after & kPagemapSoftDirty) || (first & kPagemapSoftDirty)) {
        why = "this kernel sets no soft-dirty bits";
        return nullptr;
    }
    return t;
}

const WriteTrackingMethod kMethods[] = {
    {"userfaultfd write protection", &startUffd},
    {"soft-dirty bits", &startSoftDirty},
};

} // namespace

std::span<const WriteTrackingMethod> writeTrackingMethods() { return kMethods; }

StartedTracking startWriteTracking(u8* base, size_t length, std::span<const WriteTrackingMethod> methods) {
    StartedTracking out;
    for (const WriteTrackingMethod& m : methods) {
        std::string why;
        out.tracker = m.start(base, length, why);
        if (out.tracker) {
            out.method = m.name;
            return out;
        }
        if (!out.failures.empty()) out.failures += "; ";
        out.failures += std::string(m.name) + ": " + why;
    }
    return out;
}

} // namespace recomp
