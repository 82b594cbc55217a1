/* CPU kernels of the recompiled-code benchmark, built natively, for PowerPC to be
 * recompiled, and for PowerPC under qemu-ppc. Each returns a checksum of its work. */
#include "kernels.h"

typedef unsigned char u8;
typedef int s32;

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
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
    u32 s = 1;
    for (u32 i = 0; i < sizeof crc_data; i++) crc_data[i] = (u8)rng(&s);
    u32 crc = 0;
    for (u32 r = 0; r < rounds; r++) {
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
static void qsort_(s32* a, int n) {
    while (n > 16) {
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
        for (int i = 0; i < 50000; i++) sort_data[i] = (s32)rng(&s) - 0x400000;
        qsort_(sort_data, 50000);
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
        for (int i = 0; i < HT_SIZE; i++) ht_keys[i] = 0;
        for (int i = 0; i < HT_SIZE * 3 / 4; i++) {
            u32 k = rng(&s) | 1, slot = (k * 2654435761u) >> 18;
            while (ht_keys[slot] && ht_keys[slot] != k) slot = (slot + 1) & (HT_SIZE - 1);
            ht_keys[slot] = k;
            ht_vals[slot] = (u32)i;
        }
        u32 s2 = s ^ 0x5555;
        for (int i = 0; i < HT_SIZE * 2; i++) {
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
    for (u32 i = 0; i < sizeof lz_src; i++) lz_src[i] = (u8)(rng(&s) % 7 < 4 ? 'a' + (i / 13) % 5 : rng(&s));
    u32 in = 0, out = 0;
    while (in < sizeof lz_src) {
        u32 flagPos = out++;
        u8 flags = 0;
        for (int bit = 0; bit < 8 && in < sizeof lz_src; bit++) {
            u32 best = 0, bestDist = 0;
            for (u32 d = 1; d <= 16 && d <= in; d++) {
                u32 l = 0;
                while (l < 18 && in + l < sizeof lz_src && lz_src[in + l] == lz_src[in + l - d]) l++;
                if (l > best) best = l, bestDist = d;
            }
            if (best >= 3) {
                flags |= (u8)(1 << bit);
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

static u32 fbits(float f) {
    union { float f; u32 u; } v = {f};
    return v.u;
}

/* [float] Matrix multiply, 48x48 singles. */
#define MN 48
static float ma[MN * MN], mb[MN * MN], mc[MN * MN];
u32 k_matmul(u32 rounds) {
    u32 s = 5;
    for (int i = 0; i < MN * MN; i++) ma[i] = (float)(s32)(rng(&s) & 0xFFFF) / 32768.0f - 1.0f, mb[i] = (float)(s32)(rng(&s) & 0xFFFF) / 65536.0f;
    u32 h = 0;
    for (u32 r = 0; r < rounds; r++) {
        for (int i = 0; i < MN; i++)
            for (int j = 0; j < MN; j++) {
                float acc = 0;
                for (int k = 0; k < MN; k++) acc += ma[i * MN + k] * mb[k * MN + j];
                mc[i * MN + j] = acc;
            }
        h = h * 31 + fbits(mc[r % (MN * MN)]);
        ma[r % (MN * MN)] = mc[(r * 7) % (MN * MN)] * 0.5f;
    }
    return h;
}

/* [float] N-body: gravity between 64 bodies, reciprocal square root by Newton steps. */
#define NB 64
static float px[NB], py[NB], pz[NB], vx[NB], vy[NB], vz[NB];
static float rsqrt_(float x) {
    union { float f; u32 u; } v = {x};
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
                float d2 = dx * dx + dy * dy + dz * dz + 1.0f;
                float inv = rsqrt_(d2);
                float f = inv * inv * inv;
                ax += dx * f, ay += dy * f, az += dz * f;
            }
            vx[i] += ax * 0.01f, vy[i] += ay * 0.01f, vz[i] += az * 0.01f;
        }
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
static float edge(float ax, float ay, float bx, float by, float x, float y) { return (bx - ax) * (y - ay) - (by - ay) * (x - ax); }
u32 k_raster(u32 tris) {
    u32 s = 13;
    for (int i = 0; i < RW * RH; i++) fb[i] = 0;
    for (u32 t = 0; t < tris; t++) {
        float x0 = (float)(rng(&s) % RW), y0 = (float)(rng(&s) % RH);
        float x1 = (float)(rng(&s) % RW), y1 = (float)(rng(&s) % RH);
        float x2 = (float)(rng(&s) % RW), y2 = (float)(rng(&s) % RH);
        float area = edge(x0, y0, x1, y1, x2, y2);
        if (area == 0) continue;
        if (area < 0) {
            float tx = x1, ty = y1;
            x1 = x2, y1 = y2, x2 = tx, y2 = ty;
            area = -area;
        }
        float inv = 1.0f / area;
        int minx = (int)(x0 < x1 ? (x0 < x2 ? x0 : x2) : (x1 < x2 ? x1 : x2));
        int maxx = (int)(x0 > x1 ? (x0 > x2 ? x0 : x2) : (x1 > x2 ? x1 : x2));
        int miny = (int)(y0 < y1 ? (y0 < y2 ? y0 : y2) : (y1 < y2 ? y1 : y2));
        int maxy = (int)(y0 > y1 ? (y0 > y2 ? y0 : y2) : (y1 > y2 ? y1 : y2));
        for (int y = miny; y <= maxy; y++)
            for (int x = minx; x <= maxx; x++) {
                float px_ = (float)x + 0.5f, py_ = (float)y + 0.5f;
                float w0 = edge(x1, y1, x2, y2, px_, py_), w1 = edge(x2, y2, x0, y0, px_, py_), w2 = edge(x0, y0, x1, y1, px_, py_);
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                u32 r = (u32)(w0 * inv * 255.0f), g = (u32)(w1 * inv * 255.0f), b = (u32)(w2 * inv * 255.0f);
                fb[y * RW + x] = r << 16 | g << 8 | b;
            }
    }
    u32 h = 0;
    for (int i = 0; i < RW * RH; i++) h = h * 31 + fb[i];
    return h;
}
