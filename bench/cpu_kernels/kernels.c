/* CPU kernels of the recompiled-code benchmark, built natively, for PowerPC to be
 * recompiled, and for PowerPC under qemu-ppc. Each returns a checksum of its work. */
#include "kernels.h"

typedef unsigned char u8;
typedef int s32;

/* A linear congruential generator modulo 2^32. Its lowest bits repeat after very short cycles, so
   the bottom eight are dropped and callers get 0 to 0xFFFFFF. The caller owns the state, which
   makes each kernel's data the same on every run. */
static u32 rng(u32* s) {
    *s = *s * 1664525u + 1013904223u;
    return *s >> 8;
}

/* [integer] CRC-32, bytewise with a table. */
static u32 crc_table[256];
static u8 crc_data[65536];
u32 k_crc(u32 rounds) {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        /* Eight single-bit steps of the reflected polynomial. For i = 128, seven shifts bring the
           set bit down to 1 and the eighth leaves 0xEDB88320. */
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
    u32 s = 1;
    for (u32 i = 0; i < sizeof crc_data; i++) crc_data[i] = (u8)rng(&s);
    u32 crc = 0;
    for (u32 r = 0; r < rounds; r++) {
        /* This inversion cancels the one that ended the previous round, so the result is the CRC
           of the data repeated `rounds` times. */
        crc = ~crc;
        for (u32 i = 0; i < sizeof crc_data; i++) crc = crc_table[(crc ^ crc_data[i]) & 0xFF] ^ (crc >> 8);
        crc = ~crc;
    }
    return crc;
}

/* [integer] Sort: quicksort with an insertion-sort finish. */
static s32 sort_data[50000];
static void isort(s32* a, int n) {
    for (int i = 1; i < n; i++) {
        s32 v = a[i];
        int j = i - 1;
        while (j >= 0 && a[j] > v) a[j + 1] = a[j], j--;
        a[j + 1] = v;
    }
}
/* Sorts in place. It recurses into the smaller part and loops on the larger, so each nested call
   gets at most half the elements and 50000 of them need only about 12 levels of stack. Runs of 16
   or fewer are left to isort. */
static void qsort_(s32* a, int n) {
    while (n > 16) {
        /* The pivot is copied because the swaps may move its element. Both scans stop at values
           equal to it, so they need no bounds check: the pivot itself stops the first scans, and
           elements already swapped stop the later ones. */
        s32 p = a[n / 2];
        int i = 0, j = n - 1;
        while (i <= j) {
            while (a[i] < p) i++;
            while (a[j] > p) j--;
            if (i <= j) {
                s32 t = a[i];
                a[i++] = a[j];
                a[j--] = t;
            }
        }
        /* Now a[0..j] holds values up to p and a[i..n-1] values from p upwards. If an element lies
           between them, it equals p and is already in place. */
        if (j + 1 < n - i) {
            qsort_(a, j + 1);
            a += i, n -= i;
        } else {
            qsort_(a + i, n - i);
            n = j + 1;
        }
    }
    isort(a, n);
}
u32 k_sort(u32 rounds) {
    u32 h = 0, s = 7;
    for (u32 r = 0; r < rounds; r++) {
        /* The values run from -0x400000 to 0xBFFFFF, so the comparisons must be signed. The state
           carries over, which gives each round new numbers. */
        for (int i = 0; i < 50000; i++) sort_data[i] = (s32)rng(&s) - 0x400000;
        qsort_(sort_data, 50000);
        /* Samples every 97th element, so the checksum depends on the order as well as the values. */
        for (int i = 0; i < 50000; i += 97) h = h * 31 + (u32)sort_data[i];
    }
    return h;
}

/* [integer] Hash table: open addressing, inserts, lookups and deletions. */
#define HT_SIZE 16384
static u32 ht_keys[HT_SIZE], ht_vals[HT_SIZE];
u32 k_hash(u32 rounds) {
    u32 h = 0, s = 3;
    for (u32 r = 0; r < rounds; r++) {
        /* A key of 0 marks an empty slot. The values need no clearing, as one is read only where a
           key was stored along with it. */
        for (int i = 0; i < HT_SIZE; i++) ht_keys[i] = 0;
        for (int i = 0; i < HT_SIZE * 3 / 4; i++) {
            /* Setting the low bit keeps a key from being 0. The shift by 18 leaves 14 bits, a slot
               from 0 to 16383, so it must change together with HT_SIZE. At most three quarters of
               the slots fill, so a probe always reaches an empty one. A repeated key overwrites
               its earlier value. */
            u32 k = rng(&s) | 1, slot = (k * 2654435761u) >> 18;
            while (ht_keys[slot] && ht_keys[slot] != k) slot = (slot + 1) & (HT_SIZE - 1);
            ht_keys[slot] = k;
            ht_vals[slot] = (u32)i;
        }
        /* Lookups draw from their own state, so they do not affect the keys of the next round. */
        u32 s2 = s ^ 0x5555;
        for (int i = 0; i < HT_SIZE * 2; i++) {
            /* Even turns look up what a slot holds, an empty slot giving key 1; odd turns look up
               a random key. A miss adds 1 to the sum. */
            u32 k = (i & 1 ? rng(&s2) : ht_keys[(u32)i * 7 & (HT_SIZE - 1)]) | 1, slot = (k * 2654435761u) >> 18;
            while (ht_keys[slot] && ht_keys[slot] != k) slot = (slot + 1) & (HT_SIZE - 1);
            h += ht_keys[slot] ? ht_vals[slot] : 1;
        }
    }
    return h;
}

/* [integer] LZ decompression of a stream the kernel compresses first (LZ77: a flag
 * byte per 8 items, matches of 12-bit distance and 4-bit length). */
static u8 lz_src[32768], lz_comp[40000], lz_out[32768];
static u32 lz_compress(void) {
    u32 s = 11;
    /* About four bytes in seven are a letter that changes every 13 positions and the rest are
       noise, so the stream mixes matches and literals. */
    for (u32 i = 0; i < sizeof lz_src; i++) lz_src[i] = (u8)(rng(&s) % 7 < 4 ? 'a' + (i / 13) % 5 : rng(&s));
    u32 in = 0, out = 0;
    while (in < sizeof lz_src) {
        /* The flag byte comes before its items but is known only after them, so its place is
           reserved here and filled at the end of the group. */
        u32 flagPos = out++;
        u8 flags = 0;
        for (int bit = 0; bit < 8 && in < sizeof lz_src; bit++) {
            u32 best = 0, bestDist = 0;
            /* Only distances up to 16 are tried. A match may run past `in` into the bytes it is
               producing, so its length can exceed its distance. */
            for (u32 d = 1; d <= 16 && d <= in; d++) {
                u32 l = 0;
                while (l < 18 && in + l < sizeof lz_src && lz_src[in + l] == lz_src[in + l - d]) l++;
                if (l > best) best = l, bestDist = d;
            }
            /* A match takes two bytes, so one shorter than 3 saves nothing. Storing the length
               less 3 lets four bits hold 3 to 18. */
            if (best >= 3) {
                flags |= (u8)(1 << bit);
                /* For distance 13 and length 18 the two bytes are 0x0F and 0x0C; the decoder reads
                   back 15 + 3 = 18 and 12 + 1 = 13. */
                lz_comp[out++] = (u8)((bestDist - 1) >> 4 << 4 | (best - 3));
                lz_comp[out++] = (u8)((bestDist - 1) & 15);
                in += best;
            } else {
                lz_comp[out++] = lz_src[in++];
            }
        }
        lz_comp[flagPos] = flags;
    }
    return out;
}
u32 k_lz(u32 rounds) {
    u32 size = lz_compress(), h = 0;
    for (u32 r = 0; r < rounds; r++) {
        u32 in = 0, out = 0;
        while (in < size) {
            u8 flags = lz_comp[in++];
            for (int bit = 0; bit < 8 && in < size; bit++) {
                if (flags & (1 << bit)) {
                    /* Both fields are read before `in` moves on. The copy must go forward one byte
                       at a time: when the distance is shorter than the length, it reads bytes that
                       it has just written. */
                    u32 len = (lz_comp[in] & 15u) + 3, dist = ((u32)(lz_comp[in] >> 4) << 4 | lz_comp[in + 1]) + 1;
                    in += 2;
                    while (len--) lz_out[out] = lz_out[out - dist], out++;
                } else {
                    lz_out[out++] = lz_comp[in++];
                }
            }
        }
        for (u32 i = 0; i < out; i += 61) h = h * 33 + lz_out[i];
        h += out;
    }
    return h;
}

/* [integer] Hashing of little-endian words (xxHash32's rounds), which the console's
 * compiler reads with byte-reversed loads: long buffers at every alignment and short
 * keys. */
#define XP1 2654435761u
#define XP2 2246822519u
#define XP3 3266489917u
#define XP4 668265263u
#define XP5 374761393u
/* r must be 1 to 31, as a shift by 32 is undefined. */
static u32 rotl32(u32 x, int r) { return x << r | x >> (32 - r); }
/* Built from single bytes, so it works at any alignment and gives the same value on hosts of
   either byte order. */
static u32 le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static u32 lehash(const u8* p, u32 len, u32 seed) {
    u32 h, blocks = len / 16;
    if (blocks) {
        u32 v1 = seed + XP1 + XP2, v2 = seed + XP2, v3 = seed, v4 = seed - XP1;
        for (u32 i = 0; i < blocks; i++, p += 16) {
            v1 = rotl32(v1 + le32(p) * XP2, 13) * XP1;
            v2 = rotl32(v2 + le32(p + 4) * XP2, 13) * XP1;
            v3 = rotl32(v3 + le32(p + 8) * XP2, 13) * XP1;
            v4 = rotl32(v4 + le32(p + 12) * XP2, 13) * XP1;
        }
        h = rotl32(v1, 1) + rotl32(v2, 7) + rotl32(v3, 12) + rotl32(v4, 18);
    } else {
        h = seed + XP5;
    }
    h += len;
    /* p already stands after the 16-byte blocks. A length of 47 is two blocks, three words here
       and three single bytes below. */
    for (u32 i = 0, words = len % 16 / 4; i < words; i++, p += 4) h = rotl32(h + le32(p) * XP3, 17) * XP4;
    for (u32 i = 0, bytes = len % 4; i < bytes; i++) h = rotl32(h + p[i] * XP5, 11) * XP1;
    h ^= h >> 15;
    h *= XP2;
    h ^= h >> 13;
    h *= XP3;
    return h ^ h >> 16;
}
static u8 lh_data[16384 + 64];
u32 k_lehash(u32 rounds) {
    u32 s = 17, h = 0;
    for (u32 i = 0; i < sizeof lh_data; i++) lh_data[i] = (u8)rng(&s);
    for (u32 r = 0; r < rounds; r++) {
        /* r & 31 is never less than r & 15, so the range ends within the first 16384 bytes. The
           changing length also exercises the word and byte tails, and h chains the rounds as the
           seed. */
        h = lehash(lh_data + (r & 15), 16384 - (r & 31), h);
        /* Keys of 0 to 47 bytes; the step of 41 moves the start through every alignment. */
        for (u32 k = 0; k < 48; k++) h += lehash(lh_data + k * 41, k, h);
    }
    return h;
}

/* [integer] Lanes of 64-bit sums, each fed its own little-endian word and its
 * neighbour's (XXH3's accumulate loop): the neighbour's offset, (lane ^ 1) * 8, is a
 * shifted xor of the lane number, which must keep the loop's direct copy. */
typedef unsigned long long u64;
static u64 le64(const u8* p) { return (u64)le32(p) | (u64)le32(p + 4) << 32; }
/* The eight spare data bytes cover the shifted start in k_lanes: the last block ends at 8128 + 7 +
   64 = 8199. */
static u8 ln_data[8192 + 8], ln_key[192];
static void ln_round(u64* acc, const u8* in, const u8* key) {
    for (u32 lane = 0; lane < 8; lane++) {
        const u64 v = le64(in + 8 * lane), k = v ^ le64(key + 8 * lane);
        acc[lane ^ 1] += v;
        /* Widening one half first keeps the full 64-bit product of the low and high halves. */
        acc[lane] += (u64)(u32)k * (u32)(k >> 32);
    }
}
u32 k_lanes(u32 rounds) {
    u32 s = 31, h = 0;
    for (u32 i = 0; i < sizeof ln_data; i++) ln_data[i] = (u8)rng(&s);
    for (u32 i = 0; i < sizeof ln_key; i++) ln_key[i] = (u8)rng(&s);
    u64 acc[8];
    for (int i = 0; i < 8; i++) acc[i] = (u64)rng(&s) << 32 | rng(&s);
    /* The key offset goes through 0, 8 ... 120 and starts again every 16 blocks, so the furthest
       read ends at byte 184 of 192. */
    for (u32 r = 0; r < rounds; r++)
        for (u32 b = 0; b < 8192; b += 64) ln_round(acc, ln_data + b + (r & 7), ln_key + b / 64 % 16 * 8);
    for (int i = 0; i < 8; i++) h = h * 31 + (u32)(acc[i] >> 32) + (u32)acc[i];
    return h;
}

/* [integer] A compression over 64-bit state (SHA-512's rounds, with constants of its
 * own): more live state than the 32-bit processor has registers, which the compiler
 * keeps on the stack. */
static u64 ror64(u64 x, int r) { return x >> r | x << (64 - r); }
static u64 be64(const u8* p) {
    return (u64)p[0] << 56 | (u64)p[1] << 48 | (u64)p[2] << 40 | (u64)p[3] << 32 | (u64)p[4] << 24 | (u64)p[5] << 16 |
           (u64)p[6] << 8 | p[7];
}
static u64 sh_k[80];
static u8 sh_data[4096];
#define SH_S0(x) (ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39))
#define SH_S1(x) (ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41))
#define SH_s0(x) (ror64(x, 1) ^ ror64(x, 8) ^ (x >> 7))
#define SH_s1(x) (ror64(x, 19) ^ ror64(x, 61) ^ (x >> 6))
/* Uses w and j from the enclosing function. From the second pass on, w is a ring of 16 words: w[i]
   still holds the word from 16 rounds ago, and i + 14, i + 9 and i + 1 reach those from 2, 7 and
   15 rounds ago. Only d and h change. */
#define SH_ROUND(a, b, c, d, e, f, g, h, i)                                                      \
    do {                                                                                         \
        if (j) w[i] += SH_s1(w[(i + 14) & 15]) + w[(i + 9) & 15] + SH_s0(w[(i + 1) & 15]);      \
        u64 t1 = h + SH_S1(e) + ((e & f) ^ (~e & g)) + sh_k[j + i] + w[i];                       \
        d += t1;                                                                                 \
        h = t1 + SH_S0(a) + ((a & b) ^ (a & c) ^ (b & c));                                       \
    } while (0)
static void sh_compress(u64* st, const u8* block) {
    u64 w[16];
    u64 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 16; i++) w[i] = be64(block + 8 * i);
    for (int j = 0; j < 80; j += 16) {
        /* Each call shifts the names by one place instead of moving eight values. After 16 rounds
           they are back in their first order, so the loop can repeat the same calls. */
        SH_ROUND(a, b, c, d, e, f, g, h, 0); SH_ROUND(h, a, b, c, d, e, f, g, 1);
        SH_ROUND(g, h, a, b, c, d, e, f, 2); SH_ROUND(f, g, h, a, b, c, d, e, 3);
        SH_ROUND(e, f, g, h, a, b, c, d, 4); SH_ROUND(d, e, f, g, h, a, b, c, 5);
        SH_ROUND(c, d, e, f, g, h, a, b, 6); SH_ROUND(b, c, d, e, f, g, h, a, 7);
        SH_ROUND(a, b, c, d, e, f, g, h, 8); SH_ROUND(h, a, b, c, d, e, f, g, 9);
        SH_ROUND(g, h, a, b, c, d, e, f, 10); SH_ROUND(f, g, h, a, b, c, d, e, 11);
        SH_ROUND(e, f, g, h, a, b, c, d, 12); SH_ROUND(d, e, f, g, h, a, b, c, 13);
        SH_ROUND(c, d, e, f, g, h, a, b, 14); SH_ROUND(b, c, d, e, f, g, h, a, 15);
    }
    /* Adds the result to the state it started from, which chains each block to the one before. */
    st[0] += a, st[1] += b, st[2] += c, st[3] += d, st[4] += e, st[5] += f, st[6] += g, st[7] += h;
}
u32 k_sha64(u32 rounds) {
    u32 s = 23;
    for (int i = 0; i < 80; i++) sh_k[i] = (u64)rng(&s) << 40 ^ (u64)rng(&s) << 20 ^ rng(&s);
    for (u32 i = 0; i < sizeof sh_data; i++) sh_data[i] = (u8)rng(&s);
    u64 st[8];
    for (int i = 0; i < 8; i++) st[i] = sh_k[79 - i];
    for (u32 r = 0; r < rounds; r++)
        for (u32 b = 0; b < sizeof sh_data; b += 128) sh_compress(st, sh_data + b);
    u32 h = 0;
    for (int i = 0; i < 8; i++) h = h * 31 + (u32)(st[i] >> 32) + (u32)st[i];
    return h;
}

/* Gives the bit pattern of the float, so even a difference in its last bit changes a checksum. */
static u32 fbits(float f) {
    union { float f; u32 u; } v = {f};
    return v.u;
}

/* [float] Matrix multiply, 48x48 singles. */
#define MN 48
static float ma[MN * MN], mb[MN * MN], mc[MN * MN];
u32 k_matmul(u32 rounds) {
    u32 s = 5;
    /* ma gets values from -1 up to just under 1 and mb from 0 up to just under 1. They are 16-bit
       fractions, which a single holds exactly. */
    for (int i = 0; i < MN * MN; i++) ma[i] = (float)(s32)(rng(&s) & 0xFFFF) / 32768.0f - 1.0f, mb[i] = (float)(s32)(rng(&s) & 0xFFFF) / 65536.0f;
    u32 h = 0;
    for (u32 r = 0; r < rounds; r++) {
        for (int i = 0; i < MN; i++)
            for (int j = 0; j < MN; j++) {
                float acc = 0;
                /* Float sums depend on their order, so changing the order of this loop can change
                   the checksum. */
                for (int k = 0; k < MN; k++) acc += ma[i * MN + k] * mb[k * MN + j];
                mc[i * MN + j] = acc;
            }
        h = h * 31 + fbits(mc[r % (MN * MN)]);
        /* Feeds one result back into the input, so that later rounds do not repeat the same
           product. */
        ma[r % (MN * MN)] = mc[(r * 7) % (MN * MN)] * 0.5f;
    }
    return h;
}

/* [float] N-body: gravity between 64 bodies, reciprocal square root by Newton steps. */
#define NB 64
static float px[NB], py[NB], pz[NB], vx[NB], vy[NB], vz[NB];
static float rsqrt_(float x) {
    union { float f; u32 u; } v = {x};
    /* Halving the bits roughly halves the exponent, which gives a first guess at 1/sqrt(x) for
       positive x. Each Newton step below then sharpens it. */
    v.u = 0x5F3759DFu - (v.u >> 1);
    float y = v.f;
    y = y * (1.5f - 0.5f * x * y * y);
    y = y * (1.5f - 0.5f * x * y * y);
    return y;
}
u32 k_nbody(u32 steps) {
    u32 s = 9;
    for (int i = 0; i < NB; i++) {
        px[i] = (float)(rng(&s) & 1023) - 512, py[i] = (float)(rng(&s) & 1023) - 512, pz[i] = (float)(rng(&s) & 1023) - 512;
        vx[i] = vy[i] = vz[i] = 0;
    }
    for (u32 t = 0; t < steps; t++) {
        for (int i = 0; i < NB; i++) {
            float ax = 0, ay = 0, az = 0;
            for (int j = 0; j < NB; j++) {
                float dx = px[j] - px[i], dy = py[j] - py[i], dz = pz[j] - pz[i];
                /* The added 1 keeps d2 above zero, so i == j needs no test: its differences are 0
                   and it adds no force. */
                float d2 = dx * dx + dy * dy + dz * dz + 1.0f;
                float inv = rsqrt_(d2);
                float f = inv * inv * inv;
                ax += dx * f, ay += dy * f, az += dz * f;
            }
            vx[i] += ax * 0.01f, vy[i] += ay * 0.01f, vz[i] += az * 0.01f;
        }
        /* Positions move only after all velocities are updated, so every body feels the forces of
           the same moment. */
        for (int i = 0; i < NB; i++) px[i] += vx[i], py[i] += vy[i], pz[i] += vz[i];
    }
    u32 h = 0;
    for (int i = 0; i < NB; i++) h = h * 31 + fbits(px[i]) + fbits(vy[i]);
    return h;
}

/* [float] A small rasteriser: triangles by edge functions into a 160x120 buffer,
 * with interpolated colour. */
#define RW 160
#define RH 120
static u32 fb[RW * RH];
/* Twice the signed area of the triangle a, b, (x, y); the sign tells the side of the edge. From
   (0,0) to (10,0), the point (0,5) gives 50. */
static float edge(float ax, float ay, float bx, float by, float x, float y) { return (bx - ax) * (y - ay) - (by - ay) * (x - ax); }
u32 k_raster(u32 tris) {
    u32 s = 13;
    for (int i = 0; i < RW * RH; i++) fb[i] = 0;
    for (u32 t = 0; t < tris; t++) {
        float x0 = (float)(rng(&s) % RW), y0 = (float)(rng(&s) % RH);
        float x1 = (float)(rng(&s) % RW), y1 = (float)(rng(&s) % RH);
        float x2 = (float)(rng(&s) % RW), y2 = (float)(rng(&s) % RH);
        float area = edge(x0, y0, x1, y1, x2, y2);
        /* A triangle without area covers nothing and would make the reciprocal below infinite. */
        if (area == 0) continue;
        /* Swapping two corners reverses the winding, so that a point inside has three weights of
           zero or more. */
        if (area < 0) {
            float tx = x1, ty = y1;
            x1 = x2, y1 = y2, x2 = tx, y2 = ty;
            area = -area;
        }
        float inv = 1.0f / area;
        /* Corners are whole numbers inside the buffer, so this box needs no clipping. */
        int minx = (int)(x0 < x1 ? (x0 < x2 ? x0 : x2) : (x1 < x2 ? x1 : x2));
        int maxx = (int)(x0 > x1 ? (x0 > x2 ? x0 : x2) : (x1 > x2 ? x1 : x2));
        int miny = (int)(y0 < y1 ? (y0 < y2 ? y0 : y2) : (y1 < y2 ? y1 : y2));
        int maxy = (int)(y0 > y1 ? (y0 > y2 ? y0 : y2) : (y1 > y2 ? y1 : y2));
        for (int y = miny; y <= maxy; y++)
            for (int x = minx; x <= maxx; x++) {
                float px_ = (float)x + 0.5f, py_ = (float)y + 0.5f;
                float w0 = edge(x1, y1, x2, y2, px_, py_), w1 = edge(x2, y2, x0, y0, px_, py_), w2 = edge(x0, y0, x1, y1, px_, py_);
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                /* The three weights add up to `area`, so `inv` scales them to shares of 1. A share
                   of one half becomes 127, as the cast truncates. */
                u32 r = (u32)(w0 * inv * 255.0f), g = (u32)(w1 * inv * 255.0f), b = (u32)(w2 * inv * 255.0f);
                /* There is no depth test: a later triangle overwrites an earlier one. */
                fb[y * RW + x] = r << 16 | g << 8 | b;
            }
    }
    u32 h = 0;
    for (int i = 0; i < RW * RH; i++) h = h * 31 + fb[i];
    return h;
}
