/* Runs a fixture's call vectors under qemu-ppc and prints one result line per call.
 * A vector line is "<function> <w|d> [arguments...]"; arguments (up to 8, decimal,
 * hex or negative) go to r3..r10. "w" prints r3, "d" prints r3 and r4. The
 * recompiled side prints the same lines for the same vectors. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ppc_runner.h"

typedef unsigned long long (*fx_call)(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                                      unsigned);

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <vectors>\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "r");
    if (!f) {
        perror(argv[1]);
        return 2;
    }
    char line[512];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char copy[512];
        strcpy(copy, line);
        char* name = strtok(copy, " \t");
        if (!name || name[0] == '#') continue;
        char* kind = strtok(0, " \t");
        unsigned args[8] = {0};
        int n = 0;
        for (char* t; n < 8 && (t = strtok(0, " \t"));) args[n++] = (unsigned)strtoul(t, 0, 0);
        const struct fx_fn* fn = fx_funcs;
        while (fn->name && strcmp(fn->name, name) != 0) fn++;
        if (!fn->name || !kind) {
            printf("%s -> bad vector\n", line);
            continue;
        }
        unsigned long long r = ((fx_call)(void*)fn->fn)(args[0], args[1], args[2], args[3], args[4], args[5],
                                                          args[6], args[7]);
        if (kind[0] == 'd')
            printf("%s -> %08X %08X\n", line, (unsigned)(r >> 32), (unsigned)r);
        else
            printf("%s -> %08X\n", line, (unsigned)(r >> 32));
    }
    fclose(f);
    return 0;
}
