// The record of one captured game frame: its GX command bytes and the side tables that say where in
// them each blendable value lies and which object it belongs to.
#pragma once

#include "recomp/ctx.h"
#include "recomp/interp/snapshot_heap.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace recomp::interp {

// A tape offset or u32 index that names nothing.
inline constexpr u32 kNone = 0xFFFFFFFF;
// A 16-bit index that names nothing.
inline constexpr u16 kNone16 = 0xFFFF;

// The 64-bit finaliser of MurmurHash3 (fmix64): every identity key is a chain of it.
constexpr u64 mix(u64 x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

// Value kinds.
enum ValueKind : u32 {
    kPos = 0,
    kNrm = 1,
    kTex = 2,
    kProj = 3,
    kLight = 4,
    kVerts = 5,
    kColor = 6,
};

// Value categories.
enum ValueCategory : u8 { kPlain = 0, kProjectedTexture = 1, kHud = 2 };

// One GX call of the frame: the tape offset where it began and the guest address it was made from.
struct GxCallMark {
    u32 offset;
    u32 site;
};

// The tape byte range of one draw; kNone in either field means not set.
struct DrawSpan {
    u32 begin = kNone;
    u32 end = kNone;
};

// The centres of the attribute slots' value ranges of one display-list draw.
struct ListBounds {
    s32 draw;
    u16 mask; // bit i: slot i was present
    float centre[10][3];
};

// A block of enhanced-lighting lights (88 bytes each) in the tape.
struct LightBlock {
    u32 offset; // first light
    u32 count;
};

// The shadow camera of a frame: three 3x4 matrices in host order.
struct ShadowCamera {
    bool set = false;
    float camera[12] = {};
    float shadowA[12] = {};
    float shadowB[12] = {};
};

// One recorded value.
struct TapeValue {
    u32 offset = 0;        // tape offset of the first data word (colour: the register byte; vertices: the first vertex)
    u16 words = 0;         // 32-bit data words; 1 for colours; the vertex count for vertex records
    u32 kind = 0;          // ValueKind
    u64 key = 0;           // identity key, 0 = untagged
    u32 src = 0;           // load source; colours: XF address or BP register; 2D vertices: position size
    u32 slot = 0;          // XF slot (matrix id, light XF address); colours: 1-based light value index
    u16 role = 0;          // colours: 1 TEV, 2 fog, 3 XF; vertices: stride
    u16 fallbackKey = 0;   // colours: key from the fallback rule; vertices: position offset in a vertex
    u32 draw = kNone;      // draw index
    u16 view = kNone16;    // index into the frame's views
    u8 category = 0;       // ValueCategory
    u8 scopeKind = 0;      // kind of the keyed scope that gave the key
    bool scoped = false;   // a scope or a site scope was in force
    bool inSubview = false;
    u32 site = 0;          // guest call site of the GX call
    u64 owner = 0;         // the scope's owner (keyed matrix and light values)
    u16 colorOffset = kNone16; // vertices: colour 0 inside a vertex
    u8 colorSize = 0;
    u8 texSize = 0;        // 2D vertices: texture coordinate 0 size
    u16 posFormat = 0;     // 2D vertices: component type | fraction << 3 | 0x100
    u16 texOffset = kNone16; // 2D vertices: texture coordinate 0 inside a vertex
    bool sky = false;
    u16 textGroup = 0;     // 1-based text group, 0 = none
    s32 posMatrixValue = -1;  // vertices: the position value of the current matrix slot
    s32 projectionValue = -1; // vertices: the projection value in force
    u8 scopeFlagA = 0, scopeFlagB = 0, scopeFlagC = 0;
    s32 anchor = -1;       // index into the frame's anchors
};

// A camera matrix of the frame (3x4, host order).
struct TapeView {
    float m[12];
};

// A text box or 2D layout whose values the replay moves as one.
struct TextGroup {
    s32 id;          // the caller's identifier (a guest function address)
    u32 first;       // number of values when it was opened
    u32 end;         // value index where it ends, kNone while open
    u8 groupFlag;
};

// A viewport or scissor command inside a text group.
struct GroupRegion {
    u32 offset;
    u8 scissor;      // 1 scissor, 0 viewport
    s16 group;       // 1-based
    float scaleX;    // horizontal scale and offset applied for the widescreen HUD
    float offsetX;
};

// A vertex array the tape's commands point at a snapshot of (kept by the vertex scan).
struct TapeArrayRef {
    u64 key;         // the array's tag key
    u32 stream;      // index into vertexStreams
    u32 tapeOffset;  // of the patched address field
    u16 stride;
    u8 componentCount; // position count field (1: three components, else two)
    u8 componentType;  // 0 u8, 1 s8, 2 u16, 3 s16, 4 f32
    u8 shift;          // fraction bits
};

// The tables of values, draws, views, lights and text groups a frame's capture fills; the capture
// keeps its working set and moves it into the frame's tape at the frame end.
struct CapturedTables {
    std::vector<TapeValue> values;
    std::vector<u64> drawKeys;
    std::vector<u64> drawScopes;
    std::vector<DrawSpan> drawSpans;
    std::vector<u8> drawPass;
    std::vector<std::array<float, 3>> drawCenters;
    std::vector<ListBounds> listBounds;
    std::vector<std::array<s32, 10>> drawSlots; // only while the judder log is open
    std::vector<TapeView> views;
    std::vector<u64> viewKeys;
    std::vector<LightBlock> lightBlocks;
    std::vector<u64> lightKeys;
    std::vector<TextGroup> textGroups;
    std::vector<GroupRegion> groupRegions;
    std::vector<std::array<float, 3>> anchors;
};

// Runs f(a's table, b's table) for each table, the same member of both.
template <class F> void forEachTable(CapturedTables& a, CapturedTables& b, F&& f) {
    f(a.values, b.values);
    f(a.drawKeys, b.drawKeys);
    f(a.drawScopes, b.drawScopes);
    f(a.drawSpans, b.drawSpans);
    f(a.drawPass, b.drawPass);
    f(a.drawCenters, b.drawCenters);
    f(a.listBounds, b.listBounds);
    f(a.drawSlots, b.drawSlots);
    f(a.views, b.views);
    f(a.viewKeys, b.viewKeys);
    f(a.lightBlocks, b.lightBlocks);
    f(a.lightKeys, b.lightKeys);
    f(a.textGroups, b.textGroups);
    f(a.groupRegions, b.groupRegions);
    f(a.anchors, b.anchors);
}

struct TapeForms;
struct PairPlan;

inline u64 nextTapeSerial() {
    static std::atomic<u64> next{0};
    return ++next;
}

// One captured game frame; always held through a shared pointer. Capture never changes a published
// tape; the replay writes the members marked as its own.
struct Tape : CapturedTables {
    SnapshotBytes bytes; // from the snapshot heap, whose blocks are reused with their pages
    std::shared_ptr<std::vector<GxCallMark>> gxCalls;
    ShadowCamera shadowCamera;
    std::vector<SnapshotBytes> vertexStreams; // the tape's array commands point into these
    std::vector<TapeArrayRef> vertexRecords;
    std::vector<s32> vertexPartner;
    u64 vertexScanBytes = 0;
    std::vector<std::shared_ptr<const SnapshotBytes>> textureCopies; // its load commands point into these
    u64 textureCopyBytes = 0;
    std::atomic<u8> presented{0}; // exchanged with 1 by each replay
    u64 serial = nextTapeSerial(); // unlike the address, never shared with an earlier tape
    u32 replayWrites = 0;          // blending replays that wrote its per-value replay state
    u32 retraces = 0;
    s64 endTime = 0;
    const Tape* previous = nullptr; // compare only with a tape you hold
    u64 number = 0;
    std::vector<s32> partner;
    std::vector<u8> sharedOwner;
    // Per-value replay state, allocated by the analysis (null before it).
    std::unique_ptr<float[]> stepCache;
    std::unique_ptr<float[]> spinAngle;
    std::unique_ptr<float[]> spinAxis; // three per value
    std::unique_ptr<u8[]> spinHold;
    std::unique_ptr<u8[]> jumpHold;
    std::unique_ptr<u8[]> groupState;
    std::unique_ptr<float[]> groupMean; // three per value
    // The world forms of its matrices (tape_forms.h), made for the serial they name: by the pair
    // planner, or by the replay on the main thread when they are missing or stale.
    mutable std::shared_ptr<const TapeForms> forms;
    // The decisions of the replay of (previous, this) and the per-value state they leave, worked
    // out by the pair planner (replay_state.h); null when it did not.
    std::shared_ptr<const PairPlan> pairPlan;
    // Cleared by the capture for a tape it hands to the pair planner (pair_planner.h), set again
    // once the planner made forms, pairPlan and the state they fill in; until then the planner
    // owns those members and a replay that blends the tape waits for it.
    std::atomic<bool> planned{true};
    // The per-value replay state above is pairPlan's own (main thread only).
    bool stateFromPlan = false;
    // The planner filled that state from pairPlan ahead of any replay. Until a blending replay of
    // the pair takes it up, a replay that meets it puts back the state a tape starts with (main
    // thread only, after the tape is published).
    mutable bool stateAhead = false;
    std::vector<std::array<float, 3>> texStep;
    std::vector<std::array<float, 3>> texShift;
    std::vector<u8> texWrapMode;
    std::vector<s32> viewPartner;
    u16 mainView = kNone16;
    bool cut = false;
    float eyeMove = 0.0f;
    float turn = 0.0f;
    s32 pairedCount = 0, unpairedCount = 0, untaggedCount = 0;
    // Filled by the text-group replay.
    std::vector<s32> textGroupIndex;
    std::vector<u8> textGroupFlags;
    std::vector<u64> textGroupWords;
    std::shared_ptr<void> textGroupCache;
    u32 displayCopyOffset = kNone;
    u32 displayCopyFrame = 0;
    u32 gameFrame = 0;
    float heroTrack[9] = {};
    u8 heroTrackFlags = 0;
    s32 closeMicros = 0;
    u32 scanMicros = 0, buildMicros = 0, pairMicros = 0, jerkMicros = 0, cutMicros = 0;

    // The world position of a 12-word value's translation, seen back through its view; false
    // (out untouched) without a valid view or for another word count.
    bool valueWorldPoint(const TapeValue& v, float out[3]) const;
};

using TapeRef = std::shared_ptr<Tape>;

} // namespace recomp::interp
