// Leftover room visits: the hero is warped to one of six leftover or duplicate rooms of the disc,
// whose archive is served rebuilt with the leftover model (the room host file provider, handles
// 0x48000000 + row) or whose unused alternate model is selected, until he leaves it.
#pragma once

#include "recomp/ctx.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace recomp {

struct RoomVisitRow {
    const char* label;
    const char* help;
    u32 map;
    s32 room;            // -1: the whole map
    float start[3];      // start position (rows with a room)
    const char* target;  // the served disc path, or null
    const char* targetEntry; // the entry replaced in it, or null: the whole file
    const char* source;  // where the leftover model comes from, or null
    const char* sourceEntry;
    u32 altModel;        // the alternate model selected instead, or 0
};

// The six rows; count = 6.
const RoomVisitRow* roomVisitTable(u32* count);
// Starts a visit of a row (warp, then the row's model while the visit lasts); above 5 nothing.
void visitRoom(u32 row);
// The row visited now, or -1.
s32 currentRoomVisit();
// Entry points of the developer tools: a warp is queued; a map loads (before the game's own load);
// each game frame, with the game's state.
void roomVisitWarpStarted();
void roomVisitMapChanged();
void roomVisitFrame(Ctx& c, bool inGame, bool heroPresent, u32 map, u32 room);

// The room provider (handles 0x48000000 .. 0x48000005).
s32 openRoomSource(const char* path);
bool isRoomSourceHandle(s32 handle);
u32 roomSourceSize(s32 handle);
s32 readRoomSource(s32 handle, void* dst, s32 length, s32 offset);

// Hooks placing the hero at a row's start position (US release only).
void hookAppearIndex(Ctx& c);
void hookToolDataValue(Ctx& c);

// RARC entries found by name, taken out and replaced in place or at the end of the archive; every
// offset and size is checked against the archive.
namespace rarc_entry {
// The offset of the file entry of that name, or nothing.
std::optional<u32> find(std::span<const u8> archive, const char* name);
// The entry's data, or nothing when it does not lie inside the archive.
std::optional<std::vector<u8>> extract(std::span<const u8> archive, u32 entry);
// The archive with the entry's data replaced; empty when the entry or the header is damaged.
std::vector<u8> replace(std::vector<u8> archive, u32 entry, std::span<const u8> data);
} // namespace rarc_entry

namespace testing {
// Back to start-up: no visit, nothing built, TK_DEV_ROOM_RETAIL read again.
void resetRoomVisits();
} // namespace testing

} // namespace recomp
