// The sampling profiler: its variable, the sample store, the report's order, caps and shares on
// synthetic samples; live runs over busy threads (their callers kept, a report that holds every sample
// the run counted, storage that grows as samples come and stops at its limit with a message, a report
// that cannot be written); and the names of recompiled game functions in a module built from PowerPC
// code.
#include <gtest/gtest.h>

#include "port/file_io.h"
#include "ppc_builder.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "recomp/devtools/profiler.h"
#include "recompiler/recompiler.h"
#include "support/captured_output.h"
#include "support/module_builder.h"
#include "temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <sys/sysinfo.h>

// Busy functions the live run must find, exported so the sampler can name them, each called by a
// function of its own, which the samples must keep as the caller.
extern "C" __attribute__((noinline, visibility("default"))) unsigned tkProfBusyAlpha(const std::atomic<bool>* stop) {
    unsigned x = 1;
    while (!stop->load(std::memory_order_relaxed))
        for (int i = 0; i < 1000; i++) x = x * 1664525u + 1013904223u;
    return x;
}
extern "C" __attribute__((noinline, visibility("default"))) unsigned tkProfBusyBeta(const std::atomic<bool>* stop) {
    unsigned x = 7;
    while (!stop->load(std::memory_order_relaxed))
        for (int i = 0; i < 1000; i++) x = x * 22695477u + 1u;
    return x;
}
extern "C" __attribute__((noinline, visibility("default"))) unsigned tkProfCallsAlpha(const std::atomic<bool>* stop) {
    unsigned r = tkProfBusyAlpha(stop);
    asm volatile("" : "+r"(r)); // a real call, not a jump
    return r + 1;
}
extern "C" __attribute__((noinline, visibility("default"))) unsigned tkProfCallsBeta(const std::atomic<bool>* stop) {
    unsigned r = tkProfBusyBeta(stop);
    asm volatile("" : "+r"(r));
    return r + 1;
}

namespace {

namespace fs = std::filesystem;
using namespace recomp;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Kind bits of the runs below.
constexpr u32 kRender = 1u << 1, kGuest = 1u << 3;
constexpr const char* kKindNames[kProfileKinds] = {"host", "render", "fifo", "guest", "timer", "audio"};
// A busy thread is sampled many times a second even on a loaded machine: a count that stands still
// this long means the samples are not being kept.
constexpr auto kStall = std::chrono::seconds(5);

// The samples a report gives for one kind ("== guest: N samples"); 0 without its section.
size_t sectionSamples(const std::string& report, int kind) {
    const std::string head = std::string("== ") + kKindNames[kind] + ": ";
    const size_t at = report.find(head);
    return at == std::string::npos ? 0 : std::stoull(report.substr(at + head.size()));
}

// A profiling run of TK_PROFILE's value, ended by finish() (or by its own duration); the log lines
// it printed and the samples it counted of each kind are kept.
class ProfileRun {
public:
    explicit ProfileRun(const std::string& value, size_t storageLimit = 0) {
        setenv("TK_PROFILE", value.c_str(), 1);
        recomp::testing::resetProfiler();
        recomp::testing::setProfileStorageLimit(storageLimit);
        tktest::captureStdout();
    }
    ~ProfileRun() {
        if (!finished_) finish();
    }
    // Waits for the run to have begun and stored `count` samples of each kind in `kinds`; false when
    // it ended first or a kind still short went kStall without a new sample.
    bool sampled(u32 kinds, size_t count) { return recomp::testing::waitForSamples(kinds, count, kStall); }
    // Ends the run and waits for its report; the log it wrote. The samples it says it stored are the
    // ones it counted.
    const std::string& finish() {
        finished_ = true;
        EXPECT_TRUE(recomp::testing::finishProfiling()) << "the sampler did not end";
        size_t total = 0;
        for (int k = 0; k < kProfileKinds; k++) total += stored_[k] = recomp::testing::storedSamples(k);
        log_ = tktest::capturedStdout();
        unsetenv("TK_PROFILE");
        recomp::testing::resetProfiler();
        recomp::testing::setProfileStorageLimit(0);
        EXPECT_TRUE(log_.find("[profile] " + std::to_string(total) + " samples; symbolizing\n") != std::string::npos)
            << "the run counted " << total << " samples:\n" << log_;
        return log_;
    }
    // Every kind's section of the report holds the samples the run counted of that kind (none: no
    // section), and the kinds in `kinds` at least the `count` waited for.
    void expectReportHolds(const std::string& report, u32 kinds, size_t count) const {
        for (int k = 0; k < kProfileKinds; k++) {
            EXPECT_EQ(sectionSamples(report, k), stored_[k]) << kKindNames[k] << " samples counted\n" << report;
            if (kinds & (1u << k)) EXPECT_GE(sectionSamples(report, k), count) << kKindNames[k] << "\n" << report;
        }
    }

private:
    bool finished_ = false;
    std::string log_;
    size_t stored_[kProfileKinds] = {};
};

TEST(Profiler, TheVariableSelectsKindsTimesAndPath) {
    struct Case {
        const char* text;
        bool on;
        u32 kinds;
        double start, duration;
        const char* path;
    };
    const Case cases[] = {
        {"guest+render,5,10", true, (1u << 3) | (1u << 1), 5, 10, "tk_profile.txt"},
        {"host,0,2,/tmp/p.txt", true, 1u, 0, 2, "/tmp/p.txt"},
        {"renderer+fifoX+bogus,0,1", true, (1u << 1) | (1u << 2), 0, 1, "tk_profile.txt"},
        {"guest,5", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
        {"guest,0,0", false, 0, 0, 0, ""},
        {"guest,0,-3", false, 0, 0, 0, ""},
        {"guest,0,nan", false, 0, 0, 0, ""},
        {"guest,0,inf", false, 0, 0, 0, ""},
        {"guest,0,1e12", false, 0, 0, 0, ""}, // storage for this would never fit
        {"guest,-1,5", false, 0, 0, 0, ""},
    };
    for (const Case& k : cases) {
        const auto c = parseProfileConfig(k.text);
        ASSERT_EQ(c.has_value(), k.on) << k.text;
        if (!c) continue;
        EXPECT_EQ(c->kinds, k.kinds) << k.text;
        EXPECT_EQ(c->startSeconds, k.start);
        EXPECT_EQ(c->durationSeconds, k.duration);
        EXPECT_EQ(c->path, k.path);
    }
    EXPECT_FALSE(parseProfileConfig(nullptr));
}

ProfileSample sample(int kind, std::initializer_list<uintptr_t> frames) {
    ProfileSample s;
    s.kind = kind;
    for (uintptr_t f : frames) s.frames[s.depth++] = f;
    return s;
}

ProfileStore storeOf(const std::vector<ProfileSample>& samples) {
    ProfileStore store;
    for (const ProfileSample& s : samples) EXPECT_TRUE(store.add(s));
    return store;
}

TEST(Profiler, TheStoreKeepsEverySampleOfAnyDepthInOrderUpToItsLimit) {
    // Enough samples of every depth to fill several blocks; the store takes only what they need.
    std::vector<ProfileSample> in;
    size_t words = 0;
    for (int i = 0; words < 300000; i++) {
        ProfileSample s;
        s.kind = i % kProfileKinds;
        s.depth = i % (kProfileDepth + 1);
        for (int d = 0; d < s.depth; d++) s.frames[d] = 0x1000u * static_cast<uintptr_t>(i) + static_cast<uintptr_t>(d);
        in.push_back(s);
        words += 1 + static_cast<size_t>(s.depth);
    }
    ProfileStore all;
    for (const ProfileSample& s : in) ASSERT_TRUE(all.add(s));
    EXPECT_EQ(all.size(), in.size());
    EXPECT_EQ(all.bytes(), words * sizeof(uintptr_t));
    size_t i = 0;
    all.forEach([&](const ProfileSample& s) {
        ASSERT_LT(i, in.size());
        EXPECT_EQ(s.kind, in[i].kind) << i;
        ASSERT_EQ(s.depth, in[i].depth) << i;
        for (int d = 0; d < s.depth; d++) EXPECT_EQ(s.frames[d], in[i].frames[d]) << i;
        i++;
    });
    EXPECT_EQ(i, in.size());

    // A limit: the samples that fit are kept, the first that does not is refused, and so are the rest.
    ProfileStore limited(1000 * sizeof(uintptr_t));
    size_t kept = 0;
    while (limited.add(in[kept])) kept++;
    EXPECT_LE(limited.bytes(), 1000 * sizeof(uintptr_t));
    EXPECT_GT(limited.bytes() + (1 + static_cast<size_t>(in[kept].depth)) * sizeof(uintptr_t), 1000 * sizeof(uintptr_t));
    EXPECT_FALSE(limited.add(in[kept + 1]));
    EXPECT_EQ(limited.size(), kept);
    EXPECT_FALSE(limited.outOfMemory());
}

TEST(Profiler, ASampleKeepsTheInterruptedInstructionAndEveryCallerAfterIt) {
    void* unwound[] = {reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x20), reinterpret_cast<void*>(0x500),
                       reinterpret_cast<void*>(0x600), reinterpret_cast<void*>(0x700), nullptr,
                       reinterpret_cast<void*>(0x900)};
    struct Case {
        const char* what;
        uintptr_t ip;
        int count;
        std::vector<uintptr_t> frames;
    };
    const Case cases[] = {
        {"found after the handler's frames", 0x500, 7, {0x500, 0x600, 0x700}},
        {"the walk ends at a zero", 0x500, 5, {0x500, 0x600, 0x700}},
        {"only the interrupted frame", 0x700, 5, {0x700}},
        {"not among the unwound: after the handler's three", 0x555, 5, {0x555, 0x600, 0x700}},
        {"stopped outside any code", 0, 5, {}},
    };
    for (const Case& c : cases) {
        const ProfileSample s = recomp::testing::sampleFromAnswer(3, c.ip, unwound, c.count);
        EXPECT_EQ(std::vector<uintptr_t>(s.frames, s.frames + s.depth), c.frames) << c.what;
        if (s.depth) EXPECT_EQ(s.kind, 3);
    }
}

std::string namer(uintptr_t a) {
    static const std::map<uintptr_t, std::string> names = {{1, "alpha"}, {2, "beta"},   {3, "gamma"},
                                                           {4, "main"},  {5, "recur"},  {6, "recur"},
                                                           {7, "waitForCpu"}};
    auto it = names.find(a);
    if (it != names.end()) return it->second;
    return "f" + std::to_string(a);
}

TEST(Profiler, TheReportOrdersCountsAndNamesAndCountsANameOncePerSample) {
    std::vector<ProfileSample> s = {
        sample(3, {1, 4}), sample(3, {1, 4}), sample(3, {2, 4}), sample(3, {2, 4}), sample(3, {3, 5, 6, 4}),
        sample(3, {1, 7, 4}),     // waiting for the CPU: left out
        sample(0, {7}),           // the host kind only waits: no section
        sample(1, {2}),
    };
    const std::string report = profileReport(storeOf(s), namer);
    EXPECT_EQ(report, "== render: 1 samples\n-- self\n100.00% beta\n-- inclusive\n100.00% beta\n"
                      "== guest: 5 samples\n-- self\n 40.00% beta\n 40.00% alpha\n 20.00% gamma\n"
                      "-- inclusive\n100.00% main\n 40.00% beta\n 40.00% alpha\n 20.00% recur\n 20.00% gamma\n");
}

TEST(Profiler, TheReportKeepsSixtySelfAndHundredFiftyInclusiveLines) {
    std::vector<ProfileSample> s;
    for (uintptr_t i = 0; i < 160; i++) {
        ProfileSample x;
        x.kind = 4;
        x.frames[x.depth++] = 1000 + i;
        s.push_back(x);
    }
    const std::string report = profileReport(storeOf(s), namer);
    size_t self = 0, inclusive = 0;
    bool inInclusive = false;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line == "-- inclusive") inInclusive = true;
        else if (line.find('%') != std::string::npos) (inInclusive ? inclusive : self)++;
    }
    EXPECT_EQ(self, 60u);
    EXPECT_EQ(inclusive, 150u);
    EXPECT_EQ(report.rfind("== timer: 160 samples\n", 0), 0u);
}

// The percentage lines of one section and list ("-- self" or "-- inclusive").
std::vector<std::pair<double, std::string>> lines(const std::string& report, const std::string& section,
                                                  const std::string& list) {
    std::vector<std::pair<double, std::string>> out;
    std::istringstream in(report);
    bool inSection = false, inList = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("== ", 0) == 0) inSection = line.rfind("== " + section + ":", 0) == 0;
        else if (line.rfind("-- ", 0) == 0) inList = line == list;
        else if (inSection && inList) {
            const size_t pct = line.find('%');
            out.emplace_back(std::stod(line.substr(0, pct)), line.substr(pct + 2));
        }
    }
    return out;
}

TEST(Profiler, ALiveRunFindsTwoBusyThreadsInTheirOwnFunctionsUnderTheirCallers) {
    tktest::TempDir tmp{"tk-profile"};
    const std::string path = (tmp.path() / "p.txt").string();
    std::atomic<bool> stop{false};
    std::string log;
    bool sampled = false;
    {
        ProfileRun run("guest+render,0,30," + path);
        std::thread a([&] {
            profileRegisterThread(3);
            tkProfCallsAlpha(&stop);
        });
        std::thread b([&] {
            profileRegisterThread(1);
            tkProfCallsBeta(&stop);
        });
        profileRegisterThread(5); // not selected: never sampled
        sampled = run.sampled(kGuest | kRender, 200);
        log = run.finish();
        if (sampled) run.expectReportHolds(readText(path), kGuest | kRender, 200);
        stop.store(true);
        a.join();
        b.join();
    }
    ASSERT_TRUE(sampled) << "no 200 samples of each busy thread:\n" << log;
    EXPECT_NE(log.find("[profile] written to " + path + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("stopped early"), std::string::npos) << log;
    const std::string report = readText(path);
    ASSERT_NE(report.find("== guest: "), std::string::npos) << report;
    ASSERT_NE(report.find("== render: "), std::string::npos) << report;
    EXPECT_EQ(report.find("== audio"), std::string::npos);
    struct Expected {
        const char* section;
        const char* busy;
        const char* caller;
    };
    for (const Expected& e : {Expected{"guest", "tkProfBusyAlpha", "tkProfCallsAlpha"},
                              Expected{"render", "tkProfBusyBeta", "tkProfCallsBeta"}}) {
        const auto self = lines(report, e.section, "-- self");
        ASSERT_FALSE(self.empty()) << report;
        EXPECT_EQ(self[0].second, e.busy) << report;
        EXPECT_GT(self[0].first, 50.0) << report;
        double sum = 0;
        for (const auto& [share, name] : self) sum += share;
        EXPECT_NEAR(sum, 100.0, 0.5) << report;
        std::map<std::string, double> inclusive;
        for (const auto& [share, name] : lines(report, e.section, "-- inclusive")) {
            EXPECT_LE(share, 100.0) << name;
            inclusive[name] = share;
        }
        // Every sample inside the busy function has its caller one frame out.
        EXPECT_GE(inclusive[e.caller], inclusive[e.busy]) << report;
        EXPECT_GT(inclusive[e.caller], 50.0) << report;
    }
}

// The peak of the process's resident memory, in bytes.
size_t peakResidentBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST(Profiler, ALongRunTakesMemoryOnlyForTheSamplesItTook) {
    // Ten minutes of samples would have been 1.8 GiB reserved and cleared before the first one.
    tktest::TempDir tmp{"tk-profile"};
    const std::string path = (tmp.path() / "p.txt").string();
    const size_t before = peakResidentBytes();
    std::atomic<bool> stop{false};
    std::string log;
    bool sampled = false;
    {
        ProfileRun run("guest,0,600," + path);
        std::thread a([&] {
            profileRegisterThread(3);
            tkProfCallsAlpha(&stop);
        });
        sampled = run.sampled(kGuest, 200);
        log = run.finish();
        if (sampled) run.expectReportHolds(readText(path), kGuest, 200);
        stop.store(true);
        a.join();
    }
    ASSERT_TRUE(sampled) << "no 200 samples:\n" << log;
    ASSERT_NE(log.find("[profile] sampling for 600 s"), std::string::npos) << log;
    EXPECT_LT(peakResidentBytes() - before, size_t{64} << 20);
    EXPECT_EQ(recomp::testing::lastRunStorageLimit(), profileStorageLimit()) << "a run without a set limit keeps to the default";
}

TEST(Profiler, TheDefaultLimitIsAnEighthOfTheMachinesMemoryAndAtMost2GiB) {
    constexpr size_t kGiB = size_t{1} << 30;
    struct Case {
        size_t memory, limit;
    };
    const Case cases[] = {
        {512u << 20, 64u << 20}, {4 * kGiB, kGiB / 2}, {16 * kGiB, 2 * kGiB}, {17 * kGiB, 2 * kGiB},
        {256 * kGiB, 2 * kGiB},  {0, kGiB}, // memory unknown
    };
    for (const Case& c : cases) EXPECT_EQ(profileStorageLimit(c.memory), c.limit) << c.memory;
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const size_t memory = static_cast<size_t>(info.totalram) * info.mem_unit;
    EXPECT_EQ(profileStorageLimit(), std::min(2 * kGiB, memory / 8)) << "this machine: " << memory << " bytes";
}

TEST(Profiler, FullStorageEndsTheRunEarlyWithAMessageAndAReportOfWhatItHolds) {
    constexpr size_t kMostStored = 16384 / 16; // a sample holds at least its header and one address
    tktest::TempDir tmp{"tk-profile"};
    const std::string path = (tmp.path() / "p.txt").string();
    std::atomic<bool> stop{false};
    std::thread a;
    std::string log;
    {
        ProfileRun run("guest,0,60," + path, 16384);
        a = std::thread([&] {
            profileRegisterThread(3);
            tkProfCallsAlpha(&stop);
        });
        // The run ends by itself once 16 KiB of samples are stored: its report appears long before 60 s,
        // and soon after the last sample was counted. More samples counted than 16 KiB can hold were not
        // all stored, and the run would go on to its end.
        size_t counted = 0;
        auto rose = std::chrono::steady_clock::now();
        while (!fs::exists(path) && counted <= kMostStored && std::chrono::steady_clock::now() - rose < kStall) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            size_t n = 0;
            for (int k = 0; k < kProfileKinds; k++) n += recomp::testing::storedSamples(k);
            if (n != counted) counted = n, rose = std::chrono::steady_clock::now();
        }
        EXPECT_LE(counted, kMostStored) << "samples counted that 16 KiB cannot hold: counted but not stored";
        EXPECT_TRUE(fs::exists(path)) << "the run did not stop when its storage was full (" << counted << " samples counted)";
        log = run.finish();
        if (fs::exists(path)) run.expectReportHolds(readText(path), kGuest, 1);
    }
    stop.store(true);
    a.join();
    EXPECT_NE(log.find("[profile] sample storage full after "), std::string::npos) << log;
    EXPECT_NE(log.find("sampling stopped early; the report covers what was stored"), std::string::npos) << log;
    EXPECT_LE(sectionSamples(readText(path), 3), kMostStored);
}

TEST(Profiler, AReportThatCannotBeWrittenIsReportedLostAndLeavesNoFile) {
    tktest::TempDir tmp{"tk-profile"};
    const fs::path path = tmp.path() / "p.txt";
    std::atomic<bool> stop{false};
    std::string log;
    bool sampled = false;
    port::testing::injectSaveFault(port::testing::SaveFault::Write);
    {
        ProfileRun run("guest,0,30," + path.string());
        std::thread a([&] {
            profileRegisterThread(3);
            tkProfCallsAlpha(&stop);
        });
        sampled = run.sampled(kGuest, 20);
        log = run.finish(); // the samples it could not write are the ones it counted
        stop.store(true);
        a.join();
    }
    port::testing::injectSaveFault(port::testing::SaveFault::None);
    ASSERT_TRUE(sampled) << "no 20 samples:\n" << log;
    EXPECT_EQ(log.find("[profile] written to"), std::string::npos) << log;
    EXPECT_NE(log.find("not written"), std::string::npos) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing half-written is kept";
}

// [SECTION] Recompiled game functions

using namespace rctest;

constexpr u32 kOuter = 0x80003100, kInner = 0x80003200;
constexpr u32 x31(u32 d, u32 a, u32 b, u32 xo) { return 31u << 26 | d << 21 | a << 16 | b << 11 | xo << 1; }
constexpr u32 mr(u32 a, u32 s) { return x31(s, a, s, 444); }
constexpr u32 mflr(u32 d) { return 0x7C0802A6u | d << 21; }
constexpr u32 mtlr(u32 s) { return 0x7C0803A6u | s << 21; }
constexpr u32 mtctr(u32 s) { return 0x7C0903A6u | s << 21; }
constexpr u32 cmpwi(u32 a, int v) { return D(11, 0, a, u32(v)); }

// outer(n): calls inner(2000) n times. inner(n): a counted loop of n rounds.
std::vector<u32> outerWords() {
    const u32 at = kOuter;
    return {
        mflr(30),                    // +0x00
        mr(31, 3),                   // +0x04
        li(3, 2000),                 // +0x08: loop
        bl(at + 0x0C, kInner),       // +0x0C
        addi(31, 31, -1),            // +0x10
        cmpwi(31, 0),                // +0x14
        bc(4, 2, at + 0x18, at + 0x08), // bne loop
        mtlr(30),
        blr(),
    };
}
std::vector<u32> innerWords() {
    const u32 at = kInner;
    return {
        mtctr(3),
        addi(4, 4, 1),               // +0x04: loop
        bc(16, 0, at + 0x08, at + 0x04), // bdnz loop
        blr(),
    };
}

TEST(Profiler, RecompiledGameFunctionsAreNamedFromTheModulesTable) {
    // The map names the outer function; the inner one carries the map's name of an unnamed function.
    tkrc::Input in;
    in.dol = makeDol({{kOuter, outerWords()}, {kInner, innerWords()}});
    in.symbols = sym("spinOuter", kOuter, u32(outerWords().size() * 4)) +
                 sym("fn_80003200", kInner, u32(innerWords().size() * 4));
    in.version = "GTKE52";
    tkrc::Output out;
    std::string error;
    ASSERT_TRUE(tkrc::recompile(in, out, error)) << error;
    // Only the chunks that hold a function are compiled (each of the two has a chunk of its own, so
    // neither is inlined into the other).
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [name, text] : out.files)
        if (!name.ends_with(".cpp") || name == "func_table.cpp" || text.find("(Ctx& c) {") != std::string::npos)
            files.emplace_back(name, text);
    tktest::TempDir tmp{"tk-profile-module"};
    const tktest::ModuleBuild build = tktest::buildGameModule(tmp.path() / "module", tktest::moduleSources(files));
    ASSERT_TRUE(build.ok) << build.output;
    if (!recomp::g_mem) recomp::g_mem = recomp::allocGuestMemory();
    ASSERT_NE(recomp::g_mem, nullptr);
    const GameModule* previous = gameModule();
    ASSERT_TRUE(loadGameModule(build.path, error)) << error;
    const GameModule* module = gameModule();
    GuestFn outer = nullptr;
    for (u32 i = 0; i < module->funcCount; i++)
        if (module->funcs[i].addr == kOuter) outer = module->funcs[i].fn;
    ASSERT_NE(outer, nullptr);

    const std::string path = (tmp.path() / "p.txt").string();
    std::atomic<bool> stop{false};
    std::string log;
    bool sampled = false;
    {
        ProfileRun run("guest,0,30," + path);
        std::thread a([&] {
            profileRegisterThread(3);
            while (!stop.load()) {
                Ctx c;
                c.r[1] = 0x81700000;
                c.r[3] = 100;
                outer(c);
            }
        });
        sampled = run.sampled(kGuest, 200);
        log = run.finish();
        if (sampled) run.expectReportHolds(readText(path), kGuest, 200);
        stop.store(true);
        a.join();
    }
    setGameModule(previous);
    ASSERT_TRUE(sampled) << "no 200 samples:\n" << log;
    const std::string report = readText(path);
    const auto self = lines(report, "guest", "-- self");
    ASSERT_FALSE(self.empty()) << report;
    EXPECT_EQ(self[0].second, "f_80003200") << report;
    std::map<std::string, double> inclusive;
    for (const auto& [share, name] : lines(report, "guest", "-- inclusive")) inclusive[name] = share;
    EXPECT_GT(inclusive["f_80003100 spinOuter"], 90.0) << report;
    // The host code around them keeps its own names.
    EXPECT_EQ(report.find("module.so!"), std::string::npos) << report;
}

} // namespace
