// Finds the last nine bytes of a buffer whose FNV-1a 64 must equal a given hash, so that tests can
// hold texels that the outfit table knows by hash. FNV-1a's steps are invertible: the last four bytes
// are walked back from the hash (2^24 states, each free in its low byte), the four before them forward
// from the prefix (2^32 states), and the two sets meet in about one state; the byte before them varies
// the prefix until they do. Takes a minute or two on three cores.
//
//   tk_fnv_suffix HASH PREFIX_HEX   ->   prints the nine bytes in hexadecimal
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kPrime = 0x100000001B3ull;
constexpr uint64_t kBasis = 0xCBF29CE484222325ull;

uint64_t inverse(uint64_t a) {
    uint64_t x = a; // Newton's iteration: each step doubles the correct low bits
    for (int i = 0; i < 6; i++) x *= 2 - a * x;
    return x;
}

uint64_t step(uint64_t h, uint8_t b) { return (h ^ b) * kPrime; }

struct Found {
    bool ok = false;
    uint8_t bytes[8];
};

// The four bytes after `start`, then four more, that take `start` to `target`.
Found meet(uint64_t start, uint64_t target, unsigned threads) {
    const uint64_t inv = inverse(kPrime);
    const uint64_t w = target * inv;
    // Backward: the high 56 bits of the state before the last four bytes, for each choice of the last three.
    std::vector<uint64_t> keys;
    keys.reserve(1u << 24);
    for (uint32_t c = 0; c < (1u << 24); c++) {
        uint64_t v = w ^ (c & 0xFF);
        v = (v * inv) ^ ((c >> 8) & 0xFF);
        v = (v * inv) ^ (c >> 16);
        keys.push_back((v * inv) >> 8);
    }
    std::vector<uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    constexpr int kBits = 30;
    std::vector<uint64_t> bitmap(size_t{1} << (kBits - 6));
    for (uint64_t k : sorted) bitmap[(k & ((1ull << kBits) - 1)) >> 6] |= 1ull << (k & 63);

    std::atomic<bool> done{false};
    std::mutex mu;
    uint64_t hit = 0;
    uint32_t hitForward = 0;
    std::vector<std::thread> pool;
    std::atomic<uint32_t> next{0};
    for (unsigned t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            for (uint32_t c1; !done && (c1 = next++) < 256;) {
                const uint64_t a1 = step(start, static_cast<uint8_t>(c1));
                for (uint32_t c2 = 0; c2 < 256; c2++) {
                    const uint64_t a2 = step(a1, static_cast<uint8_t>(c2));
                    for (uint32_t c3 = 0; c3 < 256; c3++) {
                        const uint64_t a3 = step(a2, static_cast<uint8_t>(c3));
                        for (uint32_t c4 = 0; c4 < 256; c4++) {
                            const uint64_t u = step(a3, static_cast<uint8_t>(c4));
                            const uint64_t k = u >> 8;
                            if (!(bitmap[(k & ((1ull << kBits) - 1)) >> 6] >> (k & 63) & 1)) continue;
                            if (!std::binary_search(sorted.begin(), sorted.end(), k)) continue;
                            std::lock_guard<std::mutex> g(mu);
                            if (!done) {
                                done = true;
                                hit = u;
                                hitForward = c1 | c2 << 8 | c3 << 16 | c4 << 24;
                            }
                        }
                    }
                }
            }
        });
    }
    for (std::thread& t : pool) t.join();
    Found f;
    if (!done) return f;
    for (uint32_t c = 0; c < (1u << 24); c++) {
        if (keys[c] != hit >> 8) continue;
        uint64_t v = w ^ (c & 0xFF);
        v = (v * inv) ^ ((c >> 8) & 0xFF);
        v = (v * inv) ^ (c >> 16);
        const uint64_t x = v * inv; // the state before the fifth byte, but for its low byte
        for (int i = 0; i < 4; i++) f.bytes[i] = static_cast<uint8_t>(hitForward >> (8 * i));
        f.bytes[4] = static_cast<uint8_t>((x ^ hit) & 0xFF);
        f.bytes[5] = static_cast<uint8_t>(c >> 16);
        f.bytes[6] = static_cast<uint8_t>(c >> 8);
        f.bytes[7] = static_cast<uint8_t>(c);
        f.ok = true;
        return f;
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tk_fnv_suffix HASH PREFIX_HEX\n");
        return 2;
    }
    const uint64_t target = std::strtoull(argv[1], nullptr, 16);
    const std::string hex = argv[2];
    uint64_t h = kBasis;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) h = step(h, static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    for (uint32_t tweak = 0; tweak < 256; tweak++) {
        const Found f = meet(step(h, static_cast<uint8_t>(tweak)), target, 3);
        if (!f.ok) {
            std::fprintf(stderr, "no meeting after byte %02x\n", tweak);
            continue;
        }
        uint64_t check = step(h, static_cast<uint8_t>(tweak));
        for (uint8_t b : f.bytes) check = step(check, b);
        if (check != target) {
            std::fprintf(stderr, "internal error: %016llx\n", static_cast<unsigned long long>(check));
            return 1;
        }
        std::printf("%02x", tweak);
        for (uint8_t b : f.bytes) std::printf("%02x", b);
        std::printf("\n");
        return 0;
    }
    return 1;
}
