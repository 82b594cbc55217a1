// Big-endian fields of the captured stream: the GX stream's loads, and the stores that point its
// commands at copies.
#pragma once

#include "recomp/ctx.h"

#include "easel/gx/stream.h"

#include <bit>

namespace recomp::interp {

using easel::gx::load_be16;
using easel::gx::load_be32;
using easel::gx::load_be64;

inline void storeBe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}
inline float loadBeFloat(const u8* p) { return std::bit_cast<float>(load_be32(p)); }
inline void storeBeFloat(u8* p, float v) { storeBe32(p, std::bit_cast<u32>(v)); }
inline void storeBe64(u8* p, u64 v) {
    storeBe32(p, static_cast<u32>(v >> 32));
    storeBe32(p + 4, static_cast<u32>(v));
}

} // namespace recomp::interp
