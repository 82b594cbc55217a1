// The mix of one subframe: buses seeded and cleared, fx lines and chorus, every voice, centre and
// rear folded into the stereo pair, the master level, the guest output arrays and the host block.
#include "recomp/audio/audio_dsp.h"

#include "recomp/audio/audio_clock.h"
#include "recomp/audio/audio_log.h"
#include "recomp/log.h"

#include "port/settings/settings.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace recomp {

namespace {

// Works off the pending frame one 80-sample subframe per mixFrame call, inside the shared DSP
// sample memory. Each subframe seeds the stereo buses, lets fx lines, voices and chorus add to the
// buses, folds in centre and rear, applies the level, and stores the result in guest memory and in
// the open host block. The order matters, because the surround bus and fx-line words left by one
// subframe are input to the next.
void copyBus(s16* to, u32 bus) { std::copy_n(dspState().mem + bus, kSubframe, to); }

void clearBus(u32 bus) { std::fill_n(dspState().mem + bus, kSubframe, s16(0)); }

double sumSquares(const s16* x) {
    double s = 0;
    for (int j = 0; j < kSubframe; j++) s += static_cast<double>(x[j]) * x[j];
    return s;
}

// Level is a gain with 12 fraction bits: 0x1000 leaves x as it is, 0x0800 halves it. Results
// saturate, so level 0x2000 turns 20000 into 32767.
s16 lvl(s16 level, s32 x) { return clamp16((static_cast<s64>(level) * x) >> 12); }

// A line takes part only with flags, a ring and a ring size (a size of 0 would never wrap).
bool fxLineOn(const FxLine& l) { return l.flags != 0 && l.base != 0 && l.size != 0; }

// The constants assume 7 subframes per frame at 32 kHz: 114 frames of 560 samples are 63840
// samples, or 1.995 s.
void logFrameStatistics(DspState& d) {
    log("[audio] frame %u (%.1f s), level %04X, mixing took %.2f%% of real time", d.completedFrames,
        d.completedFrames * 560.0 / 32000.0, static_cast<u16>(d.level), d.mixSeconds / 1.995 * 100.0);
    d.mixSeconds = 0;
    auto rms = [](double s) { return std::sqrt(s / 63840.0); };
    log("[audio]   bus rms: out L %.0f R %.0f, pre-level surround %.0f center %.0f rear-R %.0f chorus %.0f",
        rms(d.sumL), rms(d.sumR), rms(d.sumSurround), rms(d.sumCentre), rms(d.sumRear), rms(d.sumChorus));
    if (d.overflows) log("[audio]   %u 16-bit overflows (wrapped as on hardware)", d.overflows);
    d.overflows = 0;
    d.sumL = d.sumR = d.sumSurround = d.sumCentre = d.sumRear = d.sumChorus = 0;
    for (u32 i = 0; i < d.voiceCount; i++) {
        const u32 rec = d.voiceTable + i * kVoiceRecordSize;
        if (rd16(rec + voice::kActive) == 0 || rd16(rec + voice::kDone) != 0) continue;
        auto vol = [&](int k) { return rd16(rec + voice::kMixers + 8 * k + 4); };
        log("[audio]   v%u type %02X pitch %04X L %04X R %04X aux %04X %04X stop %u", i, rd16(rec + voice::kSourceType),
            rd16(rec + voice::kPitch), vol(0), vol(1), vol(2), vol(3), rd16(rec + voice::kStop));
    }
}

} // namespace

bool audioFxEnabled() {
    static const bool forcedOff = [] {
        const char* v = std::getenv("TK_AUDIO_FX");
        return v && v[0] == '0';
    }();
    // The setting is read on each call, so reverb can be switched while running; the environment
    // is read once.
    return !forcedOff && port::settings().audio.reverb;
}

bool mixFrame() {
    DspState& d = dspState();
    if (!d.pending) return false;
    const auto t0 = std::chrono::steady_clock::now();
    mixSubframes();
    d.mixSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (++d.subframeCounter >= d.subframes) {
        d.pending = false;
        d.pendingAtomic.store(false);
        d.lastFinishNs.store(audioClock().now());
        // The frame count advances only while the log is on, because the switch is tested first.
        if (audioLogOn() && ++d.completedFrames % 114 == 0) logFrameStatistics(d);
    }
    return true;
}

void mixSubframes() {
    DspState& d = dspState();
    s16* mem = d.mem;
    const u32 counter = d.subframeCounter;

    // The previous subframe's surround goes into the stereo pair one subframe late: in phase on the
    // left, inverted (bitwise complement) on the right.
    s16 sPrev[kSubframe];
    copyBus(sPrev, kBusSurround);
    for (int j = 0; j < kSubframe; j++) {
        mem[kBusLeft + j] = sPrev[j];
        // The complement always fits 16 bits: 100 becomes -101 and -32768 becomes 32767.
        mem[kBusRight + j] = static_cast<s16>(~sPrev[j]);
    }
    for (u32 bus : {kBusUnused, kBusSurround, kBusRear, kBusChorus, kBusCentre}) clearBus(bus);

    const bool fx = audioFxEnabled();
    // Fx lines send into buses, so they run after the clearing above; the chorus waits until the
    // voices have filled its bus.
    if (fx) processFxLine();
    if (d.voiceTable != 0 && d.resamplingLoaded && d.voiceCount != 0)
        for (u32 i = 0; i < d.voiceCount; i++) renderVoice(i);
    if (fx) runChorus();
    const bool stats = audioLogOn();
    if (stats) d.sumChorus += sumSquares(mem + kBusChorus);

    // 0x5A82 / 32768 is about 0.7071, so a centre sample of 10000 adds 7071 to each side.
    mixBus(kBusCentre, kBusLeft, 0x5A82);
    mixBus(kBusCentre, kBusRight, 0x5A82);
    s16 lPre[kSubframe];
    copyBus(lPre, kBusLeft);
    applyMasterLevel(kBusLeft);
    // 0x8000 is -1.0 as a signed gain, so rear is subtracted from the right side.
    mixBus(kBusRear, kBusRight, 0x8000);
    s16 rPre[kSubframe];
    copyBus(rPre, kBusRight);
    applyMasterLevel(kBusRight);

    for (int j = 0; j < kSubframe; j++) {
        wr16(d.leftOut + counter * 160 + 2 * j, static_cast<u16>(mem[kBusLeft + j]));
        wr16(d.rightOut + counter * 160 + 2 * j, static_cast<u16>(mem[kBusRight + j]));
    }

    if (d.currentBlock >= 0) {
        std::vector<MixedFrame>& frames = d.blocks[d.currentBlock].frames;
        if (frames.size() >= static_cast<size_t>(counter) * kSubframe + kSubframe) {
            MixedFrame* f = frames.data() + static_cast<size_t>(counter) * kSubframe;
            for (int j = 0; j < kSubframe; j++) {
                const s32 c = mem[kBusCentre + j];
                // 0xB504 is twice 0x5A82, and the rounding matches mixBus, so c7 is exactly what
                // centre added to each side.
                const s32 c7 = static_cast<s32>((static_cast<s64>(c) * 0xB504 + ((static_cast<s64>(c) * 0xB504 >> 16) & 1) +
                                                 0x7FFF) >> 16);
                const s32 rr = mem[kBusRear + j];
                const s32 sp = sPrev[j];
                const s32 notSp = static_cast<s16>(~sPrev[j]);
                // Subtracts the levelled rest of the left side, leaving the share of centre and
                // surround. At level 0x1000, with 1000 from other sources, c7 7071 and surround
                // 500, the output 8571 minus 1000 leaves 7571.
                f[j].ch[MixedFrame::LeftMatrix] =
                    static_cast<s16>(static_cast<u16>(mem[kBusLeft + j] - lvl(d.level, lPre[j] - c7 - sp)));
                f[j].ch[MixedFrame::RightMatrix] =
                    static_cast<s16>(static_cast<u16>(mem[kBusRight + j] - lvl(d.level, rPre[j] + rr - c7 - notSp)));
                f[j].ch[MixedFrame::Centre] = lvl(d.level, c);
                f[j].ch[MixedFrame::Surround] = lvl(d.level, sp);
                f[j].ch[MixedFrame::Rear] = lvl(d.level, rr);
            }
        }
    }

    if (stats) {
        d.sumL += sumSquares(mem + kBusLeft);
        d.sumR += sumSquares(mem + kBusRight);
        d.sumSurround += sumSquares(sPrev);
        d.sumCentre += sumSquares(mem + kBusCentre);
        d.sumRear += sumSquares(mem + kBusRear);
    }
    if (fx) writeFxLineInputs();
    d.samplesMixed += kSubframe;
}

void mixBus(u32 src, u32 dst, u16 gain) {
    DspState& d = dspState();
    const s16* s = d.mem + src;
    s16* t = d.mem + dst;
    const s64 g = static_cast<s16>(gain);
    for (int j = 0; j < kSubframe; j++) {
        // A full-scale product (-32768 x -32768 x 2) needs more than 32 bits.
        s64 p = s[j] * g * 2;
        // Rounds to a whole sample, ties to even: 1.5 (0x18000) and 2.5 (0x28000) both become 2.
        p = (p + 0x7FFF + ((p >> 16) & 1)) & ~static_cast<s64>(0xFFFF);
        s64 sum = (static_cast<s64>(t[j]) << 16) + p;
        s64 hi = sum >> 16;
        if (hi < -32768 || hi > 32767) d.overflows++;
        // Wraps instead of saturating: 20000 + 20000 is stored as -25536.
        t[j] = static_cast<s16>(static_cast<u16>(hi));
    }
}

void applyMasterLevel(u32 bus) {
    DspState& d = dspState();
    for (int j = 0; j < kSubframe; j++) d.mem[bus + j] = lvl(d.level, d.mem[bus + j]);
}

// Filters in place: output n needs words n to n + 7, and later outputs never look back at the
// words already overwritten.
void fxLineFir(u32 a, const s16* taps) {
    DspState& d = dspState();
    s16* w = d.mem + a;
    for (int n = 0; n < kSubframe; n++) {
        s64 sum = 0;
        for (int k = 0; k < 8; k++) sum += static_cast<s64>(taps[k]) * w[n + k];
        s64 r = (2 * sum + ((sum >> 15) & 1) + 0x7FFF) >> 16;
        if (r < -32768 || r > 32767) d.overflows++;
        w[n] = static_cast<s16>(static_cast<u16>(r));
    }
}

void processFxLine() {
    DspState& d = dspState();
    for (u32 i = 0; i < 4; i++) {
        const FxLine& l = d.fx[i];
        if (!fxLineOn(l)) continue;
        const u32 a = kBusFxLine0 + kFxLineStride * i;
        s16* w = d.mem + a;
        // The filter writes only words 0 to 79, so words 80 to 87 still hold the unfiltered end of
        // the last block, now the history.
        std::copy_n(w + 80, 8, w);
        if (d.fxPos[i] >= l.size) d.fxPos[i] = 0; // the line shrank since the last write-back
        const u32 from = l.base + d.fxPos[i] * 160u;
        for (int j = 0; j < kSubframe; j++) w[8 + j] = static_cast<s16>(rd16(from + 2 * j));
        // Flag 1 filters before the sends, so the buses hear it; flag 2 filters after them and
        // changes only what stays in the line for write-back.
        if (l.flags & 1) fxLineFir(a, l.taps);
        if (l.bus0 != 0 && isMixBus(l.bus0)) mixBus(a, l.bus0, l.gain0);
        if (l.bus1 != 0 && isMixBus(l.bus1)) mixBus(a, l.bus1, l.gain1);
        if (l.flags & 2) fxLineFir(a, l.taps);
    }
}

// Stores each line, with the voices' sends added, over the ring block processFxLine just read. A
// block therefore returns after size subframes: size 10 delays by 800 samples.
void writeFxLineInputs() {
    DspState& d = dspState();
    for (u32 i = 0; i < 4; i++) {
        const FxLine& l = d.fx[i];
        if (!fxLineOn(l)) continue;
        const u32 a = kBusFxLine0 + kFxLineStride * i;
        if (d.fxPos[i] >= l.size) d.fxPos[i] = 0;
        const u32 to = l.base + d.fxPos[i] * 160u;
        for (int j = 0; j < kSubframe; j++) wr16(to + 2 * j, static_cast<u16>(d.mem[a + j]));
        // Wrap with >=: a line whose size shrank never writes past its ring.
        d.fxPos[i] = static_cast<u16>(d.fxPos[i] + 1 >= l.size ? 0 : d.fxPos[i] + 1);
    }
}

void runChorus() {
    DspState& d = dspState();
    s16* ring = d.mem + kChorusRing;
    s16* bus = d.mem + kBusChorus;
    std::copy_n(bus, kSubframe, ring + d.chorusWrite);
    d.chorusWrite = d.chorusWrite == 0 ? 80 : 0;
    // Distance from the read head to the end of its half of the ring, which is the current delay
    // in samples. It starts at 160 - 150 = 10, grows at the slow rate until it reaches 48, then
    // shrinks at the fast rate until it is below 17.
    const s32 dist = static_cast<s32>(d.chorusRead < 81 ? 80 : 160) - static_cast<s32>(d.chorusRead);
    if (d.chorusDir >= 0 && dist < 17) {
        d.chorusRate = 0x7F00;
        d.chorusDir = -d.chorusDir;
    } else if (d.chorusDir < 0 && dist >= 48) {
        d.chorusRate = 0x8100;
        d.chorusDir = -d.chorusDir;
    }
    for (int j = 0; j < kSubframe; j++) {
        bus[j] = ring[d.chorusRead];
        // The step has 16 fraction bits: 2 x 0x7F00 is about 0.992 samples and 2 x 0x8100 about
        // 1.008, a drift of 0.625 samples per subframe.
        d.chorusPhase += 2 * d.chorusRate;
        d.chorusRead = (d.chorusRead + (d.chorusPhase >> 16)) % 160;
        d.chorusPhase &= 0xFFFF;
    }
    mixBus(kBusChorus, kBusRight, 0x3FFF);
    mixBus(kBusChorus, kBusLeft, 0x3FFF);
}

} // namespace recomp
