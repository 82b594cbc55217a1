// Thread kinds and the CPU policy applied to the program's time-critical threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace port {

// The kind a thread declares at the start of its body.
enum class ThreadKind : uint8_t { Host = 0, RenderWorker = 1, Fifo = 2, Guest = 3, Timer = 4, Audio = 5 };

// Reads the policy switches from the environment and detects the processor; once, on the main thread,
// before the graphics layer.
void applyCpuPolicy();
// Declares the calling thread's kind and applies its priority and cores; logs once per kind. Never fails.
void applyThreadPolicy(ThreadKind kind);
// Same, with the kind as its number (0 host .. 5 audio); other numbers are ignored.
void applyThreadPolicy(uint8_t kind);
// One sample of the processor class the calling thread runs on (hybrid processors only).
void sampleCpuClass();
// Once per display frame on the main thread: a sample, the focus line and the periodic share report.
void cpuPolicyTick();
void cpuPolicyTick(std::chrono::steady_clock::time_point now);
// The calling thread's declared kind, or -1.
int currentThreadKind();

// The graphics layer's thread-start hook: maps its thread names to kinds.
void cpuThreadStartHook(const char* name);
// Installs the start and tick hooks in the graphics layer; the program sets it before applyCpuPolicy.
using ThreadHookInstaller = void (*)(void (*start)(const char*), void (*tick)());
void setThreadHookInstaller(ThreadHookInstaller installer);
// Whether the game window has the input focus: 1, 0, or -1 when there is no window.
void setWindowFocusSource(int (*source)());
// Told of every declared kind (the sampling profiler).
void setThreadKindListener(void (*listener)(ThreadKind kind));

// One logical processor as the system describes it.
struct CpuSetRecord {
    uint32_t id;             // logical CPU number
    uint16_t group;          // id / 64
    uint8_t index;           // id % 64
    uint8_t efficiencyClass; // higher is faster
};
// The logical processors under a sysfs devices root ("/sys/devices"): classes from cpu_capacity, or from the
// cpu_core and cpu_atom lists of hybrid x86 processors; all class 0 when neither exists.
std::vector<CpuSetRecord> readCpuSets(const std::string& sysfsRoot);
// The processor's brand text, or "unknown CPU".
std::string cpuBrandString();

namespace testing {
// Everything as before applyCpuPolicy; the sysfs root, priority raise and current-CPU query may be replaced.
void resetCpuPolicy();
void setSysfsRoot(const std::string& root);
// Replaces setpriority for the calling thread: returns 0 on success, else the errno of the refusal.
void setPriorityRaise(int (*raise)(int nice));
// Replaces sched_getcpu.
void setCurrentCpuSource(int (*source)());
// Replaces sched_setaffinity for the calling thread: returns 0 on success.
void setAffinitySetter(int (*setter)(const std::vector<uint32_t>& cpus));
} // namespace testing

} // namespace port
