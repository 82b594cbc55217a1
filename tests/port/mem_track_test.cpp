// The allocation tracker's tables against a reference, the growth report, the tracking switch and report timing.
#include "port/diagnostics/mem_report.h"
#include "port/diagnostics/mem_track.h"
#include "port_fixture.h"
#include "support/captured_output.h"

#include <map>
#include <random>

namespace porttest {

// Outside the anonymous namespace: exported by name, so the report can show it.
std::vector<char*> g_leaked;
// Kept out of line so that the allocations belong to a call site with this function's name. 64
// blocks of 65536 bytes are 4194304 bytes, the +4.00 MB and +64 allocations the report test looks
// for.
__attribute__((noinline)) void leakingCallSite() {
    for (int i = 0; i < 64; ++i)
        g_leaked.push_back(new char[65536]);
}

namespace {

// The table tests hand made-up addresses straight to the recording functions. The tables outlive a
// single test, so they are emptied before and after each one.
class TrackerTables : public ::testing::Test {
protected:
    void SetUp() override {
        // Tracking has to be switched on once for the tables to exist; if that fails, the test
        // body does not run. Clearing comes last so that whatever was recorded while it was on
        // goes too.
        ASSERT_TRUE(port::testing::forceMemoryTracking(true));
        port::testing::forceMemoryTracking(false); // tables stay; the test's own allocations are not recorded
        port::testing::clearTrackedTables();
    }
    void TearDown() override { port::testing::clearTrackedTables(); }
};

// Two functions with the same body, neither inlined, so that one address can be recorded from two
// different call sites.
__attribute__((noinline)) void recordFromSiteA(void* p, size_t n) { port::recordAllocation(p, n); }
__attribute__((noinline)) void recordFromSiteB(void* p, size_t n) { port::recordAllocation(p, n); }

TEST_F(TrackerTables, RandomAllocationsAndFreesMatchAReferenceMap) {
    // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937_64 rng(12345);
    std::map<uintptr_t, uint64_t> reference;
    // Holds the same addresses as the reference map, in a form where a random one can be picked by
    // index.
    std::vector<uintptr_t> live;
    // Addresses from a small range so probe runs collide and the backward shift is exercised.
    auto randomBlock = [&] { return uintptr_t(0x10000 + (rng() % 200000) * 16); };
    // About two steps in three allocate and the rest free, so the number of live blocks keeps
    // growing and the tables are tested at rising fill.
    for (int step = 0; step < 40000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            uintptr_t p = randomBlock();
            uint64_t n = rng() % 5 == 0 ? (1ull << 32) + 7 : rng() % 100000; // 4 GiB and more is clamped
            // Recording a live address again follows a rule of its own, tested separately below,
            // so such a step is passed over.
            if (reference.count(p))
                continue;
            recordFromSiteA(reinterpret_cast<void*>(p), size_t(n));
            // The reference applies the same clamp: 2^32 + 7 must be stored as 4294967295, where
            // plain truncation to 32 bits would leave 7.
            reference[p] = n >= 0xFFFFFFFFull ? 0xFFFFFFFFull : n;
            live.push_back(p);
        } else {
            // The last element fills the gap, which removes the entry without shifting the others;
            // the order of live does not matter.
            size_t k = rng() % live.size();
            uintptr_t p = live[k];
            live[k] = live.back();
            live.pop_back();
            port::recordFree(reinterpret_cast<void*>(p));
            reference.erase(p);
        }
        if (step % 10000 == 9999) {
            uint64_t entries;
            int64_t bytes, count;
            port::testing::trackedTotals(entries, bytes, count);
            int64_t expectedBytes = 0;
            // This loop shows that no block is missing or has the wrong size. The comparison of
            // entry counts after it shows that no freed block was left behind.
            for (auto& [p, n] : reference) {
                uint64_t size;
                uint32_t site;
                ASSERT_TRUE(port::testing::trackedBlock(reinterpret_cast<void*>(p), size, site)) << std::hex << p;
                ASSERT_EQ(size, n);
                expectedBytes += int64_t(n);
            }
            EXPECT_EQ(entries, reference.size());
            EXPECT_EQ(count, int64_t(reference.size()));
            EXPECT_EQ(bytes, expectedBytes);
        }
    }
    // Freeing an address that was never recorded changes nothing.
    port::recordFree(reinterpret_cast<void*>(uintptr_t(8)));
    // Once every remaining block is freed, all totals must return to exactly zero, clamped sizes
    // included: a free has to take off the stored size, not the one requested.
    for (uintptr_t p : live)
        port::recordFree(reinterpret_cast<void*>(p));
    uint64_t entries;
    int64_t bytes, count;
    port::testing::trackedTotals(entries, bytes, count);
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(count, 0);
}

TEST_F(TrackerTables, AnAddressSeenAgainWithoutItsFreeCountsOnceUnderTheNewSite) {
    void* p = reinterpret_cast<void*>(uintptr_t(0x123450));
    // The second record replaces the first. The totals must be 40 bytes in 1 block, not 140 in 2,
    // so the old 100 bytes are taken off before the new size is added.
    recordFromSiteA(p, 100);
    recordFromSiteB(p, 40);
    uint64_t size, entries;
    uint32_t site;
    int64_t bytes, count;
    ASSERT_TRUE(port::testing::trackedBlock(p, size, site));
    EXPECT_EQ(size, 40u);
    port::testing::trackedTotals(entries, bytes, count);
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(bytes, 40);
    EXPECT_EQ(count, 1);
    port::recordFree(p);
    port::testing::trackedTotals(entries, bytes, count);
    EXPECT_EQ(bytes, 0);
}

TEST_F(TrackerTables, TheSecondReportShowsTheLeakingCallSite) {
    // Reserved before tracking starts; otherwise the vector's own growth inside leakingCallSite
    // would add to the 64 allocations expected there.
    g_leaked.reserve(64);
    port::testing::forceMemoryTracking(true);
    tktest::captureStdout();
    // The first report takes the baseline, and the second prints the growth since then, so the
    // leak has to happen between the two.
    port::trackedAllocationReport();
    leakingCallSite();
    port::trackedAllocationReport();
    // Off again before the output is read. The deletes below therefore go unrecorded, and TearDown
    // clears the entries they leave.
    port::testing::forceMemoryTracking(false);
    std::string out = tktest::capturedStdout();
    for (char* p : g_leaked)
        delete[] p;
    // The output holds both reports, so the search for the call site starts at the baseline
    // message.
    size_t first = out.find("since the first report (baseline taken now)\n");
    ASSERT_NE(first, std::string::npos) << out;
    std::string second = out.substr(first);
    EXPECT_NE(second.find("[mem] tracked C++ heap: "), std::string::npos) << out;
    size_t site = second.find("[mem]   +4.00 MB (+64 allocations, 4.00 MB live):");
    ASSERT_NE(site, std::string::npos) << out;
    // Cut to the single line, so that a name from another call site cannot satisfy or fail the
    // checks.
    std::string line = second.substr(site, second.find('\n', site) - site);
    EXPECT_NE(line.find("leakingCallSite"), std::string::npos) << line;
    EXPECT_EQ(line.find("operator new"), std::string::npos) << line;
}

TEST(TrackedAllocation, ZeroSizedNewGivesDistinctFreeableBlocks) {
    char* a = new char[0];
    char* b = new char[0];
    EXPECT_NE(a, b);
    delete[] a;
    delete[] b;
    // A char array carries no hidden element count, so this pointer is the one the aligned
    // operator new returned, and it must go back through the delete that takes the same alignment.
    auto* aligned = new (std::align_val_t(256)) char[3];
    EXPECT_EQ(uintptr_t(aligned) % 256, 0u);
    ::operator delete[](aligned, std::align_val_t(256));
}

TEST(TrackedAllocation, TrackingSwitchReadsOnlyTheFirstCharacter) {
    struct Case {
        const char* value; // null: unset
        bool on;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"3", false}, {"1", true}, {"1abc", true},
                          {"2", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Each case runs in a child, which keeps the changed environment and the tracking decision
        // away from the other tests.
        int code = tktest::exitCodeInChild([&] {
            if (c.value)
                setenv("TK_MEM_TRACK", c.value, 1);
            else
                unsetenv("TK_MEM_TRACK");
            // The decision is kept once made, so it is reset after the variable is set and before
            // the allocation that reads it.
            port::testing::resetTrackingDecision();
            delete new int(1); // the first allocation decides
            return port::memoryTrackingMode() ? 1 : 0;
        });
        EXPECT_EQ(code, c.on ? 1 : 0);
    }
}

TEST(MemoryReport, TimerReportsEachIntervalLabelledFromTheFirstRequest) {
    using Clock = port::MemoryReportTimer::Clock;
    // Time points are made up from a fixed start, so the test never waits.
    Clock::time_point t0{};
    auto at = [&](double s) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    port::MemoryReportTimer every5(5);
    double elapsed = -1;
    // The first request only starts the clock. Later the interval runs from the last report: 9.5
    // is 4.5 s after the one at 5 and not due, 10.2 is 5.2 s after it and due, yet its label
    // counts from the start.
    EXPECT_FALSE(every5.due(at(0), elapsed));
    EXPECT_FALSE(every5.due(at(4.9), elapsed));
    ASSERT_TRUE(every5.due(at(5), elapsed));
    EXPECT_DOUBLE_EQ(elapsed, 5);
    EXPECT_FALSE(every5.due(at(9.5), elapsed));
    ASSERT_TRUE(every5.due(at(10.2), elapsed));
    EXPECT_DOUBLE_EQ(elapsed, 10.2);
    // An interval of zero or less turns the reports off, however much time passes.
    for (double interval : {0.0, -3.0}) {
        port::MemoryReportTimer off(interval);
        EXPECT_FALSE(off.due(at(0), elapsed));
        EXPECT_FALSE(off.due(at(1e6), elapsed));
    }
}

TEST(MemoryReport, LinesCarryProcessFiguresAndOtherSubsystemsStatistics) {
    port::MemoryReportSources sources;
    sources.guestFrameCount = [] { return 34u; };
    // Fields not named here are zero, which is where "texture objects 0" comes from; 3 << 20 bytes
    // are printed as 3 MB.
    sources.graphicsCacheStats = [](port::GraphicsCacheStats& s) {
        s = {};
        s.textures = 7;
        s.textureBytes = 3 << 20;
        s.pipelines = 12;
        return true;
    };
    sources.gxObjectPools = [](uint32_t& t, uint32_t& tf, uint32_t& l, uint32_t& lf) {
        t = 10, tf = 4, l = 2, lf = 1;
        return true;
    };
    port::setMemoryReportSources(sources);
    tktest::captureStdout();
    port::memoryReport(12.4);
    std::string out = tktest::capturedStdout();
    // Emptied before the checks, so that later reports in this process do not use these figures.
    port::setMemoryReportSources({});
    EXPECT_NE(out.find("[mem] 12 s, guest frame 34: private "), std::string::npos) << out;
    EXPECT_NE(out.find(" MB, working set "), std::string::npos) << out;
    EXPECT_EQ(out.find("GPU local"), std::string::npos) << out; // not measurable here: left out
    EXPECT_NE(out.find("[mem] easel: textures 7 (3 MB), texture objects 0"), std::string::npos) << out;
    EXPECT_NE(out.find("pipelines 12,"), std::string::npos) << out;
    EXPECT_NE(out.find("[mem] port: texture objects 10 (4 free), TLUT objects 2 (1 free)"), std::string::npos) << out;
    // The real figures differ from run to run, so only their signs and the order of peak and
    // current size are checked.
    port::MemoryFigures f;
    port::sampleProcessMemory(f);
    EXPECT_GT(f.workingSet, 0);
    EXPECT_GE(f.peakWorkingSet, f.workingSet);
    EXPECT_GT(f.privateBytes, 0);
}

} // namespace
} // namespace porttest
