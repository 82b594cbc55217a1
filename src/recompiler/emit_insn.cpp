// Instruction decoding and emission: the template family, branches and special-register moves.
#include <algorithm>

#include "recompiler/func_emitter.h"
#include "recompiler/opcode_table.h"
#include "recompiler/ppc_fields.h"
#include "recompiler/text.h"

namespace tkrc::detail {

void FuncEmitter::emitTemplate(const OpRow& row, uint32_t w) {
    E(expandTemplate(row.tmpl, w));
    const uint32_t d = bits(w, 6, 10), a = bits(w, 11, 15);
    const bool rc = w & 1;
    switch (row.rec) {
    case Rec::None: break;
    case Rec::AlwaysD: E(fmt("c.setCr0(s32(c.r[%u]));", d)); break;
    case Rec::AlwaysA: E(fmt("c.setCr0(s32(c.r[%u]));", a)); break;
    case Rec::RcD: if (rc) E(fmt("c.setCr0(s32(c.r[%u]));", d)); break;
    case Rec::RcA: if (rc) E(fmt("c.setCr0(s32(c.r[%u]));", a)); break;
    }
}

void FuncEmitter::insn(uint32_t w, uint32_t pc) {
    const uint32_t op = opOf(w), d = bits(w, 6, 10), a = bits(w, 11, 15), b = bits(w, 16, 20);
    const OpRow* row = lookupPrimary(w);
    if (!row) throw Unsupported{fmt("op%u", op)};
    switch (row->fam) {
    case Family::Template: emitTemplate(*row, w); return;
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
        else emitTemplate(*sub, w);
        return;
    }
    case Family::Op31: op31(w, d, a, b); return;
    case Family::Fp: fp(w, op, d, a, b); return;
    case Family::Ps: ps(w, d, a, b); return;
    default: throw Unsupported{fmt("op%u", op)};
    }
}

void FuncEmitter::branchLr(uint32_t w) {
    std::string cond = branchCond(bits(w, 6, 10), bits(w, 11, 15));
    if (!(w & 1)) {
        E(cond == "true" ? std::string("return;") : "if (" + cond + ") return;");
        return;
    }
    // The target is the old LR, read before the return address replaces it.
    E(fmt("{ const u32 t = c.lr; c.lr = 0x%08Xu; if (", pc_ + 4) + cond + ") c.call(t); }");
}

void FuncEmitter::branchCtr(uint32_t w) {
    // CTR is the target here, so it is never decremented or tested.
    std::string cond = branchCond(bits(w, 6, 10) | 0b00100, bits(w, 11, 15));
    if (w & 1) {
        E(fmt("c.lr = 0x%08Xu; if (", pc_ + 4) + cond + ") c.call(c.ctr);");
        return;
    }
    auto it = rc_.jumpTables.find(pc_);
    if (it != rc_.jumpTables.end() && !it->second.empty()) {
        jumpTableSwitch(it->second, cond);
        return;
    }
    E("if (" + cond + ") { c.call(c.ctr); return; }");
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
    E("if (" + cond + ") { switch (c.ctr) { " + cases + " default: c.call(c.ctr); return; } }");
}

void FuncEmitter::op31(uint32_t w, uint32_t d, uint32_t a, uint32_t b) {
    const OpRow* row = lookupOp31(w);
    if (!row) throw Unsupported{fmt("op31 xo%u", xo10Of(w))};
    if (row->fam == Family::Spr) spr(w, row->xo == 467, d);
    else emitTemplate(*row, w);
}

void FuncEmitter::spr(uint32_t w, bool to, uint32_t d) {
    const uint32_t n = bits(w, 16, 20) << 5 | bits(w, 11, 15);
    std::string r = fmt("c.r[%u]", d);
    std::string field;
    if (n == 8) field = "c.lr";
    else if (n == 9) field = "c.ctr";
    else if (n >= 912 && n <= 919) field = fmt("c.gqr[%u]", n - 912);
    if (!field.empty()) {
        E(to ? field + " = " + r + ";" : r + " = " + field + ";");
    } else if (n == 1) {
        E(to ? "c.setXer(" + r + ");" : r + " = c.getXer();");
    } else {
        E(to ? fmt("c.mtspr(%u, ", n) + r + ");" : r + fmt(" = c.mfspr(%u);", n));
    }
}

}  // namespace tkrc::detail
