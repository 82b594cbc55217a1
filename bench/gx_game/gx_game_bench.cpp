// Prints the cost of the GX replacements' hot paths: ns per write-gather pipe store made the way
// translated code makes it, ns per replaced GX call (frame gate, prologue and the host setter), and
// the time of a texture-object collection that scans the whole 64 MiB guest window.
#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/mmio.h"
#include "recomp/ctx.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/gx/gx_hle_texture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace recomp;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

int main() {
    setenv("EASEL_FIFO_INLINE", "1", 1);
    g_mem = allocGuestMemory();
    easel::gx::fifo::init();
    GXInit(nullptr, 0);

    // Pipe stores: a streamed draw's vertex components, as wr32/wr16/wr8 of translated code.
    constexpr int kStores = 3'000'000;
    HleFn begin = hleLookup("GXBegin");
    Ctx ctx;
    ctx.r[3] = 0x90;
    ctx.r[4] = 0;
    ctx.r[5] = 0xFFFF;
    double best = 1e9;
    for (int round = 0; round < 5; round++) {
        easel::gx::fifo::init();
        begin(ctx);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kStores; i += 3) {
            wr32(kGatherPipeBase, static_cast<u32>(i));
            wr16(kGatherPipeBase, static_cast<u32>(i));
            wr8(kGatherPipeBase, static_cast<u32>(i));
        }
        best = std::min(best, seconds(std::chrono::steady_clock::now() - t0) * 1e9 / kStores);
        closeOpenDraw();
    }
    std::printf("pipe store from translated code: %.2f ns\n", best);

    // A replaced GX call: gate, prologue (call-site ring) and the host setter.
    constexpr int kCalls = 2'000'000;
    HleFn set = hleLookup("GXSetTevKColorSel");
    best = 1e9;
    for (int round = 0; round < 5; round++) {
        easel::gx::fifo::init();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; i++) {
            ctx.r[3] = static_cast<u32>(i & 15);
            ctx.r[4] = static_cast<u32>(i & 31);
            ctx.lr = 0x80001000 + static_cast<u32>(i & 255) * 4;
            set(ctx);
        }
        best = std::min(best, seconds(std::chrono::steady_clock::now() - t0) * 1e9 / kCalls);
    }
    std::printf("replaced GX call (gate, prologue, host setter): %.2f ns\n", best);

    // Collection over the whole window with 16384 live texture objects spread across it.
    setDirtyScanSource([](void (*fn)(u32, u32, void*), void* user) { fn(0, kHostMemSize, user); });
    auto& table = textureObjectTable();
    for (u32 i = 0; i < 16384; i++) table.bind(0x80000000 + 0x1000 * (i % 0x3000) + 32 * (i / 0x3000) + 0x100);
    best = 1e9;
    for (int round = 0; round < 5; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        table.collect();
        best = std::min(best, seconds(std::chrono::steady_clock::now() - t0) * 1e3);
    }
    std::printf("object collection over the 64 MiB window (%u slots, %u live): %.2f ms\n", table.slotCount, table.live,
                best);
    std::fflush(stdout);
    _exit(0);
}
