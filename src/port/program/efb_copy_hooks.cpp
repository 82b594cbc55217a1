// The game side of EFB copies in guest memory: copies the game issues, its data-cache invalidates over
// copy memory, and the readbacks written at each game frame end.
#include "easel/textures/efb_ram.h"
#include "port/settings.h"
#include "recomp/gx_hle.h"
#include "recomp/interp/texture_snapshots.h"
#include "recomp/viewer_seam.h"

#include <cstdlib>
#include <cstring>

namespace port {
namespace {

// TK_EFB_RAM, when set, overrides the setting.
bool copiesToRam() {
    static const char* env = std::getenv("TK_EFB_RAM");
    if (env != nullptr) return std::strcmp(env, "0") != 0;
    return settings().rendering.efb_copy_to_ram.load();
}

void onCopyIssued(recomp::u32 addr, recomp::u32 width, recomp::u32 height, recomp::u32 format) {
    easel::gfx::efb_ram::on_copy_issued(recomp::gxHostPtr(addr), width, height, format);
}

void onFrameEnd(recomp::u32) {
    easel::gfx::efb_ram::set_enabled(copiesToRam());
    easel::gfx::efb_ram::apply_late_readbacks();
}

void onCpuRead(recomp::u32 addr, recomp::s32 length) {
    if (length > 0) easel::gfx::efb_ram::on_cpu_read(recomp::gxHostPtr(addr), static_cast<recomp::u32>(length));
}

} // namespace

void installEfbCopyHooks() {
    recomp::GxOptionHooks hooks;
    hooks.efbCopyToRam = onCopyIssued;
    hooks.efbFrameEnd = onFrameEnd;
    recomp::setGxOptionHooks(hooks);
    recomp::setEfbCpuWriteHook(onCpuRead);
    // Texture copies that a readback rewrote are checked again before a captured frame relies on them.
    easel::gfx::efb_ram::set_readback_callback(
        [](const void* destination, uint32_t size, uint32_t, uint32_t, uint32_t, void*) {
            recomp::interp::refreshCopyRanges(destination, size);
        },
        nullptr);
    const char* all = std::getenv("TK_EFB_READBACK_ALL");
    easel::gfx::efb_ram::set_readback_all(all != nullptr && std::strcmp(all, "0") != 0);
}

} // namespace port
