// DSP command lists: what each list changes, setup of the tables, the host block store.
#include "audio_env.h"

#include "recomp/audio/audio_log.h"
#include "recomp/core/hle.h"
#include "recomp/core/sched.h"
#include "recomp/hle/hle_audio.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

namespace audiotest {
namespace {

// Sends command lists to the DSP model, either directly or through the registered replacements,
// and then checks the shared state, the log text and the mixed blocks. The top byte of a list's
// first word picks the command: 0x81 sets up the tables and voices, 0x82 opens a mix frame. All
// tests work on the one state that dspState() returns, so setUpAudio() runs before each of them.
// The later tests cover the store of mixed blocks, which is keyed by guest address, and the AI
// calls, which pass values in guest registers.
class DspCommands : public ::testing::Test {
protected:
    void SetUp() override { setUpAudio(); }
};

TEST_F(DspCommands, ShortAndIgnoredListsChangeNothing) {
    // The log is switched on so that the empty capture proves these lists are passed over
    // silently, not just that logging was off.
    recomp::testing::setAudioLog(true);
    tktest::captureStdout();
    // Four words are one short of the five that the working setups send, so even the voice table
    // address must not be taken over.
    const u32 setup[4] = {0x81000010, kVoiceTable, kResamplingTable, 0};
    dspHandleCommandList(setup, 4);
    const u32 frame[2] = {0x82071000, kOutLeft};
    dspHandleCommandList(frame, 2);
    const u32 ignored[3] = {0x80071000, kOutLeft, kOutRight};
    dspHandleCommandList(ignored, 3);
    dspHandleCommandList(ignored, 0);
    const std::string quiet = tktest::capturedStdout();
    EXPECT_EQ(dspState().voiceTable, 0u);
    EXPECT_FALSE(dspState().resamplingLoaded);
    EXPECT_FALSE(dspMixPending());
    EXPECT_EQ(quiet, "");

    tktest::captureStdout();
    const u32 unknown[2] = {0x8312ABCD, 1};
    dspHandleCommandList(unknown, 2);
    EXPECT_EQ(tktest::capturedStdout(), "[audio] unknown DSP command 8312ABCD (2 words)\n");
}

TEST_F(DspCommands, SetupClampsVoicesAndKeepsTheRequestedCountInItsLog) {
    recomp::testing::setAudioLog(true);
    tktest::captureStdout();
    // The low bits hold the voice count: 0x64 is 100, which is stored as 64 while the log line
    // still prints 100.
    const u32 words[5] = {0x81000064, kVoiceTable, kResamplingTable, 0, kFxTable};
    dspHandleCommandList(words, 5);
    const std::string out = tktest::capturedStdout();
    EXPECT_EQ(dspState().voiceCount, 64u);
    EXPECT_NE(out.find("DSP setup: 100 voices at 80100000, interp 80108000, afc 00000000, fx 8010B000"),
              std::string::npos)
        << out;
}

TEST_F(DspCommands, AfcTableIsBuiltInUntilASetupNamesOne) {
    setUpDsp(1);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(dspState().afc[i][0], kStandardAfcTable[i][0]);
        EXPECT_EQ(dspState().afc[i][1], kStandardAfcTable[i][1]);
    }
    for (int i = 0; i < 16; i++) {
        wr16(kAfcTable + 4 * i, static_cast<u32>(100 + i));
        // The mask keeps the low 16 bits, so -115 is written as 0xFF8D and must come back
        // sign-extended.
        wr16(kAfcTable + 4 * i + 2, static_cast<u32>(-(100 + i)) & 0xFFFF);
    }
    const u32 words[5] = {0x81000001, kVoiceTable, 0, kAfcTable, 0};
    dspHandleCommandList(words, 5);
    EXPECT_EQ(dspState().afc[15][0], 115);
    EXPECT_EQ(dspState().afc[15][1], -115);
    // A setup without a resampling table keeps the one loaded before.
    EXPECT_TRUE(dspState().resamplingLoaded);
    EXPECT_EQ(dspState().resampling[0][1], 0x7FFF);
}

TEST_F(DspCommands, SetupResetsVoicesMemoryAndEffects) {
    setUpDsp(2);
    // A reference, so the checks after the second setup read the live state and not a copy.
    DspState& d = dspState();
    d.mem[kBusLeft] = 77;
    d.voices[1].position = 99;
    d.fxPos[2] = 3;
    d.chorusRead = 7;
    setUpDsp(2);
    EXPECT_EQ(d.mem[kBusLeft], 0);
    EXPECT_EQ(d.voices[1].position, 0u);
    EXPECT_EQ(d.voices[1].frameIndex, -1);
    EXPECT_EQ(d.fxPos[2], 0);
    EXPECT_EQ(d.chorusRead, 150u);
    EXPECT_EQ(d.chorusRate, 0x7F00u);
    EXPECT_EQ(d.chorusDir, -1);
}

TEST_F(DspCommands, FrameCommandOpensAPendingFrame) {
    openFrame(7, 0x0800);
    EXPECT_TRUE(dspMixPending());
    EXPECT_EQ(dspState().level, 0x0800);
    // Seven subframes of 80 frames each give 560.
    EXPECT_EQ(dspState().blocks[dspState().currentBlock].frames.size(), 560u);
    openFrame(0);
    EXPECT_FALSE(dspMixPending());
}

TEST_F(DspCommands, BlockStoreReusesKeysAndThenTheRoundRobinEntry) {
    DspState& d = dspState();
    for (u32 k = 0; k < 4; k++) beginOutputBlock(0x80200000 + k * 0x1000, 1);
    d.blocks[1].frames[5].ch[MixedFrame::Centre] = 42;
    // This key was stored second, so entry 1 is found again and resized to 2 * 80 frames. Frame 5
    // lies inside both sizes, so its zero shows clearing, not truncation.
    beginOutputBlock(0x80201000, 2);
    EXPECT_EQ(d.currentBlock, 1);
    EXPECT_EQ(d.blocks[1].frames.size(), 160u);
    EXPECT_EQ(d.blocks[1].frames[5].ch[MixedFrame::Centre], 0); // reused entries are cleared
    beginOutputBlock(0x80209000, 1);                            // a fifth key: entry 0 goes
    EXPECT_EQ(d.currentBlock, 0);
    EXPECT_EQ(d.blocks[0].key, 0x80209000u);
}

TEST_F(DspCommands, TakingMoreFramesThanStoredPadsWithZero) {
    beginOutputBlock(0x80300000, 7);
    DspState& d = dspState();
    for (auto& f : d.blocks[d.currentBlock].frames) f.ch[MixedFrame::Surround] = 9;
    std::vector<MixedFrame> out(1000);
    // A nonzero mark in the last frame shows that the padding is really written up to the end.
    out[999].ch[0] = 5;
    ASSERT_TRUE(takeMixedBlock(0x80300000, out.data(), 1000));
    EXPECT_EQ(out[559].ch[MixedFrame::Surround], 9);
    EXPECT_EQ(out[560].ch[MixedFrame::Surround], 0);
    EXPECT_EQ(out[999].ch[0], 0);
    // An unknown key returns false but still clears the output: out[0] held 9 from the call
    // before.
    EXPECT_FALSE(takeMixedBlock(0x80400000, out.data(), 10));
    EXPECT_EQ(out[0].ch[MixedFrame::Surround], 0);
}

// The replacements as the game calls them.
void callHle(const char* name, Ctx& c) {
    HleFn fn = hleLookup(name);
    // ASSERT_NE needs a void function and leaves only this helper, so the calling test runs on
    // after a failed lookup.
    ASSERT_NE(fn, nullptr) << name;
    fn(c);
}

TEST_F(DspCommands, ReplacementsReadAtMostSixteenWordsAndKeepTheAiState) {
    Ctx c;
    // A list of 40 words whose 17th would make it a different setup: only 16 are read.
    for (u32 i = 0; i < 40; i++) wr32(0x80200000 + 4 * i, 0xDEAD0000u + i);
    const u32 setup[5] = {0x81000003, kVoiceTable, kResamplingTable, 0, kFxTable};
    for (u32 i = 0; i < 5; i++) wr32(0x80200000 + 4 * i, setup[i]);
    c.r[3] = 0x80200000, c.r[4] = 40;
    callHle("DSPSendCommands__FPUlUl", c);
    EXPECT_EQ(c.r[3], 0u);
    EXPECT_EQ(dspState().voiceCount, 3u);

    // A DSP release without an open frame mixes nothing and posts no interrupt.
    callHle("DSPReleaseHalt__Fv", c);
    EXPECT_FALSE(__atomic_load_n(g_irqPending, __ATOMIC_RELAXED));

    // Registering returns the previous callback in r3: first 0, then 0x80001000.
    c.r[3] = 0x80001000;
    callHle("AIRegisterDMACallback", c);
    EXPECT_EQ(c.r[3], 0u);
    c.r[3] = 0x80002000;
    callHle("AIRegisterDMACallback", c);
    EXPECT_EQ(c.r[3], 0x80001000u);
    EXPECT_EQ(aiDmaCallback(), 0x80002000u);

    c.r[3] = 0x80140000, c.r[4] = 2240;
    callHle("AIInitDMA", c);
    callHle("AIGetDMAStartAddr", c);
    EXPECT_EQ(c.r[3], 0x80140000u);
    EXPECT_EQ(aiDmaLength(), 2240u);
    c.r[3] = 1;
    callHle("AISetDSPSampleRate", c);
    // r3 is overwritten first, so the 1 read back must come from the stored rate and not from a
    // leftover argument.
    c.r[3] = 7;
    callHle("AIGetDSPSampleRate", c);
    EXPECT_EQ(c.r[3], 1u);
    EXPECT_DOUBLE_EQ(aiSampleRate(), kConsoleRate48);
    c.r[3] = 9;
    callHle("AIGetStreamSampleCount", c);
    EXPECT_EQ(c.r[3], 0u);
}

} // namespace
} // namespace audiotest
