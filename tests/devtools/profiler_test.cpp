// The sampling profiler: its variable, the report's order, caps and shares on synthetic samples, and
// a live run over two busy threads of different kinds.
#include <gtest/gtest.h>

#include "recomp/profiler.h"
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

// Busy functions the live run must find, exported so the sampler can name them.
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

namespace {

using namespace recomp;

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
    EXPECT_EQ(profileSampleCapacity(10), 80016u);
}

ProfileSample sample(int kind, std::initializer_list<uintptr_t> frames) {
    ProfileSample s;
    s.kind = kind;
    for (uintptr_t f : frames) s.frames[s.depth++] = f;
    return s;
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
    const std::string report = profileReport(s, namer);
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
    const std::string report = profileReport(s, namer);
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

TEST(Profiler, ALiveRunFindsTwoBusyThreadsInTheirOwnFunctions) {
    tktest::TempDir tmp{"tk-profile"};
    const std::string path = (tmp.path() / "p.txt").string();
    setenv("TK_PROFILE", ("guest+render,0,0.4," + path).c_str(), 1);
    recomp::testing::resetProfiler();
    std::atomic<bool> stop{false};
    std::thread a([&] {
        profileRegisterThread(3);
        tkProfBusyAlpha(&stop);
    });
    std::thread b([&] {
        profileRegisterThread(1);
        tkProfBusyBeta(&stop);
    });
    profileRegisterThread(5); // not selected: never sampled
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the file is complete once closed
    stop.store(true);
    a.join();
    b.join();
    unsetenv("TK_PROFILE");
    recomp::testing::resetProfiler();

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string report = text.str();
    ASSERT_NE(report.find("== guest: "), std::string::npos) << report;
    ASSERT_NE(report.find("== render: "), std::string::npos) << report;
    EXPECT_EQ(report.find("== audio"), std::string::npos);
    for (auto [section, fn] : {std::pair{"guest", "tkProfBusyAlpha"}, {"render", "tkProfBusyBeta"}}) {
        const auto self = lines(report, section, "-- self");
        ASSERT_FALSE(self.empty()) << report;
        EXPECT_EQ(self[0].second, fn) << report;
        EXPECT_GT(self[0].first, 50.0) << report;
        double sum = 0;
        for (const auto& [share, name] : self) sum += share;
        EXPECT_NEAR(sum, 100.0, 0.5) << report;
        for (const auto& [share, name] : lines(report, section, "-- inclusive")) EXPECT_LE(share, 100.0) << name;
    }
}

} // namespace
