/* The registers a fixture function is called with and what a call changed, shared by the
 * runner under qemu-ppc (C) and the differential test on the runtime (C++), so that both
 * start every call alike and print the same line after it. */
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Every register a call may set. The runner's call stub (ppc_call.S) reads and writes
 * this layout: keep the offsets in step. */
struct fx_regs {
    uint32_t gpr[32];  /* 0 */
    uint64_t fpr[32];  /* 128: the doubles' bits */
    uint32_t cr;       /* 384 */
    uint32_t xer;      /* 388: only SO, OV and CA are compared */
    uint32_t ctr;      /* 392 */
    uint32_t lr;       /* 396 */
    uint32_t fn;       /* 400: the function called (the runner's alone) */
    uint32_t unused;   /* 404 */
    uint64_t fpscr;    /* 408: the FPSCR in the low word, as mtfsf and mffs move it through an FPR */
};

#define FX_XER_BITS 0xE0000000u
/* The FPSCR's bits that both sides keep alike: the compare result (FPCC, 0x0000F000) and the
 * control bits (the enables, NI and the rounding mode, 0x000000FF). The recompiler keeps no other
 * status bit: qemu-ppc sets the exception bits, FR, FI and the class bit of a result (FPRF's C) as
 * the processor does, and FEX and VX, which mtfsf cannot set on the processor, the recompiler keeps
 * as mtfsf wrote them. */
#define FX_FPSCR_BITS 0x0000F0FFu

/* Registers a vector leaves out ("~r6", "~f7", "~cr", "~xer", "~ctr", "~lr", "~fpscr"): those
 * whose value the processor leaves undefined, where qemu-ppc and the console differ. "~f7.hi"
 * leaves out the upper word of f7 alone, as a conversion to an integer (fctiw) leaves it undefined.
 * "~fpcc" leaves out the FPSCR's compare result alone, which an arithmetic instruction sets to its
 * result's class on the processor and the recompiler does not keep. */
struct fx_skip {
    uint32_t gpr, fpr, fprHi;
    unsigned cr : 1, xer : 1, ctr : 1, lr : 1, fpscr : 1, fpcc : 1;
};

/* Every register distinct and unlike what code computes: no CR field a compare makes
 * (8, 4 or 2 with SO clear), doubles that are no singles. r1, r3-r10, CTR and LR the
 * caller sets. */
static inline void fx_seed(struct fx_regs* s) {
    memset(s, 0, sizeof *s);
    for (uint32_t i = 0; i < 32; i++) {
        s->gpr[i] = 0x5EED0000u + i * 0x01010101u;
        s->fpr[i] = 0x4090000000000000ull + ((uint64_t)i << 40) + 0x1234567ull * (i + 1);
    }
    s->cr = 0x13579BDFu;
    s->xer = 0;
    /* Every compare result bit, which no compare gives; round to nearest, no exception enabled. */
    s->fpscr = 0x0000F000u;
}

/* Reads a "~name" token into skip; 0 when it names no register. */
static inline int fx_parse_skip(const char* t, struct fx_skip* skip) {
    unsigned n = 0;
    char c = 0;
    if (t[0] != '~') return 0;
    t++;
    if (!strcmp(t, "cr")) return skip->cr = 1, 1;
    if (!strcmp(t, "xer")) return skip->xer = 1, 1;
    if (!strcmp(t, "ctr")) return skip->ctr = 1, 1;
    if (!strcmp(t, "lr")) return skip->lr = 1, 1;
    if (!strcmp(t, "fpscr")) return skip->fpscr = 1, 1;
    if (!strcmp(t, "fpcc")) return skip->fpcc = 1, 1;
    if (t[0] == 'f' && sscanf(t + 1, "%u%c", &n, &c) == 2 && c == '.' && n < 32 && !strcmp(strchr(t, '.'), ".hi")) {
        skip->fprHi |= 1u << n;
        return 1;
    }
    if ((t[0] == 'r' || t[0] == 'f') && sscanf(t + 1, "%u%c", &n, &c) == 1 && n < 32) {
        if (t[0] == 'r') skip->gpr |= 1u << n;
        else skip->fpr |= 1u << n;
        return 1;
    }
    return 0;
}

static inline void fx_put(char* out, size_t size, size_t* at, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (*at < size) {
        const int n = vsnprintf(out + *at, size - *at, format, args);
        if (n > 0) *at += (size_t)n;
    }
    va_end(args);
}

/* "  changed:" and each register the call changed ("r5=00000001", "f1=3FF0000000000000",
 * "cr=...", "xer=" its three bits, "ctr=", "lr=", "fpscr=" its bits above), or "  changed: none";
 * with a newline. */
static inline void fx_changes(const struct fx_regs* before, const struct fx_regs* after, const struct fx_skip* skip,
                              char* out, size_t size) {
    size_t at = 0;
    const size_t empty = (fx_put(out, size, &at, "  changed:"), at);
    for (unsigned i = 0; i < 32; i++)
        if (!(skip->gpr >> i & 1) && before->gpr[i] != after->gpr[i]) fx_put(out, size, &at, " r%u=%08X", i, (unsigned)after->gpr[i]);
    for (unsigned i = 0; i < 32; i++) {
        if (skip->fpr >> i & 1) continue;
        if (!(skip->fprHi >> i & 1) && before->fpr[i] != after->fpr[i])
            fx_put(out, size, &at, " f%u=%016llX", i, (unsigned long long)after->fpr[i]);
        if ((skip->fprHi >> i & 1) && (uint32_t)before->fpr[i] != (uint32_t)after->fpr[i])
            fx_put(out, size, &at, " f%u.lo=%08X", i, (unsigned)(uint32_t)after->fpr[i]);
    }
    if (!skip->cr && before->cr != after->cr) fx_put(out, size, &at, " cr=%08X", (unsigned)after->cr);
    if (!skip->xer && (before->xer & FX_XER_BITS) != (after->xer & FX_XER_BITS))
        fx_put(out, size, &at, " xer=%08X", (unsigned)(after->xer & FX_XER_BITS));
    if (!skip->ctr && before->ctr != after->ctr) fx_put(out, size, &at, " ctr=%08X", (unsigned)after->ctr);
    if (!skip->lr && before->lr != after->lr) fx_put(out, size, &at, " lr=%08X", (unsigned)after->lr);
    const uint32_t fpscrBits = skip->fpscr ? 0 : skip->fpcc ? FX_FPSCR_BITS & ~0x0000F000u : FX_FPSCR_BITS;
    if (((uint32_t)before->fpscr & fpscrBits) != ((uint32_t)after->fpscr & fpscrBits))
        fx_put(out, size, &at, " fpscr=%08X", (unsigned)((uint32_t)after->fpscr & fpscrBits));
    fx_put(out, size, &at, at == empty ? " none\n" : "\n");
}
