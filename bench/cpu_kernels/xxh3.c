/* [integer] XXH3 (64-bit, seeded) from the system's xxHash header, its portable scalar
 * code on every side: long inputs at every alignment, whose accumulate loop over eight
 * 64-bit lanes is the hot part, and short keys of every length up to 240 bytes. */
#include <string.h>
/* The kernels are built without the compiler's own memcpy: the header's 8-byte reads
 * would become calls. */
#define memcpy __builtin_memcpy
#define XXH_INLINE_ALL
#define XXH_VECTOR 0 /* XXH_SCALAR */
#include <xxhash.h>

#include "kernels.h"

static unsigned char xx_data[16384 + 64];

u32 k_xxh3(u32 rounds) {
    u32 s = 37, h = 0;
    for (u32 i = 0; i < sizeof xx_data; i++) xx_data[i] = (unsigned char)((s = s * 1664525u + 1013904223u) >> 24);
    for (u32 r = 0; r < rounds; r++) {
        XXH64_hash_t v = XXH3_64bits_withSeed(xx_data + (r & 15), 16384 - (r & 31), h);
        h = h * 31 + (u32)(v >> 32) + (u32)v;
        for (u32 k = 0; k <= 240; k += 7) {
            v = XXH3_64bits_withSeed(xx_data + k * 41 % 4096, k, h);
            h = h * 31 + (u32)(v >> 32) + (u32)v;
        }
    }
    return h;
}
