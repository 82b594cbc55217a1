// The capture's working state, shared by the files of the capture (frame, values, markers and
// identity). Guest threads touch it one at a time, so it has no lock.
#pragma once

#include "recomp/interp/identity.h"
#include "recomp/interp/tape.h"

#include <absl/container/flat_hash_map.h>

#include <map>
#include <string>

namespace recomp::interp {

// The side tables of the frame being captured; moved into its tape at the frame end.
struct WorkingTables : CapturedTables {
    std::vector<GxCallMark> gxCalls;
};

// What a GXBegin noted for the vertex record its data will make.
struct VertexPreparation {
    bool locked = false;
    u16 textGroup = 0;
    s32 slotValue = -1;
    u32 site = 0;
    u64 key = 0;
    u8 scopeKind = 0;
    s32 anchor = -1;
    u8 flagB = 0;
    std::string chainText;
};

struct CaptureState {
    // [SECTION] Frame (capture.cpp)
    u8* buffer = nullptr; // the capture buffer, kCaptureBytes, zero-filled at first use
    bool capturing = false;
    bool paused = false;
    bool frameOpen = false;
    u32 captureBase = 0;
    s32 captureGeneration = 1;
    WorkingTables work;
    ShadowCamera shadowCamera;
    s32 slotValue[10];
    s32 judderSlotValue[10];
    s32 lastProjectionValue = -1;
    absl::flat_hash_map<u64, u32> scopeOccurrences;
    absl::flat_hash_map<u64, u32> keyOccurrences;
    s64 tagLogFrame = -1;
    u32 pendingCopyOffset = kNone;
    u64 pendingCopyValue = 0;
    u32 pendingCopyFrame = 0;
    TapeRef lastTape, lastTapeBefore;
    u64 tapeCounter = 0;
    bool dropLogged = false;
    bool markersWarned = false;
    u32 joinsLogged = 0;

    // [SECTION] Markers and draws (markers.cpp)
    s32 lockedDepth = 0, untaggedDepth = 0, posAsTexDepth = 0, projTexDepth = 0;
    bool categoryFlag = false;
    u32 passIndex = 0;
    u16 currentGroup = 0;
    s32 groupNesting = 0;
    s32 groupOwnerId = 0;
    s32 groupOwnerNesting = 0;
    std::vector<u32> skyStack;
    u32 firstWaitingValue = 0;
    s32 openSpan = -1;

    // [SECTION] Values (values.cpp)
    u32 currentMatrixSlot = 0;
    VertexPreparation prepared;

    // [SECTION] Identity (identity.cpp)
    u32 currentSite = 0;
    s32 scopeDepth = 0;
    TagScope scopes[kMaxScopes];
    TagScope siteScope;
    bool siteScopeActive = false;
    std::vector<SiteRange> siteRanges;
    u64 lastSiteHash = 0;
    std::map<u32, u32> generations;
    u32 generationBase = 0;
    std::string chainText;
};

CaptureState& captureState();

// The count stored for hash (0 the first time), then counted up; 0 and nothing counted while no
// frame capture is open.
u32 nextOccurrence(absl::flat_hash_map<u64, u32>& map, u64 hash);

// The capture buffer's size: 64 MiB.
inline constexpr u32 kCaptureBytes = 0x4000000;

// The tag log covers the frame being captured.
inline bool tagLogFrameActive() { return captureState().tagLogFrame >= 0; }

} // namespace recomp::interp
