// The replay's process-wide working state, shared by its stages (main thread only).
#pragma once

#include "recomp/interp/tape.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace recomp::interp {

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

// Stages of the replay, in their order.
void runSelfCheck(const Tape& a, Tape& b);
void prepareBlend(const Tape& a, Tape& b, float alpha);
void runInstanceGroups(const Tape& a, Tape& b, float alpha);
void runValueLoop(const Tape& a, Tape& b, float alpha);
void writeGroupLogXV(const Tape& b);
void shareProjections(const Tape& b);
// Light blocks, vertex arrays and the observing logs after the value stages.
void runLateStages(const Tape* a, Tape& b, float alpha, bool blending);
void writeSprayLog(const Tape* a, const Tape& b, float alpha, bool blending);
void writeSkyLog(const Tape* a, const Tape& b, float alpha);
// Value-loop branches for colours and vertices.
void blendColorValue(const Tape& a, const Tape& b, u32 index, float alpha);
void blendVertexValue(const Tape& a, Tape& b, u32 index, float alpha);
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
