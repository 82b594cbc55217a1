// Restored unused content: extra guest memory above the HLE heap, the rebuilt-file provider that
// serves the rebuilt map archives, the subsystem's per-frame and map-load steps, the bordered view
// hook and the menu pages that switch the content on.
#pragma once

#include "recomp/ctx.h"

#include <vector>

namespace recomp::unused2 {

// [SECTION] Extra guest memory

// 0x819A0000 up to 0x81F00000 (end exclusive): between the HLE heap and the early-model region.
inline constexpr u32 kExtraMemoryStart = 0x819A0000;
inline constexpr u32 kExtraMemoryEnd = 0x81F00000;

// Zero-filled guest bytes aligned to a power of two, never freed; 0 (and a log line) when the
// region cannot hold them. Thread-safe.
u32 allocExtraGuestMemory(u32 size, u32 alignment);

// [SECTION] Rebuilt files

// A disc file that host code rebuilds in memory; the index in the table is part of its handle.
struct RebuiltFile {
    const char* path;                // the exact disc path the game opens
    u32 (*key)();                    // options the file depends on; 0 = use the disc's file
    std::vector<u8> (*build)(u32 key); // the whole file for a key's options, empty on failure
    std::vector<u8> bytes;           // the cached file
    u32 builtKey = 0;                // the key the bytes were built for
};

// Handles: 0x50000000 | index.
inline constexpr s32 kRebuiltHandleBase = 0x50000000;

// Starts, on a worker thread, the build of each file whose key changed since it was last built,
// so the game's next open finds the bytes ready instead of rebuilding on the game thread.
void prebuildRebuiltFiles();

// Puts the rebuilt-file provider in the host file provider chain (done at start-up).
void installRebuiltFileProvider();

// [SECTION] Game thread

// Once per game frame from the developer end-of-frame hook, before its own steps.
void frame(Ctx& c);
// From the scene manager's map-load hook, before the game's map load runs.
void resetOnMapLoad(Ctx& c);
// The game-scene viewport setup (fn_80010F20): the two-view case of the bordered view.
void hookBorderedView(Ctx& c);

// [SECTION] Menu (main thread)

// An ImGui texture of RGBA8 pixels (rows top to bottom); 0 when refused.
u64 makeMenuTexture(int width, int height, const u8* rgba);

// Free-standing windows (gallery and text archive), once per display frame.
void drawUnusedContentWindows();

namespace testing {
// Replaces a rebuilt file's callbacks (null restores the built-in ones) and forgets its bytes.
void setRebuiltCallbacks(int index, u32 (*key)(), std::vector<u8> (*build)(u32 key));
// Extra memory's next free address (tests set it near the end of the region).
u32 extraMemoryNext();
void setExtraMemoryNext(u32 next);
// Makes menu textures with this function instead of the graphics layer's (null: the layer's).
void setTextureMaker(u64 (*make)(int width, int height, const u8* rgba));
// The bordered-view value last applied back to "never".
void resetFrameState();
} // namespace testing

} // namespace recomp::unused2
