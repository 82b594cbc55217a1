// The model viewer's catalogue scan on a synthetic disc of Yaz0-compressed archives holding "mdl",
// "bin" and "bmd" models and their animations: the whole scan's wall time, the number of display
// frames it took at the window's 12 ms budget, and the share of those frames whose scan step kept
// the budget (the files are read on the scanner's thread; a step waits for one no longer than that).
#include "recomp/archives/rarc.h"
#include "recomp/core/guest_memory.h"
#include "recomp/viewer/viewer.h"
#include "support/gcm_writer.h"
#include "support/temp_dir.h"

#include "easel/dvd/dvd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace v = recomp::viewer;

void put32(Bytes& b, size_t at, uint32_t x) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

// A model of `vertices` positions with some noise so the archive compresses like real data.
Bytes mdl(uint32_t vertices, uint32_t seed) {
    Bytes b(128 + 12 * vertices, 0);
    put32(b, 0, 0x04B40000);
    put32(b, 72, 128);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < 3 * vertices; ++i) {
        x = x * 1664525u + 1013904223u;
        put32(b, 128 + 4 * i, recomp::bits32(static_cast<float>(static_cast<int>(x >> 20) - 2048)));
    }
    return b;
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 300;
    recomp::g_mem = recomp::allocGuestMemory();
    tktest::TempDir dir("viewer-bench");
    tktest::GcmOptions o;
    for (int f = 0; f < files; ++f) {
        recomp::rarc::Archive a;
        for (int m = 0; m < 6; ++m)
            recomp::rarc::addFile(a, "model/m" + std::to_string(m) + ".mdl", mdl(2000 + 500 * m, f * 10 + m));
        for (int k = 0; k < 10; ++k) recomp::rarc::addFile(a, "key/k" + std::to_string(k) + ".key", Bytes(4096, uint8_t(k)));
        o.files.push_back({"/Objects/obj" + std::to_string(f) + ".szp", recomp::rarc::encodeYaz0(recomp::rarc::write(a))});
    }
    const std::string path = (dir / "disc.iso").string();
    std::string error;
    if (!tktest::writeGcm(path, o, &error) || !easel_dvd_open_image(path.c_str())) {
        std::fprintf(stderr, "cannot build the disc: %s\n", error.c_str());
        return 1;
    }
    v::ViewerState& s = v::state();
    using Clock = std::chrono::steady_clock;
    std::vector<double> frames;
    const auto start = Clock::now();
    while (!s.catalogueDone) {
        const auto t0 = Clock::now();
        v::buildCatalogue(12.0);
        frames.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const size_t kept = static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](double ms) { return ms <= 12.0; }));
    std::sort(frames.begin(), frames.end());
    std::printf("catalogue scan: %d files, %u models, %.1f ms in %zu display frames\n", files, s.modelCount, total,
                frames.size());
    std::printf("frames within the 12 ms budget: %zu of %zu (%.1f %%), longest step %.2f ms\n", kept, frames.size(),
                100.0 * static_cast<double>(kept) / static_cast<double>(frames.size()), frames.back());
    return 0;
}
