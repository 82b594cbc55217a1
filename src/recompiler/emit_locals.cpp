// Guest registers as locals of the translated function: which ones it uses,
// which ones the context must receive at each sync point (calls, returns, the
// interrupt poll's slow path, runtime special registers, unimplemented words)
// and which ones are read back after a callee may have changed them.
//
// The instructions' texts are scanned for the locals they read and assign. A
// forward pass finds the registers that may differ from the context (dirty)
// at each sync; a backward pass finds those still needed after each reload.
// A sync writes back only dirty registers; a reload reads back only live ones.
// Registers a reload skips may hold stale values, so a sync that would write
// one back counts as reading it and keeps it live up to that reload.
#include <algorithm>
#include <bitset>
#include <iterator>
#include <map>
#include <set>
#include <cstring>
#include <string_view>

#include "recompiler/func_emitter.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

// Local numbers: r0-r31, f0-f31, p0-p31 (paired-single slot 1), cr0-cr7, then
// the special registers lr, ctr, ca, so, ov and fpscr, and fpcc: the FPSCR's
// compare result (bits 12-15), kept apart so that compares need not rewrite
// the whole word; fpscr's own bits 12-15 are not used while fpcc exists.
constexpr int kF = 32, kP = 64, kCr = 96, kLr = 104, kFpscr = 109, kFpcc = 110;
constexpr int kLocals = 111;
using Set = std::bitset<kLocals>;

// Values the function takes once from the runtime's globals.
enum Hoisted { kMem = 1, kWlim = 2 };

const char* const kSpecialNames[] = {"lr", "ctr", "ca", "so", "ov", "fpscr", "fpcc"};

// Forward data flow over the function's blocks to a fixed point: `step(i)` gives
// block i's out state from its in state, `join(s, out)` merges it into successor
// s's in state and says whether that changed.
template <class Step, class Join>
void solveForward(const std::vector<std::vector<size_t>>& succ, Step step, Join join) {
    const size_t n = succ.size();
    std::vector<size_t> work;
    std::vector<bool> queued(n, true);
    for (size_t i = n; i-- > 0;) work.push_back(i);
    while (!work.empty()) {
        const size_t i = work.back();
        work.pop_back();
        queued[i] = false;
        const auto out = step(i);
        for (size_t s : succ[i])
            if (join(s, out) && !queued[s]) work.push_back(s), queued[s] = true;
    }
}

std::string localName(int i) {
    if (i < kF) return fmt("r%d", i);
    if (i < kP) return fmt("f%d", i - kF);
    if (i < kCr) return fmt("p%d", i - kP);
    if (i < kLr) return fmt("cr%d", i - kCr);
    return kSpecialNames[i - kLr];
}

std::string contextField(int i) {
    if (i < kF) return fmt("c.r[%d]", i);
    if (i < kP) return fmt("c.f[%d]", i - kF);
    if (i < kCr) return fmt("c.ps1[%d]", i - kP);
    if (i < kLr) return fmt("c.cr[%d]", i - kCr);
    if (i == kFpcc) return "c.fpscr";
    return std::string("c.") + kSpecialNames[i - kLr];
}

// XER bits are 0 or 1; saying so lets the compiler see through CR fields that copy SO.
std::string loadValue(int i) {
    if (i == kFpcc) return "(c.fpscr >> 12) & 15u";
    const bool xerBit = i >= kLr + 2 && i <= kLr + 4;
    return contextField(i) + (xerBit ? " & 1u" : "");
}

// The FPSCR word from fpscr and fpcc (fpcc given as a value text).
std::string fpscrStore(const std::string& cc) { return "c.fpscr = (fpscr & 0xFFFF0FFFu) | (u32(" + cc + ") << 12);"; }

std::string storeText(int i) {
    if (i >= kCr && i < kLr) return contextField(i) + " = u8(" + localName(i) + ");";
    if (i == kFpscr || i == kFpcc) return fpscrStore("fpcc");
    return contextField(i) + " = " + localName(i) + ";";
}

// The local an identifier names, or -1.
int localIndex(std::string_view id) {
    auto number = [&](size_t from, int limit) {
        if (id.size() <= from || id.size() > from + 2) return -1;
        int v = 0;
        for (size_t i = from; i < id.size(); i++) {
            if (id[i] < '0' || id[i] > '9') return -1;
            v = v * 10 + (id[i] - '0');
        }
        if (id.size() == from + 2 && id[from] == '0') return -1;
        return v < limit ? v : -1;
    };
    if (id.size() >= 2 && id[0] == 'r') return number(1, 32);
    if (id.size() >= 2 && id[0] == 'f') {
        int v = number(1, 32);
        if (v >= 0) return kF + v;
    }
    if (id.size() >= 2 && id[0] == 'p') {
        int v = number(1, 32);
        return v < 0 ? -1 : kP + v;
    }
    if (id.size() == 3 && id[0] == 'c' && id[1] == 'r') {
        int v = number(2, 8);
        return v < 0 ? -1 : kCr + v;
    }
    for (int i = 0; i < 7; i++)
        if (id == kSpecialNames[i]) return kLr + i;
    return -1;
}

enum class Kind : uint8_t { Read, Write, Sync, Reload, End };

struct Tok {
    Kind kind;
    int16_t local;   // Read, Write
    int32_t marker;  // Sync, Reload
    uint32_t pos = 0;  // Read, Write: the offset of the name in the line; End: of its semicolon
};

struct Line {
    std::vector<Tok> toks;
    bool conditional = false;  // may run only in part: its writes kill nothing, its reloads clear nothing
};

bool isIdent(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'; }

// The code part of a line: up to a // comment, string literals skipped over.
size_t codeEnd(const std::string& s) {
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '"') {
            for (i++; i < s.size() && s[i] != '"'; i++)
                if (s[i] == '\\') i++;
        } else if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            return i;
        }
    }
    return s.size();
}

Line scan(const std::string& s, int& markers, unsigned& hoisted, int& depth) {
    Line line;
    const size_t end = codeEnd(s);
    line.conditional = depth > 0 || s.find("if (") < end || s.find("switch (") < end || s.find("else") < end;
    for (size_t i = 0; i < end;) {
        const char ch = s[i];
        if (ch == '"') {
            for (i++; i < end && s[i] != '"'; i++)
                if (s[i] == '\\') i++;
            i++;
        } else if (ch == '{') {
            depth++, i++;
        } else if (ch == '}') {
            depth--, i++;
        } else if (ch == ';') {
            line.toks.push_back({Kind::End, -1, -1, uint32_t(i)});
            i++;
        } else if (ch == '@') {
            const std::string_view rest(s.data() + i, end - i);
            if (rest.starts_with(kSync)) {
                line.toks.push_back({Kind::Sync, -1, markers++});
                i += std::strlen(kSync);
            } else if (rest.starts_with(kReload)) {
                line.toks.push_back({Kind::Reload, -1, markers++});
                i += std::strlen(kReload);
            } else {
                i++;
            }
        } else if (ch >= '0' && ch <= '9') {
            while (i < end && (isIdent(s[i]) || s[i] == '.' ||
                               ((s[i] == '-' || s[i] == '+') && (s[i - 1] == 'p' || s[i - 1] == 'e'))))
                i++;
        } else if (isIdent(ch)) {
            const size_t from = i;
            while (i < end && isIdent(s[i])) i++;
            const bool member = from > 0 && (s[from - 1] == '.' || (from > 1 && s[from - 1] == '>' && s[from - 2] == '-'));
            if (member) continue;
            const std::string_view id(s.data() + from, i - from);
            if (id == "mem") hoisted |= kMem;
            else if (id == "wlim") hoisted |= kWlim;
            const int local = localIndex(id);
            if (local < 0) continue;
            size_t j = i;
            while (j < end && s[j] == ' ') j++;
            const bool assign = j + 1 < end && s[j] == '=' && s[j + 1] != '=';
            const bool compound = j + 1 < end && ((std::strchr("+-*/%&|^", s[j]) && s[j + 1] == '=') ||
                                                  ((s[j] == '+' || s[j] == '-') && s[j + 1] == s[j]));
            if (!assign) line.toks.push_back({Kind::Read, int16_t(local), -1, uint32_t(from)});
            if (assign || compound) line.toks.push_back({Kind::Write, int16_t(local), -1, uint32_t(from)});
        } else {
            i++;
        }
    }
    return line;
}

}  // namespace

namespace {

// The FPR slots (bit n: fn, 32 + n: pn) a line assigns.
uint64_t slotWrites(const LineWrites& w) {
    uint64_t slots = 0;
    for (const std::string& local : w.locals) {
        const int i = localIndex(local);
        if (i >= kF && i < kCr) slots |= 1ull << (i - kF);
    }
    return slots;
}

// A shadow's number when the identifier at `at` of s names one (sf3, sp12), else -1;
// `slot1` tells which slot.
int shadowAt(const std::string& s, size_t at, size_t& len, bool& slot1) {
    if (at + 3 > s.size() || s[at] != 's' || (s[at + 1] != 'f' && s[at + 1] != 'p')) return -1;
    if (at > 0 && (isIdent(s[at - 1]) || s[at - 1] == '.')) return -1;
    size_t j = at + 2;
    int v = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j < at + 4) v = v * 10 + (s[j++] - '0');
    if (j == at + 2 || (j < s.size() && isIdent(s[j])) || v >= 32) return -1;
    len = j - at;
    slot1 = s[at + 1] == 'p';
    return v;
}

// Replaces the @V<slot>@ markers of float operands: a slot known to hold a
// single is read from its shadow (the same value), else from its double.
std::string renderSlots(const std::string& s, uint64_t singles) {
    if (s.find("@V") == std::string::npos) return s;
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t at = s.find("@V", i);
        if (at == std::string::npos) {
            out += s.substr(i);
            break;
        }
        const size_t end = s.find('@', at + 2);
        out += s.substr(i, at - i);
        const std::string slot = s.substr(at + 2, end - at - 2);
        const int local = localIndex(slot);
        const bool single = local >= kF && local < kCr && (singles >> (local - kF) & 1);
        out += single ? "s" + slot : slot;
        i = end + 1;
    }
    return out;
}

}  // namespace

// Which floating-point slots hold singles (with their shadows current) at each
// instruction: a forward must-analysis, since a shadow may be read only where
// every path has written it. Then each instruction takes its fast form where
// the slots it needs are known singles.
void FuncEmitter::chooseFloatForms(const std::vector<std::vector<size_t>>& succ) {
    lineSingles_.assign(lines_.size(), 0);
    if (floats_.empty()) {
        for (std::string& line : lines_) line = renderSlots(line, 0);
        return;
    }
    const size_t n = insns_.size();
    std::vector<uint64_t> in(n, ~0ull);
    std::vector<int> chosen(floats_.size(), -1);
    in[0] = 0;
    auto run = [&](size_t i, bool record) {
        uint64_t st = in[i];
        const size_t to = i + 1 < n ? insns_[i + 1].first : lines_.size();
        for (size_t l = insns_[i].first + 1; l < to; l++) {
            const std::string& line = lines_[l];
            if (record) lineSingles_[l] = st;
            const size_t at = line.find("@FLOAT");
            if (at == std::string::npos) {
                const LineWrites w = lineWrites(line);
                st = w.reloads ? 0 : st & ~slotWrites(w);
                continue;
            }
            const size_t k = std::stoul(line.substr(at + 6));
            const FloatChoice& fc = floats_[k];
            const bool fast = !fc.fast.empty() && (fc.required & ~st) == 0;
            if (record) chosen[k] = fast;
            st = (st & ~slotWrites(lineWrites(fc.generic))) | fc.singles | (fast ? fc.singlesIfFast : 0);
        }
        return st;
    };
    solveForward(succ, [&](size_t i) { return run(i, false); }, [&](size_t s, uint64_t out) {
        if ((in[s] & out) == in[s]) return false;
        in[s] &= out;
        return true;
    });
    for (size_t i = 0; i < n; i++) run(i, true);
    for (size_t l = 0; l < lines_.size(); l++) {
        std::string& line = lines_[l];
        const size_t at = line.find("@FLOAT");
        if (at == std::string::npos) {
            line = renderSlots(line, lineSingles_[l]);
            continue;
        }
        const size_t k = std::stoul(line.substr(at + 6));
        line = "    " + (chosen[k] == 1 ? floats_[k].fast : floats_[k].generic);
    }
}

LineWrites lineWrites(const std::string& line) {
    LineWrites w;
    int markers = 0, depth = 0;
    unsigned hoisted = 0;
    for (const Tok& t : scan(line, markers, hoisted, depth).toks) {
        if (t.kind == Kind::Write) w.locals.push_back(localName(t.local));
        if (t.kind == Kind::Reload) w.reloads = true;
    }
    return w;
}

namespace {

// Marks a field assignment that only tells the analyses the field changed.
constexpr const char* kDrop = "@DROP@";

int fieldIndex(int local) {
    if (local >= kCr && local < kLr) return local - kCr;
    return local == kFpcc ? 8 : -1;
}

// The name of a field's form variable: which of its values it holds.
std::string formVar(size_t f) { return f < 8 ? fmt("m%zu", f) : std::string("mf"); }

// A value a field can hold, as a text of compare operand copies (k0a, q3b...),
// form variables, field locals and so, which change only where a field is
// assigned (or so is): the fields whose copies, form variable or local it
// reads, and whether it reads so.
struct FieldExpr {
    std::string text;
    uint32_t fields = 0;
    bool so = false;
};

// Whether a value text names nothing but what a field value may read: compare
// operand copies, form variables, field locals, so and the compare functions
// (no temporary of an instruction's block).
bool onlyFieldNames(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        if (!isIdent(text[i])) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < text.size() && isIdent(text[j])) j++;
        const std::string_view id(text.data() + i, j - i);
        const bool number = id[0] >= '0' && id[0] <= '9';
        const bool copy = id.size() == 3 && (id[0] == 'k' || id[0] == 'q') && (id[2] == 'a' || id[2] == 'b') &&
                          ((id[1] >= '0' && id[1] <= '7') || (id[0] == 'q' && id[1] == 'f'));
        const bool form = id.size() == 2 && id[0] == 'm' && ((id[1] >= '0' && id[1] <= '7') || id[1] == 'f');
        if (!number && !copy && !form && fieldIndex(localIndex(id)) < 0 && id != "so" && id != "u32" && id != "cmps" &&
            id != "cmpu" && id != "fcmpField")
            return false;
        i = j;
    }
    return true;
}

FieldExpr fieldExpr(std::string text) {
    FieldExpr e;
    for (size_t i = 0; i < text.size();) {
        if (!isIdent(text[i]) || (i > 0 && (isIdent(text[i - 1]) || text[i - 1] == '.'))) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < text.size() && isIdent(text[j])) j++;
        const std::string_view id(text.data() + i, j - i);
        if (id == "so") e.so = true;
        const int f = fieldIndex(localIndex(id));
        if (f >= 0) e.fields |= 1u << f;
        if (id.size() == 3 && (id[0] == 'k' || id[0] == 'q') && (id[2] == 'a' || id[2] == 'b')) {
            if (id[1] >= '0' && id[1] <= '7') e.fields |= 1u << (id[1] - '0');
            if (id[1] == 'f') e.fields |= 1u << 8;
        }
        if (id.size() == 2 && id[0] == 'm' && id[1] >= '0' && id[1] <= '7') e.fields |= 1u << (id[1] - '0');
        if (id == "mf") e.fields |= 1u << 8;
        i = j;
    }
    e.text = std::move(text);
    return e;
}

// What a field holds at a point: one of a few values (by number, 0 for the
// local itself; the form variable tells which), or, past kMaxForms, only the
// local can say (opaque). Unreached: no path has brought anything yet.
struct FieldVal {
    bool reached = false, opaque = false;
    std::vector<int> forms;  // sorted
    bool operator==(const FieldVal&) const = default;
};
using FieldState = std::array<FieldVal, 9>;
constexpr size_t kMaxForms = 4;

FieldVal formVal(int form) { return FieldVal{true, false, {form}}; }
FieldVal opaqueVal() { return FieldVal{true, true, {}}; }

void meet(FieldVal& into, const FieldVal& v) {
    if (!v.reached || into.opaque) return;
    if (!into.reached || v.opaque) {
        into = v;
        return;
    }
    for (int f : v.forms)
        if (!std::binary_search(into.forms.begin(), into.forms.end(), f))
            into.forms.insert(std::upper_bound(into.forms.begin(), into.forms.end(), f), f);
    if (into.forms.size() > kMaxForms) into = opaqueVal();
}

}  // namespace

// The CR fields and the FPSCR's compare result (fpcc) as values of the compare
// operands. An unconditional "crN = value;" whose value reads only compare
// operand copies, so and fields of known value (a compare, CR logic on
// compares, mcrf) gives the field that value, which stays valid until something
// it reads changes; where several values (or the local's, value 0, after any
// other assignment or a reload) reach a point, the field's form variable,
// assigned with each, tells which. Reads of the field become that value, as do
// its write-backs at syncs; the compare then assigns only the copies and the
// form variable, and the field is computed only where something reads it.
// Returns, per sync marker, the value text of each field there (empty: the
// local), and in `formFields` the fields with form variables.
std::vector<std::array<std::string, 9>> FuncEmitter::substituteFields(const std::vector<std::vector<size_t>>& succ,
                                                                     size_t markerCount, uint32_t& formFields) {
    std::vector<std::array<std::string, 9>> atSync(markerCount);
    std::vector<FieldExpr> exprs(1);  // 0: the local
    std::map<std::string, int> ids;
    auto idOf = [&](std::string text) {
        auto it = ids.find(text);
        if (it != ids.end()) return it->second;
        exprs.push_back(fieldExpr(text));
        ids.emplace(std::move(text), int(exprs.size() - 1));
        return int(exprs.size() - 1);
    };
    auto valueText = [&](size_t f, const FieldVal& v) {
        const std::string local = localName(f < 8 ? kCr + int(f) : kFpcc);
        auto one = [&](int form) { return form == 0 ? local : exprs[size_t(form)].text; };
        std::string text;
        for (size_t k = 0; k + 1 < v.forms.size(); k++) text += formVar(f) + fmt(" == %d ? ", v.forms[k]) + one(v.forms[k]) + " : ";
        return "u32(" + text + one(v.forms.back()) + ")";
    };
    const int kSo = kLr + 3;
    const size_t n = insns_.size();
    std::vector<FieldState> in(n);
    for (FieldVal& v : in[0]) v = formVal(0);
    uint32_t needLocal = 0;  // fields some use or assignment needs the local of, on every path
    formFields = 0;
    // pass 0: to the fixed point; 1: needLocal; 2: rewrite the lines and record.
    auto run = [&](size_t i, int pass) {
        FieldState st = in[i];
        int marker = 0;
        if (pass == 2) {
            int h = 0, depth = 0;
            unsigned hoisted = 0;
            for (size_t l = 0; l < insns_[i].first; l++) scan(lines_[l], h, hoisted, depth);
            marker = h;
        }
        // A use of field f, or the local when nothing is known.
        auto use = [&](size_t f, const FieldVal& v) -> std::string {
            if (!v.reached) return {};  // no path yet (before the fixed point)
            if (v.opaque) {
                needLocal |= 1u << f;
                return {};
            }
            if (v.forms.size() == 1 && v.forms[0] == 0) return {};
            return valueText(f, v);
        };
        // Field g changed: values of other fields that read it are lost.
        auto lose = [&](FieldState& now, int g, bool so) {
            for (size_t f = 0; f < 9; f++) {
                if (int(f) == g || now[f].opaque) continue;
                for (int e : now[f].forms)
                    if (so ? exprs[size_t(e)].so : g >= 0 && (exprs[size_t(e)].fields >> g & 1)) {
                        now[f] = opaqueVal();
                        break;
                    }
            }
        };
        const size_t to = i + 1 < n ? insns_[i + 1].first : lines_.size();
        for (size_t l = insns_[i].first + 1; l < to; l++) {
            int markers = 0, depth = 0;
            unsigned hoisted = 0;
            std::string& text = lines_[l];
            const Line line = scan(text, markers, hoisted, depth);
            std::vector<std::pair<uint32_t, std::string>> subst;  // name offset, value
            struct Edit {
                size_t from, to;
                std::string text;
            };
            std::vector<Edit> edits;  // statement removals and additions (from == to)
            if (line.conditional) {
                // Only part of it may run: a field it assigns holds its old
                // value or the local's afterwards.
                FieldState end = st;
                for (size_t j = 0; j < line.toks.size(); j++) {
                    const Tok& t = line.toks[j];
                    const int f = fieldIndex(t.local);
                    if (t.kind == Kind::Write && f >= 0) {
                        meet(end[size_t(f)], formVal(0));
                        lose(end, f, false);
                        formFields |= 1u << f;
                        size_t e = j;
                        while (e < line.toks.size() && line.toks[e].kind != Kind::End) e++;
                        if (e < line.toks.size()) edits.push_back({line.toks[e].pos + 1, line.toks[e].pos + 1, " " + formVar(size_t(f)) + " = 0;"});
                    } else if (t.kind == Kind::Write && t.local == kSo) {
                        lose(end, -1, true);
                    } else if (t.kind == Kind::Reload) {
                        for (size_t g = 0; g < 9; g++) meet(end[g], formVal(0));
                    }
                }
                for (const Tok& t : line.toks) {
                    const int f = fieldIndex(t.local);
                    if (t.kind == Kind::Read && f >= 0) {
                        // Read before or after its own assignment: only where both agree.
                        FieldVal both = st[size_t(f)];
                        meet(both, end[size_t(f)]);
                        const std::string v = use(size_t(f), both);
                        if (!v.empty()) subst.emplace_back(t.pos, v);
                    }
                    if (t.kind == Kind::Sync && pass == 2)
                        for (size_t g = 0; g < 9; g++) {
                            FieldVal both = st[g];
                            meet(both, end[g]);
                            atSync[size_t(marker)][g] = use(g, both);
                        }
                    if (t.kind == Kind::Sync || t.kind == Kind::Reload) marker++;
                }
                st = end;
            } else {
                // Statement by statement: a statement's reads see the fields as
                // the statements before it left them.
                size_t begin = 0;
                for (size_t k = 0; k <= line.toks.size(); k++) {
                    if (k < line.toks.size() && line.toks[k].kind != Kind::End) continue;
                    const size_t stmtEnd = k < line.toks.size() ? line.toks[k].pos : text.size();
                    int writes = 0, fieldWrite = -1;
                    bool onlyKnown = true;
                    std::vector<std::pair<uint32_t, std::string>> mine;
                    for (size_t j = begin; j < k; j++) {
                        const Tok& t = line.toks[j];
                        const int f = fieldIndex(t.local);
                        if (t.kind == Kind::Read) {
                            if (f >= 0 && !st[size_t(f)].opaque) {
                                const std::string v = use(size_t(f), st[size_t(f)]);
                                mine.emplace_back(t.pos, v.empty() ? localName(t.local) : v);
                            } else if (t.local != kSo) {
                                if (f >= 0) use(size_t(f), st[size_t(f)]);
                                onlyKnown = false;
                            }
                        } else if (t.kind == Kind::Write) {
                            writes++;
                            if (f >= 0) fieldWrite = int(j);
                        } else if (t.kind == Kind::Sync) {
                            onlyKnown = false;
                            if (pass == 2)
                                for (size_t g = 0; g < 9; g++) atSync[size_t(marker)][g] = use(g, st[g]);
                            else
                                for (size_t g = 0; g < 9; g++) use(g, st[g]);
                            marker++;
                        } else if (t.kind == Kind::Reload) {
                            onlyKnown = false;
                            for (FieldVal& v : st) v = formVal(0);
                            marker++;
                        }
                    }
                    // "crN = value;" of known values alone: the field holds that value.
                    int def = 0;
                    size_t eq = std::string::npos;
                    // A value that reads the field's own form variable or local
                    // would change with its own assignment.
                    if (fieldWrite >= 0) {
                        const int wf = fieldIndex(line.toks[size_t(fieldWrite)].local);
                        const FieldVal& old = st[size_t(wf)];
                        for (size_t j = begin; j < k; j++)
                            if (line.toks[j].kind == Kind::Read && fieldIndex(line.toks[j].local) == wf &&
                                (old.opaque || old.forms.size() != 1 || old.forms[0] == 0))
                                onlyKnown = false;
                    }
                    if (fieldWrite >= 0 && writes == 1 && onlyKnown && k < line.toks.size()) {
                        eq = text.find('=', line.toks[size_t(fieldWrite)].pos);
                        if (eq != std::string::npos && eq < stmtEnd) {
                            std::string value;
                            size_t at = eq + 1;
                            for (const auto& [pos, v] : mine) {
                                if (pos < at) continue;
                                value += text.substr(at, pos - at) + v;
                                at = pos;
                                while (at < text.size() && isIdent(text[at])) at++;
                            }
                            value += text.substr(at, stmtEnd - at);
                            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                            while (!value.empty() && value.back() == ' ') value.pop_back();
                            if (value.size() < 400 && onlyFieldNames(value)) def = idOf("(" + value + ")");
                        }
                    }
                    for (size_t j = begin; j < k; j++) {
                        const Tok& t = line.toks[j];
                        const int f = fieldIndex(t.local);
                        if (t.kind != Kind::Write) continue;
                        if (t.local == kSo) lose(st, -1, true);
                        if (f < 0) continue;
                        const bool expr = int(j) == fieldWrite && def > 0;
                        st[size_t(f)] = formVal(expr ? def : 0);
                        lose(st, f, false);
                        formFields |= 1u << f;
                        if (k >= line.toks.size()) {
                            needLocal |= 1u << f;  // no statement end to add the form after
                            continue;
                        }
                        size_t after = stmtEnd + 1;
                        // Where nothing reads the local on this path the statement goes
                        // once the syncs know the field changed (kDrop).
                        if (expr && !(needLocal >> f & 1)) edits.push_back({t.pos, t.pos, kDrop});
                        edits.push_back({after, after, " " + formVar(size_t(f)) + fmt(" = %d;", def)});
                    }
                    for (auto& m : mine)
                        if (text.compare(m.first, m.second.size(), m.second) != 0) subst.push_back(std::move(m));
                    begin = k + 1;
                }
            }
            if (pass == 2 && (!subst.empty() || !edits.empty())) {
                for (auto& [pos, v] : subst) {
                    size_t len = 0;
                    while (pos + len < text.size() && isIdent(text[pos + len])) len++;
                    edits.push_back({pos, pos + len, v});
                }
                std::sort(edits.begin(), edits.end(),
                          [](const Edit& x, const Edit& y) { return x.from != y.from ? x.from < y.from : x.to < y.to; });
                std::string outText;
                size_t at = 0;
                for (const Edit& e : edits) {
                    if (e.from < at) continue;  // inside a removed statement
                    outText += text.substr(at, e.from - at) + e.text;
                    at = e.to;
                }
                text = outText + text.substr(at);
            }
        }
        return st;
    };
    solveForward(succ, [&](size_t i) { return run(i, 0); }, [&](size_t s, const FieldState& out) {
        FieldState merged = in[s];
        for (size_t f = 0; f < 9; f++) meet(merged[f], out[f]);
        if (merged == in[s]) return false;
        in[s] = std::move(merged);
        return true;
    });
    for (size_t i = 0; i < n; i++)
        for (FieldVal& v : in[i])
            if (!v.reached) v = formVal(0);
    needLocal = 0;
    for (size_t i = 0; i < n; i++) run(i, 1);
    for (size_t i = 0; i < n; i++) run(i, 2);
    return atSync;
}

namespace {

using Graph = std::vector<std::vector<size_t>>;

// The instructions that lead to each one, from what each leads to.
Graph predecessors(const Graph& succ) {
    Graph pred(succ.size());
    for (size_t i = 0; i < succ.size(); i++)
        for (size_t s : succ[i]) pred[s].push_back(i);
    return pred;
}

// The sync and reload markers of the lines, counted as the scans number them.
size_t markerCount(const std::vector<std::string>& lines) {
    int count = 0, depth = 0;
    unsigned h = 0;
    for (const std::string& l : lines) scan(l, count, h, depth);
    return size_t(count);
}

// A block's registers that may differ from the context at its end, from those
// at its start; with syncSet, what each of its syncs writes back.
Set dirtyAfter(const std::vector<Line>& block, Set d, std::vector<Set>* syncSet) {
    for (const Line& line : block)
        for (const Tok& t : line.toks) {
            if (t.kind == Kind::Write) d.set(size_t(t.local));
            else if (t.kind == Kind::Sync && syncSet) {
                // fpscr and fpcc go back as one word.
                Set sync = d;
                if (sync.test(kFpscr) || sync.test(kFpcc)) sync.set(kFpscr).set(kFpcc);
                (*syncSet)[size_t(t.marker)] = sync;
            }
            else if (t.kind == Kind::Reload && !line.conditional) d.reset();
        }
    return d;
}

// What each sync writes back: the registers that may differ from the context
// there (forward, to a fixed point).
std::vector<Set> writeBackSets(const std::vector<std::vector<Line>>& code, const Graph& succ, size_t markers) {
    const size_t n = code.size();
    std::vector<Set> dirtyIn(n);
    std::vector<Set> syncSet(markers);
    solveForward(succ, [&](size_t i) { return dirtyAfter(code[i], dirtyIn[i], nullptr); }, [&](size_t s, const Set& out) {
        const Set merged = dirtyIn[s] | out;
        if (merged == dirtyIn[s]) return false;
        dirtyIn[s] = merged;
        return true;
    });
    for (size_t i = 0; i < n; i++) dirtyAfter(code[i], dirtyIn[i], &syncSet);
    return syncSet;
}

// A block's registers needed at its start, from those needed at its end: by an
// instruction, or by a sync that writes them back. With reloadSet, what each of
// its reloads must read back.
Set liveBefore(const std::vector<Line>& block, Set live, const std::vector<Set>& syncSet, std::vector<Set>* reloadSet) {
    for (size_t l = block.size(); l-- > 0;) {
        const Line& line = block[l];
        if (line.conditional) {
            Set needs = live;
            for (const Tok& t : line.toks) {
                if (t.kind == Kind::Read) needs.set(size_t(t.local));
                else if (t.kind == Kind::Sync) needs |= syncSet[size_t(t.marker)];
            }
            if (reloadSet)
                for (const Tok& t : line.toks)
                    if (t.kind == Kind::Reload) (*reloadSet)[size_t(t.marker)] = needs;
            live = needs;
            continue;
        }
        // Statement by statement, last first: a statement runs its markers,
        // then reads, then assigns.
        size_t segEnd = line.toks.size();
        for (size_t k = line.toks.size(); k-- > 0;) {
            if (line.toks[k].kind != Kind::End && k != 0) continue;
            const size_t segBegin = line.toks[k].kind == Kind::End ? k + 1 : 0;
            for (size_t j = segBegin; j < segEnd; j++)
                if (line.toks[j].kind == Kind::Write) live.reset(size_t(line.toks[j].local));
            for (size_t j = segBegin; j < segEnd; j++)
                if (line.toks[j].kind == Kind::Read) live.set(size_t(line.toks[j].local));
            for (size_t j = segEnd; j-- > segBegin;) {
                const Tok& t = line.toks[j];
                if (t.kind == Kind::Reload) {
                    if (reloadSet) (*reloadSet)[size_t(t.marker)] = live;
                    live.reset();
                } else if (t.kind == Kind::Sync) {
                    live |= syncSet[size_t(t.marker)];
                }
            }
            segEnd = k;
        }
    }
    return live;
}

// What each reload reads back: the registers still needed after it (backward,
// to a fixed point).
std::vector<Set> reloadSets(const std::vector<std::vector<Line>>& code, const Graph& succ, const std::vector<Set>& syncSet,
                            size_t markers) {
    const size_t n = code.size();
    const Graph pred = predecessors(succ);
    std::vector<Set> liveIn(n);
    std::vector<Set> reloadSet(markers);
    auto liveAtEnd = [&](size_t i) {
        Set live;
        for (size_t s : succ[i]) live |= liveIn[s];
        return live;
    };
    // Liveness runs backward: a block's change requeues its predecessors.
    std::vector<size_t> work;
    std::vector<bool> queued(n);
    for (size_t i = 0; i < n; i++) work.push_back(i), queued[i] = true;
    while (!work.empty()) {
        const size_t i = work.back();
        work.pop_back();
        queued[i] = false;
        const Set in = liveBefore(code[i], liveAtEnd(i), syncSet, nullptr);
        if (in != liveIn[i]) {
            liveIn[i] = in;
            for (size_t p : pred[i])
                if (!queued[p]) work.push_back(p), queued[p] = true;
        }
    }
    for (size_t i = 0; i < n; i++) liveBefore(code[i], liveAtEnd(i), syncSet, &reloadSet);
    return reloadSet;
}

// The first lines of the body: the globals the function takes once, then the
// guest registers it uses as locals, loaded from the context.
std::vector<std::string> localDeclarations(const Set& used, unsigned hoisted) {
    std::vector<std::string> out;
    std::string decl;
    if (hoisted & kMem) decl += "u8* const mem = g_mem; ";
    if (hoisted & kWlim) decl += "const u32 wlim = storeLimit(); ";
    if (!decl.empty()) out.push_back("    " + decl.substr(0, decl.size() - 1));
    for (bool floating : {false, true}) {
        std::string list;
        for (int i = 0; i < kLocals; i++) {
            const bool isFloat = i >= kF && i < kCr;
            if (!used.test(size_t(i)) || isFloat != floating) continue;
            list += (list.empty() ? "" : ", ") + localName(i) + " = " + loadValue(i);
        }
        // A register the function assigns may never be read again in it: the
        // value is for the context, or for nothing.
        if (!list.empty()) out.push_back(std::string(floating ? "    [[maybe_unused]] double " : "    [[maybe_unused]] u32 ") + list + ";");
    }
    return out;
}

// A field no line reads any more (its readers and write-backs take the
// compare's value) is not assigned: the compare computes nothing but its
// copies.
void dropUnreadFieldAssignments(std::vector<std::string>& out) {
    for (std::string& l : out)
        for (size_t at = l.find(kDrop); at != std::string::npos; at = l.find(kDrop, at)) {
            size_t to = l.find(';', at);
            to = to == std::string::npos ? l.size() : to + 1;
            if (to < l.size() && l[to] == ' ') to++;
            l.erase(at, to - at);
        }
    std::bitset<9> fieldRead;
    std::vector<Line> scanned;
    for (const std::string& l : out) {
        int m = 0, depth = 0;
        unsigned h = 0;
        scanned.push_back(scan(l, m, h, depth));
        for (const Tok& t : scanned.back().toks)
            if (t.kind == Kind::Read && fieldIndex(t.local) >= 0) fieldRead.set(size_t(fieldIndex(t.local)));
    }
    for (size_t k = 0; k < out.size(); k++) {
        std::string& l = out[k];
        if (l.rfind("    [[maybe_unused]]", 0) == 0) continue;
        const std::vector<Tok>& toks = scanned[k].toks;
        std::vector<std::pair<size_t, size_t>> cut;
        for (size_t j = 0; j < toks.size(); j++) {
            if (toks[j].kind != Kind::Write || fieldIndex(toks[j].local) < 0 || fieldRead.test(size_t(fieldIndex(toks[j].local))))
                continue;
            // The whole statement "crN = ...;", when it assigns nothing else.
            const bool starts = j == 0 || toks[j - 1].kind == Kind::End || toks[j - 1].kind == Kind::Sync ||
                                toks[j - 1].kind == Kind::Reload;
            size_t e = j + 1;
            while (e < toks.size() && toks[e].kind == Kind::Read) e++;
            if (!starts || e >= toks.size() || toks[e].kind != Kind::End) continue;
            size_t to = toks[e].pos + 1;
            if (to < l.size() && l[to] == ' ') to++;
            cut.emplace_back(toks[j].pos, to);
        }
        for (auto it = cut.rbegin(); it != cut.rend(); ++it) l.erase(it->first, it->second - it->first);
    }
}

// Shadows nothing reads are not kept: their assignments go. Returns the
// shadows something reads (bit n: sfn, 32 + n: spn), which are declared.
uint64_t dropUnreadShadows(std::vector<std::string>& out) {
    uint64_t read = 0;
    for (const std::string& l : out)
        for (size_t i = 0; i < l.size(); i++) {
            size_t len = 0;
            bool slot1 = false;
            const int v = shadowAt(l, i, len, slot1);
            if (v < 0) continue;
            if (l.compare(i + len, 3, " = ") != 0) read |= 1ull << (v + (slot1 ? 32 : 0));
            i += len;
        }
    for (std::string& l : out) {
        std::string kept;
        for (size_t i = 0; i < l.size();) {
            size_t len = 0;
            bool slot1 = false;
            const int v = shadowAt(l, i, len, slot1);
            if (v >= 0 && !(read >> (v + (slot1 ? 32 : 0)) & 1) && l.compare(i + len, 3, " = ") == 0) {
                // "sf3 = v;" and the blank after it
                size_t j = l.find(';', i);
                j = j == std::string::npos ? l.size() : j + 1;
                if (j < l.size() && l[j] == ' ') j++;
                if (!kept.empty() && kept.back() == ' ' && j >= l.size()) kept.pop_back();
                i = j;
                continue;
            }
            kept += l[i++];
        }
        l = std::move(kept);
    }
    return read;
}

// Locals the text names, declared with the others, after the hoisted
// globals' line: each declaration goes before those made earlier.
struct Declarations {
    std::vector<std::string>& out;
    size_t at;
    void insert(const std::string& line) const { out.insert(out.begin() + long(at), line); }
    void add(const std::set<std::string>& names, const char* type) const {
        if (names.empty()) return;
        std::string list;
        for (const std::string& k : names) list += (list.empty() ? "" : ", ") + k + " = 0";
        insert("    [[maybe_unused]] " + std::string(type) + " " + list + ";");
    }
};

// The compares' operand copies the text names: k0a, k3b... (lead 'k'), or the
// float compares' q0a, q1b..., qfa, qfb (lead 'q').
std::set<std::string> copyNames(const std::vector<std::string>& out, char lead) {
    std::set<std::string> names;
    for (const std::string& l : out)
        for (size_t i = 0; i + 3 <= l.size(); i++)
            if (l[i] == lead && (i == 0 || !isIdent(l[i - 1])) &&
                ((l[i + 1] >= '0' && l[i + 1] <= '7') || (lead == 'q' && l[i + 1] == 'f')) &&
                (l[i + 2] == 'a' || l[i + 2] == 'b') && (i + 3 == l.size() || !isIdent(l[i + 3])))
                names.insert(l.substr(i, 3));
    return names;
}

// The float compares' copies that take a double somewhere. The others only
// ever take singles (shadows, or copies that are singles themselves) and are
// floats: the compare of the widened values gives the same, and no widening
// runs where nothing reads them.
std::set<std::string> copiesOfDoubles(const std::vector<std::string>& out, const std::set<std::string>& copies) {
    std::set<std::string> doubles;
    for (bool changed = true; changed;) {
        changed = false;
        for (const std::string& l : out)
            for (size_t i = 0; i + 6 <= l.size(); i++) {
                if (l[i] != 'q' || (i > 0 && isIdent(l[i - 1])) || l.compare(i + 3, 3, " = ") != 0 ||
                    !copies.count(l.substr(i, 3)) || doubles.count(l.substr(i, 3)))
                    continue;
                const size_t from = i + 6, to = l.find(';', from);
                const std::string rhs = l.substr(from, to == std::string::npos ? std::string::npos : to - from);
                size_t len = 0;
                bool slot1 = false;
                const bool single = (shadowAt(rhs, 0, len, slot1) >= 0 && len == rhs.size()) ||
                                    (copies.count(rhs) && !doubles.count(rhs));
                if (!single) doubles.insert(l.substr(i, 3)), changed = true;
            }
    }
    return doubles;
}

// The fields' form variables (m0...m7, mf) that some value tests; the
// assignments of the others go.
std::set<std::string> dropUntestedFormAssignments(std::vector<std::string>& out) {
    std::set<std::string> forms;
    for (const std::string& l : out)
        for (size_t i = 0; i + 5 <= l.size(); i++)
            if (l[i] == 'm' && (i == 0 || !isIdent(l[i - 1])) && ((l[i + 1] >= '0' && l[i + 1] <= '7') || l[i + 1] == 'f') &&
                l.compare(i + 2, 3, " ==") == 0)
                forms.insert(l.substr(i, 2));
    for (std::string& l : out) {
        if (l.rfind("    [[maybe_unused]]", 0) == 0) continue;
        for (size_t i = 0; i + 5 <= l.size(); i++) {
            if (l[i] != 'm' || (i > 0 && isIdent(l[i - 1])) || !((l[i + 1] >= '0' && l[i + 1] <= '7') || l[i + 1] == 'f') ||
                l.compare(i + 2, 3, " = ") != 0 || forms.count(l.substr(i, 2)))
                continue;
            size_t to = l.find(';', i);
            if (to == std::string::npos) continue;
            to++;
            size_t from = i;
            if (to < l.size() && l[to] == ' ') to++;
            else if (from > 0 && l[from - 1] == ' ') from--;
            l.erase(from, to - from);
            i = from > 0 ? from - 1 : 0;
        }
    }
    return forms;
}

// The declaration of the shadows something reads (bit n: sfn, 32 + n: spn).
std::string shadowDeclaration(uint64_t read) {
    std::string list;
    for (int i = 0; i < 64; i++)
        if (read >> i & 1) list += fmt("%s%s%d = 0", list.empty() ? "" : ", ", i < 32 ? "sf" : "sp", i % 32);
    return "    [[maybe_unused]] float " + list + ";";
}

}  // namespace

// What the analyses of finish decided, for the text steps after them: the
// instructions' scanned lines, the locals and globals the body names, and per
// marker what each sync writes back and each reload reads back.
struct FuncEmitter::SyncPlan {
    std::vector<std::vector<Line>> code;  // by instruction: its lines after the placeholder
    int markers = 0;
    unsigned hoisted = 0;  // Hoisted bits
    Set used;
    std::vector<Set> syncSet, reloadSet;                   // by marker
    std::vector<std::array<std::string, 9>> fieldsAtSync;  // by sync marker: each field's value text (empty: the local)
    uint32_t formFields = 0;                               // the fields with form variables
};

// Compare folds hold where nothing but the straight line from the compare
// leads to the branch.
void FuncEmitter::resolveFolds() {
    for (size_t k = 0; k < folds_.size(); k++) {
        const std::string marker = fmt("@FOLD%zu@", k);
        const auto joined = labels_.upper_bound(folds_[k].since);
        const bool straight = joined == labels_.end() || *joined > folds_[k].pc;
        const std::string& text = straight ? folds_[k].folded : folds_[k].plain;
        for (std::string& l : lines_) {
            const size_t at = l.find(marker);
            if (at == std::string::npos) continue;
            // A parenthesised condition that is the whole test of an if is its own
            // parentheses ("if ((a == b))" draws the compiler's warning).
            const bool whole = at >= 4 && l.compare(at - 4, 4, "if (") == 0 && l.compare(at + marker.size(), 1, ")") == 0;
            if (whole && straight && isParenthesised(text)) l.replace(at - 1, marker.size() + 2, text);
            else l.replace(at, marker.size(), text);
        }
    }
}

std::vector<std::vector<size_t>> FuncEmitter::instructionSuccessors() const {
    const size_t n = insns_.size();
    Graph succ(n);
    for (size_t i = 0; i < n; i++) {
        const size_t from = insns_[i].first + 1, to = i + 1 < n ? insns_[i + 1].first : lines_.size();
        for (size_t l = from; l < to; l++)
            for (size_t at = lines_[l].find("goto L_"); at != std::string::npos; at = lines_[l].find("goto L_", at + 1)) {
                uint32_t target = 0;
                if (!parseHex(std::string_view(lines_[l]).substr(at + 7, 8), target)) continue;
                if (target >= start_ && target < end_) succ[i].push_back((target - start_) / 4);
            }
        if (!insns_[i].ends && i + 1 < n) succ[i].push_back(i + 1);
    }
    return succ;
}

FuncEmitter::SyncPlan FuncEmitter::planSyncs(const std::vector<std::vector<size_t>>& succ) {
    SyncPlan plan;
    plan.fieldsAtSync = substituteFields(succ, markerCount(lines_), plan.formFields);
    const size_t n = insns_.size();
    plan.code.resize(n);
    for (size_t i = 0; i < n; i++) {
        const size_t from = insns_[i].first + 1, to = i + 1 < n ? insns_[i + 1].first : lines_.size();
        int depth = 0;
        for (size_t l = from; l < to; l++) {
            plan.code[i].push_back(scan(lines_[l], plan.markers, plan.hoisted, depth));
            for (const Tok& t : plan.code[i].back().toks)
                if (t.local >= 0) plan.used.set(size_t(t.local));
        }
    }
    plan.syncSet = writeBackSets(plan.code, succ, size_t(plan.markers));
    plan.reloadSet = reloadSets(plan.code, succ, plan.syncSet, size_t(plan.markers));
    if (plan.used.test(kFpscr) || plan.used.test(kFpcc)) plan.used.set(kFpscr).set(kFpcc);
    return plan;
}

// A register known to hold a single is written back from its shadow (by the
// processor's conversion, which keeps a signalling NaN), and a CR field still
// equal to its compare from the compare's operands, so that neither the double
// nor the field need be kept for the write-back.
std::string FuncEmitter::markerCode(const SyncPlan& plan, int m, bool store, size_t line, uint32_t pc, bool poll) const {
    const Set& set = store ? plan.syncSet[size_t(m)] : plan.reloadSet[size_t(m)];
    const uint64_t singles = line < lineSingles_.size() ? lineSingles_[line] : 0;
    const auto fields = syncFields_.find(line);
    std::string text;
    for (int i = 0; i < kLocals; i++) {
        if (!set.test(size_t(i)) || !plan.used.test(size_t(i))) continue;
        if (store && i >= kF && i < kCr && (singles >> (i - kF) & 1)) {
            text += contextField(i) + fmt(" = %s(%s%d); ", poll ? "polledSingle" : "loadedSingle", i < kP ? "sf" : "sp",
                                          (i - kF) % 32);
            continue;
        }
        const bool cc = i == kFpscr || i == kFpcc;
        if (store && cc && i == kFpcc && set.test(kFpscr)) continue;  // one word for both
        if (store && ((i >= kCr && i < kLr) || cc) && fields != syncFields_.end()) {
            const std::optional<CrField>& f = fields->second[cc ? 8 : size_t(i - kCr)];
            const auto joined = f ? labels_.upper_bound(f->since) : labels_.end();
            if (f && (joined == labels_.end() || *joined > pc)) {
                const std::string value = renderSlots(f->expr, singles);
                text += (cc ? fpscrStore(value) : contextField(i) + " = u8(" + value + ");") + " ";
                continue;
            }
        }
        if (store && ((i >= kCr && i < kLr) || cc)) {
            const std::string& value = plan.fieldsAtSync[size_t(m)][cc ? 8 : size_t(i - kCr)];
            if (!value.empty()) {
                text += (cc ? fpscrStore(value) : contextField(i) + " = u8(" + value + ");") + " ";
                continue;
            }
        }
        text += (store ? storeText(i) : localName(i) + " = " + loadValue(i) + ";") + " ";
    }
    // After a reload the fields hold what the context gave them.
    if (!store)
        for (size_t f = 0; f < 9; f++)
            if (plan.formFields >> f & 1) text += formVar(f) + " = 0; ";
    return text;
}

std::vector<std::string> FuncEmitter::expandMarkers(const SyncPlan& plan) const {
    std::vector<std::string> out = localDeclarations(plan.used, plan.hoisted);
    const size_t n = insns_.size();
    int marker = 0;
    size_t next = 0;
    for (size_t l = 0; l < lines_.size(); l++) {
        if (next < n && insns_[next].first == l) {
            if (labels_.count(insns_[next].pc)) out.push_back(fmt("L_%08X:;", insns_[next].pc));
            next++;
            continue;
        }
        const std::string& s = lines_[l];
        const size_t end = codeEnd(s);
        std::string code;
        for (size_t i = 0; i < end;) {
            const std::string_view rest(s.data() + i, end - i);
            const bool sync = rest.starts_with(kSync), reload = rest.starts_with(kReload);
            if (!sync && !reload) {
                code += s[i++];
                continue;
            }
            const int m = marker++;
            i += std::strlen(sync ? kSync : kReload);
            const bool poll = sync && std::string_view(s.data() + i, end - i).starts_with(" pollIrq(c);");
            code += markerCode(plan, m, sync, l, insns_[next - 1].pc, poll);
            if (i < end && s[i] == ' ') i++;
        }
        out.push_back(code + s.substr(end));
    }
    return out;
}

// The stored values kept for forwarded loads; a store whose temporary no
// load took is written as it was.
void FuncEmitter::restoreUntakenStores(std::vector<std::string>& out, std::set<std::string>& words,
                                       std::set<std::string>& doubles) const {
    for (const auto& [name, store] : kept_) {
        const std::string head = "    " + name + " = ";
        const auto at = std::find_if(out.begin(), out.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
        const bool read = std::any_of(out.begin(), out.end(), [&](const std::string& l) {
            if (at != out.end() && &l == &*at) return false;
            for (size_t i = l.find(name); i != std::string::npos; i = l.find(name, i + 1))
                if ((i == 0 || !isIdent(l[i - 1])) && (i + name.size() == l.size() || !isIdent(l[i + name.size()])))
                    return true;
            return false;
        });
        if (at != out.end() && !read) *at = store;
        else (name[1] == 'd' ? doubles : words).insert(name);
    }
}

std::vector<std::string> FuncEmitter::finish() {
    resolveFolds();
    const Graph succ = instructionSuccessors();
    chooseFloatForms(succ);
    const SyncPlan plan = planSyncs(succ);
    // Markers become the stores and loads; placeholders become labels.
    std::vector<std::string> out = expandMarkers(plan);
    dropUnreadFieldAssignments(out);
    const uint64_t shadows = dropUnreadShadows(out);
    const Declarations declare{out, (plan.hoisted & (kMem | kWlim)) ? size_t(1) : size_t(0)};
    declare.add(copyNames(out, 'k'), "u32");
    {
        const std::set<std::string> copies = copyNames(out, 'q'), doubles = copiesOfDoubles(out, copies);
        std::set<std::string> singles;
        std::set_difference(copies.begin(), copies.end(), doubles.begin(), doubles.end(), std::inserter(singles, singles.end()));
        declare.add(doubles, "double");
        declare.add(singles, "float");
    }
    std::set<std::string> words, doubles;
    restoreUntakenStores(out, words, doubles);
    declare.add(words, "u32");
    declare.add(doubles, "u64");
    const std::set<std::string> forms = dropUntestedFormAssignments(out);
    // Lines that held nothing but what was cut go.
    std::erase_if(out, [](const std::string& l) { return !l.empty() && l.find_first_not_of(' ') == std::string::npos; });
    declare.add(forms, "u32");
    if (shadows) declare.insert(shadowDeclaration(shadows));
    return out;
}

}  // namespace tkrc::detail
