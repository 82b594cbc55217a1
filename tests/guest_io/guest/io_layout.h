// Guest addresses and script operations shared by the disc and card replacement tests and their
// guest code. Freestanding: included by the test module too.
#pragma once

namespace ioguest {

using u32 = __UINT32_TYPE__;

inline constexpr u32 kScriptFn = 0x80003000;    // r3 = script address
inline constexpr u32 kCallbackFn = 0x80003400;  // logs (r3, r4) through TestLogPair
inline constexpr u32 kYay0Fn = 0x80003800;      // the game's Yay0 unpacker: a hooked function
inline constexpr u32 kYay0Mark = 0x7A70;        // logged by the unpacker's own body

// Script operations: pairs of words (op, a); kOpSet takes a third word (the value).
enum : u32 {
    kOpEnd = 0,      // return
    kOpLog = 1,      // TestLogPair(a, 0)
    kOpLogR3 = 2,    // TestLogPair(r3, 0)
    kOpSet = 3,      // r[a] = value
    kOpCall = 4,     // the SDK function whose name is the string at guest address a
};

} // namespace ioguest
