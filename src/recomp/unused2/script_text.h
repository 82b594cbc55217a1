// Reading helpers shared by the event-script parser and the game-font layout: Shift-JIS lead
// bytes and numbers read as atoi reads them.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace recomp::unused2 {

// The first byte of a two-byte Shift-JIS character.
inline bool isShiftJisLead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The number at `at` as atoi reads it (blanks, a sign, digits; none gives 0), saturated.
inline long readAtoi(std::string_view s, size_t at) {
    while (at < s.size() && (s[at] == ' ' || (s[at] >= '\t' && s[at] <= '\r'))) at++;
    bool neg = false;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) neg = s[at++] == '-';
    long v = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        if (v < INT_MAX) v = v * 10 + (s[at] - '0');
        at++;
    }
    return neg ? -v : v;
}

} // namespace recomp::unused2
