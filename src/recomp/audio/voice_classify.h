// Music or sound effect: what the host learns of each DSP voice from the audio driver's own
// tables (its physical channel table, one-shot plays and the sound-effect sequence).
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// 1 music, 2 sound effect, 0 not known yet.
s32 voiceKind(u32 voiceIndex);
// The sound id of the one-shot play that owns the voice's channel, or -1.
s32 voiceProgramId(u32 voiceIndex);
// The guest address of the sequence track that owns the voice's channel, or 0.
u32 voiceSequenceTrack(u32 voiceIndex);
// The sequence loader loaded size bytes at address: the sound-effect sequence when the size is that
// of the init file's first sequence.
void noteSoundEffectSequence(u32 address, u32 size);

// Hook bodies (registered with the driver hooks).
void hookAllocDspChannel(Ctx& c);
// A one-shot play function: original names the hooked guest function.
void hookOneShotPlay(Ctx& c, const char* original);

namespace testing {
// Forgets the channel table, the sound-effect sequence and the one-shot ids.
void resetVoiceClassification();
} // namespace testing

} // namespace recomp
