// A stub audio driver, cross-compiled for the console, recompiled and loaded as a game module, run
// against the AI and DSP replacements and the pacing thread on a jumping clock; and the driver hooks
// (sound-mode link, overload check, voice classification, jukebox calls) against its stand-ins.
// Each test runs in a process of its own: the pacing thread, once started, lives for the process.
#include "audio_env.h"

#include "recomp/audio/audio_output.h"
#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_boot.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/hle/hle_audio.h"
#include "recomp/audio/jukebox.h"
#include "recomp/core/module_loader.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/core/sched.h"
#include "recomp/core/time_base.h"
#include "recomp/audio/voice_classify.h"

#include "port/main_thread_tasks.h"
#include "port/settings/settings.h"

#include "support/captured_output.h"
#include "temp_dir.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace audiotest {

// The driver's one-shot play stand-in, hooked as the game's one-shot play functions are.
void hookTestOneShot(Ctx& c) { hookOneShotPlay(c, "playOneShot"); }
HLE_AS(hookTestOneShot, "playOneShot");

namespace {

const std::string kDir = TK_AUDIO_DRIVER_DIR;

// Symbols of the driver from its map.
std::map<std::string, u32> driverSymbols() {
    std::map<std::string, u32> out;
    std::ifstream f(kDir + "/game.map");
    for (std::string line; std::getline(f, line);) {
        const size_t eq = line.find(" = ."), colon = line.find(":0x");
        if (eq == std::string::npos || colon == std::string::npos) continue;
        out[line.substr(0, eq)] = static_cast<u32>(std::stoul(line.substr(colon + 3, 8), nullptr, 16));
    }
    return out;
}

u32 sym(const char* name) {
    static const std::map<std::string, u32> symbols = driverSymbols();
    const auto it = symbols.find(name);
    EXPECT_NE(it, symbols.end()) << name;
    return it == symbols.end() ? 0 : it->second;
}

// Guest memory with the driver loaded, its module bound; the guest not started.
void loadDriver() {
    setUpAudio();
    ::setenv("TK_AUDIO", "0", 1); // the pacing tests put their own output in place
    std::ifstream f(kDir + "/game.dol", std::ios::binary);
    const std::vector<u8> dol{std::istreambuf_iterator<char>(f), {}};
    std::string error;
    resetTimeBase();
    ASSERT_TRUE(loadDol(dol, error)) << error;
    ASSERT_TRUE(loadGameModule(kDir + "/module.so", error)) << error;
}

// Runs the driver's main on the game thread; the main thread's frame requests from a thread of
// their own (the driver has no frame ends, so one request lasts until main returns).
void startDriver() {
    frame::start(&bootGuest);
    std::thread([] {
        while (frame::runLockstepFrame()) {}
    }).detach();
}

bool waitFor(const std::function<bool()>& pred) { return tktest::waitUntil(pred, std::chrono::seconds(60)); }

// A stand-in for the host output: a device whose queue drains on the test clock, and a record of
// every block pumped.
struct Pumped {
    s64 time;
    u32 address, length;
    bool dry;   // the queue held at most 0.5 ms when the block came
    int extra;  // the adaptive extra blocks after the block was counted
    std::vector<s16> samples;
};
struct FakeOutput {
    std::mutex mu;
    bool device = false;
    bool keepSamples = true;
    bool alwaysDry = false; // the device plays everything at once
    s64 queueEnd = 0;
    std::vector<Pumped> pumps;
};
FakeOutput& fake() {
    static FakeOutput* f = new FakeOutput; // the pacing thread outlives the test
    return *f;
}
JumpClock& clock() {
    static JumpClock* c = new JumpClock;
    return *c;
}
double fakeQueued() {
    FakeOutput& f = fake();
    std::lock_guard<std::mutex> g(f.mu);
    if (f.alwaysDry) return 0;
    return std::max<s64>(0, f.queueEnd - clock().now()) / 1e9;
}
void fakePump(u32 address, u32 length) {
    const bool dry = fakeQueued() <= 0.0005;
    FakeOutput& f = fake();
    std::lock_guard<std::mutex> g(f.mu);
    const s64 now = clock().now();
    Pumped p{now, address, length, dry, recomp::testing::adaptiveExtraBlocks(), {}};
    if (f.keepSamples) p.samples = guestSamples(address, length / 2);
    f.pumps.push_back(std::move(p));
    f.queueEnd = std::max(f.queueEnd, now) + static_cast<s64>(length / 4 / kConsoleRate32 * 1e9);
}
const recomp::testing::PacingOutput kFakeOutput{
    [] { return false; }, [] { return fake().device; }, &fakeQueued, &fakePump};

std::vector<Pumped> pumps() {
    std::lock_guard<std::mutex> g(fake().mu);
    return fake().pumps;
}

void useFakes(bool device, bool keepSamples) {
    fake().device = device;
    fake().keepSamples = keepSamples;
    recomp::testing::setAudioClock(&clock());
    recomp::testing::setPacingOutput(&kFakeOutput);
}

TEST(AudioDriver, AiInterruptsComeEveryBlockAndCarryTheMix) {
    loadDriver();
    useFakes(false, true);
    startDriver();
    ASSERT_TRUE(waitFor([] { return rd32(sym("gInterrupts")) >= 20 && pumps().size() >= 20; }));
    EXPECT_GE(rd32(sym("gCopies")), 19u);

    const std::vector<Pumped> p = pumps();
    ASSERT_GE(p.size(), 20u);
    // 2240 bytes at the 32 kHz setting: 560 / 32028.47 s apart. The pump follows the game's mix by
    // up to 2 ms, so single gaps vary by that much while the schedule itself does not drift.
    const double period = 560 / kConsoleRate32;
    for (size_t i = 1; i < 20; i++) {
        EXPECT_EQ(p[i].length, 2240u);
        EXPECT_NEAR((p[i].time - p[i - 1].time) / 1e9, period, 0.0021) << i;
    }
    EXPECT_NEAR((p[19].time - p[0].time) / 1e9 / 19, period, 0.00015);
    EXPECT_NEAR(period, 0.01748, 0.00001);

    // A block after the first mix holds the tone: a quarter-scale sine of 32 samples, the right
    // channel one lower (its bus starts from the complement of the silent surround).
    const Pumped& b = p[5];
    ASSERT_EQ(b.samples.size(), 1120u);
    s16 peak = 0;
    for (u32 i = 0; i < 560; i++) {
        const s16 right = b.samples[2 * i], left = b.samples[2 * i + 1];
        EXPECT_EQ(left - right, 1) << i;
        if (i + 32 < 560) EXPECT_EQ(left, b.samples[2 * (i + 32) + 1]) << i;
        peak = std::max(peak, left);
    }
    EXPECT_EQ(peak, (8192 * 0x7FFF) >> 16);
    // The two DMA buffers take turns, and each has the host frames of its mix filed under it.
    EXPECT_NE(p[5].address, p[6].address);
    EXPECT_EQ(p[5].address, p[7].address);
    std::vector<MixedFrame> frames;
    EXPECT_TRUE(findOutputBlock(p[5].address, frames));
    EXPECT_EQ(frames.size(), 560u);
}

TEST(AudioDriver, WithoutACallbackBlocksPlayAndNoInterruptIsRaised) {
    loadDriver();
    wr32(sym("gNoCallback"), 1);
    useFakes(false, false);
    startDriver();
    ASSERT_TRUE(waitFor([] { return pumps().size() >= 30; }));
    EXPECT_EQ(rd32(sym("gInterrupts")), 0u);
    EXPECT_EQ(rd32(sym("gCopies")), 0u);
    const std::vector<Pumped> p = pumps();
    for (size_t i = 1; i < p.size(); i++)
        EXPECT_NEAR((p[i].time - p[i - 1].time) / 1e9, 560 / kConsoleRate32, 1e-6) << i;
}

TEST(AudioDriver, MixStallsRaiseExtraBlocksToSixAndQuietTimeLowersThem) {
    loadDriver();
    wr32(sym("gTarget"), 0xFFFFFFFF); // main sleeps on
    useFakes(true, false);
    // 300 ms stalls of the game's mix copy, one every second after the first 10 s.
    recomp::testing::setMixStall(300, 1);
    startDriver();
    ASSERT_TRUE(waitFor([] { return recomp::testing::underrunsSinceStart() >= 9; }));
    recomp::testing::setMixStall(0, 1);
    ASSERT_TRUE(waitFor([] { return recomp::testing::adaptiveExtraBlocks() <= 4; }));

    const std::vector<Pumped> p = pumps();
    s64 lastDry = 0, to5 = 0, to4 = 0;
    int most = 0, dry = 0;
    for (const Pumped& b : p) {
        most = std::max(most, b.extra);
        if (b.dry && &b - p.data() >= 20) lastDry = b.time, dry++;
        if (b.extra == 5 && most == 6 && !to5) to5 = b.time; // on the way down
        if (b.extra == 4 && to5 && !to4) to4 = b.time;
    }
    EXPECT_EQ(most, 6);
    EXPECT_GE(dry, 9);
    // Each step down comes with the first block more than 30 s after the last underrun or step.
    const s64 s30 = 30'000'000'000LL, slack = 25'000'000;
    EXPECT_GT(to5 - lastDry, s30);
    EXPECT_LT(to5 - lastDry, s30 + slack);
    EXPECT_GT(to4 - to5, s30);
    EXPECT_LT(to4 - to5, s30 + slack);
}

// The pacing thread alone, started by the AI replacements with no DMA callback, against a device
// that never holds anything.
std::string runDryDevice() {
    setUpAudio();
    ::setenv("TK_AUDIO", "0", 1);
    useFakes(true, false);
    fake().alwaysDry = true;
    Ctx c;
    c.r[3] = kDmaBuffer, c.r[4] = 2240;
    hleLookup("AIInitDMA")(c);
    tktest::captureStdout();
    hleLookup("AIStartDMA")(c);
    EXPECT_TRUE(waitFor([] { return recomp::testing::underrunsSinceStart() >= 1 && pumps().size() >= 30; }));
    return tktest::capturedStdout();
}

TEST(AudioPacing, EmptyDeviceQueueBringsTheNextBlockAfterHalfAPeriod) {
    const std::string out = runDryDevice();
    const std::vector<Pumped> p = pumps();
    for (size_t i = 1; i < 30; i++)
        EXPECT_NEAR((p[i].time - p[i - 1].time) / 1e9, 0.5 * 560 / kConsoleRate32, 1e-6) << i;
    // Not before the 21st block; then the target grows by one block (17.5 ms) over max(40 ms, 3 blocks).
    size_t firstDry = 0;
    while (firstDry < p.size() && p[firstDry].extra == 0) firstDry++;
    EXPECT_EQ(firstDry, 20u);
    EXPECT_NE(out.find("[audio] device queue ran dry (waited 0.0 ms for the game's mix, 8.7 ms since the last block); "
                       "queue target now 70 ms"),
              std::string::npos)
        << out;
}

TEST(AudioPacing, FixedExtraBlocksKeepTheQueueTarget) {
    ::setenv("TK_AUDIO_EXTRA_BLOCKS", "0", 1);
    const std::string out = runDryDevice();
    EXPECT_EQ(audioExtraBlocks(), 0);
    EXPECT_NE(out.find("queue target now 52 ms"), std::string::npos) << out;
}

// A guest context for host calls of the driver's stand-ins from the test thread.
Ctx guestCtx() {
    Ctx c{};
    c.r[1] = 0x80600000;
    c.msr = 0x8000;
    return c;
}

void callHle(const char* name, Ctx& c) {
    HleFn fn = hleLookup(name);
    ASSERT_NE(fn, nullptr) << name;
    fn(c);
}

TEST(AudioHooks, SoundModeFollowsTheMenusBothWays) {
    tktest::TempDir home("tk-audio-home");
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        ::setenv(v, home.path().c_str(), 1);
    loadDriver();
    port::settings().audio.output = port::AudioOutput::Surround71;
    Ctx c = guestCtx();

    // The game's options menu picks stereo: the host output follows, written and saved by the main
    // thread; the audio code sees the change at once.
    c.r[3] = 1;
    callHle("fn_8018A70C", c);
    EXPECT_EQ(static_cast<s32>(rd32(sym("gSoundMode"))), 1);
    EXPECT_EQ(port::settings().audio.output.load(), port::AudioOutput::Surround71);
    EXPECT_EQ(audioOutputSetting(), 0);
    EXPECT_EQ(port::runMainThreadTasks(), 1u);
    EXPECT_EQ(port::settings().audio.output.load(), port::AudioOutput::Stereo);
    bool saved = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path()))
        saved |= e.path().filename() == "settings.ini";
    EXPECT_TRUE(saved);

    // The saved options pass the mode through a byte: the host's mode goes in before and after.
    const u32 byte = 0x80500000;
    wr8(byte, 2);
    c.r[3] = byte;
    callHle("fn_8005582C", c);
    EXPECT_EQ(static_cast<s32>(rd32(sym("gSavedModeSeen"))), 1);
    EXPECT_EQ(rd8(byte), 1u);
    EXPECT_EQ(port::runMainThreadTasks(), 0u); // the setter ran for saved options: nothing to sync

    // Mono in the host menu: the next DSP release calls the game's setter and writes the byte.
    port::settings().audio.output = port::AudioOutput::Mono;
    const u32 calls = rd32(sym("gSetterCalls"));
    callHle("DSPReleaseHalt__Fv", c);
    EXPECT_EQ(rd32(sym("gSetterCalls")), calls + 1);
    EXPECT_EQ(static_cast<s32>(rd32(sym("gSoundMode"))), 0);
    EXPECT_EQ(rd8(byte), 0u);
    EXPECT_EQ(c.r[1], 0x80600000u); // the caller's registers are kept

    // 5.1 while the game is in surround: nothing to tell the game.
    port::settings().audio.output = port::AudioOutput::MatrixSurround;
    callHle("DSPReleaseHalt__Fv", c);
    port::settings().audio.output = port::AudioOutput::Surround51;
    callHle("DSPReleaseHalt__Fv", c);
    EXPECT_EQ(rd32(sym("gSetterCalls")), calls + 2);
    EXPECT_EQ(static_cast<s32>(rd32(sym("gSoundMode"))), 2);

    // A mode byte outside main memory is never written (it would land on the same host byte).
    wr8(byte, 9);
    c.r[3] = byte & 0x0FFFFFFF;
    callHle("fn_800558C8", c);
    EXPECT_EQ(rd8(byte), 9u);
}

TEST(AudioHooks, OverloadCheckStopsNothingWithoutItsSwitch) {
    loadDriver();
    Ctx c = guestCtx();
    tktest::captureStdout();
    for (int i = 0; i < 6; i++) {
        c.r[3] = 7;
        callHle("BreakLowerActiveDSPchannel__FUc", c);
        EXPECT_EQ(c.r[3], 0u);
    }
    const std::string out = tktest::capturedStdout();
    EXPECT_EQ(rd32(sym("gOverloadCalls")), 0u);
    EXPECT_NE(out.find("[audio] Sonavril's DSP overload check would stop a voice (priority limit 7, 5 since start)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("6 since start"), std::string::npos);
}

TEST(AudioHooks, VoicesAreClassifiedFromTheDriversTables) {
    loadDriver();
    recomp::testing::setSequences({{0, "se", 0, 0x1234, -1}});
    Ctx c = guestCtx();
    EXPECT_EQ(voiceKind(5), 0);
    EXPECT_EQ(voiceProgramId(5), -1);

    // The first channel allocation teaches the table: entry 5 is handed out.
    callHle("AllocDSPchannel__FUlUl", c);
    const u32 table = sym("gChannels");
    EXPECT_EQ(c.r[3], table + 16 * 5);
    // Voice 5's channel belongs to a track whose parent's data pointer sits 216 bytes before it.
    const u32 owner = 0x80510000, parent = 0x80511000, effects = 0x80520000;
    wr32(table + 16 * 5 + 8, owner);
    wr32(owner + 4, parent);
    wr32(parent - 216, 0x80530000);
    EXPECT_EQ(voiceKind(5), 0); // no sound-effect sequence known yet

    // The sequence loader loads the sound-effect sequence (the size of the first list entry).
    c.r[3] = 0x80540000, c.r[4] = effects, c.r[5] = 0x1234, c.r[6] = 0;
    callHle("Snq_SetSeqData_Limit", c);
    EXPECT_EQ(rd32(sym("gSeqCalls")), 1u);
    EXPECT_EQ(voiceKind(5), 1); // music: its data is another sequence
    wr32(parent - 216, effects);
    EXPECT_EQ(voiceKind(5), 2);
    EXPECT_EQ(voiceSequenceTrack(5), parent - 216);
    EXPECT_EQ(voiceKind(64), 0);

    // One-shot plays: the sound id is kept under the returned handle, unless the handle is 0 or
    // the id is 0xFFFF.
    struct Play {
        u16 id;
        u32 result;
        s32 expected;
    };
    const Play plays[] = {{0x0042, 0, -1}, {0xFFFF, owner, -1}, {0x0042, owner, 0x42}};
    for (const Play& p : plays) {
        wr16(0x80550000, p.id);
        wr32(sym("gOneShotResult"), p.result);
        c.r[3] = 0, c.r[4] = 0x80550000;
        callHle("playOneShot", c);
        EXPECT_EQ(voiceProgramId(5), p.expected) << p.id << " " << p.result;
    }
    EXPECT_EQ(voiceProgramId(6), -1); // entry 6 names another owner
}

TEST(AudioHooks, DriverPathsRunWithInterruptsOff) {
    loadDriver();
    Ctx c = guestCtx();
    callHle("fn_8019754C", c);
    EXPECT_EQ(rd32(sym("gMsrSeen")) & 0x8000, 0u);
    EXPECT_EQ(c.msr & 0x8000, 0x8000u); // restored as it was
    c.msr = 0;
    callHle("fn_8019754C", c);
    EXPECT_EQ(c.msr & 0x8000, 0u);
}

TEST(AudioHooks, SoundEffectCategoryCheckFindsALoopingList) {
    ::setenv("TK_SNV_CHECK", "1", 1);
    loadDriver();
    Ctx c = guestCtx();
    // Two categories: a list that ends, and one that runs A -> B -> C -> B. A node's first word
    // names the same node as its link at +0x2C.
    const u32 mgr = 0x80510000, inner = 0x80511000, base = 0x80512000;
    c.r[13] = 0x80520000;
    wr32(c.r[13] - 0x6B4, 2);
    wr32(mgr, inner);
    wr32(inner + 0x1E8, base);
    const u32 d = 0x80513000, a = 0x80514000, b = 0x80514100, cc = 0x80514200;
    wr32(base + 4, d);
    wr32(base + 16, a);
    auto link = [](u32 node, u32 next) { wr32(node, next), wr32(node + 0x2C, next); };
    link(d, 0);
    link(a, b);
    link(b, cc);
    link(cc, b);
    c.r[3] = mgr;
    tktest::captureStdout();
    callHle("fn_80191A1C", c);
    callHle("fn_80191A1C", c); // found once: the check stops for good
    const std::string out = tktest::capturedStdout();
    EXPECT_EQ(rd32(sym("gCategoryCalls")), 2u);
    const std::string line = "[snv] SE category 1 list loops (mgr 80510000, list base 80512000): 80514000 80514100 "
                             "80514200 80514100";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos);
}

TEST(AudioHooks, JukeboxSweepsThroughTheTracksWithTheGamesCalls) {
    ::setenv("TK_JUKEBOX_SWEEP", "100,300", 1);
    loadDriver();
    std::vector<JukeboxSequence> list;
    for (int id = 0; id < 5; id++) list.push_back({id, "t" + std::to_string(id), u32(id) * 0x100, 0x800, -1});
    list[3].offset = 0x100;
    list[3].sameAs = 1; // plays 1's data: left out of the sweep
    recomp::testing::setSequences(list);
    const u32 soundSystem = 0x804D7828, musicHandle2 = 0x804D91A8, dvdPaused = 0x804D93B8;
    Ctx c = guestCtx();

    std::vector<u32> played;
    tktest::captureStdout();
    for (u32 frame = 0; frame <= 1600; frame += 50) {
        recomp::testing::setSkipFrameCounter(frame);
        jukeboxPlay(c);
        if (const u32 id = rd32(sym("gPlayedId"))) played.push_back(id), wr32(sym("gPlayedId"), 0);
    }
    const std::string out = tktest::capturedStdout();
    const std::vector<u32> expected = {0x80000001, 0x80000002, 0x80000004};
    EXPECT_EQ(played, expected);
    EXPECT_NE(out.find("[jukebox] sweep end raw 0"), std::string::npos) << out;
    EXPECT_EQ(rd32(sym("gStopMusicCalls")), 4u); // before each track, and at the end
    EXPECT_EQ(c.r[1], 0x80600000u);

    // With the sound system's info flagged, a pick starts the track with its info, resuming the
    // DVD task first when a stream paused it; the second handle is stopped on the way.
    wr32(soundSystem, 0x80560000);
    wr32(sym("gInfoFlags"), 0x80000000);
    wr32(dvdPaused, 1);
    wr32(musicHandle2, 0x80570000);
    jukeboxMenuPlay(2);
    jukeboxPlay(c);
    EXPECT_EQ(rd32(sym("gStartedWithInfo")), 0x80000002u);
    EXPECT_EQ(rd32(sym("gResumed")), 1u);
    EXPECT_EQ(rd32(sym("gStoppedHandle")), 0x80570000u);
    EXPECT_EQ(rd32(sym("gPlayedId")), 0u);
}

} // namespace
} // namespace audiotest
