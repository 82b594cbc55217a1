// View pairs: the cameras of two tapes paired and blended once per replay, the blend of one value
// in world space under them, the re-view of a value shown as captured, and the shift of a snapped
// value back along its registered motion.
#pragma once

#include "recomp/interp/blendable.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/tape.h"

#include <utility>
#include <vector>

namespace recomp::interp {

struct ViewPair {
    u32 key = 0;    // view of a << 16 | view of b
    u8 valid = 0;   // the blended camera and all three inverses exist
    u8 cut = 0;     // too far apart to blend: values under it are shown as captured in b
    Mtx34 viewA, viewB, blended, inverseA, inverseB, inverseBlended;
};

// Empties the pair cache (each replay starts with an empty one).
void clearViewPairs();
// The pairs made so far in this replay: key and state (bit 0 valid, bit 1 cut).
void viewPairStates(std::vector<std::pair<u32, u8>>& out);
// The blended camera of the first valid pair made so far in this replay whose view of b is ib.
bool blendedView(u16 ib, float out[12]);
// The pair of view ia of a and view ib of b at alpha; null when it is neither valid nor a cut.
const ViewPair* viewPair(const Tape* a, u16 ia, const Tape& b, u16 ib, float alpha);
// Blends a's words toward b's in world space under the pair of their views into out. indexA and
// indexB, when not negative, name the values the words were read from (their tapes' world forms
// then serve).
bool blendMatrixPair(const Tape* a, u16 viewA, const float* wordsA, const Tape& b, const TapeValue& vb,
                     const float* wordsB, float alpha, float* out, s32 indexA = -1, s32 indexB = -1);
// The world forms of a position (or normal) value's words and its partner's under a pair: inverse
// of view A (the rotation of view A transposed) times a's words, the same for b. They point at the
// tapes' own forms where those serve, else at spares worked out from the words; the fix-ups
// below point them at their fixed forms.
struct PairForms {
    const MatrixForm* a;
    const MatrixForm* b;
    MatrixForm spareA, spareB, fixedA, fixedB;
    PairForms() {}
    PairForms(const PairForms&) = delete;
    PairForms& operator=(const PairForms&) = delete;
};
void pairForms(const ViewPair& p, const Tape& a, s32 indexA, const float* wordsA, const Tape& b, s32 indexB,
               const float* wordsB, bool normal, PairForms& out);
// fixAxisFlip and fixSymmetryTurn on the pair.
bool fixAxisFlip(PairForms& f);
bool fixSymmetryTurn(PairForms& f);
// Words seen through view B re-expressed under the pair's blended camera (kinds 0, 1 and 4).
bool reViewWords(const ViewPair& pair, u16 count, u32 kind, const float* in, float* out);
// Writes value v of b re-viewed under the blended camera over its place in the replay's copy.
bool reView(const Tape* a, const Tape& b, const TapeValue& v, float alpha);

// Shows a value as b has it: counts the snap, logs it while the self-check is armed, re-views it.
struct Snapper {
    const Tape* a;
    const Tape& b;
    float alpha;
    void operator()(const TapeValue& v, const float* wordsA = nullptr, const float* wordsB = nullptr) const;
};

// Moves a snapped value back along the motion its scope registered (its anchor).
struct GroupShifter {
    const Tape& b;
    float alpha;
    const Tape* a;
    bool operator()(const TapeValue& v) const;
};

// The angle and distance attenuation before a light value's data changed noticeably.
struct LightAttenuationChanged {
    const TapeValue& value;
    u32 offsetA;
    const u8* bytesA;
    const u8* bytesB;
    bool operator()() const;
};

} // namespace recomp::interp
