/* Runs every generated sequence under qemu-ppc: copies its initial block to the
 * fixed block address, calls it, and prints "<name> <final block in hex>". The block
 * is also mapped at its uncached-mirror address, as the console shows it there. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ppc_runner.h"

#define BLOCK_ADDR 0x81400000u
#define MIRROR_ADDR 0xC1400000u
#define BLOCK_SIZE 1536u

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <states>\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 2;
    }
    int fd = memfd_create("block", 0);
    if (fd < 0 || ftruncate(fd, 0x10000) != 0) {
        perror("memfd");
        return 2;
    }
    unsigned char* block = mmap((void*)BLOCK_ADDR, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    unsigned char* mirror = mmap((void*)MIRROR_ADDR, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (block != (unsigned char*)BLOCK_ADDR || mirror != (unsigned char*)MIRROR_ADDR) {
        perror("mmap");
        return 2;
    }
    static char line[2 * BLOCK_SIZE + 1];
    /* The table follows the object's symbol order; the states follow the names. */
    for (const struct fx_fn* fn = fx_funcs; fn->name; fn++) {
        if (strcmp(fn->name, "fz_loadf") == 0 || strcmp(fn->name, "fz_storef") == 0) continue;
        unsigned index = (unsigned)strtoul(fn->name + 3, 0, 10);
        if (fseek(f, (long)index * BLOCK_SIZE, SEEK_SET) != 0 || fread(block, 1, BLOCK_SIZE, f) != BLOCK_SIZE) {
            fprintf(stderr, "no state for %s\n", fn->name);
            return 2;
        }
        ((void (*)(unsigned))(void*)fn->fn)(BLOCK_ADDR);
        for (unsigned i = 0; i < BLOCK_SIZE; i++) sprintf(line + 2 * i, "%02X", block[i]);
        printf("%s %s\n", fn->name, line);
    }
    fclose(f);
    return 0;
}
