// The host replacement of the audio DSP microcode: command lists, the voice table it reads, the
// DSP sample memory with its buses, the voice renderer and the mix of one subframe.
//
// Index:
//   [SECTION] Constants     record layout, bus addresses, rates
//   [SECTION] Types         MixedFrame, DspVoiceState, DspState
//   [SECTION] Commands      command lists, setup, output blocks, fx lines
//   [SECTION] Voices        the voice renderer and its pieces
//   [SECTION] Mix           one subframe of the pending frame
#pragma once

#include "recomp/ctx.h"

#include <atomic>
#include <span>
#include <vector>

namespace recomp {

// [SECTION] Constants

inline constexpr int kMaxVoices = 64;
inline constexpr int kSubframe = 80;          // output samples per subframe
inline constexpr u32 kVoiceRecordSize = 0x180; // bytes per voice record in guest RAM
inline constexpr int kDspWords = 4096;        // DSP sample memory, in 16-bit words

// Console output rates: the AI's 32 kHz and 48 kHz settings.
inline constexpr double kConsoleRate32 = 32028.46975088968;
inline constexpr double kConsoleRate48 = 48042.70462633452;

// Guest voice record fields (big-endian), offsets from the record start.
namespace voice {
inline constexpr u32 kActive = 0x000, kDone = 0x002, kPitch = 0x004, kStart = 0x008, kHold = 0x00C;
inline constexpr u32 kMaxDelay = 0x00E, kMixers = 0x010; // six entries of 8 bytes
inline constexpr u32 kPitchPhase = 0x060, kLastSample = 0x066, kPosition = 0x068, kToBufferEnd = 0x06C;
inline constexpr u32 kRemaining = 0x074, kSourceType = 0x100, kLoop = 0x102, kLoopHist1 = 0x104;
inline constexpr u32 kLoopHist2 = 0x106, kFilter = 0x108, kStop = 0x10A, kLoopStart = 0x110, kEnd = 0x114;
inline constexpr u32 kSource = 0x118, kCount = 0x11C, kFirTaps = 0x120, kIir = 0x148, kDistortion = 0x150;
} // namespace voice

// Source types of the voice record.
inline constexpr u32 kSrcAfc5 = 5, kSrcPcm8 = 8, kSrcAfc9 = 9, kSrcPcm16 = 16, kSrcRam = 32, kSrcRamPitched = 33;

// DSP word addresses of the fixed buses (80 samples each).
inline constexpr u32 kBusCentre = 2464;
inline constexpr u32 kBusChorus = 2816;
inline constexpr u32 kBusUnused = 3232; // cleared every subframe, never read
inline constexpr u32 kBusLeft = 3328;
inline constexpr u32 kBusRight = 3424;
inline constexpr u32 kBusFxLine0 = 3520; // fx line i: 3520 + 96 i (8 history words, then the block)
inline constexpr u32 kFxLineStride = 96;
inline constexpr u32 kBusSurround = 3904;
inline constexpr u32 kBusRear = 4000;
inline constexpr u32 kChorusRing = 2912; // 160 words, up to 3071

// One of the eleven bus addresses a mixer entry or an fx send may name.
bool isMixBus(u32 addr);

// A guest address in main memory (0x80000000..0x817FFFFF).
inline bool isRamAddress(u32 a) { return a >= 0x80000000u && a <= 0x817FFFFFu; }

// [SECTION] Types

// One output sample frame of the host surround channels (see the mix): the parts of the stereo
// output that came from centre, surround and rear, and those three channels at the frame level.
struct MixedFrame {
    enum : int { LeftMatrix = 0, RightMatrix = 1, Centre = 2, Surround = 3, Rear = 4 };
    s16 ch[5] = {};
};

// The fields of a voice record that one render reads, taken once per call.
struct VoiceRecord {
    u32 addr = 0; // guest address of the record
    u32 sourceType = 0;
    bool loop = false;
    s16 loopHist1 = 0, loopHist2 = 0;
    u32 loopStart = 0, end = 0, source = 0;
};

// The host state of one voice slot.
struct DspVoiceState {
    u32 position = 0;
    s16 hist1 = 0, hist2 = 0;   // AFC predictor history
    s32 frameIndex = -1;        // AFC frame held decoded
    s16 decoded[16] = {};
    bool ended = false;
    bool unsupportedReported = false;
    s16 resHist[4] = {};        // resampler history
    s16 firHist[24] = {};
    s16 iirX1 = 0, iirX2 = 0, iirY1 = 0, iirY2 = 0;
    s16 distIn = 0, distOut = 0;
    s16 delayHist[256] = {};    // the last 256 output samples
    bool filterChangeReported = false;
    u32 fadeCount = 0;
    u32 fadeStart[2] = {};      // mixer 0 and 1 volumes when the stop fade began
    s32 kind = 0;               // 0 unclassified, 1 music, 2 sound effect
    u32 kindLogKey = 0;

    // Everything back to a new note, keeping the delay history.
    void resetForStart();
    // The next source sample of an ARAM voice; advances the position.
    s16 nextAramSample(const VoiceRecord& r);
    // In-place filters over one subframe.
    void applyVoiceDistortion(s16 amount, s16* samples);
    void applyVoiceFir(u32 record, int taps, s16* samples);
    void applyVoiceIir(u32 record, s16* samples);
};

// One fx line as read from the guest's fx-line table.
struct FxLine {
    u16 flags = 0, size = 0;
    u32 base = 0;
    u16 bus0 = 0, bus1 = 0, gain0 = 0, gain1 = 0;
    s16 taps[8] = {};
    bool operator==(const FxLine&) const = default;
};

// A block of host frames filed under a guest address (the DSP's store and the output's ring).
struct MixedBlockEntry {
    u32 key = 0;
    std::vector<MixedFrame> frames;
};
// The entry filed under key (the highest index when several are), else the round-robin entry,
// which then takes the key.
MixedBlockEntry& claimBlockEntry(std::span<MixedBlockEntry> entries, u32& roundRobin, u32 key);
// The first entry filed under key that holds frames, or null.
const MixedBlockEntry* findBlockEntry(std::span<const MixedBlockEntry> entries, u32 key);

// The DSP replacement's state (one instance for the process; touched only by the guest thread
// that holds the guest CPU, except the atomics that the pacing thread reads).
struct DspState {
    // Setup.
    u32 voiceTable = 0;
    u32 voiceCount = 0;
    u32 fxTable = 0;
    s16 afc[16][2] = {};
    s16 resampling[64][4] = {};
    bool resamplingLoaded = false;
    // The open frame.
    u32 subframes = 0, subframeCounter = 0;
    s16 level = 0;
    u32 leftOut = 0, rightOut = 0;
    bool pending = false;
    std::atomic<bool> pendingAtomic{false};
    std::atomic<s64> lastFinishNs{0};
    // Effects.
    FxLine fx[4];
    u16 fxPos[4] = {};
    u32 chorusWrite = 0, chorusRead = 150;
    u32 chorusPhase = 0, chorusRate = 0x7F00;
    s32 chorusDir = -1;
    // Counters and statistics.
    u64 samplesMixed = 0;
    u32 overflows = 0;
    u32 completedFrames = 0;
    double mixSeconds = 0;
    double sumL = 0, sumR = 0, sumSurround = 0, sumCentre = 0, sumRear = 0, sumChorus = 0;
    // Memory and voices.
    s16 mem[kDspWords] = {};
    DspVoiceState voices[kMaxVoices];
    // Mixed-block store.
    MixedBlockEntry blocks[4];
    u32 blockRoundRobin = 0;
    int currentBlock = -1;
};

// The process's DSP state.
DspState& dspState();

// The built-in AFC coefficient table (the console's standard one).
extern const s16 kStandardAfcTable[16][2];

// [SECTION] Commands

// Runs one command list (words already in host order; at most 16 are read).
void dspHandleCommandList(const u32* words, u32 count);
// The setup command.
void dspSetup(u32 voiceCount, u32 voiceTable, u32 resamplingTable, u32 afcTable, u32 fxTable);
// Opens the host block of a frame: subframes x 80 zero frames filed under key.
void beginOutputBlock(u32 key, u32 subframes);
// Re-reads the fx-line table.
void loadFxLines();
// Copies the frames filed under key into out (frames of them, the rest zero); false when none.
bool takeMixedBlock(u32 key, MixedFrame* out, u32 frames);
// True while subframes of the current frame remain unmixed.
bool dspMixPending();
// Clock time (ns, the audio clock) at which the last frame finished.
s64 dspLastMixTime();

// [SECTION] Voices

// Renders voice i for one subframe into the buses.
void renderVoice(u32 index);
// Decodes AFC frame f of voice state s (9- or 5-byte frames) into s.decoded.
void decodeAfcFrame(DspVoiceState& s, const VoiceRecord& r, s32 frame);
// Reads count PCM16 samples of a RAM stream; sets done when the stream ran out.
void readRamStream(u32 record, s16* out, u32 count, s16 hold, bool& done);
// 80 output samples from the source buffer (4 history samples, then n new ones).
void resampleVoice(DspVoiceState& s, u32 record, const s16* source, u32 n, s16* out);
// The voice-start log lines.
void logVoiceStart(u32 index, u32 record);
// Saturates to 16 bits.
inline s16 clamp16(s64 v) { return static_cast<s16>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
// round(x / 32768), ties to even: (2x + bit 15 of x + 0x7FFF) >> 16.
inline s64 roundQ15(s64 x) { return (2 * x + ((x >> 15) & 1) + 0x7FFF) >> 16; }

// [SECTION] Mix

// Mixes one subframe of the pending frame; false when no frame is pending.
bool mixFrame();
// One subframe.
void mixSubframes();
// The four fx lines at the start of a subframe.
void processFxLine();
void runChorus();
// Adds src x gain (signed Q15) to dst, wrapping to 16 bits as the hardware does.
void mixBus(u32 src, u32 dst, u16 gain);
void applyMasterLevel(u32 bus);
void fxLineFir(u32 lineAddress, const s16* taps);
void writeFxLineInputs();
// The effects switch: TK_AUDIO_FX (beginning with "0" turns them off), else the reverb setting.
bool audioFxEnabled();

namespace testing {
// Back to the state of a fresh process (memory, voices, blocks, counters).
void resetDsp();
} // namespace testing

} // namespace recomp
