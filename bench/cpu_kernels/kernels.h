/* The benchmark kernels; the argument is a round count, the result a checksum. */
#ifndef TK_BENCH_KERNELS_H
#define TK_BENCH_KERNELS_H
typedef unsigned int u32;
#ifdef __cplusplus
extern "C" {
#endif
u32 k_crc(u32 rounds);
u32 k_sort(u32 rounds);
u32 k_hash(u32 rounds);
u32 k_lz(u32 rounds);
u32 k_matmul(u32 rounds);
u32 k_nbody(u32 steps);
u32 k_raster(u32 tris);
u32 k_lehash(u32 rounds);
u32 k_sha64(u32 rounds);
u32 k_lanes(u32 rounds);
u32 k_xxh3(u32 rounds);
#ifdef __cplusplus
}
#endif
#endif
