/* Runs a fixture's call vectors under qemu-ppc on the fixtures' DOL, loaded at the console's
 * addresses as the runtime loads it, with the stack where the runtime's placement puts it, so
 * that every address a register may hold is the same on both sides.
 *
 * Usage: fixtures.qemu <fixtures.dol> <fixtures.map> <vectors> <stack top> <mirror distance>
 *
 * A vector line is "<function> <w|d> [arguments...] [~register...]"; arguments (up to 8,
 * decimal, hex or negative) go to r3..r10, the others start as ppc_regs.h seeds them. "w"
 * prints r3, "d" r3 and r4; a second line names every register the call changed (ppc_regs.h)
 * but those the vector leaves out with "~". The stack is also mapped at the top plus the
 * mirror distance, the same memory, as the console shows it through its other mirror; the
 * fixtures' stack_mirror holds the distance. The first line is the address functions return
 * to, which the runtime takes for LR. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ppc_regs.h"

struct fx_regs fx_state;
void fx_call(void);
extern char fx_return[];

#define MAX_FUNCS 4096
static struct {
    char name[128];
    unsigned addr;
} funcs[MAX_FUNCS];
static unsigned funcCount;

static unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

static int fail(const char* what, const char* detail) {
    fprintf(stderr, "%s: %s\n", what, detail);
    return 2;
}

/* The DOL's sections at their addresses, in 16 MiB from 0x80000000 that start cleared: code may
 * read past its data, as the runtime's window lets it. Mappings never replace what qemu-ppc
 * placed there itself: such a clash ends the run with its cause. */
static int loadDol(const char* path) {
    static unsigned char head[0x100];
    FILE* f = fopen(path, "rb");
    if (!f) return fail(path, "cannot open");
    if (fread(head, 1, sizeof head, f) != sizeof head) return fclose(f), fail(path, "no DOL header");
    unsigned end = be32(head + 0xD8) + be32(head + 0xDC);
    for (int i = 0; i < 18; i++)
        if (be32(head + 0x90 + 4 * i) && be32(head + 0x48 + 4 * i) + be32(head + 0x90 + 4 * i) > end)
            end = be32(head + 0x48 + 4 * i) + be32(head + 0x90 + 4 * i);
    if (end <= 0x80000000u || end > 0x81000000u) return fclose(f), fail(path, "sections outside the first 16 MiB");
    const size_t size = 0x01000000u;
    void* image = mmap((void*)0x80000000u, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (image != (void*)0x80000000u) return fclose(f), fail(path, "cannot map the console's addresses");
    for (int i = 0; i < 18; i++) {
        const unsigned off = be32(head + 4 * i), addr = be32(head + 0x48 + 4 * i), len = be32(head + 0x90 + 4 * i);
        if (!len) continue;
        if (addr < 0x80000000u || fseek(f, (long)off, SEEK_SET) != 0 || fread((void*)(size_t)addr, 1, len, f) != len)
            return fclose(f), fail(path, "a section cannot be read");
    }
    fclose(f);
    return 0;
}

/* The map's functions and global labels (a function's other entries), and the address of
 * stack_mirror. */
static int loadMap(const char* path, unsigned* mirrorWord) {
    FILE* f = fopen(path, "r");
    if (!f) return fail(path, "cannot open");
    char line[512], name[128], type[32];
    unsigned addr;
    *mirrorWord = 0;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "%127s = .%*[^:]:0x%x; // type:%31s", name, &addr, type) != 3) continue;
        if (!strcmp(name, "stack_mirror")) *mirrorWord = addr;
        if ((strcmp(type, "function") != 0 && strcmp(type, "label") != 0) || funcCount == MAX_FUNCS) continue;
        strcpy(funcs[funcCount].name, name);
        funcs[funcCount++].addr = addr;
    }
    fclose(f);
    return *mirrorWord ? 0 : fail(path, "no stack_mirror");
}

/* 64 KiB of stack below the top and 4 KiB above it, seen at both mirrors. */
static int mapStack(unsigned top, unsigned mirror) {
    const unsigned from = (top & ~0xFFFu) - 0x10000u, size = 0x12000u;
    const int fd = memfd_create("stack", 0);
    if (fd < 0 || ftruncate(fd, size) != 0) return fail("stack", "no memory");
    void* a = mmap((void*)(size_t)from, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    void* b = mmap((void*)(size_t)(from + mirror), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    close(fd);
    if (a != (void*)(size_t)from || b != (void*)(size_t)(from + mirror)) return fail("stack", "cannot map it");
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s <fixtures.dol> <fixtures.map> <vectors> <stack top> <mirror distance>\n", argv[0]);
        return 2;
    }
    const unsigned top = (unsigned)strtoul(argv[4], 0, 0), mirror = (unsigned)strtoul(argv[5], 0, 0);
    unsigned mirrorWord;
    if (loadDol(argv[1]) || loadMap(argv[2], &mirrorWord) || mapStack(top, mirror)) return 2;
    *(volatile unsigned*)(size_t)mirrorWord = mirror;
    FILE* f = fopen(argv[3], "r");
    if (!f) return fail(argv[3], "cannot open");
    printf("return address %08X\n", (unsigned)(size_t)fx_return);
    char line[512];
    static char changes[4096];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char copy[512];
        strcpy(copy, line);
        char* name = strtok(copy, " \t");
        if (!name || name[0] == '#') continue;
        char* kind = strtok(0, " \t");
        struct fx_regs before;
        struct fx_skip skip = {0};
        fx_seed(&before);
        for (int r = 3; r <= 10; r++) before.gpr[r] = 0;
        int n = 0, bad = 0;
        for (char* t; (t = strtok(0, " \t"));) {
            if (t[0] == '~') bad |= !fx_parse_skip(t, &skip);
            else if (n < 8) before.gpr[3 + n++] = (unsigned)strtoul(t, 0, 0);
        }
        unsigned i = 0;
        while (i < funcCount && strcmp(funcs[i].name, name) != 0) i++;
        if (i == funcCount || !kind || bad) {
            printf("%s -> bad vector\n", line);
            continue;
        }
        before.gpr[1] = top;
        before.ctr = funcs[i].addr;
        before.lr = (unsigned)(size_t)fx_return;
        before.fn = funcs[i].addr;
        fx_state = before;
        fflush(stdout);
        fx_call();
        if (kind[0] == 'd') printf("%s -> %08X %08X\n", line, (unsigned)fx_state.gpr[3], (unsigned)fx_state.gpr[4]);
        else printf("%s -> %08X\n", line, (unsigned)fx_state.gpr[3]);
        fx_changes(&before, &fx_state, &skip, changes, sizeof changes);
        fputs(changes, stdout);
    }
    fclose(f);
    return 0;
}
