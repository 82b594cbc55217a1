// Prints the Yay0 compressor's throughput and ratio on synthetic map archives of 1 to 8 MiB, and the
// time of a whole map2 rebuild (decompress, parse, edit, write, compress) of a 4 MiB archive
// against the 33 ms of one game frame.
#include "recomp/archives/rarc.h"
#include "recomp/core/file_providers.h"
#include "recomp/unused2/jmp_table.h"
#include "recomp/unused2/map_rebuild.h"
#include "recomp/unused2/restored.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using recomp::unused2::jmpFieldHash;

// Stores v big-endian, so 0x01020304 becomes 01 02 03 04. The buffer must already reach at + 4
// bytes, since nothing is appended.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// A placement table: name, path_name, create_name, access_name, then floats and integers.
Bytes table(std::mt19937& rng, uint32_t rows, const char* base) {
    const char* cols[] = {"name", "path_name", "create_name", "access_name", "string_arg0", "pos_x", "pos_y",
                          "pos_z", "room_no", "appear_flag", "disappear_flag", "coin", "bill", "gold"};
    // Five 32-byte strings and nine 4-byte words make a row of 196 bytes. A 16-byte header and 14
    // column records of 12 bytes put the first row at 184, so 40 rows need 8024 bytes.
    const uint32_t n = 14, rowSize = 5 * 32 + 9 * 4, dataOffset = 16 + 12 * n;
    Bytes b(dataOffset + rows * rowSize, 0);
    put32(b, 0, rows);
    put32(b, 4, n);
    put32(b, 8, dataOffset);
    put32(b, 12, rowSize);
    for (uint32_t i = 0; i < n; i++) {
        put32(b, 16 + 12 * i, jmpFieldHash(cols[i]));
        put32(b, 20 + 12 * i, 0xFFFFFFFF);
        // The strings lie at multiples of 32 and the words follow from 160: column 7, pos_z, gets
        // 160 + 4 * 2 = 168.
        const uint16_t off = uint16_t(i < 5 ? 32 * i : 160 + 4 * (i - 5));
        b[24 + 12 * i] = uint8_t(off >> 8);
        b[25 + 12 * i] = uint8_t(off);
        // The type byte has to agree with the order of cols: 1 for the five strings, 2 for the
        // three floats, 0 for the integers.
        b[27 + 12 * i] = i < 5 ? 1 : i < 8 ? 2 : 0;
    }
    for (uint32_t r = 0; r < rows; r++) {
        uint8_t* row = b.data() + dataOffset + r * rowSize;
        // Names repeat after 20 rows, so rows 3 and 23 share one. The longest stays well under 32
        // bytes, and the zero-filled buffer ends the string.
        const std::string name = std::string(base) + std::to_string(r % 20);
        std::memcpy(row, name.data(), name.size());
        std::memcpy(row + 32, "path_", 5);
        for (int i = 0; i < 3; i++) {
            // The cast to int comes before the subtraction because the generator's values are
            // unsigned; the result runs from -4000 to 3999.
            const float v = float(int(rng() % 8000) - 4000);
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            for (int k = 0; k < 4; k++) row[160 + 4 * i + k] = uint8_t(bits >> (24 - 8 * k));
        }
        // This is the low byte of the big-endian room_no word at 172, giving 0 to 69. The integer
        // columns after it stay zero.
        row[175] = uint8_t(rng() % 70);
    }
    return b;
}

// A room's model file: vertex positions as 16-bit fixed point with small steps, triangle index
// lists, zero padding and some incompressible texture noise.
Bytes model(std::mt19937& rng, size_t size) {
    Bytes b;
    // The position lives outside the loop, so each vertex run goes on from where the last one
    // ended.
    int16_t x = 0, y = 0, z = 0;
    while (b.size() < size) {
        switch (rng() % 6) {
        case 0:
            for (int i = 0; i < 512; i++) b.push_back(uint8_t(rng()));
            break;
        case 1:
            b.insert(b.end(), 256 + rng() % 512, 0);
            break;
        case 2:
            for (uint16_t i = 0; i < 300; i++) {
                // Neighbouring triangles share two corners: the list starts 0 1 2, 1 2 3, 2 3 4.
                const uint16_t v = uint16_t(i / 3 + (i % 3));
                b.push_back(uint8_t(v >> 8));
                b.push_back(uint8_t(v));
            }
            break;
        default:
            for (int i = 0; i < 300; i++) {
                x = int16_t(x + int(rng() % 5) - 2);
                y = int16_t(y + (i % 16 == 0 ? 8 : 0));
                z = int16_t(z + int(rng() % 3) - 1);
                for (int16_t v : {x, y, z}) {
                    b.push_back(uint8_t(uint16_t(v) >> 8));
                    b.push_back(uint8_t(v));
                }
            }
        }
    }
    // The last block usually overshoots, so it is cut to give exactly the size asked for.
    b.resize(size);
    return b;
}

Bytes mapArchive(size_t size) {
    // The fixed seed makes the archive the same on every run for a given size. Adding or
    // reordering tables changes the draws, and with them the room data.
    std::mt19937 rng(51);
    recomp::rarc::Archive a;
    a.nodes.push_back({"map2", {}});
    recomp::rarc::addFile(a, "jmp/characterinfo", table(rng, 40, "carvish"));
    recomp::rarc::addFile(a, "jmp/enemyinfo", table(rng, 300, "brivvo"));
    recomp::rarc::addFile(a, "jmp/observerinfo", table(rng, 400, "obs"));
    recomp::rarc::addFile(a, "jmp/brivvotable", table(rng, 30, "brivvo"));
    size_t total = 0;
    for (int room = 0; total < size; room++) {
        // The last room takes what is left: 1 MiB makes ten rooms of 96 KiB and one of 64 KiB. The
        // tables aren't counted, so the archive ends up larger than size.
        const size_t n = std::min<size_t>(size - total, 96 * 1024);
        recomp::rarc::addFile(a, "room/room_" + std::to_string(room) + ".bin", model(rng, n));
        total += n;
    }
    return recomp::rarc::write(a);
}

Bytes gDisc;
// Both low bits are set, so rebuild turns on the same two edits as the timed loop in main.
uint32_t gKey = 3;
uint32_t key() { return gKey; }
// The rebuild from the archive in memory (the program reads it from the disc first).
Bytes rebuild(uint32_t forKey) {
    recomp::rarc::Archive a;
    if (!recomp::rarc::parse(a, recomp::rarc::decompress(gDisc))) return {};
    recomp::unused2::editMapArchive2(a, (forKey & 1) != 0, (forKey & 2) != 0);
    return recomp::unused2::compressYay0(recomp::rarc::write(a));
}

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main() {
    std::printf("Yay0 compression of synthetic map archives\n");
    for (size_t mib : {1, 2, 4, 8}) {
        const Bytes raw = mapArchive(mib << 20);
        const auto t = std::chrono::steady_clock::now();
        const Bytes z = recomp::unused2::compressYay0(raw);
        const double ms = msSince(t);
        const bool same = recomp::rarc::decodeYay0(z) == raw;
        // Bytes / 1000 / ms equals millions of bytes per second: 1048576 bytes in 20 ms are 52.4
        // MB/s. The ratio is compressed over raw size, so lower is better.
        std::printf("  %zu MiB: %.1f MB/s, ratio %.3f (%zu -> %zu bytes)%s\n", mib, double(raw.size()) / 1e3 / ms,
                    double(z.size()) / double(raw.size()), raw.size(), z.size(), same ? "" : "  ROUND TRIP FAILED");
    }

    const Bytes disc = recomp::unused2::compressYay0(mapArchive(4u << 20));
    double best = 1e9;
    for (int run = 0; run < 3; run++) {
        const auto t = std::chrono::steady_clock::now();
        recomp::rarc::Archive a;
        if (!recomp::rarc::parse(a, recomp::rarc::decompress(disc))) return 1;
        // The editors' log lines are not figures.
        std::fflush(stdout);
        // The flush above sends earlier text to the real stdout before descriptor 1 is switched.
        // The flush after the edit must come before the switch back, or buffered log lines would
        // appear among the figures.
        const int kept = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        recomp::unused2::editMapArchive2(a, true, true);
        std::fflush(stdout);
        dup2(kept, 1);
        close(null);
        close(kept);
        const Bytes out = recomp::unused2::compressYay0(recomp::rarc::write(a));
        best = std::min(best, msSince(t));
        if (out.empty()) return 1;
    }
    std::printf("map2 rebuild of a 4 MiB archive: %.1f ms (goal under 33 ms, one game frame)\n", best);

    // The frame step starts the rebuild on a worker when the options change; the game's open at
    // the next map load then only takes the bytes.
    gDisc = disc;
    recomp::unused2::installRebuiltFileProvider();
    recomp::unused2::testing::setRebuiltCallbacks(0, &key, &rebuild);
    std::fflush(stdout);
    // The redirection spans the build ahead, the pause and the open, because rebuild runs the same
    // editors and may log at a moment this thread doesn't control.
    const int kept = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    recomp::unused2::prebuildRebuiltFiles();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the map load comes later
    const auto t = std::chrono::steady_clock::now();
    const int32_t handle = recomp::unused2::serveRebuiltFile("/Map/map2.szp");
    // From here on this local hides the open() function, so /dev/null has to be opened before it.
    // The time is taken before stdout is restored, which keeps that work out of the figure.
    const double open = msSince(t);
    std::fflush(stdout);
    dup2(kept, 1);
    close(null);
    close(kept);
    std::printf("game thread at the open after the frame step's build ahead: %.2f ms (handle %08X)\n", open,
                static_cast<uint32_t>(handle));
    return 0;
}
