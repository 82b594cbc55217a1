// The game-frame side of EFB copies to memory: copies to guest RAM switched each frame, the game's
// copy and cache events handed to the EFB-copy layer, and whole game frames captured from the
// display copy into four host buffers, read back and turned into PPM files (TK_FRAME_DUMP), pixels
// for a caller, screenshots over a frame range (TK_SHOT) and the presenter's test dumps.
#pragma once

#include "recomp/ctx.h"

#include <functional>
#include <string>

namespace recomp {

inline constexpr u32 kCaptureWidth = 640, kCaptureHeight = 480;
inline constexpr u32 kCaptureBytes = kCaptureWidth * kCaptureHeight * 4;

// A frame range of TK_FRAME_DUMP or TK_SHOT: "folder,first,last[,every[,count]]". Frame dumps are of the
// frames of the range that the file FOLDER/frames lists when it is there at their start, end early at the
// frame end that finds the file FOLDER/end, and say where they ended.
struct FrameRange {
    std::string folder;
    u32 first = 0, last = 0, every = 1, count = 1;
    bool active = false;
};
// Reads a range of at most maxNumbers numbers (3 for frame dumps, 4 for screenshots); an every of 0
// counts as 1. Unset or empty text leaves it off quietly; otherwise the result says why the text is
// malformed, empty when the range is active.
std::string parseFrameRange(const char* text, int maxNumbers, FrameRange& range);

// Takes the RGB8 rows, the width and the height.
using CaptureCallback = std::function<void(const u8*& rgb, u32& width, u32& height)>;

// Asks for the pixels of the next display copy: written to path (downscaled by an integer factor
// when it is 2 or more) and/or handed to the callback at full size. Replaces a request no display
// copy has taken yet.
void requestFrameCapture(std::string path, s32 downscale, CaptureCallback callback);
// A buffer for the presenter's dump of one presented frame, or null unless frame dumps run.
u8* claimPresentDump(const std::string& name);
// The dump of the slot whose buffer this is was written (true for an unknown buffer).
bool framedumpLookup(const void* buffer);
void efbApplyLateReadbacks();
void allocCaptureBuffers();
// A GX RGBA8 (tiled) picture as a binary PPM, whole or not at all; a file that cannot be written is
// logged with what was lost (false).
bool writePpm(const u8* tiled, u32 width, u32 height, const std::string& path);
// The GX RGBA8 layout untiled to RGB8 rows.
void untileRgba8(const u8* tiled, u32 width, u32 height, u8* rgb);
// The readback callback of the EFB-copy layer.
void onCaptureReadback(const void* dst, u32 size, u32 format, u32 width, u32 height, void* user);

namespace framedump {
// The GX replacements' calls: the game frame ended, a texture copy to guest RAM was issued, the
// display copy of a frame wants a capture buffer (null: none).
void frameEnd(u32 frame);
void copyToRam(u32 addr, u32 width, u32 height, u32 format);
void cpuWrite(u32 addr, s32 length);
void* captureBufferFor(u32 frame);
// Installs the calls above as the GX replacements' option hooks.
void install();
} // namespace framedump

namespace testing {
// Back to start-up (the buffers stay allocated); screenshots go to sink when it is given.
void resetFrameDumps();
void setScreenshotSink(void (*sink)(const char* path));
// The capture buffer of slot i (0..3), or null before allocation.
u8* captureBuffer(int i);
} // namespace testing

} // namespace recomp
