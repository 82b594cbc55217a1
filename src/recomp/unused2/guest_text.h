// Game texts read by restored content: names and labels the game keeps in MEM1.
#pragma once

#include "recomp/patches/patch_guest.h"

#include <string>

namespace recomp::unused2 {

// The NUL-terminated text at a MEM1 address, cut at 64 characters and at the end of MEM1; empty
// for an address outside MEM1.
inline std::string guestText(u32 at) {
    std::string s;
    for (u32 a = at; inMem1(a) && s.size() < 64; a++) {
        const char ch = static_cast<char>(rd8(a));
        if (!ch) break;
        s += ch;
    }
    return s;
}

} // namespace recomp::unused2
