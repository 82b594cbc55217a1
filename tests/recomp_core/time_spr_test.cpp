// The guest time base and the special-purpose register file.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "recomp/core/time_base.h"

namespace {

using namespace recomp;

TEST(TimeBase, CountsLocalTimeSince2000) {
    struct Case {
        const char* tz;
        std::time_t utc;
        s64 localSeconds; // since 2000-01-01 00:00 local
    };
    const Case cases[] = {
        {"UTC0", 946684801, 1},
        {"EST5", 946684801 + 5 * 3600, 1},     // 00:00:01 in New York
        {"JST-9", 946684801 - 9 * 3600, 1},    // 00:00:01 in Tokyo
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1593554400, 1593561600 - 946684800}, // summer time, +2 h
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1577836800, 1577840400 - 946684800}, // winter, +1 h
    };
    const char* saved = std::getenv("TZ");
    for (const auto& tc : cases) {
        setenv("TZ", tc.tz, 1);
        tzset();
        EXPECT_EQ(timeBaseAtCalendar(tc.utc), static_cast<u64>(tc.localSeconds) * 40500000u) << tc.tz;
    }
    if (saved)
        setenv("TZ", saved, 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(TimeBase, RunsAt40_5MHzFromTheBase) {
    setTimeBase(40500000); // 2000-01-01 00:00:01
    u64 a = timeBase();
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2)) {
    }
    u64 b = timeBase();
    EXPECT_GE(a, 40500000u);
    EXPECT_GE(b - a, 2u * 40500); // at least 2 ms of ticks passed
    resetTimeBase();
    EXPECT_GT(timeBase(), 20ull * 365 * 86400 * 40500000); // after 2020
}

TEST(TimeBase, MftbAnswersBothHalves) {
    setTimeBase(0x1234567800000000ull);
    Ctx c;
    EXPECT_EQ(c.mftb(269), 0x12345678u);
    u32 low = c.mftb(268);
    EXPECT_LT(low, 0x80000000u); // seconds since process start, not the upper half
    EXPECT_GE(c.mftb(268), low);
    EXPECT_GE(c.mftb(284), low); // any other number reads the lower half
    setTimeBase(0);
}

TEST(SpecialRegisters, OneSharedFileMaskedTo1024) {
    Ctx a;
    a.mtspr(920, 0xCAFE0001);
    u32 seen = 0;
    std::thread([&] {
        Ctx b;
        seen = b.mfspr(920);
    }).join();
    EXPECT_EQ(seen, 0xCAFE0001u);
    a.mtspr(0x3FF, 7);
    EXPECT_EQ(a.mfspr(0x7FF), 7u);
    a.mtspr(0x400 + 1008, 0x11);
    EXPECT_EQ(a.mfspr(1008), 0x11u);
    EXPECT_EQ(a.mfspr(1009), 0u);
}

} // namespace
