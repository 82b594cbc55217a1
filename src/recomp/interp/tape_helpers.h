// Small readers of tapes shared by the analysis, the replay, the view pairing and the judge:
// big-endian floats of recorded data, camera eye and motion, the world point of a value, the
// partner-shape test, the texture-wrap analysis and two diagnostic files.
#pragma once

#include "recomp/interp/be_fields.h"
#include "recomp/interp/tape.h"

#include <cstdio>

namespace recomp::interp {

// The big-endian float at offset + 4 x index of a tape's bytes.
inline float tapeFloat(const SnapshotBytes& bytes, u32 offset, u32 index) {
    return loadBeFloat(bytes.data() + offset + 4 * u64{index});
}
// Component `component` of vertex `vertex` of a vertex value (f32 positions).
inline float vertexFloat(const SnapshotBytes& bytes, const TapeValue& v, u32 vertex, u32 component) {
    return loadBeFloat(bytes.data() + v.offset + v.fallbackKey + u64{vertex} * v.role + 4 * u64{component});
}
// The camera position -(R^T) t of a view.
void viewEye(const TapeView& view, float out[3]);
// The distance between two cameras' eyes and the angle in degrees between their viewing
// directions (third rows); the degrees.
float viewMotion(const TapeView& a, const TapeView& b, float* distance, float* degrees);
// The rotation rows have unit length and are pairwise orthogonal (within 0.002).
bool isOrthonormal(const TapeView& view);
// Same kind, word count, role and attribute offset: the pairing's partner test.
bool sameValueShape(const TapeValue& a, const TapeValue& b);
// Pairs texture matrices with their partners and classifies whole-period scroll wraps.
void analyzeTexWrap(const Tape& previous, Tape& tape);
// The same for the values listed (the paired texture values the tape's analysis found).
void analyzeTexWrap(const Tape& previous, Tape& tape, const std::vector<u32>& candidates);
// TK_ARRAY_LOG and TK_TEXWRAP_LOG opened for writing when set and not empty (null otherwise).
std::FILE* openArrayLog();
std::FILE* openTexWrapLog();

} // namespace recomp::interp
