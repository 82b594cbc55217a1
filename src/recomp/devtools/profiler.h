// Sampling profiler (TK_PROFILE=threads,start_s,duration_s[,path]): a thread of its own stops each
// registered thread of the chosen kinds about 2000 times a second, records its return addresses,
// and afterwards writes where each kind of thread spent its time, flat and with callers.
#pragma once

#include "recomp/ctx.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// Samples as they arrive, each in as many words as its depth needs, in blocks taken as they fill, up
// to a limit on the bytes held.
class ProfileStore {
public:
    explicit ProfileStore(size_t byteLimit = SIZE_MAX) : limit_(byteLimit) {}
    // False when the sample would pass the limit or no memory is left (outOfMemory); nothing is kept then.
    bool add(const ProfileSample& s);
    size_t size() const { return count_; }
    size_t bytes() const { return words_ * sizeof(uintptr_t); }
    bool outOfMemory() const { return outOfMemory_; }
    // Calls f with each sample, in the order they came.
    void forEach(const std::function<void(const ProfileSample&)>& f) const;

private:
    static constexpr size_t kBlockWords = size_t{1} << 16;
    struct Block {
        std::unique_ptr<uintptr_t[]> words;
        size_t used;
    };
    std::vector<Block> blocks_;
    size_t words_ = 0, count_ = 0, limit_;
    bool outOfMemory_ = false;
};

// Called by each thread that declares its kind (0..5), on that thread.
void profileRegisterThread(int kind);
// Reads TK_PROFILE and starts the sampler when it is valid; true when profiling is on.
bool profileInit();

// The value of TK_PROFILE, or nothing when it is unset or invalid (durations must be finite, the
// start 0 to 86400 s and the duration above 0 and at most 3600 s).
std::optional<ProfileConfig> parseProfileConfig(const char* text);
// The bytes of samples a run may hold: an eighth of the machine's memory, at most 2 GiB.
size_t profileStorageLimit();
// The same for a machine of `physicalBytes` (0: unknown, 1 GiB).
size_t profileStorageLimit(size_t physicalBytes);
// The report text. Samples with a frame named "waitForCpu" are left out; a name counts once per
// sample in the inclusive list, however many of its frames the sample holds.
std::string profileReport(const ProfileStore& samples, const std::function<std::string(uintptr_t)>& name);
// The display name of a code address: a recompiled game function as "f_" and its guest address,
// then its symbol-map name unless that is only the address again; host code by its exported symbol
// ("?" and the hexadecimal address without one; another module's name and "!" before the symbol).
std::string profileSymbolName(uintptr_t address);

namespace testing {
// Lets the next registration read TK_PROFILE again (a sampler already running keeps running).
void resetProfiler();
// The byte limit of the next run's samples (0: profileStorageLimit()).
void setProfileStorageLimit(size_t bytes);
// The byte limit the latest run (begun sampling) kept to; 0 before any.
size_t lastRunStorageLimit();
// Ends the sampling under way now, as if its duration had passed; true once its report is done
// (written or not), false when none ends within 30 s.
bool finishProfiling();
// Waits until the run under way has begun and stored at least `count` samples of each kind in `kinds`
// (bit n: kind n); false when it ended first or a kind still short stored none for `stall`.
bool waitForSamples(u32 kinds, size_t count, std::chrono::milliseconds stall);
// The samples of `kind` that the latest run stored, as it counted them.
size_t storedSamples(int kind);
// The sample the sampler keeps of a thread's answer: the interrupted instruction `ip` and the
// addresses its unwinder gave, which begin with the signal handler's own frames.
ProfileSample sampleFromAnswer(int kind, uintptr_t ip, void* const* unwound, int count);
} // namespace testing

} // namespace recomp
