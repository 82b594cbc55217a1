// The sampling profiler. Each sample is taken by the sampled thread itself, in a signal handler that
// records the interrupted instruction and the return addresses into a slot of its own; the sampler
// copies answered slots into storage reserved before sampling began, so nothing is allocated and no
// lock is taken while a thread is stopped. Names are looked up afterwards.
#include "recomp/profiler.h"

#include "port/code_address.h"
#include "port/cpu_policy.h"
#include "recomp/log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace recomp {

namespace {

constexpr const char* kKindNames[kProfileKinds] = {"host", "render", "fifo", "guest", "timer", "audio"};
// The handler's own frame and the signal trampoline come before the interrupted instruction; the
// walk stops once the sample's depth is reached (a deeper walk costs the sampled thread).
constexpr int kUnwindFrames = kProfileDepth + 2;

// One thread's sample slot: written only by that thread's handler, so the writes stay in its own
// cache from one sample to the next, and read by the sampler a pass later.
struct alignas(64) SampleSlot {
    enum : int { kIdle, kAsked, kAnswered };
    std::atomic<int> state{kIdle};
    uintptr_t ip = 0;
    int count = 0;
    void* frames[kUnwindFrames];
};

struct Registered {
    pid_t tid;
    int kind;
    SampleSlot* slot; // never freed: the sampler may still hold it after the thread ended
};

std::mutex gListMu;
std::vector<Registered> gRegistered;
std::atomic<bool> gEnabled{false};
std::atomic<u32> gKinds{0};
std::mutex gInitMu;
bool gInitDone = false, gInitResult = false;

// The calling thread's slot, set when it registers.
thread_local SampleSlot* tSlot = nullptr;

// libunwind's traced unwind caches each return address's frame layout, about three times cheaper a
// sample than glibc's backtrace() on deep stacks. It is opened local to the profiler: linked in, its
// _Unwind_* would take over the unwinding of every C++ exception.
using UnwindFn = int (*)(void**, int);
UnwindFn gUnwind = &backtrace;

void chooseUnwinder() {
    if (void* lib = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL))
        if (void* fn = dlsym(lib, "unw_backtrace")) gUnwind = reinterpret_cast<UnwindFn>(fn);
}

int sampleSignal() { return SIGRTMIN + 4; }

void onSampleSignal(int, siginfo_t*, void* context) {
    SampleSlot* slot = tSlot;
    if (!slot || slot->state.load(std::memory_order_acquire) != SampleSlot::kAsked) return;
    const int saved = errno;
    const auto* uc = static_cast<const ucontext_t*>(context);
    slot->ip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    slot->count = gUnwind(slot->frames, kUnwindFrames);
    slot->state.store(SampleSlot::kAnswered, std::memory_order_release);
    errno = saved;
}

void installHandler() {
    chooseUnwinder();
    void* warm[1];
    gUnwind(warm, 1); // loads the unwinder before any signal needs it
    port::detail::prepareCodeAddresses();
    struct sigaction sa{};
    sa.sa_sigaction = onSampleSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sampleSignal(), &sa, nullptr);
}

// The sample an answered slot holds; false when the thread was stopped outside any code.
bool copySample(const Registered& r, const SampleSlot& slot, ProfileSample& out) {
    if (slot.ip == 0) return false;
    out.kind = r.kind;
    out.depth = 0;
    out.frames[out.depth++] = slot.ip;
    // The unwound frames run through the handler and the signal frame to the interrupted code: keep
    // the callers after the interrupted instruction.
    int from = -1;
    for (int i = 0; i < slot.count && from < 0; i++)
        if (reinterpret_cast<uintptr_t>(slot.frames[i]) == slot.ip) from = i + 1;
    if (from < 0) from = std::min(slot.count, 3);
    for (int i = from; i < slot.count && out.depth < kProfileDepth; i++) {
        const auto a = reinterpret_cast<uintptr_t>(slot.frames[i]);
        if (a == 0) break;
        out.frames[out.depth++] = a;
    }
    return true;
}

// One pass: keeps the samples answered since the last pass and asks every idle thread for the
// next one. Nobody waits for an answer: the threads are signalled together and answer while the
// sampler sleeps. A thread that has not answered yet is not signalled again.
void samplePass(const std::vector<Registered>& list, std::vector<ProfileSample>& samples, size_t& used, bool ask) {
    for (const Registered& r : list) {
        SampleSlot& slot = *r.slot;
        int state = slot.state.load(std::memory_order_acquire);
        if (state == SampleSlot::kAnswered) {
            if (used < samples.size() && copySample(r, slot, samples[used])) used++;
            slot.state.store(SampleSlot::kIdle, std::memory_order_release);
            state = SampleSlot::kIdle;
        }
        if (!ask || state != SampleSlot::kIdle || used >= samples.size()) continue;
        slot.state.store(SampleSlot::kAsked, std::memory_order_release);
        if (syscall(SYS_tgkill, getpid(), r.tid, sampleSignal()) != 0)
            slot.state.store(SampleSlot::kIdle, std::memory_order_release);
    }
}

void sampler(ProfileConfig cfg) {
    std::this_thread::sleep_for(std::chrono::duration<double>(cfg.startSeconds));
    log("[profile] sampling for %.0f s", cfg.durationSeconds);
    std::vector<ProfileSample> samples(profileSampleCapacity(cfg.durationSeconds));
    size_t used = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(static_cast<s64>(cfg.durationSeconds * 1e9));
    std::vector<Registered> list;
    // Passes keep to a fixed grid so a late wake-up does not lower the rate; one that falls a whole
    // pass behind starts a new grid rather than sampling in a burst.
    constexpr auto kPass = std::chrono::microseconds(500);
    auto nextPass = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> g(gListMu);
            list = gRegistered;
        }
        samplePass(list, samples, used, true);
        nextPass += kPass;
        const auto now = std::chrono::steady_clock::now();
        if (now > nextPass + kPass) nextPass = now;
        std::this_thread::sleep_until(nextPass);
    }
    // The answers to the last pass.
    samplePass(list, samples, used, false);
    samples.resize(used);
    log("[profile] %zu samples; symbolizing", used);
    std::unordered_map<uintptr_t, std::string> cache;
    const std::string text = profileReport(samples, [&](uintptr_t a) -> std::string {
        auto it = cache.find(a);
        if (it == cache.end()) it = cache.emplace(a, profileSymbolName(a)).first;
        return it->second;
    });
    FILE* f = std::fopen(cfg.path.c_str(), "w");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    log("[profile] written to %s", cfg.path.c_str());
}

void kindListener(port::ThreadKind kind) { profileRegisterThread(static_cast<int>(kind)); }

[[maybe_unused]] const bool kListening = [] {
    port::setThreadKindListener(&kindListener);
    return true;
}();

std::string ownProgram() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

std::optional<ProfileConfig> parseProfileConfig(const char* text) {
    if (!text || !*text) return std::nullopt;
    char threads[64] = {}, path[512] = {};
    double start = 0, duration = 0;
    const int n = std::sscanf(text, "%63[^,],%lf,%lf,%511[^\n]", threads, &start, &duration, path);
    if (n < 3) return std::nullopt;
    if (!std::isfinite(start) || !std::isfinite(duration) || start < 0 || start > 86400 || duration <= 0 ||
        duration > 3600)
        return std::nullopt;
    ProfileConfig c;
    c.startSeconds = start;
    c.durationSeconds = duration;
    if (n == 4 && path[0]) c.path = path;
    const std::string t = threads;
    size_t from = 0;
    while (from <= t.size()) {
        const size_t plus = std::min(t.find('+', from), t.size());
        const std::string piece = t.substr(from, plus - from);
        for (int k = 0; k < kProfileKinds; k++)
            if (piece.compare(0, std::strlen(kKindNames[k]), kKindNames[k]) == 0) c.kinds |= 1u << k;
        from = plus + 1;
    }
    return c;
}

size_t profileSampleCapacity(double durationSeconds) {
    return static_cast<size_t>(2000.0 * durationSeconds * 4.0) + 16;
}

std::string profileReport(const std::vector<ProfileSample>& samples, const std::function<std::string(uintptr_t)>& name) {
    std::string out;
    char line[600];
    for (int kind = 0; kind < kProfileKinds; kind++) {
        std::map<std::string, int> self, inclusive;
        int n = 0;
        std::vector<std::string> names;
        for (const ProfileSample& s : samples) {
            if (s.kind != kind || s.depth <= 0) continue;
            names.clear();
            bool waiting = false;
            for (int i = 0; i < s.depth && i < kProfileDepth; i++) {
                names.push_back(name(s.frames[i]));
                waiting = waiting || names.back().find("waitForCpu") != std::string::npos;
            }
            if (waiting) continue;
            n++;
            self[names[0]]++;
            std::unordered_set<std::string> counted;
            for (const std::string& nm : names)
                if (counted.insert(nm).second) inclusive[nm]++;
        }
        if (n == 0) continue;
        auto ordered = [](const std::map<std::string, int>& m) {
            std::vector<std::pair<std::string, int>> v(m.begin(), m.end());
            std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
                return a.second != b.second ? a.second > b.second : a.first > b.first;
            });
            return v;
        };
        std::snprintf(line, sizeof line, "== %s: %d samples\n-- self\n", kKindNames[kind], n);
        out += line;
        auto emit = [&](const std::vector<std::pair<std::string, int>>& v, size_t cap) {
            for (size_t i = 0; i < v.size() && i < cap; i++) {
                std::snprintf(line, sizeof line, "%6.2f%% %s\n", v[i].second * 100.0 / n, v[i].first.c_str());
                out += line;
            }
        };
        emit(ordered(self), 60);
        out += "-- inclusive\n";
        emit(ordered(inclusive), 150);
    }
    return out;
}

std::string profileSymbolName(uintptr_t address) {
    static const std::string own = ownProgram();
    const port::detail::CodeAddress where = port::detail::describeCodeAddress(reinterpret_cast<const void*>(address));
    std::string nm;
    if (where.symbol) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(where.symbol, nullptr, nullptr, &status);
        nm = demangled ? demangled : where.symbol;
        std::free(demangled);
        if (nm.size() > 255) nm.resize(255);
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "?%llx", static_cast<unsigned long long>(address));
        return buf;
    }
    if (where.module[0] != '?' && own != where.module) {
        const char* slash = std::strrchr(where.module, '/');
        nm = std::string(slash ? slash + 1 : where.module) + "!" + nm;
    }
    return nm;
}

bool profileInit() {
    std::lock_guard<std::mutex> g(gInitMu);
    if (gInitDone) return gInitResult;
    gInitDone = true;
    const std::optional<ProfileConfig> cfg = parseProfileConfig(std::getenv("TK_PROFILE"));
    if (!cfg) return false;
    installHandler();
    gKinds.store(cfg->kinds);
    gEnabled.store(true);
    std::thread(sampler, *cfg).detach();
    gInitResult = true;
    return true;
}

void profileRegisterThread(int kind) {
    profileInit();
    if (!gEnabled.load() || kind < 0 || kind >= kProfileKinds || !(gKinds.load() & (1u << kind))) return;
    auto* slot = new SampleSlot;
    gUnwind(slot->frames, kUnwindFrames); // the unwinder's per-thread cache is made here, not in the handler
    tSlot = slot;
    std::lock_guard<std::mutex> g(gListMu);
    gRegistered.push_back({static_cast<pid_t>(syscall(SYS_gettid)), kind, slot});
}

namespace testing {
void resetProfiler() {
    {
        std::lock_guard<std::mutex> g(gInitMu);
        gInitDone = gInitResult = false;
    }
    gEnabled.store(false);
    std::lock_guard<std::mutex> g(gListMu);
    gRegistered.clear();
}
} // namespace testing

} // namespace recomp
