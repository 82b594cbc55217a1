// Prints Yaz0 and Yay0 encode and decode throughput and the compression ratio on a
// synthetic 16 MiB corpus shaped like game resources.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "recomp/archives/rarc.h"
#include "setup/archive_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Blocks of script text, big-endian vertex data with small steps, index lists,
// zero padding and incompressible texture noise.
Bytes makeCorpus(size_t size) {
    // The fixed seed gives the same choice of blocks on each run, so ratios and speeds can be
    // compared between runs.
    std::mt19937 rng(2024);
    Bytes out;
    // The loop below stops only after a whole block, so the data can pass `size`. The longest
    // block is the vertex one, 3000 * 12 = 36000 bytes, so the 65536 spare bytes keep the vector
    // from reallocating.
    out.reserve(size + 65536);
    const char* words[] = {"<CASE>", "\"back\"", "<MSG>", "<END>", "korvath", "the", "lab", "door", "\r\n"};
    while (out.size() < size) {
        switch (rng() % 5) {
        case 0:
            for (int i = 0; i < 2000; ++i) {
                const char* w = words[rng() % 9];
                out.insert(out.end(), w, w + std::strlen(w));
                out.push_back(' ');
            }
            break;
        case 1: {
            float x = 0, y = 0, z = 0;
            for (int i = 0; i < 3000; ++i) {
                // A step of -0.75 to 0.75 in quarters. The remainder becomes an int before 3 is
                // taken off, as an unsigned value would wrap instead of going negative.
                x += float(int(rng() % 7) - 3) * 0.25f;
                y += 0.5f;
                z = std::sin(float(i) * 0.01f) * 100.0f;
                for (float v : {x, y, z}) {
                    uint32_t bits;
                    std::memcpy(&bits, &v, 4);
                    // Top byte first: 1.0f, which is 0x3F800000, goes out as 3F 80 00 00.
                    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(bits >> s));
                }
            }
            break;
        }
        case 2:
            for (int i = 0; i < 8000; ++i) {
                // Each base value serves three entries and the noise adds 0 to 3, so the high byte
                // rarely changes. The largest index, 2666 + 3, fits 16 bits.
                uint16_t idx = uint16_t(i / 3 + rng() % 4);
                out.push_back(uint8_t(idx >> 8));
                out.push_back(uint8_t(idx));
            }
            break;
        case 3:
            out.insert(out.end(), 4096 + rng() % 8192, 0);
            break;
        default:
            for (int i = 0; i < 12000; ++i) out.push_back(uint8_t(rng()));
            break;
        }
    }
    // Cuts the last block off at exactly `size` bytes.
    out.resize(size);
    return out;
}

// Best of `repeat` timed runs after one untimed run, so the allocator's first-touch
// page faults of a fresh 16 MiB buffer are not counted as decoder time.
double seconds(const std::function<void()>& f, int repeat) {
    f();
    double best = 1e30;
    for (int i = 0; i < repeat; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const size_t size = 16u << 20;
    const Bytes corpus = makeCorpus(size);
    const double mb = double(size) / (1 << 20);
    std::printf("corpus: %.0f MiB synthetic resource data\n", mb);

    // One row per format: a single encoder makes the stream that both decoders read.
    struct Format {
        const char* name;
        Bytes (*encode)(std::span<const uint8_t>);
        Bytes (*runtimeDecode)(std::span<const uint8_t>);
        Bytes (*setupDecode)(std::span<const uint8_t>);
    };
    const Format formats[] = {
        {"Yaz0", recomp::rarc::encodeYaz0, recomp::rarc::decodeYaz0, setup::decodeYaz0},
        {"Yay0", recomp::rarc::encodeYay0, recomp::rarc::decodeYay0, setup::decodeYay0},
    };
    int status = 0;
    for (const Format& f : formats) {
        Bytes packed;
        const double enc = seconds([&] { packed = f.encode(corpus); }, 2);
        Bytes a, b;
        const double dec = seconds([&] { a = f.runtimeDecode(packed); }, 3);
        const double decChecked = seconds([&] { b = f.setupDecode(packed); }, 3);
        // Compared outside the timed calls. A mismatch sets the exit status, but the figures are
        // still printed and the next format still runs.
        if (a != corpus || b != corpus) {
            std::printf("%s: round trip FAILED\n", f.name);
            status = 1;
        }
        // The ratio is packed size over original size, so lower is better: 4 MiB from the 16 MiB
        // corpus prints 0.250. Both speeds count unpacked bytes.
        std::printf("%s: encode %.1f MB/s, ratio %.3f (%zu -> %zu bytes), decode %.1f MB/s (runtime), %.1f MB/s (setup)\n",
                    f.name, mb / enc, double(packed.size()) / double(size), size, packed.size(), mb / dec,
                    mb / decChecked);
    }
    Bytes wrapped;
    const double wrap = seconds([&] { wrapped = recomp::rarc::wrapYay0(corpus); }, 3);
    // The decoded buffer is a temporary, so freeing it is part of the timed call.
    const double unwrap = seconds([&] { (void)recomp::rarc::decodeYay0(wrapped); }, 3);
    std::printf("Yay0 stored: wrap %.1f MB/s, decode %.1f MB/s\n", mb / wrap, mb / unwrap);
    return status;
}
