// The developer tools' menu sections (devToolsPage and unusedAreasPage are declared with the other
// menu services) and the tables they show.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Appear points of the Korvath (map 2).
struct KorvathEntryPoint {
    s32 appearPoint;
    s32 room;
    const char* name;
};
const KorvathEntryPoint* korvathEntryPoints(int& count);

// The map list with a warp button per map (unusedOnly: the maps the retail game never uses).
void drawMapWarpTable(const char* tableId, bool unusedOnly);

} // namespace recomp
