// The voice renderer: one voice of the guest voice table for one subframe, from ARAM (AFC, PCM8,
// PCM16) or a guest RAM stream, resampled, filtered, split by music/effects volume and mixed into
// the DSP buses through the voice's six mixer entries.
#include "recomp/audio/audio_dsp.h"

#include "recomp/audio/audio_log.h"
#include "recomp/audio/voice_classify.h"
#include "recomp/core/frame_gate.h"
#include "recomp/hle/aram.h"
#include "recomp/log.h"

#include "port/settings/settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace recomp {

namespace {

bool kindLogOn() {
    static const bool on = std::getenv("TK_AUDIO_KIND_LOG") != nullptr;
    return on;
}

// A host pointer to length bytes of ARAM at base + offset, or null.
const u8* aramAt(u32 base, u64 offset, u32 length) {
    u64 a = static_cast<u64>(base) + offset;
    // The sum is made in 64 bits, so an offset that runs past the address range gives null instead
    // of wrapping round to low ARAM.
    if (a > 0xFFFFFFFFu) return nullptr;
    return aramPointer(static_cast<u32>(a), length);
}

bool isAfc(u32 type) { return type == kSrcAfc5 || type == kSrcAfc9; }
bool isAram(u32 type) { return isAfc(type) || type == kSrcPcm8 || type == kSrcPcm16; }

// Takes the source fields once per subframe, so the sample loop does not read guest memory for
// each of them. readRamStream works on the record itself, because it also writes it.
VoiceRecord readRecord(u32 rec) {
    VoiceRecord r;
    r.addr = rec;
    r.sourceType = rd16(rec + voice::kSourceType);
    r.loop = rd16(rec + voice::kLoop) != 0;
    r.loopHist1 = static_cast<s16>(rd16(rec + voice::kLoopHist1));
    r.loopHist2 = static_cast<s16>(rd16(rec + voice::kLoopHist2));
    r.loopStart = rd32(rec + voice::kLoopStart);
    r.end = rd32(rec + voice::kEnd);
    r.source = rd32(rec + voice::kSource);
    return r;
}

// A mixer entry is four 16-bit values: bus, target volume, current volume and delay.
u32 mixerAddr(u32 rec, int k) { return rec + voice::kMixers + 8 * k; }

// The host's music or effects volume, after the voice's filters and before the mix.
void applyVolume(u32 index, u32 rec, const VoiceRecord& r, DspVoiceState& s, s16* out) {
    s32 kind;
    if (r.sourceType == kSrcRam || r.sourceType == kSrcRamPitched) {
        kind = 1;
    } else {
        s32 found = voiceKind(index);
        // Zero means not known yet. The last known kind stays in use, so a voice does not jump
        // between the two volumes when its classification lapses.
        if (found != 0) s.kind = found;
        kind = s.kind;
        if (kindLogOn()) {
            s32 program = voiceProgramId(index);
            u32 track = voiceSequenceTrack(index);
            // Mixes everything the log line depends on into one value, so a line is written when
            // something changed and not each subframe.
            u32 key = r.source ^ static_cast<u32>(kind) ^ (static_cast<u32>(program) << 8) ^ track;
            if (key != s.kindLogKey) {
                s.kindLogKey = key;
                log("[audio] voice %u (aram %06X, bank %d program %d, track %08X data %08X): %s", index, r.source,
                    program >> 8, program & 0xFF, track, isRamAddress(track) ? rd32(track) : 0u,
                    kind == 1 ? "music" : kind == 2 ? "sound effect" : "unknown (effect volume)");
            }
        }
    }
    (void)rec;
    const port::AudioSettings& a = port::settings().audio;
    float x = kind == 1 ? a.music_volume.load() : a.sfx_volume.load();
    // Written as a negation so that a NaN setting also leaves the sound untouched.
    if (!(x < 0.999f)) return;
    // Volume as a 15-bit fraction: 0.5 becomes 16384 and turns a sample of 1000 into 500. Negative
    // settings count as 0.
    s32 g = static_cast<s32>(std::max(x, 0.0f) * 32768.0f);
    for (int j = 0; j < kSubframe; j++) out[j] = static_cast<s16>((static_cast<s32>(out[j]) * g) >> 15);
}

void logFilterChange(u32 index, u32 rec, DspVoiceState& s) {
    // One report per voice until resetForStart clears the flag.
    if (s.filterChangeReported) return;
    u32 filter = rd16(rec + voice::kFilter);
    s16 iir[4];
    for (int k = 0; k < 4; k++) iir[k] = static_cast<s16>(rd16(rec + voice::kIir + 2 * k));
    // The coefficients 0x7FFF, 0, 0, 0 are the pass-through case of applyVoiceIir, so the flag bit
    // alone does not count as a filter in use.
    bool iirActive = (filter & 0x20) && !(iir[0] == 0x7FFF && iir[1] == 0 && iir[2] == 0 && iir[3] == 0);
    bool delays = false;
    for (int k = 0; k < 6; k++) delays |= rd16(mixerAddr(rec, k) + 6) != 0;
    s16 dist = static_cast<s16>(rd16(rec + voice::kDistortion));
    if (!((filter & 0x1F) || iirActive || delays || dist)) return;
    s.filterChangeReported = true;
    log("[audio] voice %u now uses: filter %04X dist %d iir %d %d %d %d delays %04X %04X", index, filter, dist,
        iir[0], iir[1], iir[2], iir[3], rd16(mixerAddr(rec, 0) + 6), rd16(mixerAddr(rec, 1) + 6));
}

} // namespace

void DspVoiceState::resetForStart() {
    s16 keep[256];
    // The delay history survives a start because delayed mixer entries still read the sound that
    // came before it; everything else returns to its defaults.
    std::memcpy(keep, delayHist, sizeof keep);
    *this = DspVoiceState{};
    std::memcpy(delayHist, keep, sizeof keep);
}

// Feeds renderVoice one source sample at a time, handling loop and end. Once ended is set it
// returns silence until the voice is reset.
s16 DspVoiceState::nextAramSample(const VoiceRecord& r) {
    if (ended) return 0;
    if (position >= r.end) {
        if (!r.loop) {
            ended = true;
            return 0;
        }
        position = r.loopStart;
        // AFC predicts from the two samples before, so the values stored for the loop point have
        // to be restored; the last ones from the end of the sound would decode the loop wrongly.
        // Frame index -1 forces a fresh decode.
        hist1 = r.loopHist1;
        hist2 = r.loopHist2;
        frameIndex = -1;
        // A loop that starts at or past the end holds no samples, so the voice ends here instead
        // of reading beyond it.
        if (position >= r.end) {
            ended = true;
            return 0;
        }
    }
    const u32 p = position++;
    switch (r.sourceType) {
    case kSrcPcm8: {
        const u8* b = aramAt(r.source, p, 1);
        // Scales 8 bits to 16: 0x80 gives -32768. Unreadable ARAM plays as silence.
        return b ? static_cast<s16>(static_cast<s8>(*b) * 256) : s16(0);
    }
    case kSrcPcm16: {
        // The 64-bit product keeps a large position from overflowing; the bytes are big-endian.
        const u8* b = aramAt(r.source, 2ull * p, 2);
        return b ? static_cast<s16>((b[0] << 8) | b[1]) : s16(0);
    }
    default: // AFC
        // Sixteen samples per frame: position 35 is sample 3 of frame 2. Frames are decoded once,
        // as they are reached, because decoding moves the prediction history on.
        if (static_cast<s32>(p >> 4) != frameIndex) decodeAfcFrame(*this, r, static_cast<s32>(p >> 4));
        return decoded[p & 15];
    }
}

void decodeAfcFrame(DspVoiceState& s, const VoiceRecord& r, s32 frame) {
    const u32 size = r.sourceType == kSrcAfc9 ? 9 : 5;
    const u8* b = aramAt(r.source, static_cast<u64>(static_cast<u32>(frame)) * size, size);
    // The frame index is left alone here, so the next sample tries the same frame again.
    if (!b) {
        std::fill(std::begin(s.decoded), std::end(s.decoded), s16(0));
        return;
    }
    const DspState& d = dspState();
    // The first byte is the frame's header: the low four bits pick a coefficient pair, the high
    // four give the shift.
    const s32 c1 = d.afc[b[0] & 15][0], c2 = d.afc[b[0] & 15][1];
    const int shift = b[0] >> 4;
    for (int i = 0; i < 16; i++) {
        s32 raw;
        if (size == 9) {
            s32 nib = (b[1 + i / 2] >> ((i & 1) ? 0 : 4)) & 0xF;
            if (nib >= 8) nib -= 16;
            // The factor 2048 cancels the later shift by 11: a nibble of 3 with shift 4 and an
            // empty history gives 48.
            raw = (nib << shift) * 2048;
        } else {
            // Four samples per byte, highest bits first, as signed values from -2 to 1. The factor
            // 8192 is four times that of the 9-byte frames, making up for the two missing bits.
            s32 two = (b[1 + i / 4] >> (6 - 2 * (i & 3))) & 3;
            if (two >= 2) two -= 4;
            raw = (two << shift) * 8192;
        }
        s16 sample = clamp16((c1 * s.hist1 + c2 * s.hist2 + raw) >> 11);
        // hist2 has to take the old value before hist1 is overwritten. Both carry over into the
        // next frame.
        s.hist2 = s.hist1;
        s.hist1 = sample;
        s.decoded[i] = sample;
    }
    s.frameIndex = frame;
}

// Copies count samples from a guest ring buffer and moves the record's position on. When the
// stream runs out, the rest is filled with the last sample read, or with hold if none was left,
// which avoids a jump to zero.
void readRamStream(u32 rec, s16* out, u32 count, s16 hold, bool& done) {
    const u32 rem = rd32(rec + voice::kRemaining);
    const u32 pos = rd16(rec + voice::kPosition);
    const u32 src = rd32(rec + voice::kSource);
    u32 newPos;
    if (rem < count) {
        for (u32 i = 0; i < rem; i++) out[i] = static_cast<s16>(rd16(src + 2 * (pos + i)));
        if (rem > 0) hold = out[rem - 1];
        std::fill(out + rem, out + count, hold);
        // Clears the low half alone; with fewer than count samples remaining, the high half is
        // already zero.
        wr16(rec + voice::kRemaining + 2, 0);
        done = true;
        newPos = pos + rem;
    } else {
        wr32(rec + voice::kRemaining, rem - count);
        const s32 left = static_cast<s32>(rd16(rec + voice::kEnd)) - static_cast<s32>(pos);
        wr16(rec + voice::kToBufferEnd, static_cast<u32>(std::max(left, 0)));
        // A position at or past the buffer length leaves nothing before the wrap; never more than count.
        const u32 take = static_cast<u32>(std::clamp<s32>(left, 0, static_cast<s32>(count)));
        if (take < count) {
            // kLoopStart holds an address here. With position 100, buffer length 130 and count 80,
            // 30 samples come from the end, 50 from this address, and the new position is 50.
            const u32 wrap = rd32(rec + voice::kLoopStart);
            for (u32 i = 0; i < take; i++) out[i] = static_cast<s16>(rd16(src + 2 * (pos + i)));
            for (u32 i = take; i < count; i++) out[i] = static_cast<s16>(rd16(wrap + 2 * (i - take)));
            newPos = count - take;
        } else {
            for (u32 i = 0; i < count; i++) out[i] = static_cast<s16>(rd16(src + 2 * (pos + i)));
            newPos = pos + count;
        }
    }
    wr16(rec + voice::kPosition, newPos);
}

// Expects four samples of history ahead of the n new ones in source, so the four-tap filter can
// run across the subframe border.
void resampleVoice(DspVoiceState& s, u32 rec, const s16* source, u32 n, s16* out) {
    const u32 rawPitch = rd16(rec + voice::kPitch);
    const u32 pitch = std::min<u32>(rawPitch, 0x7FFF);
    // Position in source with a 16-bit fraction, widened from the 12 bits kept in the record. A
    // pitch of 0x1000 gives a step of 0x10000, one source sample per output sample.
    u32 e = (rd16(rec + voice::kPitchPhase) * 16) & 0xFFFF;
    const u32 step = pitch * 16;
    // At about four times the normal pitch and above, the nearest earlier sample is taken without
    // interpolation.
    if (rawPitch > 0x3FFF) {
        for (int i = 0; i < kSubframe; i++, e += step) out[i] = source[e >> 16];
    } else {
        const DspState& d = dspState();
        for (int i = 0; i < kSubframe; i++, e += step) {
            // The top six bits of the fraction choose one of 64 sets of four coefficients.
            const s16* t = d.resampling[(e >> 10) & 63];
            const s16* x = source + (e >> 16);
            s64 acc = static_cast<s64>(t[0]) * x[0] + static_cast<s64>(t[1]) * x[1] + static_cast<s64>(t[2]) * x[2] +
                      static_cast<s64>(t[3]) * x[3];
            out[i] = clamp16(roundQ15(acc));
        }
    }
    // The four samples at the new position become the next subframe's history. e >> 16 comes to
    // the same n that renderVoice computed, and the min keeps the copy inside source.
    const u32 c = std::min(n, e >> 16);
    std::copy_n(source + c, 4, s.resHist);
    wr16(rec + voice::kPitchPhase, (e >> 4) & 0xFFF);
    // Kept in the record for a held voice, which repeats this sample.
    wr16(rec + voice::kLastSample, static_cast<u16>(out[kSubframe - 1]));
}

void DspVoiceState::applyVoiceDistortion(s16 amount, s16* x) {
    for (int j = 0; j < kSubframe; j++) {
        s64 diff = clamp16(static_cast<s64>(x[j]) - distIn);
        // Adds a share of the input's change to the last output; the share is amount / 128, so 128
        // passes the signal on unchanged and 64 halves each step.
        s16 y = clamp16(distOut + ((diff * amount * 512) >> 16));
        distIn = x[j];
        distOut = y;
        x[j] = y;
    }
}

void DspVoiceState::applyVoiceFir(u32 rec, int n, s16* x) {
    s16 taps[24];
    for (int t = 0; t < n; t++) taps[t] = static_cast<s16>(rd16(rec + voice::kFirTaps + 2 * t));
    s16 work[24 + kSubframe];
    // The last n samples of the previous subframe go in front, so the filter runs on without a
    // break.
    std::copy_n(firHist, n, work);
    std::copy_n(x, kSubframe, work + n);
    u32& overflows = dspState().overflows;
    for (int k = 0; k < kSubframe; k++) {
        s64 sum = 0;
        // taps[0] meets the oldest sample, and the window ends just before x[k], so the result
        // lags the input by one sample.
        for (int t = 0; t < n; t++) sum += static_cast<s64>(taps[t]) * work[k + t];
        s64 r = roundQ15(sum);
        // An overflow is counted but wraps rather than clamps: 40000 is stored as -25536.
        if (r < -32768 || r > 32767) overflows++;
        x[k] = static_cast<s16>(static_cast<u16>(r));
    }
    std::copy_n(work + kSubframe, n, firHist);
}

void DspVoiceState::applyVoiceIir(u32 rec, s16* x) {
    s64 a = static_cast<s16>(rd16(rec + voice::kIir)), b = static_cast<s16>(rd16(rec + voice::kIir + 2));
    s64 c = static_cast<s16>(rd16(rec + voice::kIir + 4)), d = static_cast<s16>(rd16(rec + voice::kIir + 6));
    if (a == 0x7FFF && b == 0 && c == 0 && d == 0) return; // pass-through
    for (int j = 0; j < kSubframe; j++) {
        // Uses the two previous inputs and outputs, not x[j] itself, which enters the history
        // below and is first heard in the next sample.
        s16 y = clamp16((a * iirX1 + b * iirX2 + c * iirY1 + d * iirY2) >> 15);
        iirX2 = iirX1;
        iirX1 = x[j];
        iirY2 = iirY1;
        iirY1 = y;
        x[j] = y;
    }
}

void logVoiceStart(u32 index, u32 rec) {
    const DspState& d = dspState();
    s16 iir[4];
    for (int k = 0; k < 4; k++) iir[k] = static_cast<s16>(rd16(rec + voice::kIir + 2 * k));
    const u32 filter = rd16(rec + voice::kFilter);
    log("[audio] voice %u start (frame %u, t %.3f): type %02X aram %06X loop %u [%u,%u) count %u pitch %04X "
        "maxdelay %u filter %04X dist %d iir %d %d %d %d",
        index, frame::guestFrameCount(), static_cast<double>(d.samplesMixed) / kConsoleRate32,
        rd16(rec + voice::kSourceType), rd32(rec + voice::kSource), rd16(rec + voice::kLoop),
        rd32(rec + voice::kLoopStart), rd32(rec + voice::kEnd), rd32(rec + voice::kCount), rd16(rec + voice::kPitch),
        rd16(rec + voice::kMaxDelay), filter, static_cast<s16>(rd16(rec + voice::kDistortion)), iir[0], iir[1], iir[2],
        iir[3]);
    // Capped at 24 taps, as in renderVoice; line has eight characters for each, enough for a space
    // and "-32768".
    if (int taps = std::min<int>(filter & 0x1F, 24)) {
        char line[24 * 8 + 16] = "";
        size_t used = 0;
        for (int t = 0; t < taps; t++)
            used += std::snprintf(line + used, sizeof line - used, " %d",
                                  static_cast<s16>(rd16(rec + voice::kFirTaps + 2 * t)));
        log("[audio]    fir%s", line);
    }
    for (int k = 0; k < 6; k++) {
        const u32 m = mixerAddr(rec, k);
        if (rd16(m) == 0) continue;
        log("[audio]    mixer %d: bus %04X target %04X current %04X delay %04X", k, rd16(m), rd16(m + 2), rd16(m + 4),
            rd16(m + 6));
    }
}

// Renders one subframe: fetch or hold the source, resample, filter, apply the host volume, then
// add the result to up to six buses. Progress goes back into the guest's record at the end, where
// the game can see it.
void renderVoice(u32 index) {
    DspState& d = dspState();
    const u32 rec = d.voiceTable + index * kVoiceRecordSize;
    DspVoiceState& s = d.voices[index];
    // The done flag set at the end of this function keeps a finished voice silent from the next
    // subframe on.
    if (rd16(rec + voice::kActive) == 0 || rd16(rec + voice::kDone) != 0) return;
    if (rd16(rec + voice::kStart) != 0) {
        s.resetForStart();
        if (audioLogOn()) logVoiceStart(index, rec);
    }
    const VoiceRecord r = readRecord(rec);
    const bool hold = rd16(rec + voice::kHold) != 0;

    // The delay history sits right before the subframe, so O[j - k] exists for every delay k.
    s16 buf[256 + kSubframe];
    std::copy_n(s.delayHist, 256, buf);
    s16* out = buf + 256;
    bool done = false;
    if (hold) {
        std::fill(out, out + kSubframe, static_cast<s16>(rd16(rec + voice::kLastSample)));
    } else if (r.sourceType == kSrcRam) {
        // Plain RAM streams already run at the output rate, so they skip the resampler.
        readRamStream(rec, out, kSubframe, s.resHist[3], done);
    } else {
        const u32 pitch = std::min<u32>(rd16(rec + voice::kPitch), 0x7FFF);
        // Whole source samples this subframe uses up, from the pitch with its 12-bit fraction plus
        // the phase left over. Capping the pitch at 0x7FFF keeps n within the 640 places of src.
        const u32 n = (pitch * kSubframe + (rd16(rec + voice::kPitchPhase) & 0xFFF)) >> 12;
        s16 src[4 + 640];
        std::copy_n(s.resHist, 4, src);
        if (isAram(r.sourceType)) {
            for (u32 j = 0; j < n; j++) src[4 + j] = s.nextAramSample(r);
            // Samples after the end are already zero, so this subframe is still mixed before the
            // voice is marked done.
            done = s.ended;
        } else if (r.sourceType == kSrcRamPitched) {
            readRamStream(rec, src + 4, n, s.resHist[3], done);
        } else {
            std::fill(src + 4, src + 4 + n, s16(0));
            if (!s.unsupportedReported) {
                s.unsupportedReported = true;
                if (audioLogOn())
                    log("[audio] voice %u uses source type %u (oscillator), not supported", index, r.sourceType);
            }
        }
        resampleVoice(s, rec, src, n, out);
    }

    if (audioLogOn()) logFilterChange(index, rec, s);
    if (port::settings().audio.voice_filters) {
        const u32 filter = rd16(rec + voice::kFilter);
        // Order matters: distortion feeds the FIR filter, which feeds the IIR filter, and each
        // keeps its state from one subframe to the next.
        if (s16 dist = static_cast<s16>(rd16(rec + voice::kDistortion))) s.applyVoiceDistortion(dist, out);
        if (int taps = std::min<int>(filter & 0x1F, 24)) s.applyVoiceFir(rec, taps, out);
        if (filter & 0x20) s.applyVoiceIir(rec, out);
    }
    applyVolume(index, rec, r, s, out);

    // The history holds 256 samples, so a delay of 255 still stays inside buf.
    const u32 maxDelay = std::min<u32>(rd16(rec + voice::kMaxDelay), 255);

    if (rd16(rec + voice::kStop) != 0) {
        bool allZero = true;
        u16 cur[6];
        for (int k = 0; k < 6; k++) {
            cur[k] = static_cast<u16>(rd16(mixerAddr(rec, k) + 4));
            allZero &= cur[k] == 0;
            // A stopping voice fades by aiming at half the current volume each subframe: 0x0400
            // takes 11 halvings to reach zero. Once the six volumes are zero at the start of a
            // subframe, the voice is done.
            wr16(mixerAddr(rec, k) + 2, cur[k] >> 1);
        }
        if (s.fadeCount++ == 0 && audioLogOn()) {
            s.fadeStart[0] = cur[0];
            s.fadeStart[1] = cur[1];
        }
        if (allZero) {
            done = true;
            if (audioLogOn())
                log("[audio] voice %u stopped: faded from %04X/%04X in %u subframes", index, s.fadeStart[0],
                    s.fadeStart[1], s.fadeCount);
        }
    }

    for (int k = 0; k < 6; k++) {
        const u32 m = mixerAddr(rec, k);
        const u32 bus = rd16(m);
        const s32 target = static_cast<s16>(rd16(m + 2));
        const s32 current = static_cast<s16>(rd16(m + 4));
        const u32 delay = rd16(m + 6);
        const u32 th = delay >> 8, tl = delay & 0xFF;
        // The low byte is the delay in use and moves one sample per subframe towards the high
        // byte: 0x0502 becomes 0x0503. This subframe still uses the old value.
        if (th != tl) wr16(m + 6, (th << 8) | (tl < th ? tl + 1 : tl - 1));
        if (tl > maxDelay) continue; // would read outside the history: muted, volume kept
        if (bus != 0 && isMixBus(bus) && (target != 0 || current != 0)) {
            s16* b = d.mem + bus;
            const s64 delta = target - current;
            const s16* o = out - tl;
            b[0] = clamp16(b[0] + ((static_cast<s64>(o[0]) * current) >> 16));
            for (int j = 1; j < kSubframe; j++) {
                // Ramps the volume in 32 steps of two samples, since 32 * 2048 is 65536: j = 33 is
                // halfway, and from j = 65 the target is reached. This prevents clicks when the
                // volume changes.
                s64 v = current + ((std::min((j - 1) >> 1, 32) * delta * 2048) >> 16);
                b[j] = clamp16(b[j] + ((o[j] * v) >> 16));
            }
        }
        wr16(m + 4, static_cast<u32>(target) & 0xFFFF);
    }

    // Saves the last 256 samples of buf, old history included, since a subframe may be shorter
    // than that.
    std::copy_n(buf + kSubframe, 256, s.delayHist);

    // A held voice used up no source samples, so its start flag and position stay as they are.
    if (!hold) {
        wr16(rec + voice::kStart, 0);
        if (r.sourceType != kSrcRam && r.sourceType != kSrcRamPitched) {
            wr32(rec + voice::kPosition, s.position);
            s64 left = std::max<s64>(static_cast<s64>(r.end) - s.position, 0);
            // AFC voices report what remains in frames of 16 samples: 800 samples left are written
            // as 50.
            if (isAfc(r.sourceType)) left >>= 4;
            wr32(rec + voice::kRemaining, static_cast<u32>(left));
        }
    }
    if (done) wr16(rec + voice::kDone, 1);
}

} // namespace recomp
