// The AI and DSP replacements, the hooks on the game's audio driver, the sound-mode link between
// the game's option and the host output setting, and the AI DMA pacing thread.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// [SECTION] AI state

// The console output rate: 32028.47 Hz for the 32 kHz setting, 48042.70 Hz otherwise.
double aiSampleRate();
u32 aiDmaAddress();
u32 aiDmaLength();
bool aiDmaRunning();
// Guest address of the DMA callback, 0 for none.
u32 aiDmaCallback();
// Set by the pacing thread when it raises the AI interrupt, cleared by the game's mix copy.
bool aiMixRequested();
void setAiMixRequested(bool on);

// [SECTION] Sound mode

// The game's sound mode for a host output setting: 0 mono, 1 stereo, 2 surround.
int gameSoundMode(int output);
// The host output setting as the audio code sees it: a change the game made that the main thread
// has not written into the settings yet, else the setting.
int audioOutputSetting();
// The game's options menu chose mode: the host output follows (written and saved on the main thread).
void syncOutputFromGame(int mode);
// At each DSP release: brings the game's sound mode to the host output setting.
void switchSoundMode(Ctx& c);
// Runs the hooked guest function name with guest interrupts disabled.
void callWithInterruptsOff(Ctx& c, const char* name);

// [SECTION] Pacing thread

// Waits (at most timeout seconds) for the game's mix; true when it arrived.
bool waitForGameMix(double timeoutSeconds);
// TK_AUDIO_EXTRA_BLOCKS, or -1 (adaptive) when unset or empty.
int audioExtraBlocks();
// Starts the pacing thread, detached; later calls do nothing.
void startAudioPacing();

namespace testing {
// What the pacing thread uses of the output; tests replace it (null restores the real output).
struct PacingOutput {
    bool (*paused)();
    bool (*deviceOpen)();
    double (*queuedSeconds)();
    void (*pump)(u32 address, u32 length);
};
void setPacingOutput(const PacingOutput* output);
// The adaptive extra blocks (0..6) and the underruns since start.
int adaptiveExtraBlocks();
unsigned underrunsSinceStart();
// Replaces TK_TEST_MIX_STALL: ms 0 stops the stalls.
void setMixStall(int ms, int seconds);
// Forgets the AI and sound-mode state (the pacing thread, once started, stays).
void resetAudioHle();
} // namespace testing

} // namespace recomp
