// The store watch (TK_WATCH): reports guest stores into an address range, and feeds every guest
// store to the vertex-race check of frame interpolation.
#pragma once

#include "recomp/ctx.h"

#include <string>
#include <string_view>

namespace recomp {

// The watched range: start and end (exclusive) guest addresses, stride (0 = none) and phase.
struct WatchRange {
    u32 start = 0;
    u32 end = 0;
    u32 stride = 0;
    u32 phase = 0;
};

// Reads TK_WATCH and the vertex-race switch; once at start-up, before the game module is loaded.
void initWatch();
// Parses a TK_WATCH value ("addr[,len[,stride[,phase]]]", hexadecimal) into a range.
WatchRange parseWatchSpec(std::string_view text);
// What the range watches, as the log says it: "stores to 80001000..80001003 (every mirror)", the addresses
// in the cached mirror, with the stride and phase where there is one; "nothing (...)" for a range no store
// can meet.
std::string watchDescription(const WatchRange& range);
// Sets the watched range and turns the watch on (initWatch's work, for a given range).
void setWatchRange(const WatchRange& range);
const WatchRange& watchRange();

// A host-side bulk write into guest memory (DVD reads, ARAM transfers): reported when it
// overlaps the watched range.
void watchHostWrite(u32 addr, u32 length, const char* who);

} // namespace recomp
