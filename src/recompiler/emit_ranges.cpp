// Loops that run a bounded number of times per entry (an LZ decoder's flag
// loop: eight items a flag byte) get a copy with direct accesses when every
// address they take follows from the registers at entry by additions of
// constants and of values their bits keep small (a mask, a shift or an xor of
// small values, a byte load, the counter below its limit).
//
// From the entry label on, each register's value is tracked as a sum of
// registers as they were at entry plus a range of offsets, or as unknown. A
// path from the entry passes at most `limit` additions to the counter, and
// between two of them no cycle but those that keep their poll (inner loops,
// whose registers go unknown where they meet again), so walking the lines
// with the number of additions passed so far reaches every state a run can.
// An access whose address is known everywhere it runs lies within its sum's
// range; the entry tests every such range once (and for stores that the
// store watch is off) and runs the copy when all lie in the cached MEM1
// window (windowSpan, output_files.cpp). The copy leaves through the same
// exits as the loop, so either way the function does the same. Values are
// kept modulo 2^32: a range that the test finds within the window, below
// 2^32, holds the address itself. A range wider than the window, which no
// test passes, leaves its access as it was.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "recompiler/func_emitter.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

// A value: unknown, or the sum of the entry values of `regs` plus lo..hi.
struct Range {
    bool known = false;
    std::vector<std::string> regs;  // sorted; a register may occur twice
    int64_t lo = 0, hi = 0;

    bool operator==(const Range&) const = default;
};

constexpr int64_t kFar = int64_t(1) << 34;  // ranges past this are dropped as unknown
constexpr int64_t kWindowSize = int64_t(1) << 26;  // the cached MEM1 window windowSpan tests

Range unknown() { return {}; }
Range constant(int64_t lo, int64_t hi) { return {true, {}, lo, hi}; }

Range checked(Range r) {
    if (r.known && (r.lo < -kFar || r.hi > kFar || r.regs.size() > 3)) return unknown();
    return r;
}

Range sum(const Range& a, const Range& b) {
    if (!a.known || !b.known) return unknown();
    Range r{true, a.regs, a.lo + b.lo, a.hi + b.hi};
    r.regs.insert(r.regs.end(), b.regs.begin(), b.regs.end());
    std::sort(r.regs.begin(), r.regs.end());
    return checked(r);
}

Range difference(const Range& a, const Range& b) {
    if (!a.known || !b.known || !b.regs.empty()) return unknown();
    return checked({true, a.regs, a.lo - b.hi, a.hi - b.lo});
}

Range join(const Range& a, const Range& b) {
    if (!a.known || !b.known || a.regs != b.regs) return unknown();
    return {true, a.regs, std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
}

// A plain value known to lie in 0..2^32-1: its range, else none.
std::optional<std::pair<int64_t, int64_t>> plain(const Range& r) {
    if (!r.known || !r.regs.empty() || r.lo < 0 || r.hi > 0xFFFFFFFFll) return std::nullopt;
    return std::make_pair(r.lo, r.hi);
}

using State = std::map<std::string, Range>;  // a register absent is its entry value

Range valueOf(const State& s, const std::string& reg) {
    const auto it = s.find(reg);
    return it != s.end() ? it->second : Range{true, {reg}, 0, 0};
}

// A term of a translated expression: a register, a constant (signed, as an
// added displacement reads) or "0u".
Range term(const State& s, std::string_view t) {
    uint32_t v = 0;
    if (t == "0u") return constant(0, 0);
    if (hexConst(t, v)) return constant(int32_t(v), int32_t(v));
    if (gprNumber(t) >= 0) return valueOf(s, std::string(t));
    return unknown();
}

// The range of "(X + Y)" or "(X)".
Range address(const State& s, const std::string& addr) {
    if (addr.size() < 3 || addr.front() != '(' || addr.back() != ')') return unknown();
    const std::string body = addr.substr(1, addr.size() - 2);
    const size_t plus = body.find(" + ");
    if (plus == std::string::npos) return term(s, body);
    return sum(term(s, std::string_view(body).substr(0, plus)), term(s, std::string_view(body).substr(plus + 3)));
}

// The value of a right-hand side, or unknown.
Range evaluate(const State& s, const std::string& target, const std::string& line, const std::string& rhs) {
    // A move: "rX = rY | rY".
    if (const size_t bar = rhs.find(" | "); bar != std::string::npos && rhs.substr(0, bar) == rhs.substr(bar + 3))
        return term(s, rhs.substr(0, bar));
    if (const std::optional<BitsForm> f = bitsForm(line, target)) {
        // Operands are plain values (a constant unsigned, as the bitwise instructions take it).
        std::vector<std::optional<Top>> tops;
        int64_t lo = 0;
        for (const std::string& o : f->operands) {
            const std::optional<uint32_t> c = unsignedConst(o);
            const auto p = c ? std::make_optional(std::make_pair(int64_t(*c), int64_t(*c))) : plain(valueOf(s, o));
            tops.push_back(p ? std::optional<Top>(Top{uint32_t(p->second), ""}) : std::nullopt);
            if (p && f->kind == BitsForm::Or) lo = std::max(lo, p->first);  // an or keeps every bit of either
        }
        const std::optional<Top> top = bitsTop(*f, tops);
        return top && top->value ? constant(lo, *top->value) : unknown();
    }
    for (const char* op : {" + ", " - "}) {
        const size_t at = rhs.find(op);
        if (at == std::string::npos) continue;
        const std::string_view x = std::string_view(rhs).substr(0, at), y = std::string_view(rhs).substr(at + 3);
        uint32_t v = 0;
        if (op[1] == '+' && x == "0u" && hexConst(y, v)) return constant(v, v);  // a constant loaded whole
        return op[1] == '+' ? sum(term(s, x), term(s, y)) : difference(term(s, x), term(s, y));
    }
    return unknown();
}

// "    __builtin_assume(rX < 0xNu);": the loop's counter, below its limit at each of the loop's
// labels (dropBoundedLoopPolls proved it and the host compiler takes it): its register and N.
std::optional<std::pair<std::string, uint32_t>> assumedBelow(const std::string& line) {
    const std::string head = "    __builtin_assume(";
    const size_t lt = line.find(" < ");
    if (line.rfind(head, 0) != 0 || !line.ends_with(");") || lt == std::string::npos) return std::nullopt;
    const std::string reg = line.substr(head.size(), lt - head.size());
    const std::optional<uint32_t> n = unsignedConst(std::string_view(line).substr(lt + 3, line.size() - lt - 5));
    if (gprNumber(reg) < 0 || !n || *n == 0) return std::nullopt;
    return std::make_pair(reg, *n);
}

// The state after a line.
State transfer(State s, const std::string& line) {
    if (const auto below = assumedBelow(line)) {
        const auto p = plain(valueOf(s, below->first));
        const int64_t top = int64_t(below->second) - 1;
        s[below->first] = p && p->first <= top ? constant(p->first, std::min(p->second, top)) : constant(0, top);
        return s;
    }
    const LineWrites w = lineWrites(line);
    if (w.reloads || line.find("= c.") != std::string::npos)
        for (int n = 0; n < 32; n++) s[fmt("r%d", n)] = unknown();
    State before = s;
    for (const std::string& local : w.locals)
        if (gprNumber(local) >= 0) s[local] = unknown();
    // "rX = RHS;"
    const size_t eq = line.find(" = ");
    if (line.rfind("    r", 0) == 0 && eq != std::string::npos && line.find(';') == line.size() - 1) {
        const std::string target = line.substr(4, eq - 4);
        if (gprNumber(target) >= 0) s[target] = evaluate(before, target, line, line.substr(eq + 3, line.size() - eq - 4));
        return s;
    }
    // "{ const u32 e = (ADDR); rX = ldN(mem, e); rY = e; }" and "{ const u32 e = (ADDR); stN(mem, wlim, e, rX); rY = e; }".
    const std::string open = "    { const u32 e = ";
    if (line.rfind(open, 0) == 0 && line.ends_with(" = e; }")) {
        const size_t semi = line.find(';', open.size()), last = line.rfind("; ", line.size() - 8);
        const std::string reg = line.substr(last + 2, line.size() - 7 - last - 2);
        if (gprNumber(reg) >= 0) s[reg] = address(before, line.substr(open.size(), semi - open.size()));
        const std::string middle = line.substr(semi + 2, last - semi - 2);
        const size_t mid = middle.find(" = ");
        if (mid != std::string::npos && gprNumber(middle.substr(0, mid)) >= 0 && middle.substr(0, mid) != reg) {
            const std::string target = middle.substr(0, mid), rhs = middle.substr(mid + 3);
            s[target] = evaluate(before, target, "    " + target + " = " + rhs + ";", rhs);
        }
    }
    return s;
}

}  // namespace

std::vector<MemAccessText> memAccessesOf(const std::string& line) {
    return memAccessesOf(line, {"ld8(mem, ", "ld16(mem, ", "ld32(mem, ", "ld16r(mem, ", "ld32r(mem, ", "st8(mem, wlim, ",
                                "st16(mem, wlim, ", "st32(mem, wlim, ", "st16r(mem, wlim, ", "st32r(mem, wlim, "});
}

std::vector<MemAccessText> memAccessesOf(const std::string& line, std::initializer_list<const char*> calls) {
    std::vector<MemAccessText> out;
    for (const char* fn : calls) {
        const std::string f = fn;
        for (size_t at = line.find(f); at != std::string::npos; at = line.find(f, at + 1)) {
            if (at > 0 && isIdentChar(line[at - 1])) continue;
            const size_t from = at + f.size(), end = argumentEnd(line, from);
            if (end == std::string::npos) continue;
            std::string addr = line.substr(from, end - from);
            if (addr == "e") {
                // The update forms' address, computed at the start of their block.
                const std::string open = "    { const u32 e = ";
                if (line.rfind(open, 0) != 0) continue;
                addr = line.substr(open.size(), line.find(';', open.size()) - open.size());
            }
            out.push_back({at, f.find('('), addr});
        }
    }
    std::sort(out.begin(), out.end(), [](const MemAccessText& a, const MemAccessText& b) { return a.at < b.at; });
    return out;
}

void toWindowForm(std::string& line, const MemAccessText& access) {
    const size_t args = access.at + access.nameSize + 1;
    std::string rest = line.substr(args);
    if (line[access.at] == 's' && rest.rfind("mem, wlim, ", 0) == 0) rest = "mem, " + rest.substr(11);
    line = line.substr(0, args - 1) + "w(" + rest;
}

void versionBoundedLoops(std::vector<std::string>& lines, const std::vector<BoundedLoop>& loops) {
    constexpr size_t kMaxStates = 20000;
    const size_t n = lines.size();
    if (n == 0 || !endsPath(lines.back())) return;
    for (const std::string& l : lines)
        if (l.find("switch (") != std::string::npos || l.find("g_patches") != std::string::npos ||
            l.find("} else") != std::string::npos || l.find("unimplemented") != std::string::npos)
            return;
    std::map<std::string, size_t> labelAt;
    for (size_t i = 0; i < n; i++)
        if (isBlockLabel(lines[i])) labelAt[lines[i].substr(0, 10)] = i;
    auto targets = [&](const std::string& l) {
        std::vector<size_t> out;
        for (size_t at = l.find("goto L_"); at != std::string::npos; at = l.find("goto L_", at + 1)) {
            const auto t = labelAt.find(l.substr(at + 5, 10));
            out.push_back(t == labelAt.end() ? n : t->second);
        }
        return out;
    };

    struct Plan {
        size_t lo, hi, entry;
        std::string cond;
        std::vector<std::vector<bool>> direct;  // per line of the loop, per access
    };
    std::vector<Plan> plans;
    std::vector<bool> taken(n);
    for (const BoundedLoop& loop : loops) {
        if (loop.in.size() != n) return;
        size_t lo = n, hi = 0;
        for (size_t v = 0; v < n; v++)
            if (loop.in[v]) lo = std::min(lo, v), hi = std::max(hi, v);
        if (lo >= hi || lo == 0 || (hi - lo + 1) * (size_t(loop.limit) + 1) > kMaxStates) continue;
        bool ok = true;
        for (size_t v = lo; v <= hi && ok; v++) ok = loop.in[v] && !taken[v];
        // One way in, at a label, with no fall-through from before the loop.
        std::optional<size_t> entry;
        for (size_t v = 0; v < n && ok; v++) {
            if (v >= lo && v <= hi) continue;
            for (size_t t : targets(lines[v])) {
                if (t == n) ok = false;
                else if (t >= lo && t <= hi) {
                    if (entry && *entry != t) ok = false;
                    entry = t;
                }
            }
        }
        if (!ok || !entry || !endsPath(lines[lo - 1]) || hi + 1 >= n) continue;

        // The order of the walk: without the additions' edges the loop's graph has no cycle but its
        // inner loops, so walked in that graph's topological order (per number of additions), a line
        // is reached from all its predecessors before it is walked from, but round an inner loop.
        const size_t m = hi - lo + 1;
        std::vector<std::vector<size_t>> succ(m);
        for (size_t v = lo; v <= hi; v++) {
            if (loop.increments[v]) continue;
            std::vector<size_t> next = targets(lines[v]);
            if (!endsPath(lines[v])) next.push_back(v + 1);
            for (size_t w : next)
                if (w >= lo && w <= hi) succ[v - lo].push_back(w - lo);
        }
        constexpr size_t kNone = ~size_t(0);
        std::vector<size_t> index(m, kNone), low(m), comp(m), stack;
        std::vector<bool> onStack(m), cyclic(m);
        size_t counter = 0, comps = 0;
        std::function<void(size_t)> strong = [&](size_t v) {
            index[v] = low[v] = counter++;
            stack.push_back(v);
            onStack[v] = true;
            for (size_t w : succ[v]) {
                if (index[w] == kNone) strong(w), low[v] = std::min(low[v], low[w]);
                else if (onStack[w]) low[v] = std::min(low[v], index[w]);
            }
            if (low[v] != index[v]) return;
            std::vector<size_t> members;
            for (size_t w = kNone; w != v;) {
                w = stack.back();
                stack.pop_back();
                onStack[w] = false;
                comp[w] = comps;
                members.push_back(w);
            }
            const bool loops = members.size() > 1 || std::find(succ[v].begin(), succ[v].end(), v) != succ[v].end();
            for (size_t x : members) cyclic[x] = loops;
            comps++;
        };
        for (size_t v = 0; v < m; v++)
            if (index[v] == kNone) strong(v);
        // Components come numbered in reverse topological order.
        auto key = [&](size_t k, size_t v) { return std::make_tuple(k, comps - 1 - comp[v - lo], v); };

        // The walk from the entry, by line and the number of additions passed.
        std::map<std::pair<size_t, size_t>, State> states;  // by (additions, line)
        std::map<std::pair<size_t, size_t>, int> visits;  // times walked from
        std::set<std::tuple<size_t, size_t, size_t>> work = {key(0, *entry)};
        states[{0, *entry}] = {};
        std::vector<std::vector<Range>> ranges(hi - lo + 1);
        std::vector<std::vector<bool>> seen(hi - lo + 1);
        while (!work.empty() && ok) {
            const auto [k, order, v] = *work.begin();
            work.erase(work.begin());
            const std::pair<size_t, size_t> node{k, v};
            const State s = states.at(node);
            visits[node]++;
            const std::vector<MemAccessText> acc = memAccessesOf(lines[v]);
            ranges[v - lo].resize(acc.size());
            seen[v - lo].resize(acc.size());
            for (size_t a = 0; a < acc.size(); a++) {
                const Range r = address(s, acc[a].addr);
                ranges[v - lo][a] = seen[v - lo][a] ? join(ranges[v - lo][a], r) : r;
                seen[v - lo][a] = true;
            }
            const State t = transfer(s, lines[v]);
            std::vector<size_t> next = targets(lines[v]);
            if (!endsPath(lines[v])) next.push_back(v + 1);
            const size_t nk = loop.increments[v] ? k + 1 : k;
            if (nk > loop.limit) continue;  // past the limit the loop has left
            for (size_t w : next) {
                if (w < lo || w > hi) continue;
                const std::pair<size_t, size_t> to{nk, w};
                auto it = states.find(to);
                if (it == states.end()) {
                    states[to] = t;
                    work.insert(key(nk, w));
                    continue;
                }
                State merged = it->second;
                for (const auto& [reg, value] : t) merged[reg] = join(valueOf(merged, reg), value);
                for (auto& [reg, value] : merged)
                    if (!t.count(reg)) value = join(value, valueOf(t, reg));
                if (merged == it->second) continue;
                // Met again round a cycle (an inner loop): what still changes is unknown.
                if (cyclic[w - lo] && visits[to] >= 2)
                    for (auto& [reg, value] : merged)
                        if (!(valueOf(it->second, reg) == value)) value = unknown();
                it->second = std::move(merged);
                work.insert(key(nk, w));
            }
        }
        if (!ok) continue;

        // The ranges to test, by the registers they sum.
        Plan plan{lo, hi, *entry, "", {}};
        std::map<std::vector<std::string>, std::pair<int64_t, int64_t>> spans;
        bool stores = false;
        for (size_t v = lo; v <= hi; v++) {
            const std::vector<MemAccessText> acc = memAccessesOf(lines[v]);
            std::vector<bool> direct(acc.size());
            for (size_t a = 0; a < acc.size() && v - lo < ranges.size(); a++) {
                if (a >= ranges[v - lo].size() || !seen[v - lo][a] || !ranges[v - lo][a].known) continue;
                const Range& r = ranges[v - lo][a];
                if (r.hi - r.lo >= kWindowSize) continue;
                auto [span, fresh] = spans.try_emplace(r.regs, r.lo, r.hi);
                if (!fresh) span->second = {std::min(span->second.first, r.lo), std::max(span->second.second, r.hi)};
                direct[a] = true;
                stores |= lines[v][acc[a].at] == 's';
            }
            plan.direct.push_back(std::move(direct));
        }
        if (spans.empty()) continue;
        plan.cond = stores ? "wlim == kDirectLimit" : "";
        for (const auto& [regs, span] : spans) {
            std::string first;
            for (const std::string& r : regs) first += (first.empty() ? "s64(" : " + s64(") + r + ")";
            const long long from = span.first;
            if (first.empty()) first = fmt("%lldll", from);
            else if (from != 0) first += fmt(from < 0 ? " - %lldll" : " + %lldll", from < 0 ? -from : from);
            plan.cond += (plan.cond.empty() ? "" : " && ") +
                         fmt("windowSpan(%s, %lldll, 1u)", first.c_str(), static_cast<long long>(span.second - span.first));
        }
        for (size_t v = lo; v <= hi; v++) taken[v] = true;
        plans.push_back(std::move(plan));
    }
    if (plans.empty()) return;

    // The copies go after the last line (which never falls through); the test before each loop's
    // first line (which nothing falls into), reached by the jumps that entered the loop.
    std::vector<std::string> out, copies;
    size_t next = 0;
    std::sort(plans.begin(), plans.end(), [](const Plan& a, const Plan& b) { return a.lo < b.lo; });
    auto copyName = [](const std::string& label) { return "L_V" + label.substr(3, 7); };
    std::map<std::string, std::string> entries;  // entry label -> test label
    for (const Plan& p : plans) entries[lines[p.entry].substr(0, 10)] = "T_" + lines[p.entry].substr(2, 8);
    // Jumps from outside the loops to an entry go to its test.
    auto redirect = [&](std::string line) {
        for (const auto& [label, test] : entries) {
            for (size_t at = line.find("goto " + label + ";"); at != std::string::npos; at = line.find("goto " + label + ";", at + 1))
                line.replace(at + 5, 10, test);
        }
        return line;
    };
    for (const Plan& p : plans) {
        for (size_t v = next; v < p.lo; v++) out.push_back(redirect(lines[v]));
        const std::string entry = lines[p.entry].substr(0, 10);
        out.push_back(entries.at(entry) + ":;");
        out.push_back("    if (" + p.cond + ") goto " + copyName(entry) + ";");
        out.push_back("    goto " + entry + ";");
        std::set<std::string> own;
        for (size_t v = p.lo; v <= p.hi; v++) {
            out.push_back(lines[v]);
            if (isBlockLabel(lines[v])) own.insert(lines[v].substr(0, 10));
        }
        // The copy leaves by falling through at its end to the line after the loop: a label there.
        std::string after;
        if (!endsPath(lines[p.hi])) {
            after = isBlockLabel(lines[p.hi + 1]) ? lines[p.hi + 1].substr(0, 10) : "L_W" + entry.substr(3, 7);
            if (after != lines[p.hi + 1].substr(0, 10)) out.push_back(after + ":;");
        }
        for (size_t v = p.lo; v <= p.hi; v++) {
            std::string line = lines[v];
            const std::vector<MemAccessText> acc = memAccessesOf(line);
            for (size_t a = acc.size(); a-- > 0;) {
                if (!p.direct[v - p.lo][a]) continue;
                toWindowForm(line, acc[a]);
            }
            if (isBlockLabel(line)) line = copyName(line.substr(0, 10)) + ":;";
            for (const std::string& label : own)
                for (size_t at = line.find("goto " + label + ";"); at != std::string::npos; at = line.find("goto " + label + ";", at + 1))
                    line.replace(at + 5, 10, copyName(label));
            copies.push_back(std::move(line));
        }
        if (!after.empty()) copies.push_back("    goto " + after + ";");
        next = p.hi + 1;
    }
    for (size_t v = next; v < n; v++) out.push_back(redirect(lines[v]));
    out.insert(out.end(), copies.begin(), copies.end());
    lines = std::move(out);
}

}  // namespace tkrc::detail
