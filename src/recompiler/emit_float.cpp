// Floating-point (opcodes 59, 63) and paired-single (opcode 4) translation from row tables.
//
// The guest's floating point runs as host double arithmetic: single-precision
// results are rounded once to float and fill both paired-single slots; no
// exception, status or rounding-mode bit is computed except the compare result.
#include <set>
#include <span>

#include "recompiler/func_emitter.h"
#include "recompiler/opcode_table.h"
#include "recompiler/ppc_fields.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

// Placeholders of the expressions below:
//   @A @B @C   slot 0 of frA, frB, frC ("c.f[n]")
//   @a @b @c   slot 1 of frA, frB, frC ("c.ps1[n]")
//   @d         the frD number          @f  crfD (d >> 2)
std::string expandFp(const char* tmpl, uint32_t d, uint32_t a, uint32_t b, uint32_t c) {
    std::string out;
    for (const char* p = tmpl; *p; p++) {
        if (*p != '@' || !p[1]) {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'A': out += fmt("c.f[%u]", a); break;
        case 'B': out += fmt("c.f[%u]", b); break;
        case 'C': out += fmt("c.f[%u]", c); break;
        case 'a': out += fmt("c.ps1[%u]", a); break;
        case 'b': out += fmt("c.ps1[%u]", b); break;
        case 'c': out += fmt("c.ps1[%u]", c); break;
        case 'd': out += fmt("%u", d); break;
        case 'f': out += fmt("%u", d >> 2); break;
        default: out += '@'; out += *p; break;
        }
    }
    return out;
}

// A-form arithmetic of opcodes 59 and 63, by xo5. A null mnemonic: no translation
// for that opcode.
struct FpArith {
    uint8_t xo5;
    const char* single;  // opcode 59
    const char* dbl;     // opcode 63
    const char* expr;
};

// The estimates give exact values: no estimate tables.
constexpr FpArith kFpArith[] = {
    {21, "fadds", "fadd", "@A + @B"},
    {20, "fsubs", "fsub", "@A - @B"},
    {25, "fmuls", "fmul", "@A * @C"},
    {18, "fdivs", "fdiv", "@A / @B"},
    {29, "fmadds", "fmadd", "fma_(@A, @C, @B)"},
    {28, "fmsubs", "fmsub", "fma_(@A, @C, -@B)"},
    {31, "fnmadds", "fnmadd", "-fma_(@A, @C, @B)"},
    {30, "fnmsubs", "fnmsub", "-fma_(@A, @C, -@B)"},
    {24, "fres", nullptr, "1.0 / @B"},
    {26, "frsqrtes", "frsqrte", "1.0 / sqrt_(@B)"},
    {22, "fsqrts", "fsqrt", "sqrt_(@B)"},
    {23, "fsels", "fsel", "(@A >= 0.0) ? @C : @B"},
};

// The other opcode-63 instructions, by xo10: whole statements.
struct Fp63 {
    uint16_t xo10;
    const char* mnem;
    const char* stmt;
    bool record;  // Rc = 1 adds "c.setCr1();"
};

// mtfsf writes the whole status word and mffs reads it; the bit operations and
// mcrfs have no effect, as no status bit other than the compare result is kept.
constexpr Fp63 kFp63[] = {
    {0, "fcmpu", "c.fcmp(@f, @A, @B, false);", false},
    {32, "fcmpo", "c.fcmp(@f, @A, @B, true);", false},
    {72, "fmr", "c.f[@d] = @B;", true},
    {40, "fneg", "c.f[@d] = -@B;", true},
    {264, "fabs", "c.f[@d] = fabs_(@B);", true},
    {136, "fnabs", "c.f[@d] = -fabs_(@B);", true},
    {12, "frsp", "c.setSingle(@d, float(@B));", true},
    {14, "fctiw", "c.f[@d] = c.fctiw(@B, 0);", true},
    {15, "fctiwz", "c.f[@d] = c.fctiw(@B, 1);", true},
    {583, "mffs", "c.f[@d] = dbl(u64(c.fpscr));", true},
    {711, "mtfsf", "c.fpscr = u32(bits64(@B));", true},
    {70, "mtfsb0", "// fpscr bit op", false},
    {38, "mtfsb1", "// fpscr bit op", false},
    {134, "mtfsfi", "// fpscr bit op", false},
    {64, "mcrfs", "// fpscr bit op", false},
};

// Paired-single arithmetic, by xo5: the two slot expressions, each rounded to single.
struct PsArith {
    uint8_t xo5;
    const char* mnem;
    const char* slot0;
    const char* slot1;
};

constexpr PsArith kPsArith[] = {
    {21, "ps_add", "@A + @B", "@a + @b"},
    {20, "ps_sub", "@A - @B", "@a - @b"},
    {25, "ps_mul", "@A * @C", "@a * @c"},
    {18, "ps_div", "@A / @B", "@a / @b"},
    {29, "ps_madd", "fma_(@A, @C, @B)", "fma_(@a, @c, @b)"},
    {28, "ps_msub", "fma_(@A, @C, -@B)", "fma_(@a, @c, -@b)"},
    {31, "ps_nmadd", "-fma_(@A, @C, @B)", "-fma_(@a, @c, @b)"},
    {30, "ps_nmsub", "-fma_(@A, @C, -@B)", "-fma_(@a, @c, -@b)"},
    {12, "ps_muls0", "@A * @C", "@a * @C"},
    {13, "ps_muls1", "@A * @c", "@a * @c"},
    {14, "ps_madds0", "fma_(@A, @C, @B)", "fma_(@a, @C, @b)"},
    {15, "ps_madds1", "fma_(@A, @c, @B)", "fma_(@a, @c, @b)"},
    {10, "ps_sum0", "@A + @b", "@c"},
    {11, "ps_sum1", "@C", "@A + @b"},
    {24, "ps_res", "1.0 / @B", "1.0 / @b"},
    {26, "ps_rsqrte", "1.0 / sqrt_(@B)", "1.0 / sqrt_(@b)"},
    {23, "ps_sel", "(@A >= 0.0) ? @C : @B", "(@a >= 0.0) ? @c : @b"},
};

// Paired-single moves, merges and compares, by xo10. Moves and merges are not rounded.
struct PsMove {
    uint16_t xo10;
    const char* mnem;
    const char* slot0;  // for compares: the whole statement
    const char* slot1;  // null for compares
};

constexpr PsMove kPsMove[] = {
    {40, "ps_neg", "-@B", "-@b"},
    {72, "ps_mr", "@B", "@b"},
    {136, "ps_nabs", "-fabs_(@B)", "-fabs_(@b)"},
    {264, "ps_abs", "fabs_(@B)", "fabs_(@b)"},
    {528, "ps_merge00", "@A", "@B"},
    {560, "ps_merge01", "@A", "@b"},
    {592, "ps_merge10", "@a", "@B"},
    {624, "ps_merge11", "@a", "@b"},
    {0, "ps_cmpu0", "c.fcmp(@f, @A, @B, false);", nullptr},
    {32, "ps_cmpo0", "c.fcmp(@f, @A, @B, true);", nullptr},
    {64, "ps_cmpu1", "c.fcmp(@f, @a, @b, false);", nullptr},
    {96, "ps_cmpo1", "c.fcmp(@f, @a, @b, true);", nullptr},
};

template <typename Row, typename Key>
const Row* find(std::span<const Row> rows, Key key, Key Row::*field) {
    for (const Row& r : rows)
        if (r.*field == key) return &r;
    return nullptr;
}

template <typename Row, typename Key>
void checkUnique(std::span<const Row> rows, Key Row::*field, const char* table, std::vector<std::string>& out) {
    std::set<unsigned> seen;
    for (const Row& r : rows)
        if (!seen.insert(unsigned(r.*field)).second) out.push_back(fmt("%s: xo %u appears twice", table, unsigned(r.*field)));
}

}  // namespace

std::vector<std::string> floatTableProblems() {
    std::vector<std::string> out;
    checkUnique(std::span<const FpArith>(kFpArith), &FpArith::xo5, "fp arithmetic", out);
    checkUnique(std::span<const Fp63>(kFp63), &Fp63::xo10, "fp63", out);
    checkUnique(std::span<const PsArith>(kPsArith), &PsArith::xo5, "ps arithmetic", out);
    checkUnique(std::span<const PsMove>(kPsMove), &PsMove::xo10, "ps moves", out);
    // A move's xo10 must not alias an arithmetic xo5, which is decoded first.
    for (const Fp63& m : kFp63)
        if (find(std::span<const FpArith>(kFpArith), uint8_t(m.xo10 & 31), &FpArith::xo5))
            out.push_back(fmt("fp63 %s is shadowed by an arithmetic row", m.mnem));
    for (const PsMove& m : kPsMove)
        if (find(std::span<const PsArith>(kPsArith), uint8_t(m.xo10 & 31), &PsArith::xo5))
            out.push_back(fmt("%s is shadowed by an arithmetic row", m.mnem));
    return out;
}

void FuncEmitter::fp(uint32_t w, uint32_t op, uint32_t d, uint32_t a, uint32_t b) {
    const uint32_t c = bits(w, 21, 25);
    const bool rc = w & 1;
    const FpArith* ar = find(std::span<const FpArith>(kFpArith), uint8_t(xo5Of(w)), &FpArith::xo5);
    if (ar && (op == 59 ? ar->single : ar->dbl)) {
        const std::string e = expandFp(ar->expr, d, a, b, c);
        // Singles: one rounding of the double expression, into both slots.
        E(op == 59 ? fmt("c.setSingle(%u, float(", d) + e + "));" : fmt("c.f[%u] = ", d) + e + ";");
        if (rc) E("c.setCr1();");
        return;
    }
    if (op == 63) {
        if (const Fp63* r = find(std::span<const Fp63>(kFp63), uint16_t(xo10Of(w)), &Fp63::xo10)) {
            E(expandFp(r->stmt, d, a, b, c));
            if (r->record && rc) E("c.setCr1();");
            return;
        }
    }
    throw Unsupported{fmt("fp op%u xo%u", op, xo10Of(w))};
}

void FuncEmitter::ps(uint32_t w, uint32_t d, uint32_t a, uint32_t b) {
    const uint32_t c = bits(w, 21, 25);
    const bool rc = w & 1;
    if (const PsArith* r = find(std::span<const PsArith>(kPsArith), uint8_t(xo5Of(w)), &PsArith::xo5)) {
        // Both slots are computed from the old values before either is written.
        E("{ const double v0 = double(float(" + expandFp(r->slot0, d, a, b, c) + ")), v1 = double(float(" +
          expandFp(r->slot1, d, a, b, c) + fmt(")); c.f[%u] = v0; c.ps1[%u] = v1; }", d, d));
        if (rc) E("c.setCr1();");
        return;
    }
    const uint32_t xo10 = xo10Of(w);
    if (const PsMove* r = find(std::span<const PsMove>(kPsMove), uint16_t(xo10), &PsMove::xo10)) {
        if (!r->slot1) {
            E(expandFp(r->slot0, d, a, b, c));
            return;
        }
        E("{ const double v0 = " + expandFp(r->slot0, d, a, b, c) + ", v1 = " + expandFp(r->slot1, d, a, b, c) +
          fmt("; c.f[%u] = v0; c.ps1[%u] = v1; }", d, d));
        if (rc) E("c.setCr1();");
        return;
    }
    const std::string ra0 = a == 0 ? std::string("0u") : fmt("c.r[%u]", a);
    if (xo10 == 1014) {  // dcbz_l: the locked cache is part of guest memory
        E("c.dcbz(" + ra0 + fmt(" + c.r[%u]);", b));
        return;
    }
    const uint32_t sub6 = bits(w, 25, 30);
    if (sub6 == 6 || sub6 == 7 || sub6 == 38 || sub6 == 39) {
        const bool update = sub6 >= 38, store = sub6 & 1;
        const uint32_t wbit = bits(w, 21, 21), gqr = bits(w, 22, 24);
        const std::string addr = update ? fmt("(c.r[%u] + c.r[%u])", a, b) : "(" + ra0 + fmt(" + c.r[%u])", b);
        std::string s = "{ const u32 e = " + addr + fmt("; c.%s(%u, e, %u, %u);", store ? "psqStore" : "psqLoad", d, wbit, gqr);
        if (update) s += fmt(" c.r[%u] = e;", a);
        E(s + " }");
        return;
    }
    throw Unsupported{fmt("ps xo%u/%u", xo10, xo5Of(w))};
}

}  // namespace tkrc::detail
