// How much the sampling profiler slows the threads it samples: a fixed amount of work on one thread,
// timed without the profiler and while the profiler samples it at its default rate (a pass every
// 500 microseconds), alternated five times; the medians and their ratio are printed.
#include "recomp/devtools/profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Work that touches memory and branches, so a stopped thread also loses its cache and predictors.
__attribute__((noinline)) unsigned work(unsigned rounds) {
    std::vector<unsigned> table(1 << 16);
    unsigned x = 12345;
    for (unsigned r = 0; r < rounds; r++)
        for (unsigned i = 0; i < table.size(); i++) {
            x = x * 1664525u + 1013904223u;
            table[(x >> 8) & (table.size() - 1)] += x;
            if (x & 0x100) x ^= table[i];
        }
    return x;
}

// Game threads run deep in recompiled calls; the unwinder's cost grows with the depth it walks.
__attribute__((noinline)) unsigned deepWork(int depth, unsigned rounds) {
    if (depth == 0) return work(rounds);
    unsigned r = deepWork(depth - 1, rounds);
    asm volatile("" : "+r"(r)); // keeps each frame a real call
    return r + 1;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Times {
    double wall = 0, cpu = 0;
};

// The wall time and the thread's own CPU time (which holds the time its signal handler took, and
// not the time other processes of a busy machine took from it).
Times timedRun(bool profiled, unsigned rounds, const std::string& report) {
    Times times;
    std::atomic<unsigned> sink{0};
    std::thread t([&] {
        if (profiled) recomp::profileRegisterThread(3);
        const auto start = Clock::now();
        const double cpu = threadSeconds();
        sink += deepWork(40, rounds);
        times.cpu = threadSeconds() - cpu;
        times.wall = std::chrono::duration<double>(Clock::now() - start).count();
    });
    t.join();
    if (profiled) {
        // The sampler ends with its report; the next run starts after it.
        while (!std::filesystem::exists(report)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return times;
}

} // namespace

int main() {
    const std::string dir = std::filesystem::temp_directory_path() / ("tk-profiler-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Rounds that take about a second unprofiled.
    unsigned rounds = 50;
    while (timedRun(false, rounds, "").cpu < 0.5) rounds *= 2;
    std::vector<double> plainCpu, sampledCpu, plainWall, sampledWall, rates, perSample;
    for (int rep = 0; rep < 5; rep++) {
        const Times plain = timedRun(false, rounds, "");
        const std::string report = dir + "/p" + std::to_string(rep) + ".txt";
        const std::string value = "guest,0," + std::to_string(plain.wall * 1.5 + 0.5) + "," + report;
        setenv("TK_PROFILE", value.c_str(), 1);
        recomp::testing::resetProfiler();
        const Times sampled = timedRun(true, rounds, report);
        // The report's first line counts the samples the busy thread gave.
        int count = 0;
        if (FILE* f = std::fopen(report.c_str(), "r")) {
            if (std::fscanf(f, "== guest: %d samples", &count) != 1) count = 0;
            std::fclose(f);
        }
        rates.push_back(count / sampled.wall);
        perSample.push_back(count > 0 ? (sampled.cpu - plain.cpu) / count * 1e6 : 0.0);
        plainCpu.push_back(plain.cpu);
        plainWall.push_back(plain.wall);
        sampledCpu.push_back(sampled.cpu);
        sampledWall.push_back(sampled.wall);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double a = median(plainCpu), b = median(sampledCpu);
    std::printf("profiler: busy thread CPU time %.3f s unsampled, %.3f s sampled (medians of 5): %+.1f %% "
                "(target below 5 %%)\n",
                a, b, (b / a - 1.0) * 100.0);
    const double wa = median(plainWall), wb = median(sampledWall);
    std::printf("profiler: the same runs' wall time %.3f s and %.3f s: %+.1f %% (other load on the machine counts here)\n",
                wa, wb, (wb / wa - 1.0) * 100.0);
    std::printf("profiler: %.0f samples a second reached (median; the default pass is every 500 us), %.1f us of the "
                "sampled thread's CPU per sample (median, stack 40 calls deep)\n",
                median(rates), median(perSample));
    std::filesystem::remove_all(dir);
    return 0;
}
