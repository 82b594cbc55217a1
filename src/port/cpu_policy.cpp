// The CPU policy: raised priorities by thread kind, performance cores on hybrid processors, core-class sampling.
// Linux form: nice values through setpriority, CPU affinity for the core lists, topology from sysfs.
#include "port/cpu_policy.h"

#include "port/diagnostics/crash_handlers.h"
#include "port/file_io.h"
#include "port/log_line.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace port {

namespace {

// Tags threads with a kind, raises their priority by that kind, pins them to a core list on hybrid
// processors and counts which core class they run on. applyCpuPolicy comes first: it reads the
// switches and fills the core lists and class table, which applyThreadPolicy and sampleCpuClass
// later read without a lock, so these must not change once other threads run. The kind sits in a
// thread_local, while sample counts and logged-kind bits are atomics shared between threads.
// cpuPolicyTick drains the counts into a periodic log line.
constexpr int kKinds = 6;

bool g_policyOn = true;
int g_cpuSetMode = 0; // 0 performance cores, 1 any core, 2 efficiency cores (test mode)
double g_reportPeriod = 60;
bool g_hybrid = false;
std::vector<uint32_t> g_performance, g_efficiency;
// Indexed by logical CPU number, 0 to 255: 0 unknown, 1 performance, 2 efficiency.
uint8_t g_classTable[256] = {};
// A new ThreadKind needs a larger kKinds, a name in kindName and a new upper bound in
// applyThreadPolicy(uint8_t), or its index runs past this array.
std::atomic<uint64_t> g_samples[kKinds * 2]; // per kind: [2k] efficiency, [2k+1] other
std::atomic<uint32_t> g_loggedKinds{0};
thread_local int t_kind = -1;
// -1 until a window has answered, so the first answer is stored without a log line.
int g_focus = -1;
bool g_reportStarted = false;
std::chrono::steady_clock::time_point g_reportStart;

std::string g_sysfsRoot = "/sys/devices";
ThreadHookInstaller g_hookInstaller = nullptr;
int (*g_focusSource)() = nullptr;
void (*g_kindListener)(ThreadKind) = nullptr;

// 0, or the errno of the refusal.
int defaultRaise(int nice) { return setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), nice) == 0 ? 0 : errno; }
int defaultCurrentCpu() { return sched_getcpu(); }
int defaultAffinity(const std::vector<uint32_t>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Numbers a fixed cpu_set_t cannot hold are left out. If none remain, the kernel refuses the
    // empty mask.
    for (uint32_t c : cpus)
        if (c < CPU_SETSIZE)
            CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set);
}

int (*g_raise)(int) = defaultRaise;
int (*g_currentCpu)() = defaultCurrentCpu;
int (*g_affinity)(const std::vector<uint32_t>&) = defaultAffinity;

const char* kindName(int kind) {
    static const char* const names[kKinds] = {"host", "render worker", "FIFO", "guest", "timer", "audio"};
    return kind >= 0 && kind < kKinds ? names[kind] : "?";
}

bool wantsHighest(ThreadKind kind) {
    return kind == ThreadKind::Host || kind == ThreadKind::Timer || kind == ThreadKind::Audio;
}

void logText(const char* text) { detail::logLine(text); }

// The first line of a file.
bool readText(const std::string& path, std::string& out) {
    std::string text;
    std::error_code ec;
    if (!detail::readWholeFile(path, text, ec, 65536))
        return false;
    out = text.substr(0, text.find('\n'));
    return true;
}

// A kernel CPU list such as "0-3,8"; empty on malformed text.
std::vector<uint32_t> parseCpuList(const std::string& text) {
    // The text 0-3,8 gives 0, 1, 2, 3, 8; a trailing comma is accepted, and empty text gives an
    // empty list.
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < text.size()) {
        char* end = nullptr;
        unsigned long a = std::strtoul(text.c_str() + i, &end, 10);
        // strtoul read no digits. The numbers gathered so far are dropped too, so a caller does
        // not work with half a list.
        if (end == text.c_str() + i)
            return {};
        i = size_t(end - text.c_str());
        unsigned long b = a;
        if (i < text.size() && text[i] == '-') {
            ++i;
            b = std::strtoul(text.c_str() + i, &end, 10);
            // b < a is tested before the subtraction, which would wrap for a reversed range such
            // as 5-2. The span limit keeps a corrupt range from filling memory.
            if (end == text.c_str() + i || b < a || b - a > 65536)
                return {};
            i = size_t(end - text.c_str());
        }
        for (unsigned long c = a; c <= b; ++c)
            out.push_back(uint32_t(c));
        if (i < text.size() && text[i] == ',')
            ++i;
        else if (i < text.size() && text[i] != '\n' && text[i] != ' ')
            return {};
        else
            break;
    }
    return out;
}

// The highest class counts as performance and every lower one as efficiency: classes 0, 1 and 2
// put class 2 in g_performance and both others in g_efficiency. Without a split, every processor
// goes to g_performance.
void detectHybridCpu() {
    std::vector<CpuSetRecord> sets = readCpuSets(g_sysfsRoot);
    g_performance.clear();
    g_efficiency.clear();
    std::memset(g_classTable, 0, sizeof g_classTable);
    uint8_t lowest = 255, highest = 0;
    for (const auto& s : sets) {
        lowest = std::min(lowest, s.efficiencyClass);
        highest = std::max(highest, s.efficiencyClass);
    }
    // With no records, lowest and highest keep their start values 255 and 0, which differ, so the
    // empty check is needed to avoid a false hybrid.
    g_hybrid = !sets.empty() && lowest != highest;
    for (const auto& s : sets) {
        bool efficiency = g_hybrid && s.efficiencyClass < highest;
        (efficiency ? g_efficiency : g_performance).push_back(s.id);
        // Rebuilds the CPU number from the pair: CPU 70 is group 1, index 6, so 64 + 6. Numbers
        // above 255 get no entry, and sampleCpuClass skips them as well.
        uint32_t slot = uint32_t(s.group) * 64 + s.index;
        if (slot <= 255)
            g_classTable[slot] = efficiency ? 2 : 1;
    }
    std::string brand = cpuBrandString();
    char line[512];
    if (g_hybrid)
        std::snprintf(line, sizeof line,
                      "[cpu] %s: %zu logical processors, hybrid: %zu on performance cores (class %u), %zu on "
                      "efficiency cores",
                      brand.c_str(), sets.size(), g_performance.size(), unsigned(highest), g_efficiency.size());
    else
        std::snprintf(line, sizeof line, "[cpu] %s: %zu logical processors, not hybrid", brand.c_str(), sets.size());
    logText(line);
}

} // namespace

// Numbers come from the online list, or from the cpuN directories when that is missing or
// malformed. Classes come from capacities when every CPU has one, else from the two hybrid lists,
// else they are 0.
std::vector<CpuSetRecord> readCpuSets(const std::string& sysfsRoot) {
    std::string cpuDir = sysfsRoot + "/system/cpu";
    std::vector<uint32_t> cpus;
    std::string text;
    if (readText(cpuDir + "/online", text))
        cpus = parseCpuList(text);
    if (cpus.empty())
        if (DIR* d = opendir(cpuDir.c_str())) {
            while (dirent* e = readdir(d)) {
                const char* n = e->d_name;
                // The digit test keeps out entries such as cpufreq and cpuidle.
                if (std::strncmp(n, "cpu", 3) == 0 && n[3] >= '0' && n[3] <= '9')
                    cpus.push_back(uint32_t(std::strtoul(n + 3, nullptr, 10)));
            }
            closedir(d);
            std::sort(cpus.begin(), cpus.end());
        }

    // Capacities (big.LITTLE and others): each distinct value is one class, the largest the fastest.
    std::map<uint32_t, uint64_t> capacity;
    for (uint32_t c : cpus)
        if (readText(cpuDir + "/cpu" + std::to_string(c) + "/cpu_capacity", text))
            capacity[c] = std::strtoull(text.c_str(), nullptr, 10);
    std::map<uint32_t, uint8_t> cls;
    // A capacity missing for even one CPU makes the ranking incomplete, so the hybrid lists are
    // tried instead.
    if (!cpus.empty() && capacity.size() == cpus.size()) {
        std::set<uint64_t> distinct;
        for (auto& [c, v] : capacity)
            distinct.insert(v);
        // The class is the rank among distinct capacities: 446 and 1024 become 0 and 1. The cap
        // keeps the rank inside uint8_t.
        for (auto& [c, v] : capacity)
            cls[c] = uint8_t(std::min<size_t>(255, size_t(std::distance(distinct.begin(), distinct.find(v)))));
    } else {
        // Hybrid x86: the kernel lists performance and efficiency cores under two PMU devices.
        std::string core, atom;
        if (readText(sysfsRoot + "/cpu_core/cpus", core) && readText(sysfsRoot + "/cpu_atom/cpus", atom)) {
            for (uint32_t c : parseCpuList(core))
                cls[c] = 1;
            for (uint32_t c : parseCpuList(atom))
                cls[c] = 0;
            // CPUs named in neither list join the fast class, so they are not taken for efficiency
            // cores.
            for (uint32_t c : cpus)
                if (!cls.count(c))
                    cls[c] = 1;
        }
    }
    std::vector<CpuSetRecord> out;
    // Only the CPUs found above are returned, even if the class lists name others. Without classes
    // all get 0, which detectHybridCpu reads as not hybrid.
    for (uint32_t c : cpus)
        out.push_back({c, uint16_t(c / 64), uint8_t(c % 64), cls.count(c) ? cls[c] : uint8_t(0)});
    return out;
}

std::string cpuBrandString() {
    std::string brand;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (__get_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000004) {
        char text[49] = {};
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            __get_cpuid(0x80000002 + leaf, &a, &b, &c, &d);
            unsigned regs[4] = {a, b, c, d};
            std::memcpy(text + leaf * 16, regs, 16);
        }
        brand = text;
        size_t first = brand.find_first_not_of(' ');
        brand = first == std::string::npos ? std::string() : brand.substr(first);
    }
#endif
    return brand.empty() ? "unknown CPU" : brand;
}

void setThreadHookInstaller(ThreadHookInstaller installer) { g_hookInstaller = installer; }
void setWindowFocusSource(int (*source)()) { g_focusSource = source; }
void setThreadKindListener(void (*listener)(ThreadKind)) { g_kindListener = listener; }

// Must run on the started thread itself, because applyThreadPolicy acts on its caller. Names must
// match exactly; other names change nothing.
void cpuThreadStartHook(const char* name) {
    if (!name)
        return;
    if (std::strcmp(name, "Main thread") == 0)
        applyThreadPolicy(ThreadKind::Host);
    else if (std::strcmp(name, "Easel render worker") == 0)
        applyThreadPolicy(ThreadKind::RenderWorker);
    else if (std::strcmp(name, "Easel FIFO processor") == 0)
        applyThreadPolicy(ThreadKind::Fifo);
}

void applyCpuPolicy() {
    const char* qos = std::getenv("TK_CPU_QOS");
    g_policyOn = !(qos && qos[0] == '0');
    if (const char* sets = std::getenv("TK_CPU_SETS"))
        g_cpuSetMode = sets[0] == 'a' ? 1 : sets[0] == 'e' ? 2 : 0;
    // Text without a number gives 0, which turns the periodic report off in cpuPolicyTick.
    if (const char* period = std::getenv("TK_CPU_LOG"))
        g_reportPeriod = std::atof(period);
    // Installed even with the policy off, because kinds and core samples are still recorded then.
    if (g_hookInstaller)
        g_hookInstaller(cpuThreadStartHook, sampleCpuClass);
    detectHybridCpu();
    if (!g_policyOn) {
        logText("[cpu] thread policy off (TK_CPU_QOS=0)");
        return;
    }
    // No power-throttling control exists on this system.
    logText("[cpu] power throttling (EcoQoS) for the process: unchanged (not supported)");
    if (g_hybrid) {
        const char* where = g_cpuSetMode == 1   ? "any core (TK_CPU_SETS=any)"
                            : g_cpuSetMode == 2 ? "efficiency cores only (TK_CPU_SETS=e, test)"
                                                : "performance cores only";
        logText(("[cpu] time-critical threads: " + std::string(where)).c_str());
    }
}

void applyThreadPolicy(ThreadKind kind) {
    // Set before the policy check, so sampling and the listener still work with the policy off.
    t_kind = int(kind);
    // The program's own deep threads (guest code above all) get a signal stack for stack overflows.
    ensureCrashStack();
    if (g_kindListener)
        g_kindListener(kind);
    if (!g_policyOn)
        return;
    // A raised priority is a lower nice value; players usually lack the right to it, which is normal.
    bool highest = wantsHighest(kind);
    const int refused = g_raise(highest ? -10 : -5);
    const char* cores = "";
    if (g_cpuSetMode != 1 && g_hybrid) {
        const std::vector<uint32_t>& list = g_cpuSetMode == 2 ? g_efficiency : g_performance;
        bool ok = !list.empty() && g_affinity(list) == 0;
        cores = !ok ? ", CPU set failed" : g_cpuSetMode == 2 ? ", efficiency cores" : ", performance cores";
    }
    // fetch_or returns the earlier bits, so of several threads of one kind starting together
    // exactly one sees its bit clear and logs. Guest is kind 3, so its bit has the value 8.
    uint32_t bit = 1u << unsigned(kind);
    if (g_loggedKinds.fetch_or(bit) & bit)
        return;
    // A refusal leaves the thread at normal priority: the line says that, and why.
    std::string priority = highest ? "highest" : "above normal";
    if (refused == EPERM || refused == EACCES)
        priority = "normal (this user may not raise it, as is usual)";
    else if (refused != 0)
        priority = std::string("normal (raising it failed: ") + std::strerror(refused) + ")";
    char line[224];
    std::snprintf(line, sizeof line, "[cpu] %s thread: priority %s, power throttling %s%s", kindName(int(kind)),
                  priority.c_str(), "unchanged", cores);
    logText(line);
}

// Checks the range before the cast, since the number later serves as array index and shift count.
void applyThreadPolicy(uint8_t kind) {
    if (kind > uint8_t(ThreadKind::Audio))
        return;
    applyThreadPolicy(ThreadKind(kind));
}

void sampleCpuClass() {
    int kind = t_kind;
    if (kind < 0 || !g_hybrid)
        return;
    int cpu = g_currentCpu();
    if (cpu < 0 || cpu > 255)
        return;
    // A processor with no table entry (0) counts as other, and so as performance in the report.
    bool efficiency = g_classTable[cpu] == 2;
    // Guest, kind 3, uses slots 6 and 7. Relaxed order is enough, as the counters guard no other
    // data.
    g_samples[kind * 2 + (efficiency ? 0 : 1)].fetch_add(1, std::memory_order_relaxed);
}

void cpuPolicyTick() { cpuPolicyTick(std::chrono::steady_clock::now()); }

void cpuPolicyTick(std::chrono::steady_clock::time_point now) {
    sampleCpuClass();
    if (g_focusSource) {
        int focused = g_focusSource();
        if (focused >= 0) {
            if (g_focus != -1 && focused != g_focus)
                logText(focused ? "[cpu] window has the focus" : "[cpu] window lost the focus");
            g_focus = focused;
        }
    }
    if (!g_hybrid || g_reportPeriod <= 0)
        return;
    if (!g_reportStarted) {
        g_reportStarted = true;
        g_reportStart = now;
    }
    if (std::chrono::duration<double>(now - g_reportStart).count() < g_reportPeriod)
        return;
    g_reportStart = now;
    char text[512];
    int n = std::snprintf(text, sizeof text, "[cpu] samples on performance cores in the last %.0f s:", g_reportPeriod);
    size_t len = n > 0 ? size_t(n) : 0;
    // Stopping at 464 leaves at least 48 bytes, more than the longest entry, render worker with
    // 100.0%, which takes 21.
    for (int k = 0; k < kKinds && len < 464; ++k) {
        // exchange reads and clears in one step, so a sample added by another thread meanwhile
        // falls into this report or the next.
        uint64_t eff = g_samples[k * 2].exchange(0);
        uint64_t other = g_samples[k * 2 + 1].exchange(0);
        // Skips kinds without samples, which would divide by zero.
        if (eff + other == 0)
            continue;
        // 30 other and 10 efficiency samples print 75.0%.
        int w = std::snprintf(text + len, sizeof text - len, " %s %.1f%%", kindName(k),
                              100.0 * double(other) / double(other + eff));
        // snprintf returns the length it wanted, which can exceed the space left, so len is capped
        // at the terminator.
        if (w > 0)
            len = std::min(sizeof text - 1, len + size_t(w));
    }
    logText(text);
}

int currentThreadKind() { return t_kind; }

namespace testing {

// Clears t_kind for the calling thread alone; other threads keep theirs. Hooks already handed to
// an installer are not taken back.
void resetCpuPolicy() {
    g_policyOn = true;
    g_cpuSetMode = 0;
    g_reportPeriod = 60;
    g_hybrid = false;
    g_performance.clear();
    g_efficiency.clear();
    std::memset(g_classTable, 0, sizeof g_classTable);
    for (auto& s : g_samples)
        s.store(0);
    g_loggedKinds.store(0);
    t_kind = -1;
    g_focus = -1;
    g_reportStarted = false;
    g_sysfsRoot = "/sys/devices";
    g_raise = defaultRaise;
    g_currentCpu = defaultCurrentCpu;
    g_affinity = defaultAffinity;
    g_focusSource = nullptr;
    g_kindListener = nullptr;
    g_hookInstaller = nullptr;
}

void setSysfsRoot(const std::string& root) { g_sysfsRoot = root; }
void setPriorityRaise(int (*raise)(int)) { g_raise = raise; }
void setCurrentCpuSource(int (*source)()) { g_currentCpu = source; }
void setAffinitySetter(int (*setter)(const std::vector<uint32_t>&)) { g_affinity = setter; }

} // namespace testing

} // namespace port
