// Memory reports: timing, the low-priority sampler thread, process figures from /proc and the report lines.
#include "port/diagnostics/mem_report.h"

#include "port/diagnostics/mem_track.h"
#include "port/file_io.h"
#include "port/log_line.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace port {

namespace {

// A call per frame asks a timer whether a report is due and, if so, leaves the elapsed time in a
// one-entry slot and wakes a detached sampler thread. That thread reads /proc and glibc's
// allocator figures, calls the source callbacks and writes the log lines, so the frame only pays
// for the timer and a short lock. The callbacks therefore run on the sampler thread. The sources
// are a plain global without a lock and must be set before the first report can start.
MemoryReportSources g_sources;
std::mutex g_samplerMutex;
std::condition_variable g_samplerWake;
bool g_pending = false;
double g_pendingElapsed = 0;

void memLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 1023 characters is cut off.
void memLog(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    detail::logLine(line);
}

double mb(uint64_t bytes) { return double(bytes) / 1048576.0; }

// A "Key:   1234 kB" figure of a /proc file, in bytes; -1 when missing.
double procKilobytes(const char* path, const char* key) {
    FILE* f = detail::openFile(path, "r");
    if (!f)
        return -1;
    char line[256];
    // The key must be followed directly by a colon, so "Swap" does not match a "SwapPss:" line.
    size_t keyLen = std::strlen(key);
    double result = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
            // atof skips the padding and stops at the unit: "   1234 kB" gives 1234 * 1024 =
            // 1263616 bytes.
            result = std::atof(line + keyLen + 1) * 1024.0;
            break;
        }
    std::fclose(f);
    return result;
}

// The environment is read on the first call only; later changes have no effect.
bool heapFiguresOn() {
    static const bool on = [] {
        const char* heaps = std::getenv("TK_MEM_HEAPS");
        const char* track = std::getenv("TK_MEM_TRACK");
        return (heaps && heaps[0] == '1') || (track && (track[0] == '1' || track[0] == '2'));
    }();
    return on;
}

[[noreturn]] void memorySamplerThread() {
    // Reports must not take time from the game: lowest priority this thread may choose.
    setpriority(PRIO_PROCESS, 0, 19);
    pthread_setname_np(pthread_self(), "memory sampler");
    for (;;) {
        double elapsed;
        {
            std::unique_lock lock(g_samplerMutex);
            // The flag, not the notification, carries the request: one made before this thread
            // waits is not lost, and a spurious wake-up goes back to sleep.
            g_samplerWake.wait(lock, [] { return g_pending; });
            g_pending = false;
            elapsed = g_pendingElapsed;
        }
        // Runs with the mutex released, so a frame that makes a request never waits for a whole
        // report.
        memoryReport(elapsed);
    }
}

} // namespace

void setMemoryReportSources(const MemoryReportSources& sources) { g_sources = sources; }

double memoryLogInterval() {
    // Text that is not a number gives 0, which turns the reports off.
    const char* v = std::getenv("TK_MEM_LOG");
    return v ? std::atof(v) : 60.0;
}

bool MemoryReportTimer::due(Clock::time_point now, double& elapsed) {
    if (interval_ <= 0)
        return false;
    // The first call sets both times to now, so with a positive interval it is not due itself.
    if (!started_) {
        started_ = true;
        first_ = last_ = now;
    }
    if (std::chrono::duration<double>(now - last_).count() < interval_)
        return false;
    // The next interval counts from this call, not from the planned time, so missed reports are
    // not made up: with 60 s, a report made late at 150 s puts the next at 210 s.
    last_ = now;
    elapsed = std::chrono::duration<double>(now - first_).count();
    return true;
}

void requestMemoryReport() {
    // The interval is read once, on the first call. The timer and samplerStarted have no lock, so
    // calls must come from one thread.
    static MemoryReportTimer timer(memoryLogInterval());
    static bool samplerStarted = false;
    double elapsed = 0;
    if (!timer.due(MemoryReportTimer::Clock::now(), elapsed))
        return;
    if (!samplerStarted) {
        samplerStarted = true;
        // Started with the first due report, so no thread exists while reports are off.
        std::thread(memorySamplerThread).detach();
    }
    {
        std::lock_guard lock(g_samplerMutex);
        g_pending = true; // a request during a running report merges into the next one
        g_pendingElapsed = elapsed;
    }
    g_samplerWake.notify_one();
}

void gpuMemoryUsage(MemoryFigures& f) {
    f.gpuLocal = -1;
    f.gpuShared = -1;
}

void heapReport(MemoryFigures& f) {
    // glibc's arenas stand in for the process heaps: bytes handed out, mapped chunks included.
    struct mallinfo2 mi = mallinfo2();
    // uordblks covers blocks handed out from the arenas and hblkhd the separately mapped chunks;
    // either alone would miss part of the heap.
    f.heaps = mb(mi.uordblks + mi.hblkhd);
}

void sampleProcessMemory(MemoryFigures& f) {
    // Puts every figure back to -1, so the heap figure stays unmeasured when it is switched off.
    f = MemoryFigures{};
    // Needs both the clean and the dirty figure, while a missing swap counts as 0: 2048 kB clean
    // and 204800 kB dirty give 202 MB.
    double priv = -1;
    double clean = procKilobytes("/proc/self/smaps_rollup", "Private_Clean");
    double dirty = procKilobytes("/proc/self/smaps_rollup", "Private_Dirty");
    double swap = procKilobytes("/proc/self/smaps_rollup", "Swap");
    if (clean >= 0 && dirty >= 0)
        priv = clean + dirty + (swap > 0 ? swap : 0);
    double rss = procKilobytes("/proc/self/status", "VmRSS");
    double hwm = procKilobytes("/proc/self/status", "VmHWM");
    f.privateBytes = priv >= 0 ? priv / 1048576.0 : -1;
    f.workingSet = rss >= 0 ? rss / 1048576.0 : -1;
    f.peakWorkingSet = hwm >= 0 ? hwm / 1048576.0 : -1;
    gpuMemoryUsage(f);
    if (heapFiguresOn())
        heapReport(f);
}

void memoryReport(double elapsedSeconds) {
    auto t0 = std::chrono::steady_clock::now();
    MemoryFigures f;
    sampleProcessMemory(f);
    // These parts stay empty when their figure is -1 and vanish from the line; the private and
    // working set figures are always printed, as -1 when unmeasured.
    char gpu[96] = "", heaps[48] = "";
    if (f.gpuLocal >= 0)
        std::snprintf(gpu, sizeof gpu, ", GPU local %.0f MB, GPU shared %.0f MB", f.gpuLocal, f.gpuShared);
    if (f.heaps >= 0)
        std::snprintf(heaps, sizeof heaps, ", heaps %.0f MB", f.heaps);
    unsigned frame = g_sources.guestFrameCount ? g_sources.guestFrameCount() : 0;
    memLog("[mem] %.0f s, guest frame %u: private %.0f MB%s, working set %.0f MB (peak %.0f MB)%s", elapsedSeconds,
           frame, f.privateBytes, heaps, f.workingSet, f.peakWorkingSet, gpu);
    // Zeroed before the callback fills it; a false return leaves the whole line out.
    GraphicsCacheStats g{};
    if (g_sources.graphicsCacheStats && g_sources.graphicsCacheStats(g))
        memLog("[mem] easel: textures %llu (%.0f MB), texture objects %llu, content cache %llu (%.0f MB), TLUTs %llu, "
               "copy textures %llu, copy cache %llu (%.0f MB), bind groups %llu, samplers %llu, pipelines %llu, "
               "shader modules %llu, EFB-to-RAM copies %llu, byte buffers %llu (%.0f MB), decoded %llu, written %llu, "
               "guest copies %llu",
               (unsigned long long)g.textures, mb(g.textureBytes), (unsigned long long)g.textureObjects,
               (unsigned long long)g.contentCache, mb(g.contentCacheBytes), (unsigned long long)g.tluts,
               (unsigned long long)g.copyTextures, (unsigned long long)g.copyCache, mb(g.copyCacheBytes),
               (unsigned long long)g.bindGroups, (unsigned long long)g.samplers, (unsigned long long)g.pipelines,
               (unsigned long long)g.shaderModules, (unsigned long long)g.efbToRamCopies,
               (unsigned long long)g.byteBuffers, mb(g.byteBufferBytes), (unsigned long long)g.decoded,
               (unsigned long long)g.written, (unsigned long long)g.guestCopies);
    uint32_t tex = 0, texFree = 0, tlut = 0, tlutFree = 0;
    if (g_sources.gxObjectPools && g_sources.gxObjectPools(tex, texFree, tlut, tlutFree))
        memLog("[mem] port: texture objects %u (%u free), TLUT objects %u (%u free)", tex, texFree, tlut, tlutFree);
    if (g_sources.printTexturePackMemory)
        g_sources.printTexturePackMemory();
    trackedAllocationReport();
    // The time covers everything above, the source callbacks and the allocation report included.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms > 20)
        memLog("[mem] report took %.0f ms (sampler thread)", ms);
}

} // namespace port
