// Instruction decoding and emission: the template family, compares, branches and special-register moves.
#include <algorithm>
#include <cctype>

#include "recompiler/func_emitter.h"
#include "recompiler/opcode_table.h"
#include "recompiler/ppc_fields.h"
#include "recompiler/text.h"

namespace tkrc::detail {

void FuncEmitter::emitTemplate(const OpRow& row, uint32_t w) {
    // Overflow enabled: OV from the operands before rD may overwrite one; SO keeps it.
    if (row.key == Key::Xo9 && row.ov && (w & kOeBit)) E("ov = " + expandTemplate(row.ov, w) + "; so |= ov;");
    E(expandTemplate(row.tmpl, w));
    const uint32_t d = bits(w, 6, 10), a = bits(w, 11, 15);
    const bool rc = w & 1;
    switch (row.rec) {
    case Rec::None: break;
    case Rec::AlwaysD: recordCr0(d); break;
    case Rec::AlwaysA: recordCr0(a); break;
    case Rec::RcD: if (rc) recordCr0(d); break;
    case Rec::RcA: if (rc) recordCr0(a); break;
    }
}

// The record form of integer instructions: CR0 from a signed compare of the result with 0.
void FuncEmitter::recordCr0(uint32_t n) { emitCompare(0, fmt("r%u", n), "0u", true); }

namespace {

// The locals an operand text reads (r3, f1, p2...).
std::vector<std::string> operandLocals(const std::string& a, const std::string& b) {
    std::vector<std::string> out;
    for (const std::string* t : {&a, &b})
        for (size_t i = 0; i < t->size();) {
            if ((*t)[i] >= 'a' && (*t)[i] <= 'z' && (i == 0 || !std::isalnum((unsigned char)(*t)[i - 1]))) {
                size_t j = i;
                while (j < t->size() && std::isalnum((unsigned char)(*t)[j])) j++;
                out.push_back(t->substr(i, j - i));
                i = j;
            } else {
                i++;
            }
        }
    return out;
}

}  // namespace

// Register operands are copied to the field's own compare locals (k0a, k0b for
// cr0), which only the next compare into the field changes: a branch on the
// field stays a test of the operands even when the registers change between.
void FuncEmitter::emitCompare(uint32_t field, const std::string& regA, const std::string& regB, bool isSigned) {
    std::string copies;
    auto keep = [&](const std::string& op, char which) {
        if (op.empty() || (op[0] >= '0' && op[0] <= '9')) return op;
        const std::string k = fmt("k%u%c", field, which);
        copies += k + " = " + op + "; ";
        copiesSet_.push_back(k);
        return k;
    };
    const std::string a = keep(regA, 'a'), b = keep(regB, 'b');
    E(copies + fmt("cr%u = %s(%s, %s, so);", field, isSigned ? "cmps" : "cmpu", a.c_str(), b.c_str()));
    const std::vector<std::string> reads = operandLocals(a, b);
    const std::string x = isSigned ? "s32(" + a + ")" : a, y = isSigned ? "s32(" + b + ")" : b;
    setBit(4 * field, CrBit{"(" + x + " < " + y + ")", reads, pc_});
    setBit(4 * field + 1, CrBit{"(" + x + " > " + y + ")", reads, pc_});
    setBit(4 * field + 2, CrBit{"(" + a + " == " + b + ")", reads, pc_});
    setBit(4 * field + 3, CrBit{"(so != 0u)", {"so"}, pc_});
    std::vector<std::string> fieldReads = reads;
    fieldReads.push_back("so");
    setField(field, CrField{fmt("%s(%s, %s, so)", isSigned ? "cmps" : "cmpu", a.c_str(), b.c_str()), fieldReads, pc_});
}

// Unordered operands make the three relations false and the last bit true, as
// the field does. The operands are FPR slots (f3, p3), written as @V markers:
// a slot known to hold a single is read from its shadow.
void FuncEmitter::emitFloatCompare(uint32_t field, const std::string& slotA, const std::string& slotB) {
    const std::string a = "@V" + slotA + "@", b = "@V" + slotB + "@";
    // The operands are kept as the field's copies (q0a, q0b for cr0) and as
    // those of the FPSCR's compare result (qfa, qfb), as integer compares keep
    // theirs: the fields are values of their copies.
    E(fmt("q%ua = %s; q%ub = %s; qfa = q%ua; qfb = q%ub; cr%u = fcmpField(q%ua, q%ub); fpcc = fcmpField(qfa, qfb);", field,
          a.c_str(), field, b.c_str(), field, field, field, field, field));
    const std::vector<std::string> reads = {slotA, slotB};
    setBit(4 * field, CrBit{"(" + a + " < " + b + ")", reads, pc_});
    setBit(4 * field + 1, CrBit{"(" + a + " > " + b + ")", reads, pc_});
    setBit(4 * field + 2, CrBit{"(" + a + " == " + b + ")", reads, pc_});
    setBit(4 * field + 3, CrBit{"(isnan_(" + a + ") || isnan_(" + b + "))", reads, pc_});
    setField(field, CrField{"fcmpField(" + a + ", " + b + ")", reads, pc_});
    setField(8, CrField{"fcmpField(" + a + ", " + b + ")", reads, pc_});
}

void FuncEmitter::insn(uint32_t w, uint32_t pc) {
    const uint32_t op = opOf(w), d = bits(w, 6, 10), a = bits(w, 11, 15), b = bits(w, 16, 20);
    const OpRow* row = lookupPrimary(w);
    if (!row) throw Unsupported{fmt("op%u", op)};
    switch (row->fam) {
    case Family::Template: emitTemplate(*row, w); return;
    case Family::Compare: {
        // "a|b|s": the two operand texts and the signedness.
        const std::string t = expandTemplate(row->tmpl, w);
        const size_t p1 = t.find('|'), p2 = t.rfind('|');
        emitCompare(d >> 2, t.substr(0, p1), t.substr(p1 + 1, p2 - p1 - 1), t.substr(p2 + 1) == "s");
        return;
    }
    case Family::Multiple: multiple(w, op == 47); return;
    case Family::LoadSingle: loadSingle(w, expandTemplate(row->tmpl, w), op & 1); return;
    case Family::StoreSingle: storeSingle(w, expandTemplate(row->tmpl, w), op & 1); return;
    case Family::PsqLoad:
        psqLoad(d, a, expandTemplate(row->tmpl, w), bits(w, 16, 16), bits(w, 17, 19), op == 57);
        return;
    case Family::Branch: {
        std::string s = targetCode(branchTargetI(w, pc), w & 1);
        E(s);
        return;
    }
    case Family::BranchCond: {
        std::string cond = branchCond(d, a);
        std::string s = targetCode(branchTargetB(w, pc), w & 1, cond);
        E(s);
        return;
    }
    case Family::Op19: {
        const OpRow* sub = lookupOp19(w);
        if (!sub) throw Unsupported{fmt("op19 xo%u", xo10Of(w))};
        if (sub->fam == Family::BranchLr) branchLr(w);
        else if (sub->fam == Family::BranchCtr) branchCtr(w);
        else if (sub->fam == Family::CrLogic) {
            // crD's bit becomes the row's value of bits A and B.
            const uint32_t f = d >> 2, shift = 3 - (d & 3);
            E(fmt("cr%u = (cr%u & 0x%Xu) | (u32(", f, f, ~(1u << shift) & 0xF) + expandTemplate(sub->tmpl, w) +
              fmt(") << %u);", shift));
            crLogicBit(sub->xo, d, a, b);
        } else {
            emitTemplate(*sub, w);
            if (sub->mnem == std::string("mcrf")) {  // the field is a copy: so are its bits
                for (uint32_t i = 0; i < 4; i++) setBit(4 * (d >> 2) + i, crBits_[4 * (a >> 2) + i]);
                setField(d >> 2, crFields_[a >> 2]);
            }
        }
        return;
    }
    case Family::Op31: op31(w, d, a, b); return;
    case Family::Fp: fp(w, op, d, a, b); return;
    case Family::Ps: ps(w, d, a, b); return;
    default: throw Unsupported{fmt("op%u", op)};
    }
}

// The known value of a CR-logic result: the operation on its two inputs' known
// values, or a constant when both inputs are one bit (crclr, crset and the like).
void FuncEmitter::crLogicBit(uint32_t xo, uint32_t d, uint32_t a, uint32_t b) {
    const std::optional<CrBit>& x = crBits_[a];
    const std::optional<CrBit>& y = crBits_[b];
    if (a == b && (xo == 193 || xo == 129 || xo == 289 || xo == 417)) {  // crxor, crandc, creqv, crorc
        setBit(d, CrBit{xo == 193 || xo == 129 ? "false" : "true", {}, pc_});
        return;
    }
    if (!x || !y) {
        setBit(d, std::nullopt);
        return;
    }
    // The inputs are primary expressions, and so is the result.
    const std::string& p = x->expr;
    const std::string& q = y->expr;
    std::string e;
    switch (xo) {
    case 33: e = "(!(" + p + " || " + q + "))"; break;
    case 129: e = "(" + p + " && !" + q + ")"; break;
    case 193: e = "(" + p + " != " + q + ")"; break;
    case 225: e = "(!(" + p + " && " + q + "))"; break;
    case 257: e = "(" + p + " && " + q + ")"; break;
    case 289: e = "(" + p + " == " + q + ")"; break;
    case 417: e = "(" + p + " || !" + q + ")"; break;
    default: e = "(" + p + " || " + q + ")"; break;  // cror
    }
    std::vector<std::string> reads = x->reads;
    reads.insert(reads.end(), y->reads.begin(), y->reads.end());
    setBit(d, CrBit{e, reads, std::min(x->since, y->since)});
}

void FuncEmitter::branchLr(uint32_t w) {
    std::string cond = branchCond(bits(w, 6, 10), bits(w, 11, 15));
    if (!(w & 1)) {
        const std::string ret = std::string("{ ") + kSync + " return; }";
        ends_ = cond == "true";
        E(ends_ ? ret : "if (" + cond + ") " + ret);
        return;
    }
    // The target is the old LR, read before the return address replaces it.
    const std::string call = std::string(kSync) + " c.call(t); " + kReload;
    E(fmt("{ const u32 t = lr; lr = 0x%08Xu; ", pc_ + 4) + (cond == "true" ? call : "if (" + cond + ") { " + call + " }") +
      " }");
}

void FuncEmitter::branchCtr(uint32_t w) {
    // CTR is the target here, so it is never decremented or tested.
    std::string cond = branchCond(bits(w, 6, 10) | 0b00100, bits(w, 11, 15));
    const bool always = cond == "true";
    if (w & 1) {
        E(fmt("lr = 0x%08Xu;", pc_ + 4));
        const std::string call = std::string(kSync) + " c.call(ctr); " + kReload;
        E(always ? "{ " + call + " }" : "if (" + cond + ") { " + call + " }");
        return;
    }
    ends_ = always;
    auto it = rc_.jumpTables.find(pc_);
    if (it != rc_.jumpTables.end() && !it->second.empty()) {
        jumpTableSwitch(it->second, cond);
        return;
    }
    const std::string call = std::string("{ ") + kSync + " c.call(ctr); return; }";
    E(always ? call : "if (" + cond + ") " + call);
}

void FuncEmitter::jumpTableSwitch(const std::vector<uint32_t>& targets, const std::string& cond) {
    std::vector<uint32_t> t = targets;
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    std::string cases;
    for (uint32_t target : t) {
        if (!inFunction(target)) continue;
        labels_.insert(target);
        if (!cases.empty()) cases += ' ';
        cases += fmt("case 0x%08Xu: goto L_%08X;", target, target);
    }
    const std::string sw = "switch (ctr) { " + cases + " default: " + kSync + " c.call(ctr); return; }";
    E(cond == "true" ? sw : "if (" + cond + ") { " + sw + " }");
}

void FuncEmitter::op31(uint32_t w, uint32_t d, uint32_t, uint32_t) {
    const OpRow* row = lookupOp31(w);
    if (!row) throw Unsupported{fmt("op31 xo%u", xo10Of(w))};
    switch (row->fam) {
    case Family::Spr: spr(w, row->xo == 467, d); return;
    case Family::Compare: {
        const std::string t = expandTemplate(row->tmpl, w);
        const size_t p1 = t.find('|'), p2 = t.rfind('|');
        emitCompare(d >> 2, t.substr(0, p1), t.substr(p1 + 1, p2 - p1 - 1), t.substr(p2 + 1) == "s");
        return;
    }
    case Family::LoadSingle: loadSingle(w, expandTemplate(row->tmpl, w), row->xo == 567); return;
    case Family::StoreSingle: storeSingle(w, expandTemplate(row->tmpl, w), row->xo == 695); return;
    case Family::Mtcrf: {
        const uint32_t crm = bits(w, 12, 19);
        // Every field it sets may be dead (overwritten before any read): v may then go unused.
        std::string s = fmt("{ [[maybe_unused]] const u32 v = r%u;", d);
        for (uint32_t i = 0; i < 8; i++)
            if (crm & (0x80u >> i)) s += fmt(" cr%u = (v >> %u) & 15u;", i, 28 - 4 * i);
        E(s + " }");
        return;
    }
    default: emitTemplate(*row, w); return;
    }
}

// lmw and stmw: one word per register from rD up to r31, the address computed once.
void FuncEmitter::multiple(uint32_t w, bool store) {
    const uint32_t d = bits(w, 6, 10);
    std::string s = "{ const u32 e = " + expandTemplate("$E", w) + ";";
    for (uint32_t r = d; r < 32; r++) {
        const std::string addr = r == d ? std::string("e") : fmt("e + %uu", 4 * (r - d));
        s += store ? fmt(" st32(mem, wlim, %s, r%u);", addr.c_str(), r) : fmt(" r%u = ld32(mem, %s);", r, addr.c_str());
    }
    E(s + " }");
}

void FuncEmitter::spr(uint32_t w, bool to, uint32_t d) {
    const uint32_t n = bits(w, 16, 20) << 5 | bits(w, 11, 15);
    const std::string r = fmt("r%u", d);
    std::string field;
    if (n == 8) field = "lr";
    else if (n == 9) field = "ctr";
    else if (n >= 912 && n <= 919) field = fmt("c.gqr[%u]", n - 912);
    if (!field.empty()) {
        E(to ? field + " = " + r + ";" : r + " = " + field + ";");
    } else if (n == 1) {
        E(to ? "so = (" + r + " >> 31) & 1u; ov = (" + r + " >> 30) & 1u; ca = (" + r + " >> 29) & 1u;"
             : r + " = xerWord(so, ov, ca);");
    } else if (to) {
        // Other special registers belong to the runtime, which sees the whole context.
        E(fmt("{ %s c.mtspr(%u, ", kSync, n) + r + "); " + kReload + " }");
    } else {
        E(fmt("{ %s const u32 v = c.mfspr(%u); %s ", kSync, n, kReload) + r + " = v; }");
    }
}

}  // namespace tkrc::detail
