// DSP command lists, the setup of the voice table and tables, the fx-line copies and the store
// of mixed host blocks.
#include "recomp/audio/audio_dsp.h"

#include "recomp/audio/audio_clock.h"
#include "recomp/audio/audio_log.h"
#include "recomp/log.h"

#include <algorithm>
#include <new>

namespace recomp {

// Turns guest command lists into changes of the one shared DspState and keeps the host's copies of
// mixed blocks. A setup list loads the tables and clears the voices and sample memory; a frame
// list marks a frame pending, opens a zeroed block for it and re-reads the fx lines. The mixer
// works that frame off later, and takeMixedBlock hands out the result under the same guest
// address. Setup has to come first, since no voice is rendered until a voice table and a
// resampling table are loaded.
const s16 kStandardAfcTable[16][2] = {
    {0, 0},         {2048, 0},      {0, 2048},      {1024, 1024}, {4096, -2048}, {3584, -1536},
    {3072, -1024},  {4608, -2560},  {4200, -2248},  {4800, -2300}, {5120, -3072}, {2048, -2048},
    {1024, -1024},  {-1024, 1024},  {-1024, 0},     {-2048, 0},
};

DspState& dspState() {
    static DspState* s = new DspState; // lives for the process; the pacing thread reads its atomics
    return *s;
}

// mixBus writes 80 words from its target without a check of its own, so guest-supplied fx sends
// pass through here first. The highest address accepted, 4000, ends at word 4079, inside the
// 4096-word memory.
bool isMixBus(u32 a) {
    switch (a) {
    case kBusCentre: case kBusChorus: case kBusUnused: case kBusLeft: case kBusRight:
    case kBusFxLine0: case kBusFxLine0 + kFxLineStride: case kBusFxLine0 + 2 * kFxLineStride:
    case kBusFxLine0 + 3 * kFxLineStride: case kBusSurround: case kBusRear:
        return true;
    default:
        return false;
    }
}

// The top byte of the first word picks the command; a list too short for its command is dropped
// before any state changes.
void dspHandleCommandList(const u32* words, u32 count) {
    if (count == 0) return;
    const u32 op = words[0] >> 24;
    DspState& d = dspState();
    if (op == 0x80) return;
    if (op == 0x82) {
        if (count < 3) return;
        // For example, 0x82071000 opens 7 subframes at level 0x1000, which the mixer's shift by 12
        // makes a gain of 1.
        d.subframes = (words[0] >> 16) & 0xFF;
        d.level = static_cast<s16>(words[0] & 0xFFFF);
        d.leftOut = words[1];
        d.rightOut = words[2];
        d.subframeCounter = 0;
        // A frame of zero subframes never becomes pending, so mixFrame skips it.
        d.pending = d.subframes != 0;
        d.pendingAtomic.store(d.pending);
        beginOutputBlock(words[1], d.subframes);
        loadFxLines();
        return;
    }
    if (op == 0x81) {
        if (count < 5) return;
        dspSetup(words[0] & 0xFFFF, words[1], words[2], words[3], words[4]);
        return;
    }
    if (audioLogOn()) log("[audio] unknown DSP command %08X (%u words)", words[0], count);
}

void dspSetup(u32 voiceCount, u32 voiceTable, u32 resamplingTable, u32 afcTable, u32 fxTable) {
    DspState& d = dspState();
    d.voiceCount = std::min<u32>(voiceCount, kMaxVoices);
    d.voiceTable = voiceTable;
    d.fxTable = fxTable;
    for (int i = 0; i < 16; i++) {
        if (afcTable) {
            d.afc[i][0] = static_cast<s16>(rd16(afcTable + 4 * i));
            d.afc[i][1] = static_cast<s16>(rd16(afcTable + 4 * i + 2));
        } else {
            d.afc[i][0] = kStandardAfcTable[i][0];
            d.afc[i][1] = kStandardAfcTable[i][1];
        }
    }
    // A zero address keeps the table of an earlier setup, unlike the AFC table, which falls back
    // to the built-in one.
    if (resamplingTable) {
        for (int p = 0; p < 64; p++)
            for (int t = 0; t < 4; t++) d.resampling[p][t] = static_cast<s16>(rd16(resamplingTable + 8 * p + 2 * t));
        d.resamplingLoaded = true;
    }
    for (DspVoiceState& v : d.voices) v = DspVoiceState{};
    std::fill(std::begin(d.mem), std::end(d.mem), s16(0));
    std::fill(std::begin(d.fxPos), std::end(d.fxPos), u16(0));
    d.chorusWrite = 0;
    d.chorusRead = 150;
    d.chorusPhase = 0;
    d.chorusRate = 0x7F00;
    d.chorusDir = -1;
    if (audioLogOn())
        log("[audio] DSP setup: %u voices at %08X, interp %08X, afc %08X, fx %08X", voiceCount, voiceTable,
            resamplingTable, afcTable, fxTable);
}

// Needs at least one entry and a roundRobin below their number. A reused entry keeps its old
// frames until the caller replaces them.
MixedBlockEntry& claimBlockEntry(std::span<MixedBlockEntry> entries, u32& roundRobin, u32 key) {
    for (size_t i = entries.size(); i-- > 0;)
        if (entries[i].key == key) return entries[i]; // the highest index wins
    MixedBlockEntry& e = entries[roundRobin];
    roundRobin = static_cast<u32>((roundRobin + 1) % entries.size());
    e.key = key;
    return e;
}

const MixedBlockEntry* findBlockEntry(std::span<const MixedBlockEntry> entries, u32 key) {
    for (const MixedBlockEntry& e : entries)
        if (e.key == key && !e.frames.empty()) return &e;
    return nullptr;
}

void beginOutputBlock(u32 key, u32 subframes) {
    DspState& d = dspState();
    MixedBlockEntry& e = claimBlockEntry(d.blocks, d.blockRoundRobin, key);
    e.frames.assign(static_cast<size_t>(subframes) * kSubframe, MixedFrame{});
    d.currentBlock = static_cast<int>(&e - d.blocks);
}

namespace {

FxLine readFxLine(u32 a) {
    FxLine l;
    l.flags = static_cast<u16>(rd16(a + 0));
    l.size = static_cast<u16>(rd16(a + 2));
    l.base = rd32(a + 4);
    l.bus0 = static_cast<u16>(rd16(a + 8));
    l.bus1 = static_cast<u16>(rd16(a + 10));
    l.gain0 = static_cast<u16>(rd16(a + 12));
    l.gain1 = static_cast<u16>(rd16(a + 14));
    for (int t = 0; t < 8; t++) l.taps[t] = static_cast<s16>(rd16(a + 16 + 2 * t));
    return l;
}

} // namespace

void loadFxLines() {
    DspState& d = dspState();
    // Without a table address the lines keep their last values.
    if (!d.fxTable) return;
    for (int i = 0; i < 4; i++) {
        FxLine l = readFxLine(d.fxTable + 32 * i);
        if (audioLogOn() && !(l == d.fx[i]))
            log("[audio] fx line %d: enabled %u size %u base %08X -> %04X x %04X, %04X x %04X, fir %d %d %d %d %d %d "
                "%d %d",
                i, l.flags, l.size, l.base, l.bus0, l.gain0, l.bus1, l.gain1, l.taps[0], l.taps[1], l.taps[2],
                l.taps[3], l.taps[4], l.taps[5], l.taps[6], l.taps[7]);
        d.fx[i] = l;
    }
}

// The entry stays filed, so the same block can be copied again. With 560 frames stored and 600
// asked for, 560 are copied and 40 zeroed.
bool takeMixedBlock(u32 key, MixedFrame* out, u32 frames) {
    const MixedBlockEntry* e = findBlockEntry(dspState().blocks, key);
    u32 n = 0;
    if (e) {
        n = std::min<u32>(frames, static_cast<u32>(e->frames.size()));
        std::copy_n(e->frames.begin(), n, out);
    }
    std::fill(out + n, out + frames, MixedFrame{});
    return e != nullptr;
}

bool dspMixPending() { return dspState().pendingAtomic.load(); }

s64 dspLastMixTime() { return dspState().lastFinishNs.load(); }

namespace testing {
void resetDsp() {
    DspState& d = dspState();
    // Rebuilt in place because dspState() creates its object once and hands out that same address
    // for good.
    d.~DspState();
    new (&d) DspState;
}
} // namespace testing

} // namespace recomp
