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
//   @A @B @C   slot 0 of frA, frB, frC (the locals f0-f31, or their shadows sf0-sf31)
//   @a @b @c   slot 1 of frA, frB, frC (the locals p0-p31, or their shadows sp0-sp31)
//   @d         the frD number          @f  crfD (d >> 2)
// `slots` receives the slots the expression reads (bit n: slot 0 of fn, 32 + n: slot 1).
std::string expandFp(const char* tmpl, uint32_t d, uint32_t a, uint32_t b, uint32_t c, bool shadows = false,
                     uint64_t* slots = nullptr) {
    std::string out;
    auto slot = [&](bool one, uint32_t n) {
        if (slots) *slots |= 1ull << (n + (one ? 32 : 0));
        out += fmt(one ? (shadows ? "sp%u" : "p%u") : (shadows ? "sf%u" : "f%u"), n);
    };
    for (const char* p = tmpl; *p; p++) {
        if (*p != '@' || !p[1]) {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'A': slot(false, a); break;
        case 'B': slot(false, b); break;
        case 'C': slot(false, c); break;
        case 'a': slot(true, a); break;
        case 'b': slot(true, b); break;
        case 'c': slot(true, c); break;
        case 'd': out += fmt("%u", d); break;
        case 'f': out += fmt("%u", d >> 2); break;
        default: out += '@'; out += *p; break;
        }
    }
    return out;
}

// An arithmetic result under the processor's NaN rules (fpr, fprS, fprF of
// ctx.h) when `exact`: the expression and the operands of tmpl by their roles
// frA, frB and frC (the first slot of each it names), a zero for a role it lacks.
// A selection or a copy of one operand makes no NaN of its own and stays as it
// is; without `exact` every result is the host's.
std::string nanRule(bool exact, const char* wrapper, const std::string& expr, const char* tmpl, uint32_t d, uint32_t a,
                    uint32_t b, uint32_t c, bool shadows) {
    const std::string t = tmpl;
    if (!exact || t.find(" ? ") != std::string::npos || (t.size() == 2 && t[0] == '@')) return expr;
    std::string roles[3];
    for (size_t at = t.find('@'); at != std::string::npos && at + 1 < t.size(); at = t.find('@', at + 1)) {
        const size_t role = std::string_view("AaBbCc").find(t[at + 1]);
        if (role != std::string_view::npos && roles[role / 2].empty())
            roles[role / 2] = expandFp(("@" + t.substr(at + 1, 1)).c_str(), d, a, b, c, shadows);
    }
    std::string out = std::string(wrapper) + "(" + expr;
    for (const std::string& r : roles) out += ", " + (r.empty() ? std::string(shadows ? "0.0f" : "0.0") : r);
    return out + ")";
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// The assignments of a single result: both double slots, both shadows.
std::string singleResult(uint32_t d, const char* v0, const char* v1) {
    return fmt(" f%u = %s; p%u = %s; sf%u = %s; sp%u = %s;", d, v0, d, v1, d, v0, d, v1);
}

// The assignments of singles taken as they are (loads, and moves of known singles): the double
// slots by the processor's conversion, which keeps a signalling NaN signalling; the shadows as given.
std::string loadedResult(uint32_t d, const char* v0, const char* v1) {
    return fmt(" f%u = loadedSingle(%s); p%u = loadedSingle(%s); sf%u = %s; sp%u = %s;", d, v0, d, v1, d, v0, d, v1);
}

// A-form arithmetic of opcodes 59 and 63, by xo5. A null mnemonic: no translation
// for that opcode. The double form is `expr`; the single form rounds it once to
// single (`single` when rounding the double would not give the exact single,
// as for the fused forms), and, with operands known to be singles, computes in
// single precision (`fast`, the same value; null: no such form).
struct FpArith {
    uint8_t xo5;
    const char* singleMnem;  // opcode 59
    const char* dbl;         // opcode 63
    const char* expr;
    const char* single;
    const char* fast;
};

// The estimates give exact values: no estimate tables. Single operations on
// singles give the same value in single as in double precision rounded once.
constexpr FpArith kFpArith[] = {
    {21, "fadds", "fadd", "@A + @B", nullptr, "@A + @B"},
    {20, "fsubs", "fsub", "@A - @B", nullptr, "@A - @B"},
    {25, "fmuls", "fmul", "@A * @C", nullptr, "@A * @C"},
    {18, "fdivs", "fdiv", "@A / @B", nullptr, "@A / @B"},
    {29, "fmadds", "fmadd", "fma_(@A, @C, @B)", "fmaSingleF(@A, @C, @B)", "fmaf_(@A, @C, @B)"},
    {28, "fmsubs", "fmsub", "fma_(@A, @C, -@B)", "fmaSingleF(@A, @C, -@B)", "fmaf_(@A, @C, -@B)"},
    {31, "fnmadds", "fnmadd", "-fma_(@A, @C, @B)", "-fmaSingleF(@A, @C, @B)", "-fmaf_(@A, @C, @B)"},
    {30, "fnmsubs", "fnmsub", "-fma_(@A, @C, -@B)", "-fmaSingleF(@A, @C, -@B)", "-fmaf_(@A, @C, -@B)"},
    {24, "fres", nullptr, "1.0 / @B", nullptr, "1.0f / @B"},
    {26, "frsqrtes", "frsqrte", "1.0 / sqrt_(@B)", nullptr, nullptr},
    {22, "fsqrts", "fsqrt", "sqrt_(@B)", nullptr, "sqrtf_(@B)"},
    {23, "fsels", "fsel", "(@A >= 0.0) ? @C : @B", nullptr, "(@A >= 0.0f) ? @C : @B"},
};

// The other opcode-63 instructions, by xo10: whole statements (null for the
// compares, which are emitted with their operands). Moves keep a single a
// single: `fast` is the value from a single operand's shadow.
struct Fp63 {
    uint16_t xo10;
    const char* mnem;
    const char* stmt;
    bool record;  // Rc = 1 adds "cr1 = fpscr >> 28;"
    const char* fast;
};

// mtfsf writes the whole status word and mffs reads it (the compare result,
// bits 12-15, lives in fpcc); the bit operations and mcrfs have no effect, as no
// status bit other than the compare result is kept.
constexpr Fp63 kFp63[] = {
    {0, "fcmpu", nullptr, false, nullptr},
    {32, "fcmpo", nullptr, false, nullptr},
    {72, "fmr", "f@d = @B;", true, "@B"},
    {40, "fneg", "f@d = -@B;", true, "-@B"},
    {264, "fabs", "f@d = fabs_(@B);", true, "fabsf_(@B)"},
    {136, "fnabs", "f@d = -fabs_(@B);", true, "-fabsf_(@B)"},
    {12, "frsp", nullptr, true, nullptr},
    {14, "fctiw", "f@d = fctiw(@B, 0);", true, nullptr},
    {15, "fctiwz", "f@d = fctiw(@B, 1);", true, nullptr},
    {583, "mffs", "f@d = dbl(u64((fpscr & 0xFFFF0FFFu) | (fpcc << 12)));", true, nullptr},
    {711, "mtfsf", "{ const u32 v = u32(bits64(@B)); fpscr = v; fpcc = (v >> 12) & 15u; }", true, nullptr},
    {70, "mtfsb0", "// fpscr bit op", false, nullptr},
    {38, "mtfsb1", "// fpscr bit op", false, nullptr},
    {134, "mtfsfi", "// fpscr bit op", false, nullptr},
    {64, "mcrfs", "// fpscr bit op", false, nullptr},
};

// Paired-single arithmetic, by xo5: the two slot expressions, each rounded to
// single. FMA stands for the fused single multiply-add (rounded once already);
// without `fast` no single-precision form exists.
struct PsArith {
    uint8_t xo5;
    const char* mnem;
    const char* slot0;
    const char* slot1;
    bool fused;
    bool fast;
};

constexpr PsArith kPsArith[] = {
    {21, "ps_add", "@A + @B", "@a + @b", false, true},
    {20, "ps_sub", "@A - @B", "@a - @b", false, true},
    {25, "ps_mul", "@A * @C", "@a * @c", false, true},
    {18, "ps_div", "@A / @B", "@a / @b", false, true},
    {29, "ps_madd", "FMA(@A, @C, @B)", "FMA(@a, @c, @b)", true, true},
    {28, "ps_msub", "FMA(@A, @C, -@B)", "FMA(@a, @c, -@b)", true, true},
    {31, "ps_nmadd", "-FMA(@A, @C, @B)", "-FMA(@a, @c, @b)", true, true},
    {30, "ps_nmsub", "-FMA(@A, @C, -@B)", "-FMA(@a, @c, -@b)", true, true},
    {12, "ps_muls0", "@A * @C", "@a * @C", false, true},
    {13, "ps_muls1", "@A * @c", "@a * @c", false, true},
    {14, "ps_madds0", "FMA(@A, @C, @B)", "FMA(@a, @C, @b)", true, true},
    {15, "ps_madds1", "FMA(@A, @c, @B)", "FMA(@a, @c, @b)", true, true},
    {10, "ps_sum0", "@A + @b", "@c", false, true},
    {11, "ps_sum1", "@C", "@A + @b", false, true},
    {24, "ps_res", "1.0f / @B", "1.0f / @b", false, true},
    {26, "ps_rsqrte", "1.0 / sqrt_(@B)", "1.0 / sqrt_(@b)", false, false},
    {23, "ps_sel", "(@A >= 0.0f) ? @C : @B", "(@a >= 0.0f) ? @c : @b", false, true},
};

// Paired-single moves, merges and compares, by xo10. Moves and merges are not
// rounded; a compare has only its two operands (slot 0 or slot 1).
struct PsMove {
    uint16_t xo10;
    const char* mnem;
    const char* slot0;
    const char* slot1;
    bool compare;
};

constexpr PsMove kPsMove[] = {
    {40, "ps_neg", "-@B", "-@b", false},
    {72, "ps_mr", "@B", "@b", false},
    {136, "ps_nabs", "-fabs_(@B)", "-fabs_(@b)", false},
    {264, "ps_abs", "fabs_(@B)", "fabs_(@b)", false},
    {528, "ps_merge00", "@A", "@B", false},
    {560, "ps_merge01", "@A", "@b", false},
    {592, "ps_merge10", "@a", "@B", false},
    {624, "ps_merge11", "@a", "@b", false},
    {0, "ps_cmpu0", "@A", "@B", true},
    {32, "ps_cmpo0", "@A", "@B", true},
    {64, "ps_cmpu1", "@a", "@b", true},
    {96, "ps_cmpo1", "@a", "@b", true},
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

void FuncEmitter::emitFloat(FloatChoice fc) {
    // Inside a patch switch the instruction runs only in some cases: the double
    // form, whose results count as unknown.
    if (inPatch_) {
        E(fc.generic);
        return;
    }
    floats_.push_back(std::move(fc));
    E(fmt("@FLOAT%zu@", floats_.size() - 1));
}

void FuncEmitter::fp(uint32_t w, uint32_t op, uint32_t d, uint32_t a, uint32_t b) {
    const uint32_t c = bits(w, 21, 25);
    const bool rc = w & 1;
    const FpArith* ar = find(std::span<const FpArith>(kFpArith), uint8_t(xo5Of(w)), &FpArith::xo5);
    if (ar && (op == 59 ? ar->singleMnem : ar->dbl)) {
        if (op == 59) {
            // Singles: rounded once to single, into both slots.
            FloatChoice fc;
            const std::string e = ar->single ? expandFp(ar->single, d, a, b, c)
                                             : "float(" + expandFp(ar->expr, d, a, b, c) + ")";
            fc.generic = "{ const float v = " + nanRule(rc_.exactNans, "fprS", e, ar->expr, d, a, b, c, false) + ";" + singleResult(d, "v", "v") + " }";
            if (ar->fast)
                fc.fast = "{ const float v = " + nanRule(rc_.exactNans, "fprF", expandFp(ar->fast, d, a, b, c, true, &fc.required), ar->fast, d, a, b, c, true) +
                          ";" + singleResult(d, "v", "v") + " }";
            fc.singles = 1ull << d | 1ull << (32 + d);
            emitFloat(std::move(fc));
        } else {
            E(fmt("f%u = ", d) + nanRule(rc_.exactNans, "fpr", expandFp(ar->expr, d, a, b, c), ar->expr, d, a, b, c, false) + ";");
        }
        if (rc) E("cr1 = fpscr >> 28;");
        return;
    }
    if (op == 63) {
        if (const Fp63* r = find(std::span<const Fp63>(kFp63), uint16_t(xo10Of(w)), &Fp63::xo10)) {
            if (r->xo10 == 12) {  // frsp
                FloatChoice fc;
                fc.generic = fmt("{ const float v = float(f%u);", b) + singleResult(d, "v", "v") + " }";
                // Rounding quiets a signalling NaN, which the single's shadow may hold.
                fc.fast = fmt("{ const float v = quietF(sf%u);", b) + singleResult(d, "v", "v") + " }";
                fc.required = 1ull << b;
                fc.singles = 1ull << d | 1ull << (32 + d);
                emitFloat(std::move(fc));
            } else if (!r->stmt) {
                emitFloatCompare(d >> 2, fmt("f%u", a), fmt("f%u", b));
                return;
            } else if (r->xo10 == 14 || r->xo10 == 15) {
                // A single converts from its shadow: no widening first.
                FloatChoice fc;
                fc.generic = expandFp(r->stmt, d, a, b, c);
                fc.fast = fmt("f%u = fctiwSingle(sf%u, %u);", d, b, r->xo10 & 1);
                fc.required = 1ull << b;
                emitFloat(std::move(fc));
            } else if (r->fast) {
                // A move of slot 0: a single stays a single.
                FloatChoice fc;
                fc.generic = expandFp(r->stmt, d, a, b, c);
                fc.fast = "{ const float v = " + expandFp(r->fast, d, a, b, c, true, &fc.required) +
                          fmt("; f%u = loadedSingle(v); sf%u = v; }", d, d);
                fc.singlesIfFast = 1ull << d;
                emitFloat(std::move(fc));
            } else {
                E(expandFp(r->stmt, d, a, b, c));
            }
            if (r->record && rc) E("cr1 = fpscr >> 28;");
            return;
        }
    }
    throw Unsupported{fmt("fp op%u xo%u", op, xo10Of(w))};
}

void FuncEmitter::loadSingle(uint32_t w, const std::string& addr, bool update) {
    const uint32_t d = bits(w, 6, 10), a = bits(w, 11, 15);
    FloatChoice fc;
    fc.generic = update ? "{ const u32 e = " + addr + "; const float v = flt(ld32(mem, e));" + loadedResult(d, "v", "v") +
                              fmt(" r%u = e; }", a)
                        : "{ const float v = flt(ld32(mem, " + addr + "));" + loadedResult(d, "v", "v") + " }";
    fc.singles = 1ull << d | 1ull << (32 + d);
    emitFloat(std::move(fc));
}

// stfs stores the processor's bits of the register (singleBits); for a single
// those are its own bits.
void FuncEmitter::storeSingle(uint32_t w, const std::string& addr, bool update) {
    const uint32_t d = bits(w, 6, 10), a = bits(w, 11, 15);
    auto form = [&](const std::string& value) {
        return update ? "{ const u32 e = " + addr + "; st32(mem, wlim, e, " + value + fmt("); r%u = e; }", a)
                      : "st32(mem, wlim, " + addr + ", " + value + ");";
    };
    FloatChoice fc;
    fc.generic = form(fmt("singleBits(f%u)", d));
    fc.fast = form(fmt("bits32(sf%u)", d));
    fc.required = 1ull << d;
    emitFloat(std::move(fc));
}

// Quantized loads give singles in both slots.
void FuncEmitter::psqLoad(uint32_t d, uint32_t a, const std::string& addr, uint32_t wbit, uint32_t gqr, bool update) {
    FloatChoice fc;
    fc.generic = "{ const u32 e = " + addr + fmt("; const PsPairF q = psqLoadSingles(mem, c.gqr[%u], e, %u);", gqr, wbit) +
                 loadedResult(d, "q.ps0", "q.ps1") + (update ? fmt(" r%u = e;", a) : std::string()) + " }";
    fc.singles = 1ull << d | 1ull << (32 + d);
    emitFloat(std::move(fc));
}

void FuncEmitter::ps(uint32_t w, uint32_t d, uint32_t a, uint32_t b) {
    const uint32_t c = bits(w, 21, 25);
    const bool rc = w & 1;
    if (const PsArith* r = find(std::span<const PsArith>(kPsArith), uint8_t(xo5Of(w)), &PsArith::xo5)) {
        // Both slots are computed from the old values before either is written.
        auto slotExpr = [&](const char* t, bool fast, uint64_t* slots) {
            const std::string e = expandFp(t, d, a, b, c, fast, slots);
            const std::string v = r->fused ? replaced(e, "FMA(", fast ? "fmaf_(" : "fmaSingleF(") : fast ? e : "float(" + e + ")";
            return nanRule(rc_.exactNans, fast ? "fprF" : "fprS", v, t, d, a, b, c, fast);
        };
        FloatChoice fc;
        fc.generic = "{ const float v0 = " + slotExpr(r->slot0, false, nullptr) + ", v1 = " +
                     slotExpr(r->slot1, false, nullptr) + ";" + singleResult(d, "v0", "v1") + " }";
        if (r->fast)
            fc.fast = "{ const float v0 = " + slotExpr(r->slot0, true, &fc.required) + ", v1 = " +
                      slotExpr(r->slot1, true, &fc.required) + ";" + singleResult(d, "v0", "v1") + " }";
        fc.singles = 1ull << d | 1ull << (32 + d);
        emitFloat(std::move(fc));
        if (rc) E("cr1 = fpscr >> 28;");
        return;
    }
    const uint32_t xo10 = xo10Of(w);
    if (const PsMove* r = find(std::span<const PsMove>(kPsMove), uint16_t(xo10), &PsMove::xo10)) {
        if (r->compare) {
            emitFloatCompare(d >> 2, expandFp(r->slot0, d, a, b, c), expandFp(r->slot1, d, a, b, c));
            return;
        }
        // Moves and merges of singles give singles.
        FloatChoice fc;
        fc.generic = "{ const double v0 = " + expandFp(r->slot0, d, a, b, c) + ", v1 = " + expandFp(r->slot1, d, a, b, c) +
                     fmt("; f%u = v0; p%u = v1; }", d, d);
        fc.fast = "{ const float v0 = " + replaced(expandFp(r->slot0, d, a, b, c, true, &fc.required), "fabs_(", "fabsf_(") +
                  ", v1 = " + replaced(expandFp(r->slot1, d, a, b, c, true, &fc.required), "fabs_(", "fabsf_(") + ";" +
                  loadedResult(d, "v0", "v1") + " }";
        fc.singlesIfFast = 1ull << d | 1ull << (32 + d);
        emitFloat(std::move(fc));
        if (rc) E("cr1 = fpscr >> 28;");
        return;
    }
    const std::string ra0 = a == 0 ? std::string("0u") : fmt("r%u", a);
    if (xo10 == 1014) {  // dcbz_l: the locked cache is part of guest memory
        E("dcbzAt(mem, " + ra0 + fmt(" + r%u);", b));
        return;
    }
    const uint32_t sub6 = bits(w, 25, 30);
    if (sub6 == 6 || sub6 == 7 || sub6 == 38 || sub6 == 39) {
        const bool update = sub6 >= 38, store = sub6 & 1;
        const uint32_t wbit = bits(w, 21, 21), gqr = bits(w, 22, 24);
        const std::string addr = update ? fmt("(r%u + r%u)", a, b) : "(" + ra0 + fmt(" + r%u)", b);
        if (!store) {
            psqLoad(d, a, addr, wbit, gqr, update);
            return;
        }
        std::string s = "{ const u32 e = " + addr + "; ";
        s += fmt("psqStoreValues(mem, wlim, c.gqr[%u], e, %u, f%u, p%u);", gqr, wbit, d, d);
        if (update) s += fmt(" r%u = e;", a);
        E(s + " }");
        return;
    }
    throw Unsupported{fmt("ps xo%u/%u", xo10, xo5Of(w))};
}

}  // namespace tkrc::detail
