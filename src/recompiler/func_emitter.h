// Translation of one guest function into the lines of its C++ body.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "recompiler/recompiler_core.h"

namespace tkrc::detail {

// Thrown by a translation routine for an instruction it cannot translate.
struct Unsupported {
    std::string what;
};

// Markers in the emitted text: where the context must receive the guest
// registers the function changed, and where it may have changed them.
inline constexpr const char* kSync = "@SYNC@";
inline constexpr const char* kReload = "@RELOAD@";
// The interrupt poll's test. It reads the flag's address from the module's
// global at each poll rather than from a local taken at entry: the local held
// a register (or a stack slot) across the whole function, which loops short of
// registers paid for on every iteration, and the poll is one load longer.
inline constexpr const char* kPollTest = "if (irqWaiting(g_irqPending, c))";

class FuncEmitter {
public:
    FuncEmitter(Recompiler& rc, uint32_t start, uint32_t size);

    // The body lines: the guest registers' local declarations, then the
    // translated instructions; without head, prologue and closing brace.
    // Called once.
    std::vector<std::string> translate();

    // Condition text of a conditional branch; may emit "ctr = ctr - 1;" first.
    std::string branchCond(uint32_t bo, uint32_t bi);
    // Statement for a jump, call or tail call to target; may emit "lr = ..." first.
    std::string targetCode(uint32_t target, bool link, const std::string& cond = "true");

    // Translates one instruction word at pc, or throws Unsupported.
    void insn(uint32_t w, uint32_t pc);
    void op31(uint32_t w, uint32_t d, uint32_t a, uint32_t b);
    void fp(uint32_t w, uint32_t op, uint32_t d, uint32_t a, uint32_t b);
    void ps(uint32_t w, uint32_t d, uint32_t a, uint32_t b);

    // Appends one line, indented by four spaces.
    void E(const std::string& s);

private:
    // What a condition-register bit holds, as a C++ condition on locals (a
    // primary expression, so that it goes after && or ! as it stands), from
    // the instruction at `since` on: it stays valid while nothing it reads is
    // written, and holds at a branch when no label lies after `since` up to
    // the branch (checked once the labels are known).
    struct CrBit {
        std::string expr;
        std::vector<std::string> reads;
        uint32_t since;
    };
    // What a whole CR field holds, as a value of locals (cmps(r3, r4, so) and
    // the like), valid as a CrBit is: a sync within its reach writes the field
    // back from this, so the field need not be computed for the write-back.
    struct CrField {
        std::string expr;
        std::vector<std::string> reads;
        uint32_t since;
    };
    // A branch condition written both ways until the labels are known.
    struct FoldChoice {
        uint32_t since, pc;
        std::string folded, plain;
    };
    // A floating-point instruction written two ways: with the double locals, and
    // with the float shadows (sf0-sf31 of slot 0, sp0-sp31 of slot 1) of operands
    // known to hold singles, chosen once it is known which slots do. Slots are
    // bits: n for slot 0 of fn, 32 + n for slot 1.
    struct FloatChoice {
        std::string generic, fast;  // fast empty: the generic form only
        uint64_t required = 0;      // slots the fast form reads from shadows
        uint64_t singles = 0;       // slots written with a single and its shadow, in either form
        uint64_t singlesIfFast = 0; // slots written with a single and its shadow in the fast form only
    };
    struct InsnLines {
        size_t first;  // index of the placeholder in lines_
        uint32_t pc;
        bool ends;     // never continues with the next instruction
    };

    Recompiler& rc_;
    uint32_t start_;
    uint64_t end_;  // one past the last byte; 64-bit so that a range ending at 4 GiB does not wrap
    uint32_t pc_ = 0;
    std::set<uint32_t> labels_;
    std::vector<std::string> lines_;
    std::vector<InsnLines> insns_;
    bool ends_ = false;       // the instruction being translated ends its path
    bool inPatch_ = false;    // translating inside a patch switch
    std::array<std::optional<CrBit>, 32> crBits_;  // known bits before the current instruction
    std::array<std::optional<CrBit>, 32> newBits_;  // what the current instruction makes of...
    uint32_t bitsSet_ = 0;                          // ...these bits (one per bit number)
    std::vector<FoldChoice> folds_;
    std::vector<FloatChoice> floats_;
    // Known CR fields before the current instruction, and as index 8 the FPSCR's
    // compare result (fpcc).
    std::array<std::optional<CrField>, 9> crFields_;
    std::array<std::optional<CrField>, 9> newFields_;  // what the current instruction makes of...
    uint32_t fieldsSet_ = 0;                           // ...these fields
    std::vector<std::string> copiesSet_;  // compare operand copies (k0a...) the current instruction assigns
    std::map<size_t, std::array<std::optional<CrField>, 9>> syncFields_;  // by line, for the lines with a sync
    std::vector<uint64_t> lineSingles_;  // per line: the slots known to be singles at its start

    // An address from another register (rX = rY + off), from instruction pc on.
    struct AddrFact {
        uint32_t base, off, pc;
    };
    // A word a store on the straight line put in memory: at register base plus
    // off, its value text (reading the locals in reads), stored at pc by the
    // store statement that is line `line`.
    struct StoredWord {
        uint32_t base, off;
        std::string value;
        std::vector<std::string> reads;
        uint32_t pc;
        size_t line;
    };
    std::array<std::optional<AddrFact>, 32> addrFacts_;
    std::vector<StoredWord> stored_;
    // Temporaries (tw0..., td0...) that hold stored values: the store line as it
    // was, by the temporary's name.
    std::map<std::string, std::string> kept_;
    // Loads of what a store just put in memory take the value (emit_forward.cpp).
    void forwardStores(size_t firstLine);
    void keepStoredValue(size_t line);
    bool normalAddress(const std::string& text, uint32_t& base, uint32_t& off, uint32_t& since) const;

    void translateWord(uint32_t w, uint32_t pc);
    void patchSwitch(uint32_t pc, uint32_t w);
    void emitTemplate(const struct OpRow& row, uint32_t w);
    void emitCompare(uint32_t field, const std::string& a, const std::string& b, bool isSigned);
    void emitFloatCompare(uint32_t field, const std::string& a, const std::string& b);
    void setBit(uint32_t n, std::optional<CrBit> bit);
    void setField(uint32_t f, std::optional<CrField> field);
    // Field reads and write-backs as values of compare operands (emit_locals.cpp);
    // per sync marker, the value text of each field there (empty: the local).
    std::vector<std::array<std::string, 9>> substituteFields(const std::vector<std::vector<size_t>>& succ, size_t markers,
                                                             uint32_t& formFields);
    void crLogicBit(uint32_t xo, uint32_t d, uint32_t a, uint32_t b);
    void updateCrBits(size_t firstLine);
    void recordCr0(uint32_t n);
    void branchLr(uint32_t w);
    void branchCtr(uint32_t w);
    void jumpTableSwitch(const std::vector<uint32_t>& targets, const std::string& cond);
    void spr(uint32_t w, bool to, uint32_t d);
    void multiple(uint32_t w, bool store);
    void emitFloat(FloatChoice fc);
    void loadSingle(uint32_t w, const std::string& addr, bool update);
    void storeSingle(uint32_t w, const std::string& addr, bool update);
    void psqLoad(uint32_t d, uint32_t a, const std::string& addr, uint32_t wbit, uint32_t gqr, bool update);
    void chooseFloatForms(const std::vector<std::vector<size_t>>& succ);
    bool inFunction(uint32_t t) const { return t >= start_ && t < end_; }

    // Resolves the fold choices and the sync and reload markers, and puts the
    // local declarations first (emit_locals.cpp).
    std::vector<std::string> finish();
    // The steps of finish (emit_locals.cpp): the analyses' results travel in a
    // SyncPlan from planSyncs to the text steps.
    struct SyncPlan;
    // Each fold marker becomes the folded condition or the plain one.
    void resolveFolds();
    // Each instruction's successors: its jumps' targets in the function, and the
    // next instruction where it goes on.
    std::vector<std::vector<size_t>> instructionSuccessors() const;
    // Which registers each sync writes back and each reload reads back, with the
    // fields' values at the syncs.
    SyncPlan planSyncs(const std::vector<std::vector<size_t>>& succ);
    // The text a sync marker (store) or a reload marker stands for.
    std::string markerCode(const SyncPlan& plan, int marker, bool store, size_t line, uint32_t pc, bool poll) const;
    // The local declarations, then the lines with markers and label placeholders expanded.
    std::vector<std::string> expandMarkers(const SyncPlan& plan) const;
    // Puts back the stores whose kept values no load took; the others' temporaries
    // go to words (u32) and doubles (u64) for their declarations.
    void restoreUntakenStores(std::vector<std::string>& out, std::set<std::string>& words, std::set<std::string>& doubles) const;
};

// The locals a line of translated code assigns (guest registers by their local
// names), and whether it reads registers back from the context.
struct LineWrites {
    std::vector<std::string> locals;
    bool reloads = false;
};
LineWrites lineWrites(const std::string& line);

// Gives the counted loops (by CTR, or by an exit test on a stepped register) of
// a translated body whose accesses stay below kDirectLimit a copy with direct
// accesses, chosen at the loop's label
// (emit_loops.cpp).
void versionCountedLoops(std::vector<std::string>& lines);

// A loop dropBoundedLoopPolls found to run a bounded number of times per
// entry: its lines, the lines that add 1 to its counter and the most additions
// an entry runs (every cycle of the loop without an addition keeps its poll).
struct BoundedLoop {
    std::vector<bool> in, increments;
    uint32_t limit;
};

// A line "    rX = ...;" whose value the bits of its operands bound: a mask
// ("rY & M", or "rotl(rY, n) & M", a shift when M drops the bits the rotation
// wrapped), "Y ^ Z", "Y | Z" or "rY & rZ" of registers and constants, a byte or
// halfword load.
struct BitsForm {
    enum Kind { Mask, Xor, Or, And, Load } kind;
    std::vector<std::string> operands;  // registers, or constants ("0x1u")
    uint32_t mask = 0xFFFFFFFFu;        // Mask: the mask; Load: the widest value
    int shift = 0;                      // Mask: the operand shifted left (> 0) or right (< 0)
    bool rotated = false;               // Mask: a rotation that is no shift, which only the mask bounds
};
std::optional<BitsForm> bitsForm(const std::string& line, const std::string& target);

// The greatest value something in 0..2^32-1 may take: a number, or the text
// of an s64 expression that a loop's entry test computes.
struct Top {
    std::optional<uint32_t> value;
    std::string expr;
};
// A bits form's Top from its operands' (none: not known), or none. An xor or
// or stays within the highest bit of either operand, an and within either, a
// mask within its bits and the shifted operand (while the shift loses no bit).
std::optional<Top> bitsTop(const BitsForm& form, const std::vector<std::optional<Top>>& operands);
// The text of a Top, an s64 expression.
std::string topText(const Top& top);

// Takes the interrupt poll off the back edges of loops that run a bounded
// number of times per entry, so that between two polls that stay only a
// bounded stretch of code runs, and tells the host compiler the range of their
// counters; the loops go to found (emit_loops.cpp).
void dropBoundedLoopPolls(std::vector<std::string>& lines, std::vector<BoundedLoop>* found = nullptr);

// Gives such a loop whose accesses' addresses follow from its registers at
// entry a copy with direct accesses, chosen at its entry by a test of their
// ranges (emit_ranges.cpp).
void versionBoundedLoops(std::vector<std::string>& lines, const std::vector<BoundedLoop>& loops);

// A guest load or store in a line of generated code: where the call's name
// starts, the name's length and its address argument (an update form's "e"
// replaced by the address its block computes). In the order they appear: of
// the loads and stores the loop copies rewrite, or of the calls given with
// their first arguments ("ldf64(mem, ").
struct MemAccessText {
    size_t at, nameSize;
    std::string addr;
};
std::vector<MemAccessText> memAccessesOf(const std::string& line);
std::vector<MemAccessText> memAccessesOf(const std::string& line, std::initializer_list<const char*> calls);
// Rewrites an access of the line to its form in the cached MEM1 window
// ("ld32(mem, A)" to "ld32w(mem, A)"; a store drops its limit). The line's
// later accesses move: rewrite from the last.
void toWindowForm(std::string& line, const MemAccessText& access);

// The cold copy of a function whose stack accesses became direct: its lines,
// and whether it is entered part way too (it then takes the resume point as a
// second argument, 0 for the start).
struct StackSplit {
    std::vector<std::string> checked;  // empty: the lines were left as they were
    bool resumes = false;
};
// Gives a translated body's accesses at addresses that follow from r1 at entry
// the direct form behind one test at entry; the body as it was becomes the
// cold function checkedName, which runs when the test fails
// (emit_stack.cpp).
StackSplit directStackAccesses(std::vector<std::string>& lines, const std::string& checkedName);

}  // namespace tkrc::detail
