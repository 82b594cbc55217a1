// The camera record's view matrix: the European release keeps it 12 bytes further in.
#include "recomp/shadows/shadow_view.h"

#include "recomp/release.h"

namespace recomp {

u32 shadowViewMatrixAddress() {
    static const u32 camera = toReleaseAddress(0x803A3820);
    return camera + (isEuropean() ? 408 : 396);
}

} // namespace recomp
