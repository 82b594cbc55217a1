// The replay's process-wide working state, shared by its stages (main thread only).
#pragma once

#include "recomp/interp/mtx_batch.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/tape.h"

#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace recomp::interp {

struct ViewPair;

// Counts of one instance in the group log.
struct GroupLogRecord {
    u32 members = 0, outliers = 0, erratic = 0, held = 0, fast = 0, skin = 0, skew = 0, turn90 = 0, unpaired = 0;
    u32 srcMin = 0xFFFFFFFF, srcMax = 0;
};
// What the value loop did with an instance's matrices.
struct GroupLogX {
    u32 excluded = 0, snapped = 0, flipped = 0, untwisted = 0, turn90 = 0, policy = 0;
};
struct GroupLogV {
    u32 pivoted = 0;
    float maxCorrection = 0;
};

struct ReplayScratch {
    std::vector<u8> out;             // the submitted copy of the newer tape's bytes
    std::vector<s32> viewPartner;    // b's view -> a's view, -1 none
    std::vector<s32> drawMap;        // b's draw -> a's draw, -1 none, -2 ambiguous
    u32 crossCamera = 0;
    u32 snapLines[7] = {};
    // Instance sets of owner hashes.
    std::unordered_set<u64> switched, linear, fast, skin, screw;
    bool linearFlag = false;         // the value being blended belongs to a linearly blended instance
    std::vector<float> spinWaiver;   // per value of b: trackSpin's answer in the instance stage, NaN none
    std::vector<u32> unpairedProjections, blendedProjections;
    std::vector<std::vector<std::shared_ptr<std::vector<u8>>>> retainedArrays;
    // Group log state.
    bool groupLogActive = false;
    u64 groupLogTape = ~0ull;
    std::vector<u8> groupFlags;      // per value of b: 0, 1 outlier, 2 erratic, 3 held
    std::unordered_map<u64, GroupLogRecord> groupRecords;
    std::vector<u64> groupOrder;     // owners in the order their records were made
    std::unordered_map<u64, GroupLogX> groupX;
    std::unordered_map<u64, GroupLogV> groupV;
};
ReplayScratch& replayScratch();

// What the first blending replay of a pair of tapes found for each value of b, so that the later
// presents of the same pair (several per game frame) redo only the work that depends on alpha.
// Values go through the value loop's own rules every present, unless they are one of these.
// Planned: a matrix blended under its view pair, of which only the blend itself is redone; a colour
// register whose pairing is known; a vertex block that passed its jump and turn tests.
// A colour register that blends: its two recorded words, big-endian.
struct PlannedColour {
    u32 offsetB;
    u16 role;
    u8 older[4], newer[4];
};
struct PlannedVertices {
    u32 offsetA, offsetB;
    u32 olderAt = 0; // the older positions' first word in BlendPlan::olderPositions
    u16 count, strideA, strideB, positionA, positionB;
    bool colours; // the colour bytes blend too
    u16 colourOffset;
    u8 colourSize;
};
struct PlannedMatrix {
    u32 offset;  // of b's words
    u32 pairKey; // the view pair: a's view << 16 | b's view
    bool normal; // 3x3, rotated by the blended view; else 3x4, multiplied by it
    bool lerp;   // blended entry by entry (words in BlendPlan::lerpWords), else by decomposition
    u32 lerpAt;
};
struct BlendPlan {
    bool ready = false;
    bool recording = false;
    u64 serialA = 0, serialB = 0;
    u32 writesA = 0;
    size_t bytesA = 0, bytesB = 0, valuesA = 0, valuesB = 0;
    std::vector<s32> viewPartner;
    std::vector<std::pair<u32, u8>> viewPairs; // key and state (bit 0 valid, bit 1 cut)
    bool shadowValid = false;
    std::vector<u32> full; // values of b that take the loop's own rules, in order
    std::vector<PlannedMatrix> matrices;  // blended entry by entry
    std::vector<MatrixBatch> batches;     // blended by decomposition, by view pair and shape
    size_t positionValues = 0, normalValues = 0; // of b, room for the first batch of each shape
    std::vector<PlannedColour> colours;
    std::vector<PlannedVertices> vertices;
    // The older tape's position words of the planned vertex blocks, as floats: a present reads
    // these, packed, instead of the lines of the older tape that hold them.
    std::vector<float> olderPositions;
    // Values whose outcome is the same at every alpha (their words stay as recorded): only counted.
    u32 steadyColoursBlended = 0, steadyColoursSwitched = 0, steadyVertices = 0;
    bool claimed = false; // the value being recorded became a planned step
    std::vector<float> lerpWords;   // world words of a, then of b, for matrices blended entry by entry
    u32 switchedAdded = 0, linearAdded = 0, ownCamSkinnedAdded = 0;
    // The matrix the value being recorded was last blended from (blendMatrixPair fills it).
    bool pendingFilled = false;
    PlannedMatrix pending;
    MatrixBlend pendingBlend;
    float pendingA[12], pendingB[12];
};
BlendPlan& blendPlan();

// A tape's per-value replay state, as the stages read and write it.
struct ReplayArrays {
    float* stepCache = nullptr;
    float* spinAngle = nullptr;
    float* spinAxis = nullptr;
    u8* spinHold = nullptr;
    u8* jumpHold = nullptr;
    u8* groupState = nullptr;
    float* groupMean = nullptr;
};
// t's own arrays; on the planner thread, while it plans a pair, the arrays of that pair's plans
// in place of the two tapes' own (which only the main thread writes).
ReplayArrays replayArrays(const Tape& t);

// The per-value replay state a pair's stages leave in the newer tape, kept with its plan.
struct PlannedState {
    std::vector<float> stepCache, spinAngle, spinAxis, groupMean;
    std::vector<u8> spinHold, jumpHold, groupState;
    void reset(size_t values); // the state a tape starts with
    ReplayArrays arrays() const;
};

// The plan of the replay of (previous, tape), made on the planner thread as the tape is
// published, so that even the first present of the pair only blends. The plan assumed the older
// tape's state was its own plan's (olderPlanned) or the untouched state it starts with.
struct PairPlan {
    BlendPlan plan;
    PlannedState state;
    bool olderPlanned = false;
};
// Plans the replay of (a, b) for b, whose planner members are still this thread's alone (planner
// thread).
void planPair(const Tape& a, Tape& b);
// blendMatrixPair's note, while a plan is recorded, of how it blended the current value.
void notePlannedMatrix(u32 pairKey, bool normal, bool lerp, const float* worldA, const float* worldB,
                       const MatrixBlend& blend);
// The current value's matrix, as noted, becomes a planned step of value `index` of b.
void planNotedMatrix(const TapeValue& v);
void planColour(const PlannedColour& c);
// A vertex block of b that blends toward a's block at v.offsetA.
void planVertices(const Tape& a, PlannedVertices v);
// A value the plan only counts (blended or switched colour, blended vertices).
enum class Steady { colourBlended, colourSwitched, vertices };
void planSteady(Steady kind);
// A planned matrix blended entry by entry at alpha under its view pair (checked valid when the
// plan was taken up).
void lerpPlannedMatrix(const ViewPair& pair, const PlannedMatrix& m, const float* lerpWords, float alpha, float* out);

// Stages of the replay, in their order.
void runSelfCheck(const Tape& a, Tape& b);
void prepareBlend(const Tape& a, Tape& b, float alpha);
// The draw map of the colour pairing (a present that follows its pair's plan needs none).
void mapDraws(const Tape& a, const Tape& b);
void runInstanceGroups(const Tape& a, Tape& b, float alpha);
void runValueLoop(const Tape& a, Tape& b, float alpha);
// The value loop from the pair's plan.
void runPlannedValueLoop(const BlendPlan& plan, const Tape& a, Tape& b, float alpha);
void writeGroupLogXV(const Tape& b);
void shareProjections(const Tape& b);
// Light blocks, vertex arrays and the observing logs after the value stages.
void runLateStages(const Tape* a, Tape& b, float alpha, bool blending);
void writeSprayLog(const Tape* a, const Tape& b, float alpha, bool blending);
void writeSkyLog(const Tape* a, const Tape& b, float alpha);
// Value-loop branches for colours and vertices.
void blendColorValue(const Tape& a, const Tape& b, u32 index, float alpha);
// Whether colour value `index` of b pairs with its partner, and its blend once that is known.
bool colorPairs(const Tape& a, const Tape& b, u32 index);
void blendPlannedColours(std::span<const PlannedColour> colours, float alpha);
void blendVertexValue(const Tape& a, Tape& b, u32 index, float alpha);
// The positions and colours of a vertex value that passed its tests.
void lerpPlannedVertices(const Tape& a, const Tape& b, const PlannedVertices& v, float alpha);
// Planned blocks, their older positions read from `olderPositions`.
void lerpPlannedVertices(const Tape& a, std::span<const PlannedVertices> blocks, const float* olderPositions, float alpha);
// Blends the vertex colours of two vertex values with the same colour layout and count when no
// byte moved more than 96; false (nothing written) otherwise.
bool blendVertexColours(const Tape& a, const TapeValue& older, const Tape& b, const TapeValue& newer, float alpha);
void blendLightBlocks(const Tape& a, const Tape& b, float alpha);
void blendVertexArrays(const Tape& a, const Tape& b, float alpha, std::vector<std::shared_ptr<std::vector<u8>>>& kept);
// The text boxes and 2D groups of b toward a.
void replayTextGroups(const Tape* a, Tape& b, float alpha);

// Writes n big-endian words at a value's offset in the copy (nothing when they do not fit).
void writeValueWords(const TapeValue& v, const float* words, u32 n);
// min(words, 16) recorded words of value v of tape t.
u32 readValueWords(const Tape& t, const TapeValue& v, float* out);

} // namespace recomp::interp
