// The host audio output: one SDL3 float32 stream on the default playback device, fed with the
// game's AI DMA blocks laid out for the chosen speakers and resampled to the device rate.
#pragma once

#include "recomp/audio/audio_dsp.h"

#include <string>
#include <vector>

namespace recomp {

// Stores the console rate and opens the device, once per process.
void startAudioOutput(double consoleRate);
// Stores the console rate (the AI rate setting changed).
void setConsoleAudioRate(double consoleRate);
// Plays one DMA block of length bytes of big-endian stereo at address (the pacing thread).
void pumpAudioOutput(u32 address, u32 length);
// Files the host frames of the DSP block blockKey under the DMA buffer ringKey (the mix copy).
void queueOutputBlock(u32 ringKey, u32 blockKey, u32 frames);
// A copy of the host frames filed under a DMA buffer; false when none.
bool findOutputBlock(u32 ringKey, std::vector<MixedFrame>& out);
// Pauses the device, or resumes it with the queue dropped and the resampler back to silence.
void setAudioPaused(bool paused);
bool audioPaused();
bool audioDeviceOpen();
// Seconds of sound queued in the stream; 0 without one.
double queuedAudioSeconds();
// The device's channel count (0 or less without a device).
int audioDeviceChannels();
// "Stereo, 48000 Hz (windowed-sinc from 32028 Hz)" and the like; "No audio device" at first.
std::string audioStatusText();
// Console frames fed to the output since start.
u64 audioSamplesFed();
// Destroys the stream and finishes the WAV recordings; the device is never opened again.
void closeAudioDevice();
// Rereads the device's channel count and rate (with the output mutex held).
void readDeviceFormat();

// Soft clip of one output value: the identity up to 0.891, then a tanh knee that stays below 1.
float softClip(float x);

namespace testing {
// Back to a fresh process: no stream, no open attempted, empty ring, default formats.
void resetAudioOutput();
} // namespace testing

} // namespace recomp
