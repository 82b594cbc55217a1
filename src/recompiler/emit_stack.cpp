// Stack accesses of a function without a range test each: one test at entry.
//
// A function's own stack frame is addressed from r1, which after the prologue
// mostly keeps the value it got there. Walking the lines from the entry, each
// register's value is tracked as r1 at entry plus a constant, where every path
// agrees on it (additions of constants and moves keep it; anything else loses
// it). An access whose address is such a value lies at a known offset from r1
// at entry, so one test at entry, that every byte they reach lies in the
// cached MEM1 window (windowSpan, output_files.cpp) and for stores that the
// store watch is off, lets all of them take the direct form. The last byte
// counts, not the highest access's first: a double whose second word passes
// the window's end wraps to its start in the checked copy (two word accesses,
// each masked), where the direct copy would go on into the tail. A forwarded
// load (emit_forward.cpp) at such an address needs no test either.
//
// When the test fails (a stack outside that window, the watch on) the function
// as it was runs instead: a second, cold function of the same lines. A call
// reads r1 back from the context, and a callee may have moved it: where the
// reload leaves r1 otherwise than it was, the function goes on in that cold
// copy from the same point, which the context then describes whole (the call's
// write-back and read-back leave nothing else in the locals).
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "recompiler/func_emitter.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

constexpr int64_t kUnknown = INT64_MIN;
// A function with fewer direct accesses than this, none of them in a loop,
// keeps its tests: the cold copy doubles its code for little.
constexpr size_t kMinDirect = 16;

using Offsets = std::array<int64_t, 32>;  // per register: its value less r1 at entry, or kUnknown

int64_t plus(int64_t v, uint32_t c) {
    if (v == kUnknown) return kUnknown;
    const int64_t r = v + int32_t(c);
    return r < INT32_MIN || r > INT32_MAX ? kUnknown : r;
}

bool isDeclaration(const std::string& l) {
    for (const char* p : {"    u8* const mem", "    const u32 wlim", "    [[maybe_unused]] "})
        if (l.rfind(p, 0) == 0) return true;
    return false;
}

bool isLabel(const std::string& l) {
    if (l.size() < 3 || !l.ends_with(":;") || !isIdentChar(l[0])) return false;
    return std::all_of(l.begin(), l.end() - 2, isIdentChar);
}

std::vector<std::string> jumps(const std::string& l) {
    std::vector<std::string> out;
    for (size_t at = l.find("goto "); at != std::string::npos; at = l.find("goto ", at + 1)) {
        if (at > 0 && isIdentChar(l[at - 1])) continue;
        const size_t semi = l.find(';', at);
        if (semi != std::string::npos) out.push_back(l.substr(at + 5, semi - at - 5));
    }
    return out;
}

// The first statement of an update form's block: "{ const u32 e = (ADDR); ...".
std::string blockAddress(const std::string& l) {
    const std::string open = "    { const u32 e = ";
    if (l.rfind(open, 0) != 0) return {};
    return l.substr(open.size(), l.find(';', open.size()) - open.size());
}

// The offset from r1 at entry of "(rA + 0x...u)", "(0u + rB)", "e" or "e + Nu".
int64_t offsetOf(const Offsets& s, const std::string& line, const std::string& addr) {
    if (addr == "e" || addr.rfind("e + ", 0) == 0) {
        const std::string block = blockAddress(line);
        if (block.empty() || block == addr) return kUnknown;
        uint32_t n = 0;
        if (addr != "e") {
            const std::string digits = addr.substr(4, addr.size() - 5);
            if (addr.back() != 'u' || digits.empty() || digits.size() > 6 ||
                !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                return kUnknown;
            n = uint32_t(std::stoul(digits));
        }
        return plus(offsetOf(s, line, block), n);
    }
    if (addr.size() < 7 || addr.front() != '(' || addr.back() != ')') return kUnknown;
    const std::string body = addr.substr(1, addr.size() - 2);
    const size_t at = body.find(" + ");
    if (at == std::string::npos) return kUnknown;
    const std::string x = body.substr(0, at), y = body.substr(at + 3);
    uint32_t c = 0;
    if (gprNumber(x) >= 0 && hexConst(y, c)) return plus(s[size_t(gprNumber(x))], c);
    if (x == "0u" && gprNumber(y) >= 0) return s[size_t(gprNumber(y))];
    return kUnknown;
}

// The accesses the direct forms cover: those of the loop copies and the
// doubles.
std::vector<MemAccessText> accessesOf(const std::string& line) {
    std::vector<MemAccessText> out = memAccessesOf(line), doubles = memAccessesOf(line, {"ldf64(mem, ", "stf64(mem, wlim, "});
    out.insert(out.end(), doubles.begin(), doubles.end());
    std::sort(out.begin(), out.end(), [](const MemAccessText& a, const MemAccessText& b) { return a.at < b.at; });
    return out;
}

// The bytes an access covers, by its helper's name: "ld8", "st16r", "ldf64"...
int64_t accessSize(const std::string& line, const MemAccessText& a) {
    const std::string_view name = std::string_view(line).substr(a.at, a.nameSize);
    for (const auto& [digits, size] : {std::pair{"64", 8}, {"32", 4}, {"16", 2}})
        if (name.find(digits) != std::string_view::npos) return size;
    return 1;
}

// A forwarded load "((ADDR) < kDirectLimit ? VALUE : LOAD)" (or "- 4u" for a
// double) in a line: where it starts and ends, its address and its value.
struct Fold {
    size_t from, to;
    std::string addr, value;
};
std::vector<Fold> foldsOf(const std::string& line) {
    std::vector<Fold> out;
    for (const char* test : {" < kDirectLimit ? ", " < kDirectLimit - 4u ? "}) {
        const size_t n = std::strlen(test);
        for (size_t at = line.find(test); at != std::string::npos; at = line.find(test, at + 1)) {
            if (at < 2 || line[at - 1] != ')') continue;
            size_t open = at - 1;
            for (int depth = 0;; open--) {
                depth += line[open] == ')' ? 1 : line[open] == '(' ? -1 : 0;
                if (depth == 0 || open == 0) break;
            }
            if (open == 0 || line[open - 1] != '(') continue;
            const size_t valueFrom = at + n;
            size_t colon = std::string::npos;
            for (size_t i = valueFrom, depth = 0; i + 3 <= line.size(); i++) {
                if (line[i] == '(') depth++;
                else if (line[i] == ')') {
                    if (depth == 0) break;
                    depth--;
                } else if (depth == 0 && line.compare(i, 3, " : ") == 0) {
                    colon = i;
                    break;
                }
            }
            if (colon == std::string::npos) continue;
            const size_t close = argumentEnd(line, colon + 3);
            if (close == std::string::npos || line[close] != ')') continue;
            out.push_back({open - 1, close + 1, line.substr(open, at - open), line.substr(valueFrom, colon - valueFrom)});
        }
    }
    std::sort(out.begin(), out.end(), [](const Fold& a, const Fold& b) { return a.from < b.from; });
    return out;
}

// Where a call's read-back of r1 ends a line that nothing after it changes
// (only more read-backs, the fields' form resets and closing braces): the
// context then holds the whole state. npos otherwise.
size_t cleanReload(const std::string& line) {
    const std::string reload = " r1 = c.r[1];";
    const size_t at = line.find(reload);
    if (at == std::string::npos || line.find("goto ") != std::string::npos) return std::string::npos;
    std::string_view rest = std::string_view(line).substr(at + reload.size());
    for (size_t from = 0; from < rest.size();) {
        size_t semi = rest.find(';', from);
        if (semi == std::string_view::npos) semi = rest.size();
        std::string_view s = trim(rest.substr(from, semi - from));
        while (!s.empty() && (s.front() == '}' || s.front() == ' ')) s.remove_prefix(1);
        const size_t eq = s.find(" = ");
        const bool formReset = s.size() == 6 && s[0] == 'm' && s.substr(2) == " = 0";
        const bool readBack = eq != std::string_view::npos && (s.substr(eq + 3).rfind("c.", 0) == 0 ||
                                                                s.substr(eq + 3) == "(c.fpscr >> 12) & 15u");
        if (!s.empty() && !formReset && !readBack) return std::string::npos;
        from = semi + 1;
    }
    return at;
}

Offsets unknownState() {
    Offsets s;
    s.fill(kUnknown);
    return s;
}

// Whether a line reads r1 back where it is known: the copy checks it to be
// what it was, and r1 keeps its offset after the line.
bool reloadKept(const Offsets& before, const std::string& line) {
    return before[1] != kUnknown && cleanReload(line) != std::string::npos && !endsPath(line);
}

// The state after a line.
Offsets transfer(const Offsets& before, const std::string& line) {
    Offsets s = before;
    for (const std::string& local : lineWrites(line).locals)
        if (gprNumber(local) >= 0) s[size_t(gprNumber(local))] = kUnknown;
    if (reloadKept(before, line)) s[1] = before[1];
    // "rX = rY + 0x...u;" and "rX = rY | rY;"
    if (line.rfind("    r", 0) == 0 && line.back() == ';' && line.find(';') == line.size() - 1) {
        const size_t eq = line.find(" = ");
        const int x = eq == std::string::npos ? -1 : gprNumber(std::string_view(line).substr(4, eq - 4));
        if (x >= 0) {
            const std::string rhs = line.substr(eq + 3, line.size() - eq - 4);
            const size_t sp = rhs.find(' ');
            const int y = sp == std::string::npos ? -1 : gprNumber(std::string_view(rhs).substr(0, sp));
            uint32_t c = 0;
            if (y >= 0 && rhs.compare(sp, 3, " + ") == 0 && hexConst(std::string_view(rhs).substr(sp + 3), c))
                s[size_t(x)] = plus(before[size_t(y)], c);
            else if (y >= 0 && rhs == fmt("r%d | r%d", y, y))
                s[size_t(x)] = before[size_t(y)];
        }
    }
    // An update form: "{ const u32 e = (ADDR); ... rX = e; }".
    const std::string block = blockAddress(line);
    if (!block.empty() && line.ends_with(" = e; }")) {
        const size_t last = line.rfind("; ", line.size() - 8);
        const int x = last == std::string::npos ? -1 : gprNumber(std::string_view(line).substr(last + 2, line.size() - 7 - last - 2));
        if (x >= 0) s[size_t(x)] = offsetOf(before, line, block);
    }
    return s;
}

}  // namespace

StackSplit directStackAccesses(std::vector<std::string>& lines, const std::string& checkedName) {
    StackSplit split;
    const size_t n = lines.size();
    size_t first = 0;
    while (first < n && isDeclaration(lines[first])) first++;
    if (first == n) return split;
    // Each line a statement or a block of its own: a patch switch's alternatives, whose lines
    // run one or the other, would read as running one after the other.
    for (size_t i = first; i < n; i++)
        if (std::count(lines[i].begin(), lines[i].end(), '{') != std::count(lines[i].begin(), lines[i].end(), '}')) return split;
    std::map<std::string, size_t> labelAt;
    for (size_t i = first; i < n; i++)
        if (isLabel(lines[i])) labelAt[lines[i].substr(0, lines[i].size() - 2)] = i;
    // Successors, and the lines between a label and a jump back to it.
    std::vector<std::vector<size_t>> succ(n);
    std::vector<int> loopEdges(n + 1);
    for (size_t i = first; i < n; i++) {
        for (const std::string& label : jumps(lines[i])) {
            const auto t = labelAt.find(label);
            if (t == labelAt.end()) return split;
            succ[i].push_back(t->second);
            if (t->second <= i) loopEdges[t->second]++, loopEdges[i + 1]--;
        }
        if (!endsPath(lines[i]) && i + 1 < n) succ[i].push_back(i + 1);
    }
    std::vector<bool> inLoop(n);
    for (size_t i = 0, open = 0; i < n; i++) {
        open = size_t(int64_t(open) + loopEdges[i]);
        inLoop[i] = open != 0;
    }

    // The states before each line, to the fixed point: a register whose paths disagree is unknown.
    std::vector<std::optional<Offsets>> in(n);
    in[first] = unknownState();
    (*in[first])[1] = 0;
    std::vector<size_t> work = {first};
    std::vector<bool> queued(n);
    queued[first] = true;
    while (!work.empty()) {
        const size_t v = work.back();
        work.pop_back();
        queued[v] = false;
        const Offsets out = transfer(*in[v], lines[v]);
        for (size_t w : succ[v]) {
            bool changed = false;
            if (!in[w]) {
                in[w] = out;
                changed = true;
            } else {
                for (size_t r = 0; r < 32; r++)
                    if ((*in[w])[r] != out[r] && (*in[w])[r] != kUnknown) (*in[w])[r] = kUnknown, changed = true;
            }
            if (changed && !queued[w]) work.push_back(w), queued[w] = true;
        }
    }

    // The direct accesses and folds, and the offsets of the first and the last byte they reach
    // (a fold reaches none in the direct copy, which takes its value).
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    size_t direct = 0;
    bool looped = false, stores = false;
    struct LineEdit {
        std::vector<MemAccessText> accesses;
        std::vector<Fold> folds;
        bool checkReload = false;
    };
    std::vector<LineEdit> edits(n);
    for (size_t v = first; v < n; v++) {
        if (!in[v]) continue;
        const Offsets& s = *in[v];
        auto take = [&](const std::string& addr, int64_t size) {
            const int64_t k = offsetOf(s, lines[v], addr);
            if (k == kUnknown) return false;
            lo = std::min(lo, k), hi = std::max(hi, k + size - 1);
            direct++;
            looped |= inLoop[v];
            return true;
        };
        for (const Fold& f : foldsOf(lines[v]))
            if (take(f.addr, 1)) edits[v].folds.push_back(f);
        for (const MemAccessText& a : accessesOf(lines[v])) {
            const bool folded = std::any_of(edits[v].folds.begin(), edits[v].folds.end(),
                                            [&](const Fold& f) { return a.at > f.from && a.at < f.to; });
            if (folded || !take(a.addr, accessSize(lines[v], a))) continue;
            edits[v].accesses.push_back(a);
            stores |= lines[v][a.at] == 's';
        }
        edits[v].checkReload = reloadKept(s, lines[v]);
    }
    if (direct == 0 || (direct < kMinDirect && !looped)) return split;

    // The cold copy: the lines as they were, entered at the start or after a checked read-back.
    std::vector<std::string> checked(lines.begin(), lines.begin() + long(first)), body;
    std::string dispatch;
    const std::string entry = "entryR1";
    uint32_t resumes = 0;
    for (size_t v = first; v < n; v++) {
        checked.push_back(lines[v]);
        // The folds and the accesses outside them, rewritten from the last, so that earlier places hold.
        struct Edit {
            size_t at;
            const Fold* fold;
            const MemAccessText* access;
        };
        std::vector<Edit> order;
        for (const Fold& f : edits[v].folds) order.push_back({f.from, &f, nullptr});
        for (const MemAccessText& a : edits[v].accesses) order.push_back({a.at, nullptr, &a});
        std::sort(order.begin(), order.end(), [](const Edit& x, const Edit& y) { return x.at > y.at; });
        std::string line = lines[v];
        for (const Edit& e : order) {
            if (e.fold) {
                line = line.substr(0, e.fold->from) + e.fold->value + line.substr(e.fold->to);
                continue;
            }
            toWindowForm(line, *e.access);
        }
        body.push_back(std::move(line));
        if (edits[v].checkReload) {
            resumes++;
            const int64_t k = (*in[v])[1];
            body.push_back(fmt("    if (r1 != %s%s) { %s(c, %uu); return; }", entry.c_str(),
                               k == 0 ? "" : fmt(" + 0x%08Xu", uint32_t(k)).c_str(), checkedName.c_str(), resumes));
            checked.push_back(fmt("R_%u:;", resumes));
            dispatch += fmt(" case %uu: goto R_%u;", resumes, resumes);
        }
    }
    if (resumes) checked.insert(checked.begin() + long(first), "    switch (at) {" + dispatch + " default: break; }");

    // The direct copy: the entry test first, then the locals.
    std::vector<std::string> out;
    const std::string r1 = resumes ? entry : "c.r[1]";
    std::string test = fmt("windowSpan(s64(%s)", r1.c_str());
    if (lo != 0) test += fmt(lo < 0 ? " - %lldll" : " + %lldll", static_cast<long long>(lo < 0 ? -lo : lo));
    test += fmt(", %lldll, 1u)", static_cast<long long>(hi - lo));
    if (stores) test += " && storeLimit() == kDirectLimit";
    if (resumes) out.push_back("    const u32 " + entry + " = c.r[1];");
    out.push_back("    if (!(" + test + ")) { " + checkedName + (resumes ? "(c, 0u)" : "(c)") + "; return; }");
    const bool wlimUsed = std::any_of(body.begin(), body.end(), [](const std::string& l) {
        for (size_t at = l.find("wlim"); at != std::string::npos; at = l.find("wlim", at + 1))
            if ((at == 0 || !isIdentChar(l[at - 1])) && (at + 4 >= l.size() || !isIdentChar(l[at + 4]))) return true;
        return false;
    });
    for (size_t v = 0; v < first; v++) {
        std::string decl = lines[v];
        const std::string wlim = " const u32 wlim = storeLimit();";
        if (!wlimUsed && decl.find(wlim) != std::string::npos) decl.erase(decl.find(wlim), wlim.size());
        if (decl.find_first_not_of(' ') != std::string::npos) out.push_back(std::move(decl));
    }
    out.insert(out.end(), body.begin(), body.end());
    lines = std::move(out);
    split.checked = std::move(checked);
    split.resumes = resumes != 0;
    return split;
}

}  // namespace tkrc::detail
