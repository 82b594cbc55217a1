// The sampling profiler. Each sample is taken by the sampled thread itself, in a signal handler that
// records the interrupted instruction and the return addresses into a slot of its own; the sampler
// copies answered slots into storage that grows as they come, so the handler allocates nothing and
// takes no lock. Names are looked up afterwards.
#include "recomp/devtools/profiler.h"

#include "port/cpu_policy.h"
#include "port/data_dirs.h"
#include "port/diagnostics/code_address.h"
#include "port/file_io.h"
#include "recomp/core/module_loader.h"
#include "recomp/log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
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
std::atomic<size_t> gStorageLimit{0}; // 0: profileStorageLimit()
std::atomic<size_t> gLastRunLimit{0};

// A run under way, and a request to end it early (tests).
std::mutex gRunMu;
std::condition_variable gRunCv;
bool gRunning = false;
bool gFinish = false;

// The samples of each kind that the run under way stored, and whether it ended: tests wait on these
// rather than for a time.
std::atomic<size_t> gStored[kProfileKinds];
std::atomic<bool> gRunEnded{false};

void clearRunProgress() {
    for (std::atomic<size_t>& n : gStored) n.store(0);
    gRunEnded.store(false);
}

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
bool copySample(int kind, uintptr_t ip, void* const* unwound, int count, ProfileSample& out) {
    if (ip == 0) return false;
    out.kind = kind;
    out.depth = 0;
    out.frames[out.depth++] = ip;
    // The unwound frames run through the handler and the signal frame to the interrupted code: keep
    // the callers after the interrupted instruction.
    int from = -1;
    for (int i = 0; i < count && from < 0; i++)
        if (reinterpret_cast<uintptr_t>(unwound[i]) == ip) from = i + 1;
    if (from < 0) from = std::min(count, 3);
    for (int i = from; i < count && out.depth < kProfileDepth; i++) {
        const auto a = reinterpret_cast<uintptr_t>(unwound[i]);
        if (a == 0) break;
        out.frames[out.depth++] = a;
    }
    return true;
}

// One pass: keeps the samples answered since the last pass and asks every idle thread for the
// next one. Nobody waits for an answer: the threads are signalled together and answer while the
// sampler sleeps. A thread that has not answered yet is not signalled again. False once the store
// refused a sample: nobody is asked again.
bool samplePass(const std::vector<Registered>& list, ProfileStore& store, bool ask) {
    bool room = true;
    ProfileSample sample;
    for (const Registered& r : list) {
        SampleSlot& slot = *r.slot;
        int state = slot.state.load(std::memory_order_acquire);
        if (state == SampleSlot::kAnswered) {
            if (room && copySample(r.kind, slot.ip, slot.frames, slot.count, sample)) {
                room = store.add(sample);
                if (room) gStored[r.kind].fetch_add(1, std::memory_order_relaxed);
            }
            slot.state.store(SampleSlot::kIdle, std::memory_order_release);
            state = SampleSlot::kIdle;
        }
        if (!ask || !room || state != SampleSlot::kIdle) continue;
        slot.state.store(SampleSlot::kAsked, std::memory_order_release);
        if (syscall(SYS_tgkill, getpid(), r.tid, sampleSignal()) != 0)
            slot.state.store(SampleSlot::kIdle, std::memory_order_release);
    }
    return room;
}

// Sleeps until `until`; true when a finish was asked for meanwhile.
bool waitUnlessFinished(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(gRunMu);
    return gRunCv.wait_until(lock, until, [] { return gFinish; });
}

void writeReport(const ProfileConfig& cfg, const ProfileStore& samples) {
    std::unordered_map<uintptr_t, std::string> cache;
    const std::string text = profileReport(samples, [&](uintptr_t a) -> std::string {
        auto it = cache.find(a);
        if (it == cache.end()) it = cache.emplace(a, profileSymbolName(a)).first;
        return it->second;
    });
    port::detail::ReplaceFailure failure;
    if (port::detail::replaceFile(port::toLongPath(cfg.path), text, failure))
        log("[profile] written to %s", cfg.path.c_str());
    else
        log("[profile] report of %zu samples not written (%zu bytes lost): %s %s: %s", samples.size(), text.size(),
            failure.what, failure.path.c_str(), failure.ec.message().c_str());
}

void runSampling(const ProfileConfig& cfg) {
    using Clock = std::chrono::steady_clock;
    if (waitUnlessFinished(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(cfg.startSeconds))))
        return;
    log("[profile] sampling for %.0f s", cfg.durationSeconds);
    const size_t limit = gStorageLimit.load() ? gStorageLimit.load() : profileStorageLimit();
    gLastRunLimit.store(limit);
    ProfileStore store(limit);
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::nanoseconds(static_cast<s64>(cfg.durationSeconds * 1e9));
    std::vector<Registered> list;
    // Passes keep to a fixed grid so a late wake-up does not lower the rate; one that falls a whole
    // pass behind starts a new grid rather than sampling in a burst.
    constexpr auto kPass = std::chrono::microseconds(500);
    auto nextPass = Clock::now();
    bool room = true, finished = false;
    while (room && !finished && Clock::now() < end) {
        {
            std::lock_guard<std::mutex> g(gListMu);
            list = gRegistered;
        }
        room = samplePass(list, store, true);
        nextPass += kPass;
        const auto now = Clock::now();
        if (now > nextPass + kPass) nextPass = now;
        finished = waitUnlessFinished(nextPass);
    }
    // The answers to the last pass.
    if (room) room = samplePass(list, store, false);
    if (!room)
        log("[profile] %s after %zu samples (%zu MiB) at %.1f of %.0f s: sampling stopped early; the report covers "
            "what was stored",
            store.outOfMemory() ? "out of memory" : "sample storage full", store.size(), store.bytes() >> 20,
            std::chrono::duration<double>(Clock::now() - begin).count(), cfg.durationSeconds);
    log("[profile] %zu samples; symbolizing", store.size());
    writeReport(cfg, store);
}

void sampler(ProfileConfig cfg) {
    try {
        runSampling(cfg);
    } catch (const std::bad_alloc&) {
        log("[profile] out of memory; no report written");
    }
    gRunEnded.store(true);
    std::lock_guard<std::mutex> g(gRunMu);
    gRunning = false;
    gRunCv.notify_all();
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

// The game module exports only its init function: its translated functions are known by the host
// addresses of its function table, and an address by the function whose unwind entry covers it.
struct GameFunction {
    uintptr_t host;
    u32 guest;
    bool orig; // the game's own body of a hooked function
    const char* name;
};

std::optional<std::string> gameFunctionName(uintptr_t address) {
    const GameModule* m = gameModule();
    if (!m) return std::nullopt;
    const auto start = reinterpret_cast<uintptr_t>(_Unwind_FindEnclosingFunction(reinterpret_cast<void*>(address)));
    if (!start) return std::nullopt;
    static std::mutex mu;
    static const GameModule* indexed = nullptr;
    static std::vector<GameFunction> index;
    std::lock_guard<std::mutex> g(mu);
    if (indexed != m) {
        std::unordered_map<u32, const char*> names;
        for (u32 i = 0; i < m->symCount; i++) names.emplace(m->syms[i].addr, m->syms[i].name); // first wins
        index.clear();
        auto add = [&](const FuncEntry* table, u32 count, bool orig) {
            for (u32 i = 0; table && i < count; i++) {
                if (!table[i].fn) continue;
                const auto it = names.find(table[i].addr);
                index.push_back({reinterpret_cast<uintptr_t>(table[i].fn), table[i].addr, orig,
                                 it == names.end() ? nullptr : it->second});
            }
        };
        add(m->funcs, m->funcCount, false);
        add(m->orig, m->origCount, true);
        std::sort(index.begin(), index.end(), [](const GameFunction& a, const GameFunction& b) { return a.host < b.host; });
        indexed = m;
    }
    const auto it = std::lower_bound(index.begin(), index.end(), start,
                                     [](const GameFunction& f, uintptr_t a) { return f.host < a; });
    if (it == index.end() || it->host != start) return std::nullopt;
    char text[32];
    std::snprintf(text, sizeof text, "f_%08X%s", it->guest, it->orig ? "_orig" : "");
    std::string name = text;
    // The map's name of an unnamed function is its address again ("fn_" and the same digits).
    std::snprintf(text, sizeof text, "fn_%08X", it->guest);
    if (it->name && *it->name && std::strcmp(it->name, text) != 0) name += std::string(" ") + it->name;
    return name;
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

bool ProfileStore::add(const ProfileSample& s) {
    const size_t depth = static_cast<size_t>(std::clamp(s.depth, 0, kProfileDepth));
    const size_t need = 1 + depth;
    if ((words_ + need) * sizeof(uintptr_t) > limit_) return false;
    if (blocks_.empty() || blocks_.back().used + need > kBlockWords) {
        try {
            blocks_.push_back({std::make_unique_for_overwrite<uintptr_t[]>(kBlockWords), 0});
        } catch (const std::bad_alloc&) {
            outOfMemory_ = true;
            return false;
        }
    }
    Block& b = blocks_.back();
    uintptr_t* w = b.words.get() + b.used;
    w[0] = (static_cast<uintptr_t>(static_cast<u32>(s.kind)) << 32) | depth;
    std::memcpy(w + 1, s.frames, depth * sizeof(uintptr_t));
    b.used += need;
    words_ += need;
    count_++;
    return true;
}

void ProfileStore::forEach(const std::function<void(const ProfileSample&)>& f) const {
    ProfileSample s;
    for (const Block& b : blocks_)
        for (size_t i = 0; i < b.used;) {
            const uintptr_t* w = b.words.get() + i;
            s.kind = static_cast<s32>(w[0] >> 32);
            s.depth = static_cast<s32>(w[0] & 0xFFFFFFFFu);
            std::memcpy(s.frames, w + 1, static_cast<size_t>(s.depth) * sizeof(uintptr_t));
            f(s);
            i += 1 + static_cast<size_t>(s.depth);
        }
}

size_t profileStorageLimit(size_t physicalBytes) {
    constexpr size_t kMost = size_t{2} << 30;
    if (physicalBytes == 0) return kMost / 2;
    return std::min(kMost, physicalBytes / 8);
}

size_t profileStorageLimit() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return profileStorageLimit(0);
    return profileStorageLimit(static_cast<size_t>(pages) * static_cast<size_t>(pageSize));
}

std::string profileReport(const ProfileStore& samples, const std::function<std::string(uintptr_t)>& name) {
    std::string out;
    char line[600];
    for (int kind = 0; kind < kProfileKinds; kind++) {
        std::map<std::string, int> self, inclusive;
        int n = 0;
        std::vector<std::string> names;
        samples.forEach([&](const ProfileSample& s) {
            if (s.kind != kind || s.depth <= 0) return;
            names.clear();
            bool waiting = false;
            for (int i = 0; i < s.depth && i < kProfileDepth; i++) {
                names.push_back(name(s.frames[i]));
                waiting = waiting || names.back().find("waitForCpu") != std::string::npos;
            }
            if (waiting) return;
            n++;
            self[names[0]]++;
            std::unordered_set<std::string> counted;
            for (const std::string& nm : names)
                if (counted.insert(nm).second) inclusive[nm]++;
        });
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
    if (std::optional<std::string> game = gameFunctionName(address)) return *game;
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
    clearRunProgress();
    gKinds.store(cfg->kinds);
    gEnabled.store(true);
    {
        std::lock_guard<std::mutex> run(gRunMu);
        gRunning = true;
        gFinish = false;
    }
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
    clearRunProgress();
    std::lock_guard<std::mutex> g(gListMu);
    gRegistered.clear();
}

void setProfileStorageLimit(size_t bytes) { gStorageLimit.store(bytes); }

size_t lastRunStorageLimit() { return gLastRunLimit.load(); }

bool finishProfiling() {
    std::unique_lock<std::mutex> lock(gRunMu);
    gFinish = true;
    gRunCv.notify_all();
    const bool done = gRunCv.wait_for(lock, std::chrono::seconds(30), [] { return !gRunning; });
    if (done) gFinish = false;
    return done;
}

bool waitForSamples(u32 kinds, size_t count, std::chrono::milliseconds stall) {
    using Clock = std::chrono::steady_clock;
    // A busy thread answers many times a second even on a loaded machine: a kind whose count stands
    // still for `stall` is not being sampled, and waiting longer would not change that.
    size_t seen[kProfileKinds] = {};
    Clock::time_point rose[kProfileKinds];
    for (Clock::time_point& t : rose) t = Clock::now();
    for (;;) {
        const bool ended = gRunEnded.load(); // read first: an ended run's counts are final
        const auto now = Clock::now();
        bool enough = true, stalled = false;
        for (int k = 0; k < kProfileKinds; k++) {
            if (!(kinds & (1u << k))) continue;
            const size_t n = gStored[k].load();
            if (n >= count) continue;
            enough = false;
            if (n != seen[k]) seen[k] = n, rose[k] = now;
            else if (now - rose[k] >= stall) stalled = true;
        }
        if (enough) return true;
        if (ended || stalled) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

size_t storedSamples(int kind) { return kind >= 0 && kind < kProfileKinds ? gStored[kind].load() : 0; }

ProfileSample sampleFromAnswer(int kind, uintptr_t ip, void* const* unwound, int count) {
    ProfileSample s;
    if (!copySample(kind, ip, unwound, count, s)) s.depth = 0;
    return s;
}
} // namespace testing

} // namespace recomp
