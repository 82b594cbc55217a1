// The per-function loop: labels, patch switches, untranslatable words, fall-through and branch builders.
#include "recompiler/func_emitter.h"

#include <utility>

#include "recompiler/ppc_fields.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {
// Size of the runtime's patch-switch array: a larger id could never be switched on
// and would index past the array, so such replacements are not emitted.
constexpr uint32_t kMaxPatches = 64;
}  // namespace

FuncEmitter::FuncEmitter(Recompiler& rc, uint32_t start, uint32_t size)
    : rc_(rc), start_(start), end_(uint64_t(start) + size) {}

void FuncEmitter::E(const std::string& s) { lines_.push_back("    " + s); }

std::vector<std::string> FuncEmitter::translate() {
    std::vector<std::pair<size_t, uint32_t>> slots;
    for (uint64_t pc = start_; pc < end_; pc += 4) {
        pc_ = uint32_t(pc);
        uint32_t w = rc_.dol.word(pc_);
        slots.push_back({lines_.size(), pc_});
        lines_.emplace_back();
        if (rc_.patches.count(pc_)) patchSwitch(pc_, w);
        else translateWord(w, pc_);
    }

    // A function that does not end in an unconditional jump or return runs on into
    // whatever starts at its end.
    uint32_t last = rc_.dol.word(uint32_t(end_ - 4));
    bool ends = false;
    if (opOf(last) == 18 && !(last & 1)) ends = true;
    if (opOf(last) == 19 && (xo10Of(last) == 16 || xo10Of(last) == 528) && !(last & 1) &&
        (bits(last, 6, 10) & 0b10100) == 0b10100)
        ends = true;
    if (!ends) lines_.push_back("    " + rc_.callExpr(uint32_t(end_)) + "; return;");

    std::vector<std::string> out;
    out.reserve(lines_.size());
    size_t next = 0;
    for (size_t i = 0; i < lines_.size(); i++) {
        if (next < slots.size() && slots[next].first == i) {
            if (labels_.count(slots[next].second)) out.push_back(fmt("L_%08X:;", slots[next].second));
            next++;
            continue;
        }
        out.push_back(std::move(lines_[i]));
    }
    return out;
}

void FuncEmitter::translateWord(uint32_t w, uint32_t pc) {
    size_t mark = lines_.size();
    try {
        insn(w, pc);
    } catch (const Unsupported& u) {
        lines_.resize(mark);
        E(fmt("c.unimplemented(0x%08Xu, 0x%08Xu); // ", pc, w) + u.what);
        rc_.unsupported[u.what]++;
    }
}

void FuncEmitter::patchSwitch(uint32_t pc, uint32_t w) {
    bool first = true;
    for (const auto& [id, replacement] : rc_.patches.at(pc)) {
        if (id >= kMaxPatches) continue;
        E(fmt(first ? "if (g_patches[%u]) {" : "} else if (g_patches[%u]) {", id));
        translateWord(replacement, pc);
        first = false;
    }
    if (first) {
        translateWord(w, pc);
        return;
    }
    E("} else {");
    translateWord(w, pc);
    E("}");
}

std::string FuncEmitter::branchCond(uint32_t bo, uint32_t bi) {
    std::string cond;
    if (!(bo & 0b00100)) {
        E("c.ctr--;");
        cond = (bo & 0b00010) ? "c.ctr == 0" : "c.ctr != 0";
    }
    if (!(bo & 0b10000)) {
        std::string bit = fmt("c.crbit(%u)", bi);
        if (!cond.empty()) cond += " && ";
        cond += (bo & 0b01000) ? bit : "!" + bit;
    }
    return cond.empty() ? "true" : cond;
}

std::string FuncEmitter::targetCode(uint32_t target, bool link, const std::string& cond) {
    bool always = cond == "true";
    if (link) {
        E(fmt("c.lr = 0x%08Xu;", pc_ + 4));
        std::string call = rc_.callExpr(target);
        return always ? call + ";" : "if (" + cond + ") { " + call + "; }";
    }
    // A branch to the function's own start is a loop like any other back edge: a goto
    // with an interrupt poll, not a call that would grow the host stack each time round.
    if (inFunction(target)) {
        labels_.insert(target);
        std::string jump = fmt("goto L_%08X;", target);
        if (target <= pc_) jump = "{ c.poll(); " + jump + " }";
        return always ? jump : "if (" + cond + ") " + jump;
    }
    std::string call = rc_.callExpr(target);
    return always ? call + "; return;" : "if (" + cond + ") { " + call + "; return; }";
}

}  // namespace tkrc::detail
