// The services the game patches ask of other subsystems, until those install their own.
#include "recomp/patch_services_seam.h"

#include "recomp/unused2/early_tamro.h"
#include "recomp/unused2/restored.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<u8 (*)()> gDrawClass{nullptr};
std::atomic<u32 (*)(u32, u32)> gExtra{nullptr};
std::atomic<bool (*)(u32)> gTamroModel{nullptr};
} // namespace

void setPatchServices(const PatchServices& s) {
    gDrawClass.store(s.drawClass);
    gExtra.store(s.extraGuestMemory);
    gTamroModel.store(s.isTamroModel);
}

u8 currentDrawClass() {
    auto fn = gDrawClass.load();
    return fn ? fn() : 0;
}

u32 extraGuestMemory(u32 size, u32 align) {
    auto fn = gExtra.load();
    return fn ? fn(size, align) : unused2::allocExtraGuestMemory(size, align);
}

bool isTamroModel(u32 model) {
    auto fn = gTamroModel.load();
    return fn ? fn(model) : earlyTamroSkeleton(model);
}

} // namespace recomp
