/*
 * Scans the symbol map line by line and merges the named functions' ranges into one, from lowest
 * start to highest end.
 */
#include "sdk_splits.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace tktest {

std::string sdkSplits(const std::string& map, const std::vector<std::string>& names) {
    uint32_t lo = UINT32_MAX, hi = 0;
    std::istringstream in(map);
    for (std::string line; std::getline(in, line);) {
        for (const std::string& name : names) {
            const std::string head = name + " = .text:0x";
            unsigned addr = 0, size = 0;
            // The head ends in "0x", so %x reads the bare digits. Address 0x80001000 with size
            // 0x20 raises the end to 0x80001020.
            if (line.starts_with(head) &&
                std::sscanf(line.c_str() + head.size(), "%x; // type:function size:0x%x", &addr, &size) == 2) {
                lo = std::min(lo, uint32_t(addr));
                hi = std::max(hi, uint32_t(addr + size));
            }
        }
    }
    char text[128];
    std::snprintf(text, sizeof text, "os/OS.c:\n\t.text start:0x%08X end:0x%08X\n", lo, hi);
    return text;
}

} // namespace tktest
