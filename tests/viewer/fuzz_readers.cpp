// libFuzzer target of the viewer's readers of model and archive bytes: archive members, kind
// detection, static bounds of every kind, the bmd joint-scale repair and the material test.
#include "recomp/viewer/viewer.h"

#include <cstddef>
#include <cstdint>

namespace v = recomp::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> in(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        for (const v::ArchiveMember& m : v::readMembers(in))
            if (auto kind = v::detectModelKind(m.path.empty() ? "x.bin" : m.path, m.bytes))
                (void)v::modelBounds(*kind, m.bytes);
        break;
    case 1:
        (void)v::mdlBounds(in);
        (void)v::roomModelBounds(in);
        (void)v::bmdBounds(in);
        (void)v::sectionEnd(in, in.size() > 4 ? in[0] : 0);
        break;
    case 2: {
        v::Bytes copy(in.begin(), in.end());
        v::fixJointScales(copy);
        break;
    }
    default: {
        const size_t cut = in.empty() ? 0 : in[0] % in.size();
        (void)v::fitsMaterials(v::AnimKind::Txp, in.subspan(0, cut), in.subspan(cut));
        (void)v::fitsMaterials(v::AnimKind::Clk, in.subspan(cut), in.subspan(0, cut));
        break;
    }
    }
    return 0;
}
