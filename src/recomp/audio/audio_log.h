// The audio log switch (TK_AUDIO_LOG), shared by the audio replacements and the movie hooks.
#pragma once

namespace recomp {

// On when TK_AUDIO_LOG is present, non-empty and does not begin with '0'; decided once.
bool audioLogOn();

namespace testing {
// Overrides the decision.
void setAudioLog(bool on);
} // namespace testing

} // namespace recomp
