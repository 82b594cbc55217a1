// WAV recordings of the audio output: 16-bit PCM, one format per file.
#pragma once

#include "recomp/ctx.h"

#include <cstdio>
#include <string>

namespace recomp {

struct WavRecorder {
    std::FILE* file = nullptr;
    std::string path;
    u32 dataBytes = 0;
    int channels = 0; // 0 until the first block
    u32 rate = 0;
    bool stopped = false;
};

// Creates the file; false (and the recorder stays closed) when it cannot be created.
bool openWav(WavRecorder& w, const char* path);
// Appends frames x channels samples; the first block fixes the format, a block in another format
// stops the recording with a message.
void writeWavBlock(WavRecorder& w, const s16* samples, u32 frames, int channels, u32 rate);
// Writes the final header and closes the file.
void closeWav(WavRecorder& w);

} // namespace recomp
