// Translation of one guest function into the lines of its C++ body.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "recompiler/recompiler_core.h"

namespace tkrc::detail {

// Thrown by a translation routine for an instruction it cannot translate.
struct Unsupported {
    std::string what;
};

class FuncEmitter {
public:
    FuncEmitter(Recompiler& rc, uint32_t start, uint32_t size);

    // The body lines, without head, prologue and closing brace. Called once.
    std::vector<std::string> translate();

    // Condition text of a conditional branch; may emit "c.ctr--;" first.
    std::string branchCond(uint32_t bo, uint32_t bi);
    // Statement for a jump, call or tail call to target; may emit "c.lr = ..." first.
    std::string targetCode(uint32_t target, bool link, const std::string& cond = "true");

    // Translates one instruction word at pc, or throws Unsupported.
    void insn(uint32_t w, uint32_t pc);
    void op31(uint32_t w, uint32_t d, uint32_t a, uint32_t b);
    void fp(uint32_t w, uint32_t op, uint32_t d, uint32_t a, uint32_t b);
    void ps(uint32_t w, uint32_t d, uint32_t a, uint32_t b);

    // Appends one line, indented by four spaces.
    void E(const std::string& s);

private:
    Recompiler& rc_;
    uint32_t start_;
    uint64_t end_;  // one past the last byte; 64-bit so that a range ending at 4 GiB does not wrap
    uint32_t pc_ = 0;
    std::set<uint32_t> labels_;
    std::vector<std::string> lines_;

    void translateWord(uint32_t w, uint32_t pc);
    void patchSwitch(uint32_t pc, uint32_t w);
    void emitTemplate(const struct OpRow& row, uint32_t w);
    void branchLr(uint32_t w);
    void branchCtr(uint32_t w);
    void jumpTableSwitch(const std::vector<uint32_t>& targets, const std::string& cond);
    void spr(uint32_t w, bool to, uint32_t d);
    bool inFunction(uint32_t t) const { return t >= start_ && t < end_; }
};

}  // namespace tkrc::detail
