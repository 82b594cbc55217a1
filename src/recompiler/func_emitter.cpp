// The per-function loop: labels, patch switches, untranslatable words, fall-through and branch builders.
#include "recompiler/func_emitter.h"

#include <algorithm>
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
    for (uint64_t pc = start_; pc < end_; pc += 4) {
        pc_ = uint32_t(pc);
        uint32_t w = rc_.dol.word(pc_);
        insns_.push_back({lines_.size(), pc_, false});
        lines_.emplace_back();
        ends_ = false;
        bitsSet_ = 0;
        fieldsSet_ = 0;
        copiesSet_.clear();
        if (rc_.patches.count(pc_)) patchSwitch(pc_, w);
        else translateWord(w, pc_);
        insns_.back().ends = ends_;
        forwardStores(insns_.back().first + 1);
        updateCrBits(insns_.back().first + 1);
    }

    // A function that does not end in an unconditional jump or return runs on into
    // whatever starts at its end.
    uint32_t last = rc_.dol.word(uint32_t(end_ - 4));
    bool ends = false;
    if (opOf(last) == 18 && !(last & 1)) ends = true;
    if (opOf(last) == 19 && (xo10Of(last) == 16 || xo10Of(last) == 528) && !(last & 1) &&
        (bits(last, 6, 10) & 0b10100) == 0b10100)
        ends = true;
    if (!ends) {
        insns_.push_back({lines_.size(), uint32_t(end_), true});
        lines_.emplace_back();
        E(std::string("{ ") + kSync + " " + rc_.callExpr(uint32_t(end_)) + "; return; }");
    }
    std::vector<std::string> body = finish();
    std::vector<BoundedLoop> bounded;
    dropBoundedLoopPolls(body, &bounded);
    versionBoundedLoops(body, bounded);
    versionCountedLoops(body);
    return body;
}

void FuncEmitter::translateWord(uint32_t w, uint32_t pc) {
    size_t mark = lines_.size();
    try {
        insn(w, pc);
    } catch (const Unsupported& u) {
        lines_.resize(mark);
        bitsSet_ = 0;
        fieldsSet_ = 0;
        E(fmt("{ %s c.unimplemented(0x%08Xu, 0x%08Xu); } // ", kSync, pc, w) + u.what);
        ends_ = true;
        rc_.unsupported[u.what]++;
    }
}

void FuncEmitter::patchSwitch(uint32_t pc, uint32_t w) {
    // Which alternative runs is only known at run time: no compare folds across it,
    // and the instruction may always continue.
    inPatch_ = true;
    bool first = true;
    for (const auto& [id, replacement] : rc_.patches.at(pc)) {
        if (id >= kMaxPatches) continue;
        E(fmt(first ? "if (g_patches[%u]) {" : "} else if (g_patches[%u]) {", id));
        translateWord(replacement, pc);
        first = false;
    }
    if (!first) E("} else {");
    translateWord(w, pc);
    if (!first) E("}");
    inPatch_ = false;
    bitsSet_ = 0;
    fieldsSet_ = 0;
    crBits_.fill(std::nullopt);
    crFields_.fill(std::nullopt);
    if (!first) ends_ = false;
}

void FuncEmitter::setBit(uint32_t n, std::optional<CrBit> bit) {
    if (bit && bit->expr.size() > 240) bit.reset();  // keep conditions short
    newBits_[n] = std::move(bit);
    bitsSet_ |= 1u << n;
}

// After each instruction: bits whose inputs it wrote are forgotten (all of them
// when a callee may have changed the context, and whole CR fields it wrote
// otherwise), then the bits it computed take effect.
void FuncEmitter::setField(uint32_t f, std::optional<CrField> field) {
    if (field && field->expr.size() > 240) field.reset();
    newFields_[f] = std::move(field);
    fieldsSet_ |= 1u << f;
}

void FuncEmitter::updateCrBits(size_t firstLine) {
    auto readsAny = [](const std::vector<std::string>& reads, const std::string& local) {
        return std::find(reads.begin(), reads.end(), local) != reads.end();
    };
    for (size_t l = firstLine; l < lines_.size(); l++) {
        // A sync here sees the fields as the lines before it left them.
        if (lines_[l].find(kSync) != std::string::npos) syncFields_[l] = crFields_;
        // A floating-point instruction's form is chosen later; both assign the same registers.
        const size_t fl = lines_[l].find("@FLOAT");
        const LineWrites w = lineWrites(fl == std::string::npos ? lines_[l] : floats_[std::stoul(lines_[l].substr(fl + 6))].generic);
        if (w.reloads) {
            crBits_.fill(std::nullopt);
            crFields_.fill(std::nullopt);
        }
        for (const std::string& local : w.locals) {
            const bool isField = local.size() == 3 && local[0] == 'c' && local[1] == 'r';
            for (uint32_t n = 0; n < 32; n++) {
                std::optional<CrBit>& b = crBits_[n];
                if (isField && uint32_t(local[2] - '0') == n >> 2 && !(bitsSet_ >> n & 1)) b.reset();
                if (b && readsAny(b->reads, local)) b.reset();
            }
            for (uint32_t f = 0; f < 9; f++) {
                std::optional<CrField>& field = crFields_[f];
                const bool mine = f == 8 ? local == "fpcc" : isField && uint32_t(local[2] - '0') == f;
                if (mine && !(fieldsSet_ >> f & 1)) field.reset();
                if (field && readsAny(field->reads, local)) field.reset();
            }
        }
    }
    // A compare's operand copies are no guest registers, so no line above names
    // them as written; bits and fields copied out of its field (mcrf, CR logic)
    // still read them after the next compare into the field changed them.
    for (const std::string& k : copiesSet_) {
        for (std::optional<CrBit>& b : crBits_)
            if (b && readsAny(b->reads, k)) b.reset();
        for (std::optional<CrField>& field : crFields_)
            if (field && readsAny(field->reads, k)) field.reset();
    }
    for (uint32_t n = 0; n < 32; n++)
        if (bitsSet_ >> n & 1) crBits_[n] = std::move(newBits_[n]);
    // A field whose bits the instruction changed one by one is no longer a compare.
    for (uint32_t f = 0; f < 9; f++)
        if (fieldsSet_ >> f & 1) crFields_[f] = std::move(newFields_[f]);
        else if (f < 8 && (bitsSet_ >> (4 * f) & 0xF)) crFields_[f].reset();
}

std::string FuncEmitter::branchCond(uint32_t bo, uint32_t bi) {
    std::string cond;
    if (!(bo & 0b00100)) {
        E("ctr = ctr - 1;");
        cond = (bo & 0b00010) ? "ctr == 0" : "ctr != 0";
    }
    if (!(bo & 0b10000)) {
        const bool set = bo & 0b01000;
        std::string bit = fmt("(cr%u & %uu)", bi >> 2, 8u >> (bi & 3));
        bit = set ? bit : "!" + bit;
        // A bit a compare (or CR logic on compares) computed on the straight line
        // before the branch: test the compare's operands instead of the field.
        if (const std::optional<CrBit>& known = crBits_[bi]; known && !inPatch_) {
            folds_.push_back({known->since, pc_, set ? known->expr : "!" + known->expr, bit});
            bit = fmt("@FOLD%zu@", folds_.size() - 1);
        }
        if (!cond.empty()) cond += " && ";
        cond += bit;
    }
    return cond.empty() ? "true" : cond;
}

std::string FuncEmitter::targetCode(uint32_t target, bool link, const std::string& cond) {
    bool always = cond == "true";
    // A linked branch to a label of this function where no function starts (the
    // get-address idiom bcl 20,31,1f; 1: mflr) sets LR and continues there.
    if (link && inFunction(target) && !rc_.funcs.count(target)) {
        E(fmt("lr = 0x%08Xu;", pc_ + 4));
        link = false;
    }
    if (link) {
        E(fmt("lr = 0x%08Xu;", pc_ + 4));
        std::string call = std::string(kSync) + " " + rc_.callExpr(target) + "; " + kReload;
        return always ? "{ " + call + " }" : "if (" + cond + ") { " + call + " }";
    }
    // A branch to the function's own start is a loop like any other back edge: a goto
    // with an interrupt poll, not a call that would grow the host stack each time round.
    // The poll hands the context the registers before interrupts run; it reads none
    // back, as handlers run on the interrupt context and a thread parked there for
    // another keeps its registers.
    if (inFunction(target)) {
        labels_.insert(target);
        std::string jump = fmt("goto L_%08X;", target);
        if (target <= pc_)
            jump = std::string("{ ") + kPollTest + " { " + kSync + " pollIrq(c); } " + jump + " }";
        ends_ = always;
        return always ? jump : "if (" + cond + ") " + jump;
    }
    ends_ = always;
    std::string call = std::string(kSync) + " " + rc_.callExpr(target) + "; return;";
    return always ? "{ " + call + " }" : "if (" + cond + ") { " + call + " }";
}

}  // namespace tkrc::detail
