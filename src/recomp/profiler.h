// Sampling profiler (TK_PROFILE=threads,start_s,duration_s[,path]): a thread of its own stops each
// registered thread of the chosen kinds about 2000 times a second, records its return addresses,
// and afterwards writes where each kind of thread spent its time, flat and with callers.
#pragma once

#include "recomp/ctx.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace recomp {

inline constexpr int kProfileKinds = 6; // host, render, fifo, guest, timer, audio
inline constexpr int kProfileDepth = 48;

struct ProfileConfig {
    u32 kinds = 0; // bit n selects kind n
    double startSeconds = 0, durationSeconds = 0;
    std::string path = "tk_profile.txt";
};

struct ProfileSample {
    s32 kind = 0;
    s32 depth = 0;
    uintptr_t frames[kProfileDepth] = {}; // innermost first
};

// Called by each thread that declares its kind (0..5), on that thread.
void profileRegisterThread(int kind);
// Reads TK_PROFILE and starts the sampler when it is valid; true when profiling is on.
bool profileInit();

// The value of TK_PROFILE, or nothing when it is unset or invalid (durations must be finite, the
// start 0 to 86400 s and the duration above 0 and at most 3600 s).
std::optional<ProfileConfig> parseProfileConfig(const char* text);
// Samples the storage is sized for: 2000 passes a second of four threads, plus 16.
size_t profileSampleCapacity(double durationSeconds);
// The report text. Samples with a frame named "waitForCpu" are left out; a name counts once per
// sample in the inclusive list, however many of its frames the sample holds.
std::string profileReport(const std::vector<ProfileSample>& samples, const std::function<std::string(uintptr_t)>& name);
// The display name of a code address ("?" and the hexadecimal address without a symbol; another
// module's name and "!" before the symbol).
std::string profileSymbolName(uintptr_t address);

namespace testing {
// Lets the next registration read TK_PROFILE again (a sampler already running keeps running).
void resetProfiler();
} // namespace testing

} // namespace recomp
