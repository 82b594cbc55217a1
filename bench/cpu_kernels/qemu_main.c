/* The qemu-ppc and the 32-bit x86 sides of the kernels benchmark: times each kernel
 * and prints "<name> <checksum> <nanoseconds>". The time is the process's CPU time
 * (qemu-ppc passes the clock to the host), so that other work on the machine counts
 * less; under qemu-ppc it includes qemu's own translation. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kernels.h"

static const struct { const char* name; u32 (*fn)(u32); } kKernels[] = {
    {"k_crc", k_crc}, {"k_sort", k_sort}, {"k_hash", k_hash}, {"k_lz", k_lz},
    {"k_matmul", k_matmul}, {"k_nbody", k_nbody}, {"k_raster", k_raster}, {"k_lehash", k_lehash},
    {"k_sha64", k_sha64}, {"k_lanes", k_lanes}, {"k_xxh3", k_xxh3},
};

int main(int argc, char** argv) {
    for (int a = 1; a + 1 < argc; a += 2) {
        for (unsigned i = 0; i < sizeof kKernels / sizeof kKernels[0]; i++) {
            if (strcmp(kKernels[i].name, argv[a]) != 0) continue;
            struct timespec t0, t1;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
            u32 r = kKernels[i].fn((u32)strtoul(argv[a + 1], 0, 0));
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
            printf("%s %08X %lld\n", argv[a], r,
                   (long long)(t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec));
        }
    }
    return 0;
}
