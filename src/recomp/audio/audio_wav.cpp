// The WAV recorder: the 44-byte PCM header, rewritten as the data grows and when the file closes.
#include "recomp/audio/audio_wav.h"

#include "recomp/log.h"

#include <algorithm>
#include <cstring>

namespace recomp {

namespace {

// Streams samples to disk behind a header that is rewritten in place, so its sizes catch up with
// the data. The first block fixes the format in the WavRecorder and reserves the 44 header bytes;
// later blocks append after them and add to dataBytes. openWav must come first, and a stopped
// recorder still needs closeWav to release the file.
void put16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32 v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

void writeHeader(WavRecorder& w) {
    u8 h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, w.dataBytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, static_cast<u32>(w.channels));
    put32(h + 24, w.rate);
    put32(h + 28, w.rate * static_cast<u32>(w.channels) * 2);
    put16(h + 32, static_cast<u32>(w.channels) * 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, w.dataBytes);
    std::fseek(w.file, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, w.file);
    // Back to the end, because writeWavBlock writes at the current position and would otherwise
    // overwrite the first samples.
    std::fseek(w.file, 0, SEEK_END);
}

} // namespace

bool openWav(WavRecorder& w, const char* path) {
    w = WavRecorder{};
    w.file = std::fopen(path, "wb");
    if (!w.file) return false;
    w.path = path;
    return true;
}

void writeWavBlock(WavRecorder& w, const s16* samples, u32 frames, int channels, u32 rate) {
    if (!w.file || frames == 0 || w.stopped) return;
    if (w.channels == 0) {
        w.channels = channels;
        w.rate = rate;
        writeHeader(w);
    } else if (channels != w.channels || rate != w.rate) {
        log("[audio] WAV recording stopped: the output changed to %d channels at %u Hz", channels, rate);
        w.stopped = true;
        writeHeader(w);
        std::fflush(w.file);
        return;
    }
    const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    u8 buf[4096];
    for (size_t done = 0; done < count;) {
        size_t n = std::min(count - done, sizeof buf / 2);
        // put16 stores the low byte first, so the file's byte order doesn't depend on the host's.
        for (size_t i = 0; i < n; i++) put16(buf + 2 * i, static_cast<u16>(samples[done + i]));
        std::fwrite(buf, 2, n, w.file);
        done += n;
    }
    const u32 before = w.dataBytes;
    w.dataBytes += static_cast<u32>(count * 2);
    // True when the total enters another 64 KiB step: 65000 to 66000 bytes goes from 0 to 1. An
    // interrupted recording keeps the sizes of the last such refresh.
    if (before / 65536 != w.dataBytes / 65536) {
        writeHeader(w);
        std::fflush(w.file);
    }
}

void closeWav(WavRecorder& w) {
    if (!w.file) return;
    // Without a first block there is no format to describe, and the file is closed empty.
    if (w.channels != 0) writeHeader(w);
    std::fclose(w.file);
    w.file = nullptr;
}

} // namespace recomp
