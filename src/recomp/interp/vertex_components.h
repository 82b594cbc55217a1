// Vertex components of recorded draws in the five GX component formats, positions of a recorded
// vertex draw in a tape or in the replay's copy, and the clamped blend of colour bytes.
#pragma once

#include "recomp/interp/tape.h"

namespace recomp::interp {

// Types 0 u8, 1 s8, 2 u16, 3 s16 (big-endian) scaled by 2^-frac; any other type a big-endian float.
float decodeComponent(const u8* p, int type, int frac);
// Type 4 stores the float; integers store the nearest value of v x 2^frac (halves away from zero)
// clamped to the type's range; NaN stores 0 and an infinity the bound on its side.
void encodeComponent(u8* p, int type, int frac, float v);
// Byte size of one position component of a vertex record and the components used (at most 3).
unsigned positionComponents(const TapeValue& v, unsigned* componentSize);
// x and y of vertex i of a vertex record: from a tape's bytes, or from and to the replay's copy.
void readTapePosition(const u8* tapeBytes, const TapeValue& v, unsigned i, float out[2]);
void readOutputPosition(const TapeValue& v, unsigned i, float out[2]);
void writeOutputPosition(const TapeValue& v, unsigned i, const float in[2]);
// A 2D vertex record the text groups work on: own positions, the 2D format and some vertices.
bool isTextVertexRecord(const TapeValue& v);
// x and y rows (m00 m01 m03 m10 m11 m13) of a 12-word position value; identity otherwise.
void readAffine(const Tape& t, int index, float out[6]);
// a + (b - a) x alpha with alpha clamped to 0..1, rounded and clamped to a byte.
u8 lerpByte(u8 a, u8 b, float alpha);

} // namespace recomp::interp
