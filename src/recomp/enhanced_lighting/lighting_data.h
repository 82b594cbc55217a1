// The game data the enhanced lighting's hooks read: US guest addresses (turned into the running
// release's through the release address map) and the names of the game functions they replace or
// call. Offsets inside the game's records are the same on every release.
#pragma once

#include "recomp/ctx.h"

namespace recomp::lighting {

// US addresses of the game's objects.
inline constexpr u32 kCameraRecord = 0x803A3820;    // eye, target, light camera, view matrix
inline constexpr u32 kActorTable = 0x803D48A0;      // 128 actor addresses, entry 0 the hero
inline constexpr u32 kActorCount = 0x804D8750;
inline constexpr u32 kGhostTypeTable = 0x8033B590;  // 382 entries of 28 bytes
inline constexpr u32 kTypeParamWord = 0x804D8C80;   // -> record whose word +4 is the parameter base
inline constexpr u32 kRoomState = 0x803A3CA0;       // +12 current room (top byte), +36 rooms-lit record
inline constexpr u32 kRoomBoundsWord = 0x804D8170;  // -> 80 room entries of 48 bytes
inline constexpr u32 kRoomTableWord = 0x804D8178;   // -> room records of 332 bytes
inline constexpr u32 kCurrentMap = 0x804D80C8;
inline constexpr u32 kVisibilityTables = 0x803A4BB0;
inline constexpr u32 kVisibilityIndex = 0x804D8158;
inline constexpr u32 kParticleManagerWord = 0x803D990C; // + 2740
inline constexpr u32 kShadowColour = 0x804D07E0;    // + 4
inline constexpr u32 kSpecialLightByte = 0x804D82E9;
inline constexpr u32 kSpecialLightWord = 0x804D8304;
inline constexpr u32 kShadowProjection = 0x803CFC0C; // + 176, + 224

inline constexpr u32 kGuestAddresses[] = {
    kCameraRecord,    kActorTable,       kActorCount,       kGhostTypeTable,      kTypeParamWord,
    kRoomState,       kRoomBoundsWord,   kRoomTableWord,    kCurrentMap,          kVisibilityTables,
    kVisibilityIndex, kParticleManagerWord, kShadowColour,  kSpecialLightByte,    kSpecialLightWord,
    kShadowProjection,
};

// Game functions replaced by host hooks.
inline constexpr const char* kDrawView = "fn_8000BB98";
inline constexpr const char* kResourceGetter = "getResource__Q24Mirl7ArchiveFUlPCc"; // US 0x801D319C
inline constexpr const char* kEmitterCreate = "fn_8015FE9C";
inline constexpr const char* kLightning = "fn_80029250";
inline constexpr const char* kRoomsLit = "fn_80029050";
inline constexpr const char* kShadowLightSetup = "fn_800293A8";
inline constexpr const char* kHeroShadow = "fn_8005D984";
inline constexpr const char* kShadowCopy = "fn_8005D8CC";
inline constexpr const char* kShadowProjectionA = "fn_8005DCA0";
inline constexpr const char* kShadowProjectionB = "fn_8005DD50";

inline constexpr const char* kHookedFunctions[] = {
    kDrawView,         kResourceGetter, kEmitterCreate, kLightning,         kRoomsLit,
    kShadowLightSetup, kHeroShadow,     kShadowCopy,    kShadowProjectionA, kShadowProjectionB,
};

// Game functions the hooks call.
inline constexpr const char* kGhostVisible = "fn_8001CE1C";
inline constexpr const char* kGhostMessage = "fn_800C0F08";
inline constexpr const char* kRoomLightOn = "fn_80018D78";

// The running release's address of a US address.
u32 addr(u32 us);

} // namespace recomp::lighting
