// The AI and DSP replacements and the hooks on the game's audio driver: command lists and DSP
// releases to the DSP replacement, the mix copy to the output, the sound-mode link, the overload
// check, interrupt-free driver paths and the sound-effect list check.
#include "recomp/hle/hle_audio.h"

#include "recomp/audio/audio_clock.h"
#include "recomp/audio/audio_dsp.h"
#include "recomp/audio/audio_log.h"
#include "recomp/audio/audio_output.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/silly_world.h"
#include "recomp/core/sched.h"
#include "recomp/audio/voice_classify.h"

#include "port/main_thread_tasks.h"
#include "port/settings/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace recomp {

namespace {

// Stands in for the console's audio interface and DSP, and hooks the game's audio driver. The DMA
// settings live in atomics because the pacing thread reads them while guest threads write. On each
// DSP release the sound mode is brought in line with the host setting, a frame is mixed and the
// driver's sync routine is posted as an interrupt; the hooked mix copy then queues finished
// samples for output. The sound-mode link works both ways, with two flags telling a change made by
// the player in the game from one the host or a saved file caused.
struct AiState {
    std::atomic<u32> dmaAddress{0};
    std::atomic<u32> dmaLength{0};
    std::atomic<bool> dmaRunning{false};
    std::atomic<u32> rateSetting{0};
    std::atomic<u32> dmaCallback{0};
    u32 streamCallback = 0;
    std::atomic<bool> mixRequested{false};
};
AiState& ai() {
    static AiState* s = new AiState; // the detached pacing thread reads it while the process exits
    return *s;
}

// The sound-mode link; guest threads only (one at a time).
struct ModeLink {
    // Stays at -1 until the game first sets a mode; switchSoundMode does nothing before that.
    int lastMode = -1;
    // Guest address of the mode byte in the game's options, or 0 before a saved-options call has
    // supplied one.
    u32 modeByte = 0;
    // This flag and the next are raised only for the length of one call, and make the mode setter
    // follow the host setting instead of changing it.
    bool savedOptions = false;
    bool hostSwitch = false;
    u32 releases = 0;
};
ModeLink gMode;

// A change of the output setting not yet made by the main thread, or -1.
std::atomic<int> gPendingOutput{-1};

// Guest registers kept across host-initiated guest calls inside a hook.
struct SavedRegs {
    // A hook can run in the middle of guest code that expects its registers unchanged, while a
    // guest call overwrites them. The destructor puts back the general, floating-point and
    // condition registers, lr and ctr; the machine state register is not covered.
    explicit SavedRegs(Ctx& c) : c_(c) {
        std::copy(std::begin(c.r), std::end(c.r), r_);
        std::copy(std::begin(c.f), std::end(c.f), f_);
        std::copy(std::begin(c.cr), std::end(c.cr), cr_);
        lr_ = c.lr;
        ctr_ = c.ctr;
    }
    ~SavedRegs() {
        std::copy(std::begin(r_), std::end(r_), c_.r);
        std::copy(std::begin(f_), std::end(f_), c_.f);
        std::copy(std::begin(cr_), std::end(cr_), c_.cr);
        c_.lr = lr_;
        c_.ctr = ctr_;
    }
    Ctx& c_;
    u32 r_[32];
    double f_[32];
    u8 cr_[8];
    u32 lr_, ctr_;
};

// Leaves the flag false at the end instead of restoring its earlier value, so two scopes on the
// same flag must not nest.
struct FlagScope {
    explicit FlagScope(bool& f) : f_(f) { f_ = true; }
    ~FlagScope() { f_ = false; }
    bool& f_;
};

// Changes the output setting on the main thread; the audio code sees the new value at once.
void postOutputChange(int output, bool save) {
    // Stored before the task is posted, so audioOutputSetting answers with the new value while the
    // setting itself is still the old one.
    gPendingOutput.store(output);
    port::postMainThreadTask([output, save] {
        port::settings().audio.output = static_cast<port::AudioOutput>(output);
        if (save) port::saveSettings();
        int expected = output;
        // Clears the pending value only if it is still this task's own. If output 0 and then 1 are
        // posted before either task runs, the first task leaves the pending 1 alone and readers
        // never fall back to 0.
        gPendingOutput.compare_exchange_strong(expected, -1);
    });
}

int reverseMode(int mode) { return mode == 0 ? 1 : mode == 1 ? 0 : 2; }

// TK_TEST_MIX_STALL: N ms every S seconds, from 10 s after the first mix copy.
struct MixStall {
    std::atomic<int> ms{0};
    std::atomic<int> seconds{5};
    s64 next = -1;
};
MixStall& mixStall() {
    static MixStall* s = [] {
        auto* m = new MixStall;
        if (const char* v = std::getenv("TK_TEST_MIX_STALL")) {
            int n = 0, sec = 5;
            // The period is optional: "40" stalls 40 ms every 5 seconds, "40,2" every 2 seconds.
            // Text that does not start with a number leaves the stall off.
            if (std::sscanf(v, "%d,%d", &n, &sec) >= 1) {
                m->ms.store(n);
                m->seconds.store(sec);
            }
        }
        return m;
    }();
    return *s;
}

void runMixStall() {
    MixStall& m = mixStall();
    const int ms = m.ms.load();
    if (ms <= 0) return;
    AudioClock& clk = audioClock();
    s64 now = clk.now();
    // The first mix copy only sets the deadline. Later ones are counted from the end of a stall,
    // so the stall's own length adds to the period.
    if (m.next < 0) {
        m.next = now + 10'000'000'000LL;
        return;
    }
    if (now < m.next) return;
    clk.sleepUntil(now + static_cast<s64>(ms) * 1'000'000);
    m.next = clk.now() + static_cast<s64>(m.seconds.load()) * 1'000'000'000;
}

} // namespace

// [SECTION] AI state

double aiSampleRate() { return ai().rateSetting.load() == 0 ? kConsoleRate32 : kConsoleRate48; }
u32 aiDmaAddress() { return ai().dmaAddress.load(); }
u32 aiDmaLength() { return ai().dmaLength.load(); }
bool aiDmaRunning() { return ai().dmaRunning.load(); }
u32 aiDmaCallback() { return ai().dmaCallback.load(); }
bool aiMixRequested() { return ai().mixRequested.load(); }
void setAiMixRequested(bool on) { ai().mixRequested.store(on); }

HLE(AIInit) { (void)c; }
HLE(AIInitDMA) {
    ai().dmaAddress.store(c.r[3]);
    ai().dmaLength.store(c.r[4]);
}
HLE(AIStartDMA) {
    (void)c;
    // The flag goes up before output and pacing start, so whatever they set going already finds
    // the DMA running.
    ai().dmaRunning.store(true);
    startAudioOutput(aiSampleRate());
    startAudioPacing();
}
HLE(AIStopDMA) {
    (void)c;
    ai().dmaRunning.store(false);
}
HLE(AIGetDMAStartAddr) { c.r[3] = ai().dmaAddress.load(); }
HLE(AISetDSPSampleRate) {
    // The setting has to be stored first, as aiSampleRate derives the rate from it: 0 selects the
    // 32 kHz rate, any other value the 48 kHz one.
    ai().rateSetting.store(c.r[3]);
    setConsoleAudioRate(aiSampleRate());
}
HLE(AIGetDSPSampleRate) { c.r[3] = ai().rateSetting.load(); }
// Hands the previous callback back in r3, as the game expects, and swaps both in one atomic step.
HLE(AIRegisterDMACallback) { c.r[3] = ai().dmaCallback.exchange(c.r[3]); }
HLE(AIRegisterStreamCallback) {
    u32 old = ai().streamCallback;
    ai().streamCallback = c.r[3];
    c.r[3] = old;
}
// The disc audio stream is not played.
HLE(AISetStreamSampleRate) { (void)c; }
HLE(AISetStreamVolLeft) { (void)c; }
HLE(AISetStreamVolRight) { (void)c; }
HLE(AIResetStreamSampleCount) { (void)c; }
HLE(AISetStreamPlayState) { (void)c; }
HLE(AISetStreamTrigger) { (void)c; }
HLE(AIGetStreamSampleCount) { c.r[3] = 0; }
HLE(AIGetStreamTrigger) { c.r[3] = 0; }

// [SECTION] DSP

HLE(DSPInit) { (void)c; }
HLE(DSPSendMailToDSP) { (void)c; }
HLE(DSPAssertInt) { (void)c; }
// Both mailboxes always read as empty, so a loop waiting for the DSP to take its mail ends at
// once.
HLE(DSPCheckMailToDSP) { c.r[3] = 0; }
HLE(DSPCheckMailFromDSP) { c.r[3] = 0; }
HLE(DSPReadMailFromDSP) { c.r[3] = 0; }

namespace {

// No microcode is uploaded or waited for.
void hleNothing(Ctx& c) { (void)c; }
HLE_AS(hleNothing, "DspBoot__Fv");
HLE_AS(hleNothing, "DSPWaitFinish__Fv");
HLE_AS(hleNothing, "DiplSec__FUl");

void hleDspSendCommands(Ctx& c) {
    u32 words[16];
    // Lists are cut at 16 words, the size of the local buffer. Only the first n words are filled,
    // so n has to travel with them.
    const u32 n = c.r[4] < 16 ? c.r[4] : 16;
    for (u32 i = 0; i < n; i++) words[i] = rd32(c.r[3] + 4 * i);
    dspHandleCommandList(words, n);
    c.r[3] = 0;
}
HLE_AS(hleDspSendCommands, "DSPSendCommands__FPUlUl");

void hleDspReleaseHalt(Ctx& c) {
    // The mode is switched before mixing, so a changed output setting already reaches the guest
    // driver ahead of this frame. When mixFrame returns false, no sync is posted.
    switchSoundMode(c);
    if (!mixFrame()) return;
    static const u32 sync = guestSymbol("DspSync__Fv");
    sched::postInterrupt([](Ctx& ic) { callGuest(ic, sync); });
}
HLE_AS(hleDspReleaseHalt, "DSPReleaseHalt__Fv");

void hleMixCopy(Ctx& c) {
    // The arguments are read before the original runs, since it may overwrite the registers. The
    // block is queued only afterwards, when the copy has filled the destination.
    const u32 left = c.r[4], dest = c.r[5], frames = c.r[6];
    runMixStall();
    callOriginal(c, "Snc_imixcopy__FPsPsPsl");
    queueOutputBlock(dest, left, frames);
    ai().mixRequested.store(false);
}
HLE_AS(hleMixCopy, "Snc_imixcopy__FPsPsPsl");

HLE_AS(hookAllocDspChannel, "AllocDSPchannel__FUlUl");

void hleOverloadCheck(Ctx& c) {
    static const bool on = [] {
        const char* v = std::getenv("TK_DSP_OVERLOAD_CHECK");
        return v && v[0] == '1';
    }();
    static std::atomic<u32> calls{0};
    const u32 n = ++calls;
    // Logs calls 1 to 5 and then each fiftieth, so that a busy scene does not flood the log.
    if (n <= 5 || n % 50 == 0)
        log("[audio] Sonavril's DSP overload check %s a voice (priority limit %u, %u since start)",
            on ? "stopped" : "would stop", c.r[3], n);
    // The host has no DSP time limit: without the switch no voice is stopped for load.
    if (on) callOriginal(c, "BreakLowerActiveDSPchannel__FUc");
    else c.r[3] = 0;
}
HLE_AS(hleOverloadCheck, "BreakLowerActiveDSPchannel__FUc");

// [SECTION] Sound mode

void hleSoundModeSetter(Ctx& c) {
    const int asked = static_cast<int>(c.r[3]);
    const char* why;
    // While saved options load or the host switches, the game's value is replaced by the host's;
    // otherwise a loaded save would overwrite the player's setting. Any other call is taken as a
    // choice in the game's menu and passed on to the host.
    if (gMode.savedOptions || gMode.hostSwitch) {
        c.r[3] = static_cast<u32>(gameSoundMode(audioOutputSetting()));
        why = gMode.savedOptions ? ", saved options" : ", F1";
    } else {
        syncOutputFromGame(asked);
        why = ", options menu";
    }
    const int mode = static_cast<int>(c.r[3]);
    if (audioLogOn() && mode != gMode.lastMode) log("[audio] sound mode %d (game asked %d%s)", mode, asked, why);
    gMode.lastMode = mode;
    callOriginal(c, "fn_8018A70C");
}
HLE_AS(hleSoundModeSetter, "fn_8018A70C");

void savedOptions(Ctx& c, const char* name) {
    const u32 byte = c.r[3];
    const bool inRam = isRamAddress(byte);
    const u32 mode = static_cast<u32>(gameSoundMode(audioOutputSetting()));
    if (inRam) {
        gMode.modeByte = byte;
        // Written before the call so the original works with the host's mode, and again afterwards
        // in case it stored another. The address was kept because r3 may not survive the call.
        wr8(byte, mode);
    }
    {
        FlagScope scope(gMode.savedOptions);
        callOriginal(c, name);
    }
    if (inRam) wr8(byte, mode);
}
void hleSavedOptionsA(Ctx& c) { savedOptions(c, "fn_8005582C"); }
void hleSavedOptionsB(Ctx& c) { savedOptions(c, "fn_800558C8"); }
HLE_AS(hleSavedOptionsA, "fn_8005582C");
HLE_AS(hleSavedOptionsB, "fn_800558C8");

// [SECTION] Interrupt-free driver paths

void hleNoIrq8019754C(Ctx& c) { callWithInterruptsOff(c, "fn_8019754C"); }
void hleNoIrq80197B30(Ctx& c) { callWithInterruptsOff(c, "fn_80197B30"); }
void hleNoIrq80193B20(Ctx& c) { callWithInterruptsOff(c, "fn_80193B20"); }
void hleSoundEffectStart(Ctx& c) {
    // Both values are read first, because the registers may have changed by the time the pitch is
    // applied.
    const u32 handle = c.r[4], soundId = c.r[6];
    callWithInterruptsOff(c, "fn_80197810");
    silly::voicePitch(c, soundId, handle);
}
HLE_AS(hleNoIrq8019754C, "fn_8019754C");
HLE_AS(hleNoIrq80197B30, "fn_80197B30");
HLE_AS(hleNoIrq80193B20, "fn_80193B20");
HLE_AS(hleSoundEffectStart, "fn_80197810");

// [SECTION] Sound-effect category check

u32 linkOf(u32 node) { return isRamAddress(node) ? rd32(node + 0x2C) : 0; }

void checkCategoryLists(Ctx& c) {
    static std::atomic<bool> found{false};
    if (found.load()) return;
    const u32 count = std::min<u32>(rd32(c.r[13] - 0x6B4), 64);
    const u32 mgr = c.r[3];
    if (!isRamAddress(mgr)) return;
    const u32 inner = rd32(mgr);
    if (!isRamAddress(inner)) return;
    const u32 base = rd32(inner + 0x1E8);
    if (!isRamAddress(base)) return;
    for (u32 g = 0; g < count; g++) {
        // Each category takes 12 bytes behind a leading word, so category 2 has its first node at
        // base + 28.
        const u32 first = rd32(base + 4 + 12 * g);
        u32 slow = first, fast = first;
        // Bounded: the fast walk through first words may circle where the slow one never goes.
        for (int step = 0; step < (1 << 16); step++) {
            slow = linkOf(slow);
            const u32 n1 = linkOf(fast);
            fast = isRamAddress(n1) ? rd32(n1) : 0;
            // Leaving RAM on either walk ends the check of this category without a finding, and
            // the next one follows.
            if (!isRamAddress(slow) || !isRamAddress(fast)) break;
            if (slow == fast) {
                found.store(true);
                std::string nodes;
                u32 n = first;
                // The list is known to loop, so the printout needs its own limit of 24 nodes.
                for (int k = 0; k < 24 && isRamAddress(n); k++, n = linkOf(n)) {
                    char word[12];
                    std::snprintf(word, sizeof word, " %08X", n);
                    nodes += word;
                }
                log("[snv] SE category %u list loops (mgr %08X, list base %08X):%s ...", g, mgr, base, nodes.c_str());
                sched::dump();
                return;
            }
        }
    }
}

void hleCategoryCheck(Ctx& c) {
    // The variable only has to exist: even an empty value or 0 turns the check on.
    static const bool on = std::getenv("TK_SNV_CHECK") != nullptr;
    if (on) checkCategoryLists(c);
    callOriginal(c, "fn_80191A1C");
}
HLE_AS(hleCategoryCheck, "fn_80191A1C");

} // namespace

// Modes 0 and 1 are swapped against outputs 0 and 1, and every other output becomes mode 2.
// reverseMode undoes this for 0, 1 and 2.
int gameSoundMode(int output) {
    if (output == 1) return 0;
    if (output == 0) return 1;
    return 2;
}

int audioOutputSetting() {
    const int pending = gPendingOutput.load();
    return pending >= 0 ? pending : static_cast<int>(port::settings().audio.output.load());
}

void syncOutputFromGame(int mode) {
    // Compared as game modes, so an output above 2 already counts as mode 2 and is not overwritten
    // when the game asks for 2. It also avoids saving the settings when nothing changed.
    if (mode == gameSoundMode(audioOutputSetting())) return;
    const int output = reverseMode(mode);
    postOutputChange(output, true);
    if (audioLogOn()) log("[audio] game options: sound mode %d -> F1 output %d", mode, output);
}

void switchSoundMode(Ctx& c) {
    struct SwitchTest {
        unsigned n = 0, m = 0;
    };
    static const SwitchTest test = [] {
        SwitchTest t;
        // A value of 300:1 selects output 1 at the 300th DSP release, without saving it.
        if (const char* v = std::getenv("TK_AUDIO_SWITCH")) std::sscanf(v, "%u:%u", &t.n, &t.m);
        return t;
    }();
    ++gMode.releases;
    if (test.n != 0 && gMode.releases == test.n) postOutputChange(static_cast<int>(test.m), false);
    const int want = gameSoundMode(audioOutputSetting());
    // The setter hook updates lastMode, so a switch is made once and later releases return here.
    if (gMode.lastMode < 0 || gMode.lastMode == want) return;
    static const u32 setter = guestSymbol("fn_8018A70C");
    {
        SavedRegs keep(c);
        FlagScope scope(gMode.hostSwitch);
        callGuest(c, setter, static_cast<u32>(want));
    }
    // Keeps the game's own option in step with the new mode; an address that was never learned is
    // 0 and fails the RAM test.
    if (isRamAddress(gMode.modeByte)) wr8(gMode.modeByte, static_cast<u32>(want));
}

void callWithInterruptsOff(Ctx& c, const char* name) {
    const u32 ee = c.msr & 0x8000;
    c.msr &= ~0x8000u;
    callOriginal(c, name);
    c.msr |= ee;
    // Interrupts that became pending during the call are served now. If the caller already had
    // them off, they stay off and serving is left to the caller.
    if (ee && std::atomic_ref<bool>(*g_irqPending).load()) apiServiceIrq(c);
}

namespace testing {
void resetAudioHle() {
    AiState& a = ai();
    a.dmaAddress.store(0);
    a.dmaLength.store(0);
    a.dmaRunning.store(false);
    a.rateSetting.store(0);
    a.dmaCallback.store(0);
    a.streamCallback = 0;
    a.mixRequested.store(false);
    gMode = ModeLink{};
    gPendingOutput.store(-1);
}
// The deadline is left alone: if none is set yet, the next mix copy only starts the ten-second
// wait.
void setMixStall(int ms, int seconds) {
    MixStall& m = mixStall();
    m.ms.store(ms);
    m.seconds.store(seconds);
}
} // namespace testing

} // namespace recomp
