// The CPU policy on fake sysfs topologies, with injectable priority, affinity and current-CPU calls.
#include "port/cpu_policy.h"
#include "port_fixture.h"
#include "support/captured_output.h"

#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <thread>

namespace porttest {
namespace {

using tktest::writeFile;

// Runs the CPU policy against small sysfs trees written below the test's temp folder, then
// compares the lines it prints and the nice values and CPU lists it asks for. The fakes are plain
// functions that talk to the tests through the globals here, which SetUp puts back to their
// defaults before each test. A test writes its topology and variables first, applies the policy
// for the process, then declares thread kinds. Kinds are declared on short-lived threads, so the
// test's own thread keeps none.
int g_raiseResult = 0;
std::vector<int> g_niceAsked;
std::vector<std::vector<uint32_t>> g_affinityAsked;
int g_cpu = 0;
int g_focus = -1;

// Returns an errno value, not -1: 0 is success, and a code such as EACCES or ESRCH decides how the
// policy words the refusal.
int fakeRaise(int nice) {
    g_niceAsked.push_back(nice);
    return g_raiseResult;
}
// Always reports success, so a refused affinity call is not covered by these tests.
int fakeAffinity(const std::vector<uint32_t>& cpus) {
    g_affinityAsked.push_back(cpus);
    return 0;
}
int fakeCpu() { return g_cpu; }
int fakeFocus() { return g_focus; }

class CpuPolicyTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        for (const char* v : {"TK_CPU_QOS", "TK_CPU_SETS", "TK_CPU_LOG"})
            unsetenv(v);
        // Must come before the setters below: the reset also drops installed hooks, which
        // CpuSetModesAndThePolicySwitch relies on to get the real priority call back.
        port::testing::resetCpuPolicy();
        port::testing::setSysfsRoot((tmp / "sys").string());
        port::testing::setPriorityRaise(fakeRaise);
        port::testing::setAffinitySetter(fakeAffinity);
        port::testing::setCurrentCpuSource(fakeCpu);
        g_raiseResult = 0;
        g_niceAsked.clear();
        g_affinityAsked.clear();
        g_cpu = 0;
        g_focus = -1;
    }
    void TearDown() override {
        // Without this the fakes would stay installed for whichever test runs next in the same
        // process.
        port::testing::resetCpuPolicy();
        for (const char* v : {"TK_CPU_QOS", "TK_CPU_SETS", "TK_CPU_LOG"})
            unsetenv(v);
        ShellTest::TearDown();
    }
    // Eight CPUs: 0-3 performance cores, 4-7 efficiency cores, as hybrid x86 processors list them.
    void hybridTopology() {
        writeFile(tmp / "sys/system/cpu/online", "0-7\n");
        writeFile(tmp / "sys/cpu_core/cpus", "0-3\n");
        writeFile(tmp / "sys/cpu_atom/cpus", "4-7\n");
    }
    std::string applyPolicy() {
        tktest::captureStdout();
        port::applyCpuPolicy();
        return tktest::capturedStdout();
    }
    // Declares the kind on a fresh thread and returns what was logged.
    std::string declare(port::ThreadKind kind) {
        tktest::captureStdout();
        // The join ends the thread before the capture is read, so its line is complete by then.
        std::thread([&] { port::applyThreadPolicy(kind); }).join();
        return tktest::capturedStdout();
    }
};

TEST_F(CpuPolicyTest, ReadsBothSysfsTopologies) {
    hybridTopology();
    auto sets = port::readCpuSets((tmp / "sys").string());
    ASSERT_EQ(sets.size(), 8u);
    // A higher class is a faster core: CPU 0 is listed under cpu_core and gets 1, CPU 7 under
    // cpu_atom gets 0.
    EXPECT_EQ(sets[0].efficiencyClass, 1);
    EXPECT_EQ(sets[7].efficiencyClass, 0);
    EXPECT_EQ(sets[5].id, 5u);

    // Capacities: each distinct value a class, the largest the fastest; no online file, cpuN folders instead.
    fs::path arm = tmp / "arm";
    // CPUs 0 and 1 get 1024, CPUs 2 and 3 get 446: two distinct values, so two classes, 1 and 0.
    for (int c = 0; c < 4; ++c)
        writeFile(arm / ("system/cpu/cpu" + std::to_string(c)) / "cpu_capacity", c < 2 ? "1024\n" : "446\n");
    sets = port::readCpuSets(arm.string());
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[0].efficiencyClass, 1);
    EXPECT_EQ(sets[3].efficiencyClass, 0);

    // A root that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(port::readCpuSets((tmp / "missing").string()).empty());
}

TEST_F(CpuPolicyTest, HybridProcessorPinsTimeCriticalThreadsToPerformanceCores) {
    hybridTopology();
    g_raiseResult = EACCES; // players usually may not raise priorities
    std::string out = applyPolicy();
    EXPECT_NE(out.find(": 8 logical processors, hybrid: 4 on performance cores (class 1), 4 on efficiency cores\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[cpu] power throttling (EcoQoS) for the process: unchanged (not supported)\n"),
              std::string::npos);
    EXPECT_NE(out.find("[cpu] time-critical threads: performance cores only\n"), std::string::npos) << out;

    EXPECT_EQ(declare(port::ThreadKind::Guest),
              "[cpu] guest thread: priority normal (this user may not raise it, as is usual), power throttling "
              "unchanged, performance cores\n");
    EXPECT_EQ(declare(port::ThreadKind::Guest), ""); // one line per kind
    EXPECT_EQ(declare(port::ThreadKind::Audio),
              "[cpu] audio thread: priority normal (this user may not raise it, as is usual), power throttling "
              "unchanged, performance cores\n");
    g_raiseResult = ESRCH; // any other refusal is named as it is
    EXPECT_EQ(declare(port::ThreadKind::Timer), "[cpu] timer thread: priority normal (raising it failed: No such "
                                                "process), power throttling unchanged, performance cores\n");
    // Four declarations, four requests: the second Guest printed nothing but was still pinned and
    // still asked for its priority. A refused priority does not stop the pinning either.
    ASSERT_EQ(g_affinityAsked.size(), 4u);
    EXPECT_EQ(g_affinityAsked[0], (std::vector<uint32_t>{0, 1, 2, 3}));
    // Guest asks for -5, Audio and Timer for -10; a lower nice value means a higher priority.
    EXPECT_EQ(g_niceAsked, (std::vector<int>{-5, -5, -10, -10}));
}

// Whether this process may raise a thread's priority (root, or a nice limit that allows it); tried on a thread
// of its own, whose priority ends with it.
bool mayRaisePriority() {
    bool raised = false;
    // On Linux setpriority with a thread id changes that thread alone. The -10 is what the timer
    // kind asks for, so a limit that allows only -5 counts as a refusal here too.
    std::thread([&] { raised = setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), -10) == 0; }).join();
    return raised;
}

TEST_F(CpuPolicyTest, CpuSetModesAndThePolicySwitch) {
    hybridTopology();
    struct Case {
        const char* sets;
        const char* qos;
        const char* policyLine; // expected in applyCpuPolicy's output
        const char* threadTail; // the timer thread's line after its priority, empty for no line
        std::vector<uint32_t> cores;
    };
    const Case cases[] = {
        {"e", nullptr, "[cpu] time-critical threads: efficiency cores only (TK_CPU_SETS=e, test)\n",
         ", power throttling unchanged, efficiency cores\n", {4, 5, 6, 7}},
        {"any", nullptr, "[cpu] time-critical threads: any core (TK_CPU_SETS=any)\n", ", power throttling unchanged\n", {}},
        {nullptr, "0", "[cpu] thread policy off (TK_CPU_QOS=0)\n", "", {}},
    };
    // These cases use the real priority call: an ordinary user is refused, which the line says.
    const std::string priority = std::string("[cpu] timer thread: priority ") +
                                 (mayRaisePriority() ? "highest" : "normal (this user may not raise it, as is usual)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policyLine);
        // Needed in each pass: a kind is logged once, so without the reset the second case would
        // get no timer line. It also removes the fake priority call, which is deliberately not
        // installed again.
        port::testing::resetCpuPolicy();
        port::testing::setSysfsRoot((tmp / "sys").string());
        port::testing::setAffinitySetter(fakeAffinity);
        g_affinityAsked.clear();
        // A null entry removes the variable, so the last case does not inherit TK_CPU_SETS=any
        // from the one before.
        c.sets ? setenv("TK_CPU_SETS", c.sets, 1) : unsetenv("TK_CPU_SETS");
        c.qos ? setenv("TK_CPU_QOS", c.qos, 1) : unsetenv("TK_CPU_QOS");
        std::string out = applyPolicy();
        EXPECT_NE(out.find(c.policyLine), std::string::npos) << out;
        EXPECT_NE(out.find("hybrid: 4 on performance cores"), std::string::npos) << out;
        EXPECT_EQ(declare(port::ThreadKind::Timer), *c.threadTail ? priority + c.threadTail : "");
        // With any core allowed, or the policy off, the setter is not called at all, rather than
        // called with the full list.
        if (c.cores.empty())
            EXPECT_TRUE(g_affinityAsked.empty());
        else
            EXPECT_EQ(g_affinityAsked, (std::vector<std::vector<uint32_t>>{c.cores}));
    }
    // With the policy off the kind is still recorded.
    std::thread([] {
        // TK_CPU_QOS is still 0 here, left by the last case.
        port::applyThreadPolicy(port::ThreadKind::Fifo);
        EXPECT_EQ(port::currentThreadKind(), 2);
    }).join();
}

TEST_F(CpuPolicyTest, NotHybridMeansNoCoresNoSamplesNoReport) {
    writeFile(tmp / "sys/system/cpu/online", "0-3\n");
    // Logging is on and the ticks below are 6 s apart, past the 5 s period, so the silence comes
    // from the missing core classes.
    setenv("TK_CPU_LOG", "5", 1);
    std::string out = applyPolicy();
    EXPECT_NE(out.find(": 4 logical processors, not hybrid\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("time-critical threads"), std::string::npos) << out;
    EXPECT_EQ(declare(port::ThreadKind::Guest), "[cpu] guest thread: priority above normal, power throttling unchanged\n");
    tktest::captureStdout();
    // A made-up clock: the ticks take the time as an argument, so no test has to wait.
    auto t0 = std::chrono::steady_clock::time_point{};
    port::cpuPolicyTick(t0);
    port::cpuPolicyTick(t0 + std::chrono::seconds(6));
    EXPECT_EQ(tktest::capturedStdout(), "");
}

TEST_F(CpuPolicyTest, SampleReportGivesEachKindsShareOnPerformanceCores) {
    hybridTopology();
    setenv("TK_CPU_LOG", "5", 1);
    applyPolicy();
    auto t0 = std::chrono::steady_clock::time_point{};
    tktest::captureStdout();
    port::cpuPolicyTick(t0); // no kind on this thread yet: no sample; starts the period
    std::thread([] {
        port::applyThreadPolicy(port::ThreadKind::Guest);
        // CPUs 0, 1 and 2 are performance cores and 6 is not: 3 of 4 samples, 75.0%.
        for (int cpu : {0, 1, 2, 6}) {
            g_cpu = cpu;
            port::sampleCpuClass();
        }
    }).join();
    // One millisecond short of the period; the next tick reaches it, and its report clears the
    // counts.
    port::cpuPolicyTick(t0 + std::chrono::milliseconds(4999));
    port::cpuPolicyTick(t0 + std::chrono::seconds(5));
    port::cpuPolicyTick(t0 + std::chrono::seconds(10)); // nothing sampled since: only the opening text
    std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[cpu] samples on performance cores in the last 5 s: guest 75.0%\n"
                       "[cpu] samples on performance cores in the last 5 s:\n"),
              std::string::npos)
        << out;
}

TEST_F(CpuPolicyTest, FocusChangesAreLoggedAfterTheFirstObservation) {
    port::setWindowFocusSource(fakeFocus);
    tktest::captureStdout();
    auto t = std::chrono::steady_clock::time_point{};
    // Traced: -1 is no observation, the first 1 is taken silently, the second changes nothing, 0
    // logs the loss, the next 0 nothing, the last 1 the return.
    for (int focus : {-1, 1, 1, 0, 0, 1}) {
        g_focus = focus;
        // The time stays the same, so focus changes are noticed without any period passing.
        port::cpuPolicyTick(t);
    }
    EXPECT_EQ(tktest::capturedStdout(), "[cpu] window lost the focus\n[cpu] window has the focus\n");
}

TEST_F(CpuPolicyTest, GraphicsThreadNamesMapToKinds) {
    struct Case {
        const char* name;
        int kind;
    };
    // A name that is not known, or null, leaves the thread without a kind, which reads as -1.
    const Case cases[] = {{"Main thread", 0}, {"Easel render worker", 1}, {"Easel FIFO processor", 2},
                          {"Easel texture worker", -1}, {nullptr, -1}};
    for (const Case& c : cases) {
        // Differs from every expected value, so a kind that was never read cannot pass for -1.
        int kind = -2;
        tktest::captureStdout();
        // A fresh thread per name, or the kind set for one case would still be there in the -1
        // cases.
        std::thread([&] {
            port::cpuThreadStartHook(c.name);
            kind = port::currentThreadKind();
        }).join();
        // Only ends the capture; what the hook logs is not checked here.
        tktest::capturedStdout();
        EXPECT_EQ(kind, c.kind) << (c.name ? c.name : "(null)");
    }
}

} // namespace
} // namespace porttest
