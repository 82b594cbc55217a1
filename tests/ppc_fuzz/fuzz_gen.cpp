// The random sequence generator and the block comparison of the instruction fuzzer.
#include "fuzz_gen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tkfuzz {

namespace {

// splitmix64: small, seedable and the same on every host.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
};

// Instruction encoders (fields in the processor's order, most significant first).
uint32_t dForm(uint32_t op, uint32_t d, uint32_t a, uint32_t imm) { return op << 26 | d << 21 | a << 16 | (imm & 0xFFFF); }
uint32_t xForm(uint32_t op, uint32_t d, uint32_t a, uint32_t b, uint32_t xo, uint32_t rc = 0) {
    return op << 26 | d << 21 | a << 16 | b << 11 | xo << 1 | rc;
}
uint32_t aForm(uint32_t op, uint32_t d, uint32_t a, uint32_t b, uint32_t c, uint32_t xo, uint32_t rc = 0) {
    return op << 26 | d << 21 | a << 16 | b << 11 | c << 6 | xo << 1 | rc;
}
uint32_t mForm(uint32_t op, uint32_t s, uint32_t a, uint32_t sh, uint32_t mb, uint32_t me, uint32_t rc) {
    return op << 26 | s << 21 | a << 16 | sh << 11 | mb << 6 | me << 1 | rc;
}
uint32_t sprForm(uint32_t xo, uint32_t r, uint32_t spr) {
    return 31u << 26 | r << 21 | (spr & 31) << 16 | (spr >> 5) << 11 | xo << 1;
}
uint32_t mfspr(uint32_t r, uint32_t spr) { return sprForm(339, r, spr); }
uint32_t mtspr(uint32_t spr, uint32_t r) { return sprForm(467, r, spr); }
uint32_t mtcrf(uint32_t crm, uint32_t s) { return 31u << 26 | s << 21 | crm << 12 | 144 << 1; }

constexpr uint32_t kBlr = 0x4E800020;

// What a piece of code does to the FPSCR's compare result, which the recompiler keeps only from
// compares: whether it holds a compare's result (or the one it started with) after the code, when
// it did before and when it did not.
struct FpccEffect {
    bool fromKnown = true, fromUnknown = false;
    bool after(bool known) const { return known ? fromKnown : fromUnknown; }
};
constexpr FpccEffect kKeepsFpcc{true, false}, kComparesFpcc{true, true}, kSetsFpcc{false, false};

// One indivisible piece of a sequence: a forward branch never lands inside one.
struct Unit {
    std::vector<uint32_t> words;
    std::string text;
    int skip = 0;  // > 0: a conditional branch over that many following units
    uint32_t bo = 0, bi = 0;
    FpccEffect fpcc = kKeepsFpcc;
    uint64_t polls = 0;  // the polls it fires at least when it runs, with one pending at every poll
};

const uint32_t kGprs[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

uint32_t boundaryWord(Rng& r) {
    static const uint32_t kSpecial[] = {0, 1, 2, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFF, 0x8000, 0x7FFF,
                                        0xFFFF8000, 31, 32, 33, 63, 0x100, 0xFF, 0x80, 0xFFFFFF80};
    if (r.chance(30)) return kSpecial[r.below(sizeof kSpecial / 4)];
    if (r.chance(30)) return r.below(64);
    return uint32_t(r.next());
}

float randomFloat(Rng& r) {
    static const float kSpecial[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.5f, 3.5f, -2.5f, 1e30f, -1e30f,
                                     INFINITY, -INFINITY, NAN, 1e-40f, -1e-42f, 2147483648.0f, -2147483648.0f,
                                     16777216.0f, 1.17549435e-38f, 3.4e38f};
    if (r.chance(20)) return kSpecial[r.below(sizeof kSpecial / 4)];
    if (r.chance(40)) return float(int32_t(r.below(2001)) - 1000) / float(1u << r.below(8));
    // Any finite single.
    for (;;) {
        float f = std::bit_cast<float>(uint32_t(r.next()));
        if (std::isfinite(f)) return f;
    }
}

double randomDouble(Rng& r) {
    if (r.chance(40)) return double(randomFloat(r));
    if (r.chance(20)) return double(int64_t(r.below(20000001)) - 10000000) / 1024.0;
    if (r.chance(10)) return std::ldexp(double(r.next() >> 11), int(r.below(80)) - 40 - 53);
    for (;;) {
        double d = std::bit_cast<double>(r.next());
        if (std::isfinite(d)) return d;
    }
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

class Gen {
public:
    Gen(Rng& r, bool loops) : r_(r), loops_(loops) {}

    std::vector<Unit> units;
    // Registers the initial state made NaN: compares take them often.
    std::vector<uint32_t> nanRegs;
    // The sequence starts in a rounding mode other than nearest: no instruction whose result it changes.
    bool directed = false;

    // The polls the units fire at least, with one pending at every poll: those of the units that no
    // forward branch may skip.
    uint64_t minPolls() const {
        uint64_t sum = 0;
        for (size_t i = 0; i < units.size(); i++) {
            bool skippable = false;
            for (size_t j = 0; j < i && !skippable; j++) skippable = units[j].skip && i <= j + size_t(units[j].skip);
            if (!skippable) sum += units[i].polls;
        }
        return sum;
    }

    // Registers a loop keeps its addresses in are never written in its body.
    bool reserved(uint32_t g) const { return reserved_ >> g & 1; }
    uint32_t gpr() {
        for (;;)
            if (const uint32_t g = kGprs[r_.below(31)]; !reserved(g)) return g;
    }
    uint32_t gprNot0() {
        for (;;)
            if (const uint32_t g = kGprs[1 + r_.below(30)]; !reserved(g)) return g;
    }
    // A register other than t.
    uint32_t distinct(uint32_t t) {
        uint32_t x = gprNot0();
        if (x == t) x = t == 31 ? 30 : t + 1;
        while (x == t || reserved(x)) x = gprNot0();
        return x;
    }
    uint32_t fS() { return r_.below(kFirstD); }
    uint32_t fSD() { return r_.below(kFirstC); }
    uint32_t fD() { return kFirstD + r_.below(kFirstC - kFirstD); }
    uint32_t fC() { return kFirstC + r_.below(32 - kFirstC); }

    void add(std::vector<uint32_t> w, std::string text, FpccEffect fpcc = kKeepsFpcc) {
        Unit u{std::move(w), std::move(text)};
        u.fpcc = fpcc;
        units.push_back(std::move(u));
    }

    // Whether the compare result is a compare's (or the first one) on every path through the units,
    // from whether it was before them. A branch's target is reached from it and from the unit before.
    bool fpccKnownAfter(bool known) const {
        std::vector<bool> in(units.size() + 1, true);
        in[0] = known;
        for (size_t i = 0; i < units.size(); i++) {
            in[i + 1] = in[i + 1] && units[i].fpcc.after(in[i]);
            if (units[i].skip) {
                const size_t target = std::min(units.size(), i + 1 + size_t(units[i].skip));
                in[target] = in[target] && in[i];
            }
        }
        return in[units.size()];
    }
    // The units' effect, as a loop's body runs them once or more (an effect repeated is the same).
    FpccEffect fpccEffect() const { return {fpccKnownAfter(true), fpccKnownAfter(false)}; }

    // lis rT, block; addi rT, rT, off
    void addr(std::vector<uint32_t>& w, uint32_t t, int32_t off) {
        w.push_back(dForm(15, t, 0, kBlockAddr >> 16));
        w.push_back(dForm(14, t, t, uint32_t(off)));
    }

    // An address in a zone for an access of size bytes at the given alignment.
    uint32_t zoneOffset(uint32_t zone, uint32_t zoneSize, uint32_t size, uint32_t align) {
        return zone + (r_.below((zoneSize - size) / align + 1)) * align;
    }

    void integer() {
        const uint32_t d = gpr(), a = gpr(), b = gpr(), rc = r_.below(2);
        static const uint32_t kXo9[] = {266, 40, 235, 104, 75, 11, 10, 138, 202, 234, 8, 136, 200, 232};
        static const uint32_t kLogic[] = {28, 444, 316, 60, 412, 124, 476, 284, 24, 536, 792, 26, 922, 954};
        switch (r_.below(12)) {
        case 0: add({dForm(14, d, a, boundaryWord(r_))}, "addi"); break;
        case 1: add({dForm(15, d, a, boundaryWord(r_))}, "addis"); break;
        case 2: {
            static const uint32_t kOps[] = {7, 8, 12, 13, 24, 25, 26, 27, 28, 29};
            add({dForm(kOps[r_.below(10)], d, a, boundaryWord(r_))}, "imm");
            break;
        }
        case 3:
        case 4: {
            const uint32_t xo = kXo9[r_.below(14)];
            const bool noB = xo == 104 || xo == 202 || xo == 234 || xo == 200 || xo == 232;
            // Half of them overflow-enabled (OE, xo + 512), which mulhw and mulhwu do not have.
            const uint32_t oe = xo != 75 && xo != 11 && r_.below(2) ? 512 : 0;
            add({xForm(31, d, a, noB ? 0 : b, xo | oe, rc)}, oe ? "xo-oe" : "xo");
            break;
        }
        case 5: {
            // The quotient is undefined on the processor for a zero divisor and for
            // 0x80000000 / -1, where qemu and the console disagree: keep the divisor
            // positive and nonzero (those cases are checked by hand elsewhere).
            const bool sign = r_.below(2);
            const uint32_t oe = r_.below(2) ? 512 : 0;
            add({mForm(21, b, b, 0, 1, 31, 0), dForm(24, b, b, 1), xForm(31, d, a, b, (sign ? 491 : 459) | oe, rc)}, "div");
            break;
        }
        case 6:
        case 7: {
            const uint32_t xo = kLogic[r_.below(14)];
            const bool noB = xo == 26 || xo == 922 || xo == 954;
            add({xForm(31, d, a, noB ? 0 : b, xo, rc)}, "logic");
            break;
        }
        case 8: add({xForm(31, d, a, r_.below(32), 824, rc)}, "srawi"); break;
        case 9: {
            static const uint32_t kRot[] = {20, 21, 23};
            // rlwnm's shift comes from a register: never r1, whose value differs between the two runs.
            const uint32_t op = kRot[r_.below(3)];
            const uint32_t sh = op == 23 ? gpr() : r_.below(32);
            const uint32_t mb = r_.below(32);
            const uint32_t me = r_.below(32);
            add({mForm(op, d, a, sh, mb, me, rc)}, "rotate");
            break;
        }
        case 10: add({(r_.below(2) ? 11u : 10u) << 26 | r_.below(8) << 23 | a << 16 | (boundaryWord(r_) & 0xFFFF)}, "cmpi");
            break;
        default: add({31u << 26 | r_.below(8) << 23 | a << 16 | b << 11 | (r_.below(2) ? 32u : 0u) << 1}, "cmp"); break;
        }
    }

    void crXer() {
        const uint32_t d = gpr();
        switch (r_.below(8)) {
        case 0: add({19u << 26 | r_.below(8) << 23 | r_.below(8) << 18}, "mcrf"); break;
        case 1: {
            static const uint32_t kXo[] = {257, 449, 193, 225, 33, 289, 129, 417};
            add({xForm(19, r_.below(32), r_.below(32), r_.below(32), kXo[r_.below(8)])}, "crlogic");
            break;
        }
        case 2: add({xForm(31, d, 0, 0, 19)}, "mfcr"); break;
        case 3: add({mtcrf(r_.below(256), d)}, "mtcrf"); break;
        case 4: add({31u << 26 | r_.below(8) << 23 | 512u << 1}, "mcrxr"); break;
        case 5: add({mfspr(d, 1)}, "mfxer"); break;
        case 6:
            // Only SO, OV and CA are kept by the runtime; the processor's byte count is not.
            add({mForm(21, d, d, 0, 0, 2, 0), mtspr(1, d)}, "mtxer");
            break;
        default: {
            // Inside a loop CTR is its counter: read, never written.
            const uint32_t spr = r_.below(2) ? 8 : 9;
            add({r_.below(2) || (inLoop_ && spr == 9) ? mfspr(d, spr) : mtspr(spr, d)}, "lr/ctr");
            break;
        }
        }
    }

    // A CR field, the first two more often.
    uint32_t crField() { return r_.chance(50) ? r_.below(2) : r_.below(8); }
    void wrote(uint32_t field) {
        fields_.push_back(field);
        if (fields_.size() > 4) fields_.erase(fields_.begin());
    }
    // A CR bit, mostly one of a field written shortly before, often the last
    // field's fourth bit (a float compare's unordered bit).
    uint32_t crBit() {
        if (!fields_.empty() && r_.chance(30)) return 4 * fields_.back() + 3;
        if (!fields_.empty() && r_.chance(65)) return 4 * fields_[r_.below(uint32_t(fields_.size()))] + r_.below(4);
        return r_.below(32);
    }
    uint32_t floatOperand() { return !nanRegs.empty() && r_.chance(30) ? nanRegs[r_.below(uint32_t(nanRegs.size()))] : fSD(); }

    // What writes and combines CR bits: float compares (ordered and unordered,
    // NaN operands among them), CR logic of every kind, mtcrf, mcrf and integer compares.
    void crUnit() {
        switch (r_.below(10)) {
        case 0:
        case 1:
        case 2: {
            const uint32_t f = crField(), a = floatOperand(), b = floatOperand(), ordered = r_.below(2);
            add({63u << 26 | f << 23 | a << 16 | b << 11 | (ordered ? 32u : 0u) << 1}, "fcmp", kComparesFpcc);
            wrote(f);
            break;
        }
        case 3:
        case 4:
        case 5: {
            static const uint32_t kXo[] = {257, 449, 193, 225, 33, 289, 129, 417};
            const uint32_t a = crBit(), b = crBit(), d = r_.chance(50) ? crBit() : r_.below(32);
            add({xForm(19, d, a, b, kXo[r_.below(8)])}, "crlogic");
            wrote(d >> 2);
            break;
        }
        case 6: {
            const uint32_t crm = 1 + r_.below(255), s = gpr();
            add({mtcrf(crm, s)}, "mtcrf");
            wrote(uint32_t(std::countl_zero(uint8_t(crm))));
            break;
        }
        case 7: {
            const uint32_t d = crField(), s = fields_.empty() ? r_.below(8) : fields_.back();
            add({19u << 26 | d << 23 | s << 18}, "mcrf");
            wrote(d);
            break;
        }
        case 8: {
            const uint32_t f = crField(), a = gpr(), b = gpr(), logical = r_.below(2);
            add({31u << 26 | f << 23 | a << 16 | b << 11 | (logical ? 32u : 0u) << 1}, "cmp");
            wrote(f);
            break;
        }
        default: integer(); break;
        }
    }

    void loadStore() {
        std::vector<uint32_t> w;
        const uint32_t t = gprNot0();
        uint32_t d = gpr();
        struct Kind { uint32_t op, xo, size; bool store; };
        static const Kind kKinds[] = {{32, 23, 4, false}, {34, 87, 1, false}, {40, 279, 2, false}, {42, 343, 2, false},
                                      {36, 151, 4, true},  {38, 215, 1, true},  {44, 407, 2, true}};
        const Kind k = kKinds[r_.below(7)];
        const uint32_t align = r_.chance(10) ? 1 : k.size;
        const uint32_t off = zoneOffset(kIntZone, kIntZoneSize, k.size, align);
        switch (r_.below(6)) {
        case 0: {  // D form
            const int32_t disp = int32_t(r_.below(129)) - 64;
            addr(w, t, int32_t(off) - disp);
            w.push_back(dForm(k.op, d, t, uint32_t(disp)));
            break;
        }
        case 1: {  // D form with update: rA receives the address, so rD differs from it
            while (!k.store && d == t) d = gpr();
            const int32_t disp = int32_t(r_.below(129)) - 64;
            addr(w, t, int32_t(off) - disp);
            w.push_back(dForm(k.op + 1, d, t, uint32_t(disp)));
            break;
        }
        case 2: {  // indexed, with rA = 0 now and then
            const uint32_t x = distinct(t);
            if (r_.chance(20)) {
                addr(w, x, int32_t(off));
                w.push_back(xForm(31, d, 0, x, k.xo));
            } else {
                const uint32_t split = r_.below(64);
                addr(w, t, int32_t(off - split));
                w.push_back(dForm(14, x, 0, split));
                w.push_back(xForm(31, d, t, x, k.xo));
            }
            break;
        }
        case 3: {  // indexed with update
            const uint32_t x = distinct(t);
            while (!k.store && (d == t || d == x)) d = gpr();
            const uint32_t split = r_.below(64);
            addr(w, t, int32_t(off - split));
            w.push_back(dForm(14, x, 0, split));
            w.push_back(xForm(31, d, t, x, k.xo + 32));
            break;
        }
        case 4: {  // byte-reversed
            const bool word = r_.below(2);
            const uint32_t o = zoneOffset(kIntZone, kIntZoneSize, 4, word ? 4 : 2);
            addr(w, t, int32_t(o));
            static const uint32_t kXo[] = {534, 790, 662, 918};
            w.push_back(xForm(31, d, 0, t, kXo[(word ? 0 : 1) + 2 * r_.below(2)]));
            break;
        }
        default: {  // lmw/stmw of the top registers, based below them
            d = 20 + r_.below(12);
            uint32_t base = 2 + r_.below(d - 2);
            while (reserved(base)) base = 2 + r_.below(d - 2);
            const uint32_t o = zoneOffset(kIntZone, kIntZoneSize, (32 - d) * 4, 4);
            addr(w, base, int32_t(o));
            // lmw writes rD to r31: a store where that would take a loop's register.
            const bool load = r_.below(2) && (reserved_ >> d) == 0;
            w.push_back(dForm(load ? 46 : 47, d, base, 0));
            break;
        }
        }
        add(std::move(w), "ls");
    }

    void fpLoadStore() {
        std::vector<uint32_t> w;
        const uint32_t t = gprNot0();
        const bool dbl = r_.below(2), store = r_.below(2);
        // Single stores of any register: a double that is no single is stored by the
        // processor's conversion (truncated, denormalised), not rounded.
        const uint32_t f = store ? fSD() : dbl ? fD() : fS();
        const uint32_t size = dbl ? 8 : 4;
        const uint32_t off = dbl ? zoneOffset(kFdZone, kFdZoneSize, 8, 8) : zoneOffset(kFsZone, kFsZoneSize, 4, 4);
        const uint32_t op = dbl ? (store ? 54 : 50) : (store ? 52 : 48);
        switch (r_.below(4)) {
        case 0:
            addr(w, t, int32_t(off));
            w.push_back(dForm(op, f, t, 0));
            break;
        case 1: {
            const int32_t disp = int32_t(r_.below(33)) * int32_t(size) - 16 * int32_t(size);
            addr(w, t, int32_t(off) - disp);
            w.push_back(dForm(op + 1, f, t, uint32_t(disp)));
            break;
        }
        default: {
            const uint32_t x = distinct(t);
            const uint32_t split = r_.below(16) * size;
            addr(w, t, int32_t(off - split));
            w.push_back(dForm(14, x, 0, split));
            // lfsx 535, lfdx 599, stfsx 663, stfdx 727; +32 for the update forms
            const uint32_t xo = (dbl ? 599 : 535) + (store ? 128 : 0) + (r_.below(2) ? 32 : 0);
            w.push_back(xForm(31, f, t, x, xo));
            break;
        }
        }
        add(std::move(w), "fls");
    }

    void stfiwx() {
        std::vector<uint32_t> w;
        const uint32_t t = gprNot0();
        addr(w, t, int32_t(zoneOffset(kIntZone, kIntZoneSize, 4, 4)));
        w.push_back(xForm(31, fC(), 0, t, 983));
        add(std::move(w), "stfiwx");
    }

    // What no rounding mode changes: fsel, the moves and fctiwz.
    void exactFp() {
        switch (r_.below(3)) {
        case 0: add({aForm(63, fD(), fSD(), fSD(), fSD(), 23)}, "fsel"); break;
        case 1: {
            static const uint32_t kXo[] = {72, 40, 264, 136};
            const uint32_t b = fSD();
            add({xForm(63, b < kFirstD && r_.below(2) ? fS() : fD(), 0, b, kXo[r_.below(4)])}, "fmove");
            break;
        }
        default: add({xForm(63, fC(), 0, fSD(), 15)}, "fctiwz", kSetsFpcc); break;
        }
    }

    void fp() {
        const uint32_t k = r_.below(10);
        // Under a rounding mode other than nearest qemu-ppc rounds as the processor does and the
        // recompiled code to nearest: arithmetic, frsp and fctiw give way to exact instructions.
        if (directed && (k <= 3 || k == 5 || k == 6)) return exactFp();
        switch (k) {
        case 0:
        case 1: {  // single precision, over singles, the fused forms (rounded once) included
            // Not here: fres (qemu answers 0.5 for a zero operand), checked against
            // hand-computed tables.
            static const uint32_t kXo[] = {21, 20, 25, 18, 29, 28, 31, 30};
            const uint32_t xo = kXo[r_.below(8)];
            const bool usesA = xo != 24, usesB = xo != 25, usesC = xo == 25 || xo >= 28;
            add({aForm(59, fS(), usesA ? fS() : 0, usesB ? fS() : 0, usesC ? fS() : 0, xo)}, "fp59", kSetsFpcc);
            break;
        }
        case 2:
        case 3: {  // double precision
            static const uint32_t kXo[] = {21, 20, 25, 18, 29, 28, 31, 30, 26, 23};
            const uint32_t xo = kXo[r_.below(10)];
            const bool usesA = xo != 26, usesB = xo != 25, usesC = xo == 25 || xo >= 28 || xo == 23;
            add({aForm(63, fD(), usesA ? fSD() : 0, usesB ? fSD() : 0, usesC ? fSD() : 0, xo)}, "fp63", kSetsFpcc);
            break;
        }
        case 4: {  // moves keep a single a single
            static const uint32_t kXo[] = {72, 40, 264, 136};
            const uint32_t b = fSD();
            add({xForm(63, b < kFirstD && r_.below(2) ? fS() : fD(), 0, b, kXo[r_.below(4)])}, "fmove");
            break;
        }
        case 5: add({xForm(63, fS(), 0, fSD(), 12)}, "frsp", kSetsFpcc); break;
        case 6: add({xForm(63, fC(), 0, fSD(), r_.below(2) ? 14 : 15)}, "fctiw", kSetsFpcc); break;
        case 7:
            add({63u << 26 | r_.below(8) << 23 | fSD() << 16 | fSD() << 11 | (r_.below(2) ? 32u : 0u) << 1}, "fcmp",
                kComparesFpcc);
            break;
        case 8: stfiwx(); break;
        default: fpLoadStore(); break;
        }
    }

    void branch() {
        static const uint32_t kBo[] = {12, 4, 16, 18, 20, 8, 0, 10, 2};
        Unit u;
        u.skip = 1 + int(r_.below(4));
        u.bo = kBo[r_.below(9)];
        u.bi = r_.below(32);
        u.text = "bc";
        u.words.push_back(0);
        units.push_back(std::move(u));
    }

    void cacheOp() {
        std::vector<uint32_t> w;
        const uint32_t t = gprNot0();
        addr(w, t, int32_t(zoneOffset(kIntZone, kIntZoneSize, 1, 1)));
        static const uint32_t kXo[] = {86, 54, 278, 246, 598, 854};
        const uint32_t xo = kXo[r_.below(6)];
        w.push_back(xo == 598 || xo == 854 ? xForm(31, 0, 0, 0, xo) : xForm(31, 0, 0, t, xo));
        add(std::move(w), "cache");
    }

    // A CTR loop: a small count, a body of CR-heavy units with forward branches
    // that leave CTR alone, and a back edge of any form that decrements CTR, on a
    // bit the body has just written. It runs at most eight rounds (a bdz form two),
    // and the recompiled back edge polls for interrupts.
    void loop() {
        std::vector<uint32_t> w;
        const uint32_t t = gprNot0();
        if (r_.below(2)) {
            w.push_back(dForm(14, t, 0, 1 + r_.below(8)));  // li t, 1..8
        } else {  // rlwinm t, x, 0, 29, 31; addi t, t, 1: a count the recompiler cannot know
            w.push_back(mForm(21, gpr(), t, 0, 29, 31, 0));
            w.push_back(dForm(14, t, t, 1));
        }
        w.push_back(mtspr(9, t));
        Gen body(r_, false);
        body.directed = directed;
        body.inLoop_ = true;
        body.nanRegs = nanRegs;
        body.fields_ = fields_;
        for (unsigned i = 0, n = 2 + r_.below(7); i < n; i++) body.loopUnit();
        const std::vector<uint32_t> b = body.words();
        // bdnzf, bdzf, bdnzt, bdzt, bdnz, bdz; now and then with the hint bit.
        static const uint32_t kBo[] = {0, 2, 8, 10, 16, 18};
        const uint32_t bo = kBo[r_.below(6)] | (r_.chance(10) ? 1u : 0u);
        const uint32_t back = 16u << 26 | bo << 21 | body.crBit() << 16 | (uint32_t(-int32_t(4 * b.size())) & 0xFFFC);
        w.insert(w.end(), b.begin(), b.end());
        w.push_back(back);
        fields_ = body.fields_;
        add(std::move(w), "loop", body.fpccEffect());
    }

    // A loop over the integer zone whose addresses follow from two registers it
    // never writes but to step one by a constant: a base and an index, reached by
    // byte-reversed and plain indexed accesses. Counted by CTR, or by a counter
    // run from 0 to a constant (a back edge without a poll of its own). Either way
    // the recompiler gives it a copy with direct accesses.
    void walkLoop() {
        const bool counted = r_.below(2);
        std::vector<uint32_t> w;
        const uint32_t base = gprNot0(), index = distinct(base);
        uint32_t counter = distinct(base);
        while (counter == index) counter = distinct(base);
        const uint32_t n = 1 + r_.below(8), step = 2u << r_.below(3);  // 2, 4 or 8 bytes a round
        const uint32_t start = 2 * r_.below(8);
        addr(w, base, int32_t(kIntZone + zoneOffset(0, kIntZoneSize - start, n * step + 4, 4)));
        w.push_back(dForm(14, index, 0, start));  // li index, start
        Gen body(r_, false);
        body.directed = directed;
        body.inLoop_ = true;
        body.nanRegs = nanRegs;
        body.fields_ = fields_;
        body.reserved_ = 1u << base | 1u << index | (counted ? 0 : 1u << counter);
        w.push_back(dForm(14, counter, 0, counted ? n : 0));
        if (counted) w.push_back(mtspr(9, counter));
        for (unsigned i = 0, units = 1 + r_.below(4); i < units; i++) body.loopUnit();
        // lwbrx, lhbrx, stwbrx, sthbrx, and the plain word and halfword forms.
        static const uint32_t kXo[] = {534, 790, 662, 918, 23, 279, 151, 407};
        for (unsigned i = 0, accesses = 1 + r_.below(3); i < accesses; i++)
            body.add({xForm(31, body.gpr(), base, index, kXo[r_.chance(70) ? r_.below(4) : 4 + r_.below(4)])}, "walk");
        body.add({dForm(14, index, index, step)}, "step");
        std::vector<uint32_t> b = body.words();
        if (counted) {
            static const uint32_t kBo[] = {16, 16, 0, 8};  // mostly bdnz; bdnzf, bdnzt
            w.insert(w.end(), b.begin(), b.end());
            w.push_back(16u << 26 | kBo[r_.below(4)] << 21 | body.crBit() << 16 | (uint32_t(-int32_t(4 * b.size())) & 0xFFFC));
        } else {
            // b entry; entry: body; addi counter, counter, 1; cmplwi crF, counter, n; bne crF, entry
            const uint32_t f = r_.below(8);
            b.push_back(dForm(14, counter, counter, 1));
            b.push_back(dForm(10, f << 2, counter, n));
            w.push_back(18u << 26 | 4);
            w.insert(w.end(), b.begin(), b.end());
            w.push_back(16u << 26 | 4u << 21 | (4 * f + 2) << 16 | (uint32_t(-int32_t(4 * b.size())) & 0xFFFC));
            body.wrote(f);
        }
        fields_ = body.fields_;
        add(std::move(w), counted ? "walk-ctr" : "walk-counter", body.fpccEffect());
    }

    // A loop counted by a register from 0 to n (which loses its poll where every way in sets the
    // counter) inside a loop of two to four rounds, one of which enters it past the set-up: at its
    // first line or in its body, with the counter at n - m, where it runs m rounds (256 to 4095). It
    // must keep its poll: the polled run fires m - 1 polls in it at least. Each round adds a shift by
    // the counter into a register stored at the end, which code compiled for a counter below n (the
    // host compiler told a false range) gets wrong.
    void entryNest() {
        std::vector<uint32_t> w;
        const uint32_t counter = gprNot0(), outer = distinct(counter);
        uint32_t sum = distinct(counter);
        while (sum == outer) sum = distinct(counter);
        const uint32_t n = 1 + r_.below(8), m = 256 + r_.below(3840), rounds = 2 + r_.below(3);
        const uint32_t skipped = 1 + r_.below(rounds - 1);  // the round that enters past the set-up
        const uint32_t f = r_.below(8), g = r_.below(8);
        Gen body(r_, false);
        body.directed = directed;
        body.inLoop_ = true;
        body.nanRegs = nanRegs;
        body.fields_ = fields_;
        body.reserved_ = 1u << counter | 1u << outer | 1u << sum;
        for (unsigned i = 0, units = 1 + r_.below(6); i < units; i++) body.loopUnit();
        const uint32_t t = body.gpr(), shifted = body.gpr();
        const size_t entryUnit = r_.below(2) ? 0 : r_.below(uint32_t(body.units.size()) + 1);
        std::vector<uint32_t> b = body.words();
        uint32_t entry = 0;  // the second entry's offset in the body, in words
        for (size_t i = 0; i < entryUnit; i++) entry += uint32_t(body.units[i].words.size());
        // li counter,0; li outer,0; li sum,0; O: cmplwi crF,outer,skipped; beq crF,H+entry; li counter,0;
        // H: body; slw t,shifted,counter; add sum,sum,t; addi counter,counter,1; cmplwi crG,counter,n;
        // bne crG,H; addi outer,outer,1; li counter,n-m; cmplwi crF,outer,rounds; bne crF,O; sum to the zone
        w.push_back(dForm(14, counter, 0, 0));
        w.push_back(dForm(14, outer, 0, 0));
        w.push_back(dForm(14, sum, 0, 0));
        const size_t o = w.size();
        w.push_back(dForm(10, f << 2, outer, skipped));
        w.push_back(16u << 26 | 12u << 21 | (4 * f + 2) << 16 | (4 * (2 + entry) & 0xFFFC));
        w.push_back(dForm(14, counter, 0, 0));
        const size_t h = w.size();
        w.insert(w.end(), b.begin(), b.end());
        w.push_back(xForm(31, shifted, t, counter, 24));
        w.push_back(xForm(31, sum, sum, t, 266));
        w.push_back(dForm(14, counter, counter, 1));
        w.push_back(dForm(10, g << 2, counter, n));
        w.push_back(16u << 26 | 4u << 21 | (4 * g + 2) << 16 | (uint32_t(-int32_t(4 * (w.size() - h))) & 0xFFFC));
        w.push_back(dForm(14, outer, outer, 1));
        w.push_back(dForm(14, counter, 0, n - m));
        w.push_back(dForm(10, f << 2, outer, rounds));
        w.push_back(16u << 26 | 4u << 21 | (4 * f + 2) << 16 | (uint32_t(-int32_t(4 * (w.size() - o))) & 0xFFFC));
        const uint32_t base = body.gprNot0();
        addr(w, base, int32_t(zoneOffset(kIntZone, kIntZoneSize, 4, 4)));
        w.push_back(dForm(36, sum, base, 0));
        fields_ = body.fields_;
        wrote(f);
        // A round entered in the body runs only part of it: the compare result is known after the
        // nest only where every path through the body leaves it a compare's, whatever it was before.
        const bool known = body.fpccKnownAfter(false);
        add(std::move(w), "entry-nest", {known, known});
        units.back().polls = m - 1;
    }

    // Stack accesses around r1 moves: a frame of its own pushed and popped (offsets
    // the recompiler follows from r1 at entry), r1 pointed into the integer zone
    // through the uncached mirror and back (a stack it cannot follow, whose accesses
    // keep their tests), or r1 read back from the back chain (the same value, which
    // the recompiler cannot know: the function's later stack accesses keep theirs).
    void stackUnit() {
        std::vector<uint32_t> w;
        struct Width { uint32_t store, load, size; };
        static const Width kWidths[] = {{36, 32, 4}, {44, 40, 2}, {44, 42, 2}, {38, 34, 1}};
        const uint32_t k = r_.below(100);
        if (k < 50) {
            // stwu r1,-size(r1); stores, then loads of what they stored; addi r1, r1, size
            const uint32_t size = 16 * (2 + r_.below(3));
            w.push_back(dForm(37, 1, 1, uint32_t(-int32_t(size))));
            std::vector<std::pair<uint32_t, Width>> slots;
            for (unsigned i = 0, n = 1 + r_.below(4); i < n; i++) {
                const Width wd = kWidths[r_.below(4)];
                const uint32_t off = 8 + r_.below((size - 8) / 4) * 4;
                w.push_back(dForm(wd.store, gpr(), 1, off));
                slots.emplace_back(off, wd);
            }
            if (r_.below(2)) {  // a double through the frame, into a double register
                w.push_back(dForm(54, fSD(), 1, size - 8));
                w.push_back(dForm(50, fD(), 1, size - 8));
            }
            for (unsigned i = 0, n = 1 + r_.below(4); i < n; i++) {
                const auto [off, wd] = slots[r_.below(uint32_t(slots.size()))];
                w.push_back(dForm(wd.load, gpr(), 1, off));
            }
            w.push_back(dForm(14, 1, 1, size));
            add(std::move(w), "frame");
        } else if (k < 85) {
            // mr s, r1; lis r1, mirror; addi r1, r1, zone + o; accesses; mr r1, s; li s, 0
            const uint32_t saved = gprNot0(), o = 64 + 4 * r_.below((kIntZoneSize - 128) / 4);
            w.push_back(xForm(31, 1, saved, 1, 444));
            w.push_back(dForm(15, 1, 0, kMirrorAddr >> 16));
            w.push_back(dForm(14, 1, 1, kIntZone + o));
            for (unsigned i = 0, n = 1 + r_.below(4); i < n; i++) {
                const Width wd = kWidths[r_.below(4)];
                const uint32_t d = r_.below(2) ? wd.store : wd.load;
                uint32_t reg = gpr();
                while (reg == saved) reg = gpr();
                w.push_back(dForm(d, reg, 1, uint32_t(int32_t(r_.below(33)) * 2 - 32) & ~(wd.size - 1)));
            }
            w.push_back(xForm(31, saved, 1, saved, 444));
            w.push_back(dForm(14, saved, 0, 0));
            add(std::move(w), "mirror-stack");
        } else {
            w.push_back(dForm(37, 1, 1, uint32_t(-16)));
            w.push_back(dForm(32, 1, 1, 0));
            add(std::move(w), "back-chain");
        }
    }

    void loopUnit() {
        const uint32_t k = r_.below(100);
        if (k < 45) {
            crUnit();
        } else if (k < 55) {  // a forward branch inside the body: bt, bf or always
            static const uint32_t kBo[] = {12, 4, 20};
            Unit u;
            u.skip = 1 + int(r_.below(3));
            u.bo = kBo[r_.below(3)];
            u.bi = crBit();
            u.text = "bc";
            u.words.push_back(0);
            units.push_back(std::move(u));
        } else if (k < 72) {
            fp();
        } else if (k < 88) {
            integer();
        } else {
            loadStore();
        }
    }

    void unit() {
        const uint32_t k = r_.below(100);
        if (k < 34) integer();
        else if (k < 44) crXer();
        else if (k < 60) loadStore();
        else if (k < 92) fp();
        else if (k < 98) branch();
        else cacheOp();
        if (loops_ && r_.chance(4)) loop();
        if (loops_ && r_.chance(3)) walkLoop();
        if (loops_ && r_.chance(2)) entryNest();
        if (r_.chance(3)) stackUnit();
    }

    // Resolves the forward branches and flattens the units.
    std::vector<uint32_t> words() {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < units.size(); i++) {
            Unit& u = units[i];
            if (u.skip) {
                uint32_t bytes = 4;
                for (size_t j = i + 1; j < units.size() && j <= i + size_t(u.skip); j++)
                    bytes += 4 * uint32_t(units[j].words.size());
                u.words[0] = 16u << 26 | u.bo << 21 | u.bi << 16 | bytes;
            }
            out.insert(out.end(), u.words.begin(), u.words.end());
        }
        return out;
    }

private:
    Rng& r_;
    bool loops_;
    bool inLoop_ = false;
    uint32_t reserved_ = 0;  // registers the body must not write, one bit each
    std::vector<uint32_t> fields_;  // the CR fields written last, oldest first
};

// Register moves shared by every sequence, called with r3 = the block.
constexpr uint32_t kLoadFprs = 0, kStoreFprs = 1;

// The caller's f14-f31 are kept past the block's end while a sequence runs.
constexpr uint32_t kSavedFprs = kBlockSize;

// The store helper also compares into cr2-cr4 and puts back what its caller had there (mfcr,
// mtcrf), as compiled code keeps them across calls: the epilogue reads the condition register
// after it, so the fields a sequence left must reach the context before the call.
std::vector<uint32_t> fprHelper(bool store) {
    std::vector<uint32_t> w;
    if (!store)
        for (uint32_t f = 14; f < 32; f++) w.push_back(dForm(54, f, 3, kSavedFprs + 8 * (f - 14)));
    if (store) {
        w.push_back(xForm(31, 12, 0, 0, 19));  // mfcr r12
        for (uint32_t f = 2; f <= 4; f++) w.push_back(dForm(11, f << 2, 3, f));  // cmpwi crF, r3, F
    }
    for (uint32_t f = 0; f < 32; f++) w.push_back(dForm(store ? 54 : 50, f, 3, kFprOff + 8 * f));
    if (store) {
        for (uint32_t f = 14; f < 32; f++) w.push_back(dForm(50, f, 3, kSavedFprs + 8 * (f - 14)));
        w.push_back(mtcrf(0x38, 12));
    }
    w.push_back(kBlr);
    return w;
}

// Words of the prologue; helper calls are marked by their index, patched by the caller.
std::vector<uint32_t> prologue() {
    std::vector<uint32_t> w = {dForm(37, 1, 1, uint32_t(-256)), mfspr(0, 8), dForm(36, 0, 1, 260),
                               dForm(36, 2, 1, 8), dForm(36, 13, 1, 12), dForm(47, 14, 1, 20)};
    w.push_back(dForm(50, 0, 3, kFpscrOff));  // lfd f0; mtfsf 0xFF, f0
    w.push_back(63u << 26 | 0xFFu << 17 | 711u << 1);
    w.push_back(0x48000001 | kLoadFprs << 2);  // bl, resolved later
    w.push_back(dForm(32, 0, 3, kCrOff));
    w.push_back(mtcrf(0xFF, 0));
    w.push_back(dForm(32, 0, 3, kXerOff));
    w.push_back(mtspr(1, 0));
    w.push_back(dForm(32, 0, 3, kLrOff));
    w.push_back(mtspr(8, 0));
    w.push_back(dForm(32, 0, 3, kCtrOff));
    w.push_back(mtspr(9, 0));
    w.push_back(dForm(32, 0, 3, kGprOff));
    w.push_back(dForm(32, 2, 3, kGprOff + 8));
    w.push_back(dForm(46, 4, 3, kGprOff + 16));  // lmw r4..r31
    w.push_back(dForm(32, 3, 3, kGprOff + 12));
    return w;
}

std::vector<uint32_t> epilogue() {
    std::vector<uint32_t> w = {dForm(36, 31, 1, 16), dForm(15, 31, 0, kBlockAddr >> 16)};
    w.push_back(dForm(36, 0, 31, kGprOff));
    w.push_back(dForm(47, 2, 31, kGprOff + 8));  // stmw r2..r31; r31 is fixed below
    w.push_back(dForm(32, 0, 1, 16));
    w.push_back(dForm(36, 0, 31, kGprOff + 124));
    w.push_back(mfspr(0, 1));
    w.push_back(dForm(36, 0, 31, kXerOff));
    w.push_back(mfspr(0, 8));
    w.push_back(dForm(36, 0, 31, kLrOff));
    w.push_back(mfspr(0, 9));
    w.push_back(dForm(36, 0, 31, kCtrOff));
    w.push_back(xForm(31, 31, 3, 31, 444));  // mr r3, r31
    w.push_back(0x48000001 | kStoreFprs << 2);
    w.push_back(xForm(31, 0, 0, 0, 19));  // mfcr r0, after the call
    w.push_back(dForm(36, 0, 31, kCrOff));
    w.push_back(63u << 26 | 583u << 1);  // mffs f0, after the call too; stfd f0
    w.push_back(dForm(54, 0, 31, kFpscrOff));
    w.push_back(dForm(32, 0, 1, 260));
    w.push_back(mtspr(8, 0));
    w.push_back(dForm(32, 2, 1, 8));
    w.push_back(dForm(32, 13, 1, 12));
    w.push_back(dForm(46, 14, 1, 20));
    w.push_back(dForm(14, 1, 1, 256));
    w.push_back(kBlr);
    return w;
}

// The initial state; the FPSCR's control bits it starts with.
uint32_t initialState(Rng& r, uint8_t* b, std::vector<uint32_t>& nanRegs) {
    std::memset(b, 0, kBlockSize);
    for (uint32_t i = 0; i < 32; i++) put32(b + kGprOff + 4 * i, boundaryWord(r));
    for (uint32_t f = 0; f < 32; f++) {
        const double v = f < kFirstD ? double(randomFloat(r)) : randomDouble(r);
        put64(b + kFprOff + 8 * f, std::bit_cast<uint64_t>(v));
    }
    // Now and then a quiet NaN or two among the singles and doubles, for compares.
    nanRegs.clear();
    if (r.chance(60))
        for (uint32_t i = 0, n = 1 + r.below(2); i < n; i++) {
            const uint32_t f = r.below(kFirstC);
            put64(b + kFprOff + 8 * f, r.below(2) ? 0x7FF8000000000000ull : 0xFFF8000000000000ull);
            nanRegs.push_back(f);
        }
    put32(b + kCrOff, uint32_t(r.next()));
    put32(b + kXerOff, r.below(8) << 29);
    put32(b + kLrOff, boundaryWord(r));
    put32(b + kCtrOff, r.chance(50) ? r.below(4) : boundaryWord(r));
    // Every compare result bit, which no compare gives; NI in half of the sequences, a rounding mode
    // other than nearest in a quarter; no exception enabled (qemu-ppc traps one that arithmetic raises,
    // the recompiled code does not).
    const uint32_t control = (r.chance(50) ? kFpscrNi : 0) | (r.chance(25) ? 1 + r.below(3) : 0);
    put64(b + kFpscrOff, kFpscrCompare | control);
    for (uint32_t i = 0; i < kIntZoneSize; i += 4) put32(b + kIntZone + i, boundaryWord(r));
    for (uint32_t i = 0; i < kFsZoneSize; i += 4) put32(b + kFsZone + i, std::bit_cast<uint32_t>(randomFloat(r)));
    for (uint32_t i = 0; i < kFdZoneSize; i += 8) put64(b + kFdZone + i, std::bit_cast<uint64_t>(randomDouble(r)));
    return control;
}

}  // namespace

Corpus generate(uint64_t seed, unsigned sequences, unsigned unitsPerSequence, unsigned first, unsigned last, bool loops) {
    Corpus c;
    Rng r{seed};
    last = std::min(last, sequences);
    first = std::min(first, last);
    std::vector<uint8_t> state(kBlockSize);
    c.assembly = "# Generated instruction sequences; each takes r3 = the state block.\n    .text\n";
    const std::vector<uint32_t> pro = prologue(), epi = epilogue();
    char buf[64];
    for (bool store : {false, true}) {
        const char* name = store ? "fz_storef" : "fz_loadf";
        c.assembly += std::string("    .globl ") + name + "\n    .type " + name + ", @function\n" + name + ":\n";
        for (uint32_t w : fprHelper(store)) {
            std::snprintf(buf, sizeof buf, "    .long 0x%08X\n", w);
            c.assembly += buf;
        }
        c.assembly += std::string("    .size ") + name + ", . - " + name + "\n";
    }
    for (unsigned s = 0; s < last; s++) {
        Gen g(r, loops);
        g.directed = (initialState(r, state.data(), g.nanRegs) & 3) != 0;
        for (unsigned u = 0; u < unitsPerSequence; u++) g.unit();
        if (s < first) continue;
        c.states.insert(c.states.end(), state.begin(), state.end());
        c.fpscrBits.push_back(kFpscrControl | (g.fpccKnownAfter(true) ? kFpscrCompare : 0));
        c.minPolls.push_back(g.minPolls());
        const std::vector<uint32_t> body = g.words();
        c.instructions += body.size();
        std::snprintf(buf, sizeof buf, "fz_%05u", s);
        const std::string name = buf;
        c.names.push_back(name);
        c.assembly += "    .globl " + name + "\n    .type " + name + ", @function\n" + name + ":\n";
        auto emit = [&](const std::vector<uint32_t>& ws) {
            for (uint32_t w : ws) {
                if ((w & 0xFFFFFFF3) == 0x48000001)  // a helper call
                    std::snprintf(buf, sizeof buf, "    bl %s\n", (w >> 2 & 3) == kLoadFprs ? "fz_loadf" : "fz_storef");
                else
                    std::snprintf(buf, sizeof buf, "    .long 0x%08X\n", w);
                c.assembly += buf;
            }
        };
        emit(pro);
        emit(body);
        emit(epi);
        c.assembly += "    .size " + name + ", . - " + name + "\n";
    }
    return c;
}

std::vector<std::string> compareBlocks(const uint8_t* e, const uint8_t* a, uint32_t fpscrBits) {
    std::vector<std::string> out;
    char buf[160];
    for (uint32_t i = 0; i < 32; i++) {
        if (i == 1) continue;
        const uint32_t x = get32(e + kGprOff + 4 * i), y = get32(a + kGprOff + 4 * i);
        if (x != y) out.push_back((std::snprintf(buf, sizeof buf, "r%u: qemu %08X recompiled %08X", i, x, y), buf));
    }
    for (uint32_t f = 0; f < 32; f++) {
        const uint64_t x = get64(e + kFprOff + 8 * f), y = get64(a + kFprOff + 8 * f);
        // Conversions: the processor leaves the upper word undefined (qemu writes the
        // sign extension, the recompiled code 0xFFF80000); the integer is the low word.
        const bool convMatch = f >= kFirstC && uint32_t(x) == uint32_t(y);
        if (x != y && !convMatch)
            out.push_back((std::snprintf(buf, sizeof buf, "f%u: qemu %016llX (%g) recompiled %016llX (%g)", f,
                                         (unsigned long long)x, std::bit_cast<double>(x), (unsigned long long)y,
                                         std::bit_cast<double>(y)),
                           buf));
    }
    static const struct { uint32_t off; const char* name; } kWords[] = {
        {kCrOff, "cr"}, {kXerOff, "xer"}, {kLrOff, "lr"}, {kCtrOff, "ctr"}};
    for (auto& w : kWords) {
        const uint32_t x = get32(e + w.off), y = get32(a + w.off);
        if (x != y) out.push_back((std::snprintf(buf, sizeof buf, "%s: qemu %08X recompiled %08X", w.name, x, y), buf));
    }
    if (const uint32_t x = get32(e + kFpscrOff + 4) & fpscrBits, y = get32(a + kFpscrOff + 4) & fpscrBits; x != y)
        out.push_back((std::snprintf(buf, sizeof buf, "fpscr & %08X: qemu %08X recompiled %08X", fpscrBits, x, y), buf));
    for (uint32_t i = 0; i < kIntZoneSize; i += 4) {
        const uint32_t x = get32(e + kIntZone + i), y = get32(a + kIntZone + i);
        if (x != y) out.push_back((std::snprintf(buf, sizeof buf, "int+%u: qemu %08X recompiled %08X", i, x, y), buf));
    }
    for (uint32_t i = 0; i < kFsZoneSize; i += 4) {
        const uint32_t x = get32(e + kFsZone + i), y = get32(a + kFsZone + i);
        if (x != y)
            out.push_back((std::snprintf(buf, sizeof buf, "fs+%u: qemu %08X recompiled %08X", i, x, y), buf));
    }
    for (uint32_t i = 0; i < kFdZoneSize; i += 8) {
        const uint64_t x = get64(e + kFdZone + i), y = get64(a + kFdZone + i);
        if (x != y)
            out.push_back((std::snprintf(buf, sizeof buf, "fd+%u: qemu %016llX recompiled %016llX", i,
                                         (unsigned long long)x, (unsigned long long)y),
                           buf));
    }
    return out;
}

}  // namespace tkfuzz
