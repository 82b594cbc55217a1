// Time to read the jukebox's track list from an init file of 4 MiB (a modded disc's), and to lay out
// the menu's rows from it and to draw the page: the first runs on the guest thread at the first sound or
// on the menu thread, the rows when the list or the filter changes, the drawing on every menu frame while
// the page is open. Goal: the list in under 0.1 s.
#include "recomp/audio/jukebox.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace recomp;

namespace {

void be32(std::vector<u8>& f, size_t at, u32 v) {
    f[at] = static_cast<u8>(v >> 24);
    f[at + 1] = static_cast<u8>(v >> 16);
    f[at + 2] = static_cast<u8>(v >> 8);
    f[at + 3] = static_cast<u8>(v);
}

// The list fills the file; every fourth entry shares the data of an earlier one.
std::vector<u8> initFile(size_t bytes) {
    std::vector<u8> f(bytes, 0);
    std::memcpy(f.data(), "BARC----", 8);
    const u32 count = static_cast<u32>((bytes - 32) / 32);
    be32(f, 12, count);
    for (u32 k = 0; k < count; k++) {
        const size_t e = 32 + static_cast<size_t>(k) * 32;
        std::snprintf(reinterpret_cast<char*>(&f[e]), 15, "track%u", k);
        be32(f, e + 24, k % 4 == 3 ? (k / 2) * 0x100 : k * 0x100);
        be32(f, e + 28, 0x800);
    }
    return f;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The page drawn as the menu draws it, frame after frame, in a context of its own: the first frame builds
// the rows, the others only draw them.
void pageFrames() {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
    ImGui::GetIO().Fonts->Build();
    double first = 0, longest = 0, total = 0;
    constexpr int kFrames = 60;
    for (int f = 0; f < kFrames; f++) {
        const auto t0 = std::chrono::steady_clock::now();
        ImGui::NewFrame();
        ImGui::Begin("menu");
        drawJukeboxPage();
        ImGui::End();
        ImGui::Render();
        const double s = seconds(t0);
        if (f == 0) first = s;
        else longest = std::max(longest, s), total += s;
    }
    ImGui::DestroyContext();
    std::printf("jukebox page: first frame %.4f s, then %.5f s a frame on average, longest %.5f s (%d frames)\n",
                first, total / (kFrames - 1), longest, kFrames - 1);
}

} // namespace

int main() {
    const std::vector<u8> file = initFile(4u << 20);
    double best = 1e9;
    size_t entries = 0;
    for (int round = 0; round < 5; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<JukeboxSequence> list = parseSequenceList(file);
        best = std::min(best, seconds(t0));
        entries = list.size();
    }
    std::printf("jukebox list: %zu entries from 4 MiB in %.4f s (best of 5; goal under 0.1 s)\n", entries, best);

    recomp::testing::setSequences(parseSequenceList(file));
    double rowsBest = 1e9;
    size_t rows = 0;
    for (int round = 0; round < 5; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        rows = jukeboxRows(false).size();
        rowsBest = std::min(rowsBest, seconds(t0));
    }
    std::printf("jukebox rows: %zu rows built in %.4f s (best of 5; the page builds them when the list or its "
                "filter changes)\n",
                rows, rowsBest);
    pageFrames();
    return 0;
}
