// Whether two captured values may be blended at all, the pivot measures of a draw, the spin
// record of a value across tapes and the fix-ups of symmetric orientations.
#pragma once

#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/tape.h"

namespace recomp::interp {

// kind 0 to 4; spin above 60 lifts the large-rotation refusal (-1 = none).
bool isBlendable(u32 kind, const float* a, const float* b, u16 count, float spin);
// Same object moved a plausible amount: size is the camera distance, prevStep the last step or < 0.
bool matricesAgree(const float* a, const float* b, float size, float prevStep, float spin, bool loose,
                   const float* pivot);
// The same tests on matrix forms (kinds 0 and 1 for isBlendable, the form's own stride).
bool isBlendable(u32 kind, const MatrixForm& a, const MatrixForm& b, u16 count, float spin);
bool matricesAgree(const MatrixForm& a, const MatrixForm& b, float size, float prevStep, float spin, bool loose,
                   const float* pivot);
// b replaced by the same basis turned half a turn about one of its axes when that is nearer to a.
bool fixAxisFlip(const float* a, float* b, int stride);
// a turned about one of its axes to the orientation of b a symmetric box cannot tell apart.
bool fixSymmetryTurn(float* a, const float* b, int stride);
// The fix-ups on forms: the changed form is worked out again into `spare` (which neither form
// may be) and the pointer set to it.
bool fixAxisFlip(const MatrixForm& a, const MatrixForm*& b, MatrixForm& spare);
bool fixSymmetryTurn(const MatrixForm*& a, const MatrixForm& b, MatrixForm& spare);
// The turn of a value's older partner as the replay recorded it: angle (-1 none), unit axis and
// the hold countdown.
struct SpinRecord {
    float angle;
    const float* axis;
    u8 hold;
};
// The turn from ma to mb (degrees, unit axis) and, against the older record (null: none), the new
// hold countdown and the spin waiver; measured is false when either fails to decompose. Writes
// nothing, so the judge can ask it of tapes it only reads.
struct SpinTurn {
    bool measured = false;
    float angle = 0;
    float axis[3] = {0, 0, 0};
    u8 hold = 0;
    float waiver = -1.0f;
};
SpinTurn measureSpin(const float* ma, const float* mb, int stride, const SpinRecord* older);
SpinTurn measureSpin(const MatrixForm& a, const MatrixForm& b, const SpinRecord* older);
// Records b's turn against a and answers the spin waiver it earns.
float trackSpin(const Tape* a, s32 indexA, Tape& b, s32 indexB, const float* ma, const float* mb, int stride);
float trackSpin(const Tape* a, s32 indexA, Tape& b, s32 indexB, const MatrixForm& ma, const MatrixForm& mb);
float spinFloor(s32 mode, float spin);
const float* findPivot(const Tape& tape, const TapeValue& v);
float originDistance(const float* m, const float* pivot);
float pivotStep(const float* a, const float* b, const float* pivot);

} // namespace recomp::interp
