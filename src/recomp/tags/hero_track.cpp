// The hero track: the hero object found through its global pointer, its position and its links.
#include "recomp/tags/hero_track.h"

#include "recomp/release.h"

#include <cmath>
#include <limits>

namespace recomp {

namespace {
bool inMem1(u32 a) { return a >= 0x80000000u && a <= 0x817FFFFFu; }

void readPosition(u32 object, float* out) {
    for (u32 k = 0; k < 3; k++) out[k] = flt(rd32(object + 0x44 + 4 * k));
}
} // namespace

bool readHeroTrack(float out[9]) {
    static const u32 heroPointer = toReleaseAddress(0x803D48A0);
    const u32 hero = rd32(heroPointer);
    if (!inMem1(hero)) return false;
    readPosition(hero, out);
    for (u32 link = 0; link < 2; link++) {
        const u32 other = rd32(hero + 0x7A4 + 4 * link);
        if (inMem1(other)) {
            readPosition(other, out + 3 + 3 * link);
        } else {
            for (u32 k = 0; k < 3; k++) out[3 + 3 * link + k] = std::numeric_limits<float>::quiet_NaN();
        }
    }
    return std::isfinite(out[0] + out[1] + out[2]);
}

} // namespace recomp
