// The opcode rows of the primary, opcode-19 and opcode-31 decoders and their template expander.
#include "recompiler/opcode_table.h"

#include <array>

#include "recompiler/ppc_fields.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

using F = Family;
using K = Key;
using R = Rec;

// Guest registers are locals of the translated function (r0-r31, f0-f31 and
// p0-p31 for the two paired-single slots, cr0-cr7, lr, ctr, ca, so, ov,
// fpscr); guest memory goes through the function's window base (mem) and
// store limit (wlim). @SYNC@ and @RELOAD@ mark where the context must hold
// the registers and where they are read back (resolved per function).
//
// Integer arithmetic is unsigned: signed 32-bit overflow would be undefined in the
// generated C++, and the wrapped unsigned result is what the processor produces.
constexpr OpRow kPrimary[] = {
    {3, 0, K::Primary, "twi", F::Template, "// twi", R::None},
    {4, 0, K::Primary, "ps", F::Ps, "", R::None},
    {7, 0, K::Primary, "mulli", F::Template, "$D = $A * $I;", R::None},
    {8, 0, K::Primary, "subfic", F::Template, "{ const u32 s = $A; $D = $I - s; ca = s <= $I; }", R::None},
    {10, 0, K::Primary, "cmpli", F::Compare, "$A|$x|u", R::None},
    {11, 0, K::Primary, "cmpi", F::Compare, "$A|$I|s", R::None},
    {12, 0, K::Primary, "addic", F::Template, "{ const u32 s = $A; $D = s + $I; ca = $D < s; }", R::None},
    {13, 0, K::Primary, "addic.", F::Template, "{ const u32 s = $A; $D = s + $I; ca = $D < s; }", R::AlwaysD},
    {14, 0, K::Primary, "addi", F::Template, "$D = $0 + $I;", R::None},
    {15, 0, K::Primary, "addis", F::Template, "$D = $0 + $H;", R::None},
    {16, 0, K::Primary, "bc", F::BranchCond, "", R::None},
    {17, 0, K::Primary, "sc", F::Template, "// sc", R::None},
    {18, 0, K::Primary, "b", F::Branch, "", R::None},
    {19, 0, K::Primary, "op19", F::Op19, "", R::None},
    {20, 0, K::Primary, "rlwimi", F::Template, "$A = (rotl($D, $b) & $M) | ($A & $N);", R::RcA},
    {21, 0, K::Primary, "rlwinm", F::Template, "$A = rotl($D, $b) & $M;", R::RcA},
    {23, 0, K::Primary, "rlwnm", F::Template, "$A = rotl($D, ($B & 31)) & $M;", R::RcA},
    {24, 0, K::Primary, "ori", F::Template, "$A = $D | $x;", R::None},
    {25, 0, K::Primary, "oris", F::Template, "$A = $D | $y;", R::None},
    {26, 0, K::Primary, "xori", F::Template, "$A = $D ^ $x;", R::None},
    {27, 0, K::Primary, "xoris", F::Template, "$A = $D ^ $y;", R::None},
    {28, 0, K::Primary, "andi.", F::Template, "$A = $D & $x;", R::AlwaysA},
    {29, 0, K::Primary, "andis.", F::Template, "$A = $D & $y;", R::AlwaysA},
    {31, 0, K::Primary, "op31", F::Op31, "", R::None},
    {32, 0, K::Primary, "lwz", F::Template, "$D = ld32(mem, $E);", R::None},
    {33, 0, K::Primary, "lwzu", F::Template, "{ const u32 e = $U; $D = ld32(mem, e); $A = e; }", R::None},
    {34, 0, K::Primary, "lbz", F::Template, "$D = ld8(mem, $E);", R::None},
    {35, 0, K::Primary, "lbzu", F::Template, "{ const u32 e = $U; $D = ld8(mem, e); $A = e; }", R::None},
    {36, 0, K::Primary, "stw", F::Template, "st32(mem, wlim, $E, $D);", R::None},
    {37, 0, K::Primary, "stwu", F::Template, "{ const u32 e = $U; st32(mem, wlim, e, $D); $A = e; }", R::None},
    {38, 0, K::Primary, "stb", F::Template, "st8(mem, wlim, $E, $D);", R::None},
    {39, 0, K::Primary, "stbu", F::Template, "{ const u32 e = $U; st8(mem, wlim, e, $D); $A = e; }", R::None},
    {40, 0, K::Primary, "lhz", F::Template, "$D = ld16(mem, $E);", R::None},
    {41, 0, K::Primary, "lhzu", F::Template, "{ const u32 e = $U; $D = ld16(mem, e); $A = e; }", R::None},
    {42, 0, K::Primary, "lha", F::Template, "$D = u32(s16(ld16(mem, $E)));", R::None},
    {43, 0, K::Primary, "lhau", F::Template, "{ const u32 e = $U; $D = u32(s16(ld16(mem, e))); $A = e; }", R::None},
    {44, 0, K::Primary, "sth", F::Template, "st16(mem, wlim, $E, $D);", R::None},
    {45, 0, K::Primary, "sthu", F::Template, "{ const u32 e = $U; st16(mem, wlim, e, $D); $A = e; }", R::None},
    {46, 0, K::Primary, "lmw", F::Multiple, "", R::None},
    {47, 0, K::Primary, "stmw", F::Multiple, "", R::None},
    {48, 0, K::Primary, "lfs", F::LoadSingle, "$E", R::None},
    {49, 0, K::Primary, "lfsu", F::LoadSingle, "$U", R::None},
    {50, 0, K::Primary, "lfd", F::Template, "f$d = ldf64(mem, $E);", R::None},
    {51, 0, K::Primary, "lfdu", F::Template, "{ const u32 e = $U; f$d = ldf64(mem, e); $A = e; }", R::None},
    {52, 0, K::Primary, "stfs", F::StoreSingle, "$E", R::None},
    {53, 0, K::Primary, "stfsu", F::StoreSingle, "$U", R::None},
    {54, 0, K::Primary, "stfd", F::Template, "stf64(mem, wlim, $E, f$d);", R::None},
    {55, 0, K::Primary, "stfdu", F::Template, "{ const u32 e = $U; stf64(mem, wlim, e, f$d); $A = e; }", R::None},
    {56, 0, K::Primary, "psq_l", F::PsqLoad, "$P", R::None},
    {57, 0, K::Primary, "psq_lu", F::PsqLoad, "$Q", R::None},
    {59, 0, K::Primary, "fp59", F::Fp, "", R::None},
    {60, 0, K::Primary, "psq_st", F::Template, "{ const u32 e = $P; psqStoreValues(mem, wlim, c.gqr[$i], e, $W, f$d, p$d); }",
     R::None},
    {61, 0, K::Primary, "psq_stu", F::Template,
     "{ const u32 e = $Q; psqStoreValues(mem, wlim, c.gqr[$i], e, $W, f$d, p$d); $A = e; }", R::None},
    {63, 0, K::Primary, "fp63", F::Fp, "", R::None},
};

// Condition-register logic: the value of the result bit from bits a ($p) and b ($q).
constexpr OpRow kOp19[] = {
    {19, 0, K::Xo10, "mcrf", F::Template, "cr$f = cr$g;", R::None},
    {19, 16, K::Xo10, "bclr", F::BranchLr, "", R::None},
    {19, 33, K::Xo10, "crnor", F::CrLogic, "!($p | $q)", R::None},
    {19, 50, K::Xo10, "rfi", F::Template, "// isync/rfi", R::None},
    {19, 129, K::Xo10, "crandc", F::CrLogic, "($p & !$q)", R::None},
    {19, 150, K::Xo10, "isync", F::Template, "// isync/rfi", R::None},
    {19, 193, K::Xo10, "crxor", F::CrLogic, "($p ^ $q)", R::None},
    {19, 225, K::Xo10, "crnand", F::CrLogic, "!($p & $q)", R::None},
    {19, 257, K::Xo10, "crand", F::CrLogic, "($p & $q)", R::None},
    {19, 289, K::Xo10, "creqv", F::CrLogic, "($p == $q)", R::None},
    {19, 417, K::Xo10, "crorc", F::CrLogic, "($p | !$q)", R::None},
    {19, 449, K::Xo10, "cror", F::CrLogic, "($p | $q)", R::None},
    {19, 528, K::Xo10, "bcctr", F::BranchCtr, "", R::None},
};

// Integer, compare, indexed load/store, CR, XER and special-register moves, cache,
// synchronisation and trap. lwarx, stwcx., the string and external-control forms
// and the TLB operations have no row: they take the unsupported path.
constexpr OpRow kOp31[] = {
    // Compares.
    {31, 0, K::Xo10, "cmp", F::Compare, "$A|$B|s", R::None},
    {31, 32, K::Xo10, "cmpl", F::Compare, "$A|$B|u", R::None},
    // Arithmetic. The last column is OV of the overflow-enable form: the exact signed result
    // (~rA is -rA - 1) out of 32-bit range, or a quotient the hardware leaves undefined.
    {31, 266, K::Xo9, "add", F::Template, "$D = $A + $B;", R::RcD, "ovs32(s64(s32($A)) + s32($B))"},
    {31, 40, K::Xo9, "subf", F::Template, "$D = $B - $A;", R::RcD, "ovs32(s64(s32($B)) - s32($A))"},
    {31, 235, K::Xo9, "mullw", F::Template, "$D = $A * $B;", R::RcD, "ovs32(s64(s32($A)) * s32($B))"},
    {31, 104, K::Xo9, "neg", F::Template, "$D = 0u - $A;", R::RcD, "ovs32(-s64(s32($A)))"},
    {31, 75, K::Xo9, "mulhw", F::Template, "$D = u32((s64(s32($A)) * s64(s32($B))) >> 32);", R::RcD},
    {31, 11, K::Xo9, "mulhwu", F::Template, "$D = u32((u64($A) * u64($B)) >> 32);", R::RcD},
    {31, 491, K::Xo9, "divw", F::Template, "$D = divw($A, $B);", R::RcD,
     "u32($B == 0u || ($A == 0x80000000u && $B == 0xFFFFFFFFu))"},
    {31, 459, K::Xo9, "divwu", F::Template, "$D = divwu($A, $B);", R::RcD, "u32($B == 0u)"},
    // Carrying and extended arithmetic: operands are read before rD is written.
    {31, 10, K::Xo9, "addc", F::Template, "{ const u32 s = $A; $D = s + $B; ca = $D < s; }", R::RcD,
     "ovs32(s64(s32($A)) + s32($B))"},
    {31, 138, K::Xo9, "adde", F::Template, "{ const u64 t = u64($A) + $B + ca; $D = u32(t); ca = u32(t >> 32); }", R::RcD,
     "ovs32(s64(s32($A)) + s32($B) + ca)"},
    {31, 202, K::Xo9, "addze", F::Template, "{ const u64 t = u64($A) + ca; $D = u32(t); ca = u32(t >> 32); }", R::RcD,
     "ovs32(s64(s32($A)) + ca)"},
    {31, 234, K::Xo9, "addme", F::Template,
     "{ const u64 t = u64($A) + ca + 0xFFFFFFFFull; $D = u32(t); ca = u32(t >> 32); }", R::RcD,
     "ovs32(s64(s32($A)) + ca - 1)"},
    {31, 8, K::Xo9, "subfc", F::Template, "{ const u32 x = $A, y = $B; $D = y - x; ca = y >= x; }", R::RcD,
     "ovs32(s64(s32($B)) - s32($A))"},
    {31, 136, K::Xo9, "subfe", F::Template, "{ const u64 t = u64(~$A) + $B + ca; $D = u32(t); ca = u32(t >> 32); }", R::RcD,
     "ovs32(s64(s32($B)) - s32($A) - 1 + ca)"},
    {31, 200, K::Xo9, "subfze", F::Template, "{ const u64 t = u64(~$A) + ca; $D = u32(t); ca = u32(t >> 32); }", R::RcD,
     "ovs32(-s64(s32($A)) - 1 + ca)"},
    {31, 232, K::Xo9, "subfme", F::Template,
     "{ const u64 t = u64(~$A) + ca + 0xFFFFFFFFull; $D = u32(t); ca = u32(t >> 32); }", R::RcD,
     "ovs32(-s64(s32($A)) - 2 + ca)"},
    // Logical, shift, count and extend: rS is field d, the result goes to rA.
    {31, 28, K::Xo10, "and", F::Template, "$A = $D & $B;", R::RcA},
    {31, 444, K::Xo10, "or", F::Template, "$A = $D | $B;", R::RcA},
    {31, 316, K::Xo10, "xor", F::Template, "$A = $D ^ $B;", R::RcA},
    {31, 60, K::Xo10, "andc", F::Template, "$A = $D & ~$B;", R::RcA},
    {31, 412, K::Xo10, "orc", F::Template, "$A = $D | ~$B;", R::RcA},
    {31, 124, K::Xo10, "nor", F::Template, "$A = ~($D | $B);", R::RcA},
    {31, 476, K::Xo10, "nand", F::Template, "$A = ~($D & $B);", R::RcA},
    {31, 284, K::Xo10, "eqv", F::Template, "$A = ~($D ^ $B);", R::RcA},
    {31, 24, K::Xo10, "slw", F::Template, "$A = ($B & 0x20) ? 0u : ($D << ($B & 31));", R::RcA},
    {31, 536, K::Xo10, "srw", F::Template, "$A = ($B & 0x20) ? 0u : ($D >> ($B & 31));", R::RcA},
    {31, 792, K::Xo10, "sraw", F::Template, "{ const u32 s = $D, h = $B & 0x3F; $A = sraw(s, h); ca = srawCa(s, h); }",
     R::RcA},
    {31, 824, K::Xo10, "srawi", F::Template, "{ const u32 s = $D; $A = sraw(s, $b); ca = srawCa(s, $b); }", R::RcA},
    {31, 26, K::Xo10, "cntlzw", F::Template, "$A = cntlzw($D);", R::RcA},
    {31, 922, K::Xo10, "extsh", F::Template, "$A = u32(s32(s16($D)));", R::RcA},
    {31, 954, K::Xo10, "extsb", F::Template, "$A = u32(s32(s8($D)));", R::RcA},
    // Indexed integer loads.
    {31, 23, K::Xo10, "lwzx", F::Template, "$D = ld32(mem, $X);", R::None},
    {31, 55, K::Xo10, "lwzux", F::Template, "{ const u32 e = $Y; $D = ld32(mem, e); $A = e; }", R::None},
    {31, 87, K::Xo10, "lbzx", F::Template, "$D = ld8(mem, $X);", R::None},
    {31, 119, K::Xo10, "lbzux", F::Template, "{ const u32 e = $Y; $D = ld8(mem, e); $A = e; }", R::None},
    {31, 279, K::Xo10, "lhzx", F::Template, "$D = ld16(mem, $X);", R::None},
    {31, 311, K::Xo10, "lhzux", F::Template, "{ const u32 e = $Y; $D = ld16(mem, e); $A = e; }", R::None},
    {31, 343, K::Xo10, "lhax", F::Template, "$D = u32(s16(ld16(mem, $X)));", R::None},
    {31, 375, K::Xo10, "lhaux", F::Template, "{ const u32 e = $Y; $D = u32(s16(ld16(mem, e))); $A = e; }", R::None},
    {31, 534, K::Xo10, "lwbrx", F::Template, "$D = ld32r(mem, $X);", R::None},
    {31, 790, K::Xo10, "lhbrx", F::Template, "$D = ld16r(mem, $X);", R::None},
    // Indexed integer stores: an update form with rS = rA stores the old rA.
    {31, 151, K::Xo10, "stwx", F::Template, "st32(mem, wlim, $X, $D);", R::None},
    {31, 183, K::Xo10, "stwux", F::Template, "{ const u32 e = $Y; st32(mem, wlim, e, $D); $A = e; }", R::None},
    {31, 215, K::Xo10, "stbx", F::Template, "st8(mem, wlim, $X, $D);", R::None},
    {31, 247, K::Xo10, "stbux", F::Template, "{ const u32 e = $Y; st8(mem, wlim, e, $D); $A = e; }", R::None},
    {31, 407, K::Xo10, "sthx", F::Template, "st16(mem, wlim, $X, $D);", R::None},
    {31, 439, K::Xo10, "sthux", F::Template, "{ const u32 e = $Y; st16(mem, wlim, e, $D); $A = e; }", R::None},
    {31, 662, K::Xo10, "stwbrx", F::Template, "st32r(mem, wlim, $X, $D);", R::None},
    {31, 918, K::Xo10, "sthbrx", F::Template, "st16r(mem, wlim, $X, $D);", R::None},
    // Condition register and special registers.
    {31, 19, K::Xo10, "mfcr", F::Template, "$D = crWord(cr0, cr1, cr2, cr3, cr4, cr5, cr6, cr7);", R::None},
    {31, 144, K::Xo10, "mtcrf", F::Mtcrf, "", R::None},
    {31, 339, K::Xo10, "mfspr", F::Spr, "", R::None},
    {31, 467, K::Xo10, "mtspr", F::Spr, "", R::None},
    {31, 512, K::Xo10, "mcrxr", F::Template, "cr$f = (so << 3) | (ov << 2) | (ca << 1); so = 0; ov = 0; ca = 0;", R::None},
    {31, 371, K::Xo10, "mftb", F::Template, "{ @SYNC@ const u32 v = c.mftb($n); @RELOAD@ $D = v; }", R::None},
    // Only the external-interrupt bit of the MSR has an effect; an interrupt it
    // enables is taken at the next poll point.
    {31, 83, K::Xo10, "mfmsr", F::Template, "$D = c.msr;", R::None},
    {31, 146, K::Xo10, "mtmsr", F::Template, "c.msr = $D;", R::None},
    {31, 595, K::Xo10, "mfsr", F::Template, "// sr access", R::None},
    {31, 210, K::Xo10, "mtsr", F::Template, "// sr access", R::None},
    {31, 659, K::Xo10, "mfsrin", F::Template, "// sr access", R::None},
    {31, 242, K::Xo10, "mtsrin", F::Template, "// sr access", R::None},
    // Indexed floating-point loads and stores; slot 1 changes only for singles.
    {31, 535, K::Xo10, "lfsx", F::LoadSingle, "$X", R::None},
    {31, 567, K::Xo10, "lfsux", F::LoadSingle, "$Y", R::None},
    {31, 599, K::Xo10, "lfdx", F::Template, "f$d = ldf64(mem, $X);", R::None},
    {31, 631, K::Xo10, "lfdux", F::Template, "{ const u32 e = $Y; f$d = ldf64(mem, e); $A = e; }", R::None},
    {31, 663, K::Xo10, "stfsx", F::StoreSingle, "$X", R::None},
    {31, 695, K::Xo10, "stfsux", F::StoreSingle, "$Y", R::None},
    {31, 727, K::Xo10, "stfdx", F::Template, "stf64(mem, wlim, $X, f$d);", R::None},
    {31, 759, K::Xo10, "stfdux", F::Template, "{ const u32 e = $Y; stf64(mem, wlim, e, f$d); $A = e; }", R::None},
    {31, 983, K::Xo10, "stfiwx", F::Template, "st32(mem, wlim, $X, u32(bits64(f$d)));", R::None},
    // Cache and synchronisation: no cache is modelled, except that dcbz clears memory.
    {31, 1014, K::Xo10, "dcbz", F::Template, "dcbzAt(mem, $X);", R::None},
    {31, 86, K::Xo10, "dcbf", F::Template, "// cache/sync", R::None},
    {31, 54, K::Xo10, "dcbst", F::Template, "// cache/sync", R::None},
    {31, 470, K::Xo10, "dcbi", F::Template, "// cache/sync", R::None},
    {31, 278, K::Xo10, "dcbt", F::Template, "// cache/sync", R::None},
    {31, 246, K::Xo10, "dcbtst", F::Template, "// cache/sync", R::None},
    {31, 982, K::Xo10, "icbi", F::Template, "// cache/sync", R::None},
    {31, 598, K::Xo10, "sync", F::Template, "// cache/sync", R::None},
    {31, 854, K::Xo10, "eieio", F::Template, "// cache/sync", R::None},
    {31, 758, K::Xo10, "dcba", F::Template, "// cache/sync", R::None},
    // The trap is never taken.
    {31, 4, K::Xo10, "tw", F::Template, "// tw", R::None},
};

// Decode index over the row tables: each slot points at the row for one opcode value, or is null
// where the tables have no row. The pointers refer to the constexpr arrays above, which live as
// long as the program, so nothing here is owned or freed. Building it also detects rows that claim
// the same slot.
struct Lookup {
    // Indexed by the six-bit primary opcode. The rows for 4, 19, 31, 59 and 63 just name a family,
    // and the extended opcode then has to be decoded separately.
    std::array<const OpRow*, 64> primary{};
    // Indexed by the full ten-bit extended opcode. The two tables need separate arrays because the
    // numbers overlap: 0 is mcrf under opcode 19 and cmp under opcode 31.
    std::array<const OpRow*, 1024> op19{};
    std::array<const OpRow*, 1024> op31{};
    // One message per collision, gathered while the slots are filled and read later through
    // opcodeTableProblems.
    std::vector<std::string> problems;

    // Relies on the arrays starting out null, since a non-null slot means an earlier row took it.
    // On a collision the earlier row stays and the later one is reported, so table order decides
    // which of the two decodes.
    void put(std::array<const OpRow*, 1024>& slots, unsigned xo, const OpRow& row) {
        if (slots[xo]) problems.push_back(fmt("%s and %s share opcode %u xo %u", slots[xo]->mnem, row.mnem, row.op, xo));
        else slots[xo] = &row;
    }
    // Enters the rows of one extended table, giving a row with a nine-bit key two slots.
    void fill(std::array<const OpRow*, 1024>& slots, std::span<const OpRow> rows) {
        for (const OpRow& row : rows) {
            // For a nine-bit key this is the slot with the OE bit clear; for a ten-bit key it is
            // the only one.
            put(slots, row.xo, row);
            // The OE bit sits above a 9-bit key: the overflow form decodes to the same row, which
            // adds its overflow column.
            if (row.key == Key::Xo9) put(slots, row.xo | 512u, row);
        }
    }
    // The member initialisers have nulled the arrays before this body runs, which the tests for a
    // taken slot depend on.
    Lookup() {
        // Primary rows are keyed by op alone and their xo is not looked at, so they do not go
        // through put. op is used as an index without a range check: a row's value must stay below
        // 64.
        for (const OpRow& row : kPrimary) {
            if (primary[row.op]) problems.push_back(fmt("%s and %s share opcode %u", primary[row.op]->mnem, row.mnem, row.op));
            else primary[row.op] = &row;
        }
        fill(op19, kOp19);
        fill(op31, kOp31);
    }
};

// Built on the first call and shared by all later ones. The language makes the initialisation of a
// local static run once even with several threads calling, and the const reference keeps callers
// from changing the slots afterwards.
const Lookup& lookup() {
    static const Lookup l;
    return l;
}

}  // namespace

// The row accessors return views of the static tables in table order, without copying. They list
// each row once, so the second slot of a nine-bit row does not show up here as it does in the
// decode arrays.
std::span<const OpRow> primaryRows() { return kPrimary; }
std::span<const OpRow> op19Rows() { return kOp19; }
std::span<const OpRow> op31Rows() { return kOp31; }

// The result is null for an opcode without a row, such as 9 or 22, so it must be tested before
// use. The index cannot leave the array, because the primary opcode is a six-bit field.
const OpRow* lookupPrimary(uint32_t w) { return lookup().primary[opOf(w)]; }
// Looks at the extended opcode alone, so the caller must already know that the primary opcode is
// 19. With a word of another primary opcode it could return an unrelated row.
const OpRow* lookupOp19(uint32_t w) { return lookup().op19[xo10Of(w)]; }
// Expects a word whose primary opcode is 31. Example: 0x7C632214 (add r3, r3, r4) has xo 266, and
// the same word with OE set, 0x7C632614, has 778; both return the add row. Null means that no row
// covers the word, as for lwarx and stwcx.
const OpRow* lookupOp31(uint32_t w) { return lookup().op31[xo10Of(w)]; }

// Gathers the collisions of the integer tables, then whatever the floating-point tables report.
// The first call to reach lookup() builds the index, so this needs no earlier decode.
std::vector<std::string> opcodeTableProblems() {
    // A copy, because the messages in the shared index are const and must not grow with the
    // floating-point ones on each call.
    std::vector<std::string> p = lookup().problems;
    for (std::string& q : floatTableProblems()) p.push_back(std::move(q));
    return p;
}

// Text for condition-register bit n as a value of 0 or 1. Bits count from the most significant
// end: n = 6 is field 1, bit 2, which gives "((cr1 >> 1) & 1u)", the bit branchCond tests with the
// mask 8u >> 2 = 2. The shift down to bit 0 matters to the CR logic templates, which mix the value
// with ! and ==: left at weight 2, a set $p in "($p & !$q)" would give 2 & 1 = 0.
std::string crBitValue(uint32_t n) { return fmt("((cr%u >> %u) & 1u)", (n >> 2) & 7, 3 - (n & 3)); }

namespace {
// The u suffix keeps the generated arithmetic unsigned, so adding such a constant wraps modulo
// 2^32.
std::string h8(uint32_t v) { return fmt("0x%08Xu", v); }
std::string reg(uint32_t n) { return fmt("r%u", n); }
// In the address forms and in addi and addis, a register field of 0 means the constant zero and
// not the contents of r0. Using reg there would read whatever r0 happens to hold.
std::string ra0(uint32_t n) { return n == 0 ? std::string("0u") : reg(n); }
}  // namespace

// Replaces each $ letter of a row's template by text made from the fields of w, in a single pass
// from left to right; inserted text is not scanned again. The instruction's own address is no
// input, so a branch target cannot be written as a template, and the branch rows leave theirs
// empty. Example: "$D = $0 + $I;" with d = 3, a = 0 and an immediate of 5 becomes "r3 = 0u +
// 0x00000005u;".
std::string expandTemplate(const char* tmpl, uint32_t w) {
    // Bit numbers follow the PowerPC convention, in which bit 0 is the most significant. The same
    // three fields serve as register numbers, CR bit numbers or a shift count, depending on the
    // letter that reads them.
    const uint32_t d = bits(w, 6, 10), a = bits(w, 11, 15), b = bits(w, 16, 20);
    // The sign-extended form is kept as an unsigned word, so a negative offset becomes a wrapping
    // addition: 0xFFF8 (-8) turns into 0xFFFFFFF8.
    const uint32_t uimm = w & 0xFFFF, usimm = uint32_t(sext(w, 16));
    // Paired-single loads and stores have a displacement of just 12 bits. The four bits above it
    // hold the $W and $i fields, so extending from 16 bits would mix those into the address.
    const uint32_t psqDisp = uint32_t(sext(w & 0xFFF, 12));
    std::string out;
    for (const char* p = tmpl; *p; p++) {
        // Everything else passes through unchanged, including the | separators of the compare rows
        // and the @SYNC@ and @RELOAD@ markers. The test of p[1] keeps a $ at the very end as it is
        // and stops the step below from moving onto the terminator, after which the loop would run
        // past the string.
        if (*p != '$' || !p[1]) {
            out += *p;
            continue;
        }
        // Moves onto the letter, and the loop's own increment then moves past it.
        switch (*++p) {
        case 'D': out += reg(d); break;
        case 'A': out += reg(a); break;
        case 'B': out += reg(b); break;
        // The rA operand of addi and addis, where field 0 stands for zero; $A is for instructions
        // that really read r0.
        case '0': out += ra0(a); break;
        // The bare number, for names the template spells itself, such as f$d and p$d.
        case 'd': out += fmt("%u", d); break;
        case 'a': out += fmt("%u", a); break;
        // The field as a number and not a register: the shift count of rlwinm, rlwimi and srawi.
        case 'b': out += fmt("%u", b); break;
        // A CR field number takes the upper three bits of the five-bit field, so d = 24 is cr6. $g
        // does the same with the source field of mcrf.
        case 'f': out += fmt("%u", d >> 2); break;
        case 'g': out += fmt("%u", a >> 2); break;
        case 'I': out += h8(usimm); break;
        // The shift pushes the sign extension out, so 0xFFFF becomes 0xFFFF0000.
        case 'H': out += h8(usimm << 16); break;
        case 's': out += fmt("%d", sext(w, 16)); break;
        case 'x': out += fmt("0x%Xu", uimm); break;
        case 'y': out += fmt("0x%Xu", uimm << 16); break;
        // The parentheses keep the address a single operand wherever the template places it.
        case 'E': out += "(" + ra0(a) + " + " + h8(usimm) + ")"; break;
        // The update forms write the address back to rA, so they name the register itself, without
        // the zero rule of $E. Example: stwu r1, -32(r1) computes (r1 + 0xFFFFFFE0u).
        case 'U': out += "(" + reg(a) + " + " + h8(usimm) + ")"; break;
        // The indexed counterparts of $E and $U: $X applies the zero rule to rA, and $Y, for the
        // update forms, does not. rB is read as a register in both, even when its number is 0.
        case 'X': out += "(" + ra0(a) + " + " + reg(b) + ")"; break;
        case 'Y': out += "(" + reg(a) + " + " + reg(b) + ")"; break;
        // The mask is worked out here, so the generated code holds a constant. Mask begin 24 and
        // end 31 give 0x000000FFu.
        case 'M': out += h8(rotMask(bits(w, 21, 25), bits(w, 26, 30))); break;
        // The complement of $M, with which rlwimi keeps the bits of rA that it does not insert
        // into: 0xFFFFFF00u for the mask 24 to 31.
        case 'N': out += h8(~rotMask(bits(w, 21, 25), bits(w, 26, 30))); break;
        case 'c': out += fmt("0x%02X", bits(w, 12, 19)); break;
        // The register number is stored with its five-bit halves swapped, the low half first. Time
        // base register 268 has 12 in bits 11-15 and 8 in bits 16-20, and 8 << 5 | 12 gives 268
        // back.
        case 'n': out += fmt("%u", bits(w, 16, 20) << 5 | bits(w, 11, 15)); break;
        // Like $E and $U, but with the 12-bit displacement: $P for psq_l and psq_st, $Q for their
        // update forms.
        case 'P': out += "(" + ra0(a) + " + " + h8(psqDisp) + ")"; break;
        case 'Q': out += "(" + reg(a) + " + " + h8(psqDisp) + ")"; break;
        case 'W': out += fmt("%u", bits(w, 16, 16)); break;
        // Three bits, so the c.gqr index in the store templates stays within 0 to 7.
        case 'i': out += fmt("%u", bits(w, 17, 19)); break;
        // For CR logic, a and b are bit numbers from 0 to 31 and not registers. The destination
        // bit has no part in the expanded text, which is just the value to be put there.
        case 'p': out += crBitValue(a); break;
        case 'q': out += crBitValue(b); break;
        // An unknown letter is kept together with its $, so a mistyped template stays visible in
        // the generated text instead of silently losing an operand.
        default: out += '$'; out += *p; break;
        }
    }
    return out;
}

}  // namespace tkrc::detail
