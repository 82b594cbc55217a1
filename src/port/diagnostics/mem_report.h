// Periodic memory reports: process figures, the graphics caches and the tracked allocations.
#pragma once

#include <chrono>
#include <cstdint>

namespace port {

// Megabytes (bytes / 2^20); -1 where not measured.
struct MemoryFigures {
    double privateBytes = -1, workingSet = -1, peakWorkingSet = -1, gpuLocal = -1, gpuShared = -1, heaps = -1;
};

// Counts and bytes of the graphics caches, as the graphics layer reports them.
struct GraphicsCacheStats {
    uint64_t textures, textureBytes, textureObjects, contentCache, contentCacheBytes, tluts, copyTextures, copyCache,
        copyCacheBytes, bindGroups, samplers, pipelines, shaderModules, efbToRamCopies, byteBuffers, byteBufferBytes,
        decoded, written, guestCopies;
};

// What other subsystems add to a report; each may be null.
struct MemoryReportSources {
    uint32_t (*guestFrameCount)() = nullptr;
    bool (*graphicsCacheStats)(GraphicsCacheStats& out) = nullptr;
    bool (*gxObjectPools)(uint32_t& textures, uint32_t& texturesFree, uint32_t& tluts, uint32_t& tlutsFree) = nullptr;
    void (*printTexturePackMemory)() = nullptr;
};
void setMemoryReportSources(const MemoryReportSources& sources);

// TK_MEM_LOG with atof; 60 when unset; 0 or less turns reports off.
double memoryLogInterval();
// Once per paced frame: starts a report on the sampler thread when the interval has passed.
void requestMemoryReport();
// One report, labelled with the seconds since the first request.
void memoryReport(double elapsedSeconds);

void sampleProcessMemory(MemoryFigures& f);
// No GPU memory query exists here: both figures stay -1.
void gpuMemoryUsage(MemoryFigures& f);
void heapReport(MemoryFigures& f);

// When a report is due: the first call starts the clock, later ones report each interval.
class MemoryReportTimer {
public:
    using Clock = std::chrono::steady_clock;
    explicit MemoryReportTimer(double intervalSeconds) : interval_(intervalSeconds) {}
    // True when a report is due now; elapsed is then the seconds since the first call.
    bool due(Clock::time_point now, double& elapsed);

private:
    double interval_;
    bool started_ = false;
    Clock::time_point first_{}, last_{};
};

} // namespace port
