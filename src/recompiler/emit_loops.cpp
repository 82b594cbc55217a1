// Counted loops whose guest addresses provably stay below kDirectLimit get a
// second copy in which those accesses take the direct path without a test.
//
// A loop here is a label and the lines up to the first branch back to it, with
// no label in between (so nothing enters it elsewhere), counted down by CTR:
// "ctr = ctr - 1;" right before the back edge, which is taken only while ctr is
// not 0, and no other write of ctr in it. From its label it runs at most ctr
// times when ctr is not 0 there. A loop not counted by CTR qualifies when its
// back edge is taken only while an unsigned compare found a register the body
// steps up below a bound the body never writes; that bounds the register's
// values (below). A register the body writes once, only by adding a constant,
// steps by that constant an iteration; one it never writes keeps its value;
// one last set in the iteration from such registers has their range. An
// address of such registers and a displacement therefore spans a range known
// at the label. The label tests every such range (and, for stores, that the
// store watch is off) and runs the copy when all lie below kDirectLimit; any
// other entry state runs the loop as it was. Both copies leave through the
// same exits, so the function behaves the same either way. A counted loop
// with a straight body entered with a small count takes a third copy,
// without the poll on its back edge.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "recompiler/func_emitter.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

// The locals among r0-r31 and ctr that a line assigns (plain or compound).
std::vector<std::string> assigned(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        if (!isIdentChar(s[i]) || (i > 0 && (isIdentChar(s[i - 1]) || s[i - 1] == '.'))) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < s.size() && isIdentChar(s[j])) j++;
        const std::string id = s.substr(i, j - i);
        i = j;
        if (gprNumber(id) < 0 && id != "ctr") continue;
        while (j < s.size() && s[j] == ' ') j++;
        size_t k = j;
        while (k < s.size() && std::string_view("+-*/%&|^<>").find(s[k]) != std::string_view::npos) k++;
        if (k < s.size() && s[k] == '=' && (k + 1 >= s.size() || s[k + 1] != '=') &&
            (k == j || s.compare(j, k - j, "<") != 0) && (k == j || s.compare(j, k - j, ">") != 0) &&
            (k == j || s.compare(j, k - j, "!") != 0))
            out.push_back(id);
    }
    return out;
}

// The step of an induction line: "rX = rX + 0x...u;" or an update form
// "{ const u32 e = (rX + 0x...u); ... rX = e; }".
std::optional<uint32_t> inductionStep(const std::string& line, const std::string& reg) {
    uint32_t v = 0;
    const std::string plain = "    " + reg + " = " + reg + " + ";
    if (line.rfind(plain, 0) == 0 && line.back() == ';' && hexConst(std::string_view(line).substr(plain.size(), line.size() - plain.size() - 1), v))
        return v;
    const std::string update = "    { const u32 e = (" + reg + " + ";
    const std::string tail = " " + reg + " = e; }";
    if (line.rfind(update, 0) == 0 && line.size() > update.size() + 13 && line.ends_with(tail) &&
        line.compare(update.size() + 11, 2, ");") == 0 && hexConst(std::string_view(line).substr(update.size(), 11), v))
        return v;
    return std::nullopt;
}

// Where the local `name` occurs in s as a whole identifier (not a member such as c.r).
std::vector<size_t> occurrences(const std::string& s, const std::string& name) {
    std::vector<size_t> out;
    for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + 1)) {
        const size_t end = at + name.size();
        if ((at > 0 && (isIdentChar(s[at - 1]) || s[at - 1] == '.')) || (end < s.size() && isIdentChar(s[end]))) continue;
        out.push_back(at);
    }
    return out;
}

// "rotl(reg, n) & 0x...u" with reg at `at`: n and the mask.
std::optional<std::pair<uint32_t, uint32_t>> rotation(const std::string& s, size_t at, const std::string& reg) {
    const std::string head = "rotl(" + reg + ", ";
    if (at < 5 || s.compare(at - 5, head.size(), head) != 0) return std::nullopt;
    size_t p = at - 5 + head.size();
    uint32_t n = 0;
    const size_t digits = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - digits < 2) n = n * 10 + uint32_t(s[p++] - '0');
    uint32_t mask = 0;
    if (p == digits || n > 31 || s.compare(p, 4, ") & ") != 0 || !hexConst(std::string_view(s).substr(p + 4, 11), mask))
        return std::nullopt;
    return std::make_pair(n, mask);
}

// The same with n a whole number of bytes.
std::optional<std::pair<uint32_t, uint32_t>> byteRotation(const std::string& s, size_t at, const std::string& reg) {
    std::optional<std::pair<uint32_t, uint32_t>> r = rotation(s, at, reg);
    return r && r->first % 8 == 0 ? r : std::nullopt;
}

// The operands of a simple bitwise line "    reg = X op Y;" (op ^, & or |):
// the operator and the operand that is not reg (another register or a
// constant), when X or Y is reg.
std::optional<std::pair<char, std::string>> bitwiseStep(const std::string& line, const std::string& reg) {
    const std::string head = "    " + reg + " = ";
    if (line.rfind(head, 0) != 0 || !line.ends_with(";")) return std::nullopt;
    const std::string_view rhs = std::string_view(line).substr(head.size(), line.size() - head.size() - 1);
    const size_t sp = rhs.find(' ');
    if (sp == std::string_view::npos || rhs.size() < sp + 4 || std::string_view("^&|").find(rhs[sp + 1]) == std::string_view::npos ||
        rhs[sp + 2] != ' ')
        return std::nullopt;
    const std::string_view x = rhs.substr(0, sp), y = rhs.substr(sp + 3);
    uint32_t v = 0;
    auto other = [&](std::string_view t) { return t != reg && (gprNumber(t) >= 0 || hexConst(t, v)); };
    if (x == reg && other(y)) return std::make_pair(rhs[sp + 1], std::string(y));
    if (y == reg && other(x)) return std::make_pair(rhs[sp + 1], std::string(x));
    return std::nullopt;
}

// The register a line "    rZ = ..." assigns first, or empty.
std::string target(const std::string& line) {
    const size_t sp = line.find(' ', 4);
    if (line.rfind("    r", 0) != 0 || sp == std::string::npos || gprNumber(std::string_view(line).substr(4, sp - 4)) < 0)
        return {};
    return line.substr(4, sp - 4);
}

// Whether a straight loop copy body (the back edge last) runs every line of an
// iteration: no exit, return or context access before its back edge.
bool straightBody(const std::vector<std::string>& body) {
    for (size_t l = 0; l + 1 < body.size(); l++)
        if (body[l].find("goto ") != std::string::npos || body[l].find("return") != std::string::npos ||
            body[l].find("c.") != std::string::npos)
            return false;
    return true;
}

// In a loop copy (body: the lines after its label, the back edge last), a
// register loaded as a word and carried to the next iteration, that the body
// otherwise only combines bitwise or rotates by whole bytes, is kept
// byte-swapped, as guest memory holds it: its loads need no swap, and the
// values derived from it are computed swapped too (rotl(bswap32(s), n) & m is
// bswap32(rotl(s, 32 - n) & bswap32(m))), which takes the swaps off the chain
// that runs from one iteration to the next (a table-driven CRC). Every
// register keeps its guest value in its own local: the swapped one is itself
// again at the back edge's interrupt write-back and at the exit.
void keepLoadedWordsSwapped(std::vector<std::string>& body, const std::string& id, std::vector<std::string>& entry,
                            std::vector<std::string>& exit) {
    if (!straightBody(body)) return;
    // A read that combines reg into another register which the next line
    // masks down to its low byte: only reg's low byte counts.
    auto lowByteRead = [&](size_t l, const std::string& z) {
        if (l + 2 >= body.size()) return false;
        const std::string& next = body[l + 1];
        const std::vector<size_t> at = occurrences(next, z);
        if (at.size() != 2 || target(next) != z) return false;
        const std::optional<std::pair<uint32_t, uint32_t>> rot = rotation(next, at[1], z);
        if (!rot || next != fmt("    %s = rotl(%s, %u) & 0x%08Xu;", z.c_str(), z.c_str(), rot->first, rot->second)) return false;
        return (std::rotr(rot->second, int(rot->first)) & ~0xFFu) == 0;
    };
    for (int n = 0; n < 32; n++) {
        const std::string reg = fmt("r%d", n), load = "    " + reg + " = ld32d(mem, ";
        bool loaded = false, carried = false, seen = false, ok = true;
        for (size_t l = 0; l + 1 < body.size() && ok; l++) {
            const std::string& line = body[l];
            const std::vector<size_t> at = occurrences(line, reg);
            if (at.empty()) continue;
            const std::vector<std::string> w = assigned(line);
            if (std::find(w.begin(), w.end(), reg) != w.end()) {
                if (line.rfind(load, 0) == 0 && line.ends_with(");") && at.size() == 1) loaded = true;
                else if (!bitwiseStep(line, reg)) ok = false;
                if (!seen) carried = at.size() > 1;
            } else {
                // A read: rotated by whole bytes into a register, or combined bitwise into one.
                const std::string z = target(line);
                const bool rotated = !z.empty() && at.size() == 1 && line.rfind(";") == line.size() - 1 &&
                                     line.find(';') == line.size() - 1 && at[0] == 4 + z.size() + 3 + 5 && byteRotation(line, at[0], reg);
                const bool combined = !z.empty() && bitwiseStep(line, z) && at.size() == 1;
                if (!rotated && !combined) ok = false;
                if (!seen) carried = true;
            }
            seen = true;
        }
        if (!ok || !loaded || !carried) continue;

        const std::string sw = fmt("w%d_", n) + id;
        std::map<std::string, std::string> shadow;  // registers whose swapped value a local holds
        std::vector<std::string> declared = {sw};
        for (size_t l = 0; l + 1 < body.size(); l++) {
            std::string& line = body[l];
            const std::string z = target(line);
            std::string set;  // the register whose shadow this line sets
            if (occurrences(line, reg).empty()) {
            } else if (line.rfind(load, 0) == 0) {
                line = "    " + sw + " = bswap32(" + line.substr(4 + reg.size() + 3, line.size() - 4 - reg.size() - 4) + ");";
            } else if (z == reg) {
                const auto [op, other] = *bitwiseStep(line, reg);
                uint32_t c = 0;
                const std::string value = shadow.count(other) ? shadow.at(other)
                                          : hexConst(other, c) ? fmt("0x%08Xu", __builtin_bswap32(c))
                                                               : "bswap32(" + other + ")";
                line = "    " + sw + " = " + sw + " " + op + " " + value + ";";
            } else if (const auto rot = byteRotation(line, 4 + z.size() + 3 + 5, reg); rot && !bitwiseStep(line, z)) {
                const std::string zs = "w" + z.substr(1) + "_" + id;
                if (std::find(declared.begin(), declared.end(), zs) == declared.end()) declared.push_back(zs);
                line = fmt("    %s = rotl(%s, %u) & 0x%08Xu; %s = bswap32(%s);", zs.c_str(), sw.c_str(), (32 - rot->first) % 32,
                           __builtin_bswap32(rot->second), z.c_str(), zs.c_str());
                set = z;
            } else {
                const size_t at = occurrences(line, reg)[0];
                line.replace(at, reg.size(), lowByteRead(l, z) ? "(" + sw + " >> 24)" : "bswap32(" + sw + ")");
            }
            for (const std::string& r : assigned(line))
                if (r != set) shadow.erase(r);
            if (!set.empty()) shadow[set] = "w" + set.substr(1) + "_" + id;
        }
        std::string& edge = body.back();
        for (std::vector<size_t> at = occurrences(edge, reg); !at.empty(); at = occurrences(edge, reg))
            edge.replace(at[0], reg.size(), "bswap32(" + sw + ")");
        std::string decl = "    u32";
        for (size_t i = 0; i < declared.size(); i++) decl += (i ? ", " : " ") + declared[i];
        entry.push_back(decl + "; " + sw + " = bswap32(" + reg + ");");
        exit.push_back("    " + reg + " = bswap32(" + sw + ");");
        return;  // one register a loop: the shadows' names stay its own
    }
}

// "    reg = rotl(rY, s) & 0x...u;": rY, s and the mask.
struct ScaledMask {
    std::string source;
    uint32_t shift, mask;
};
std::optional<ScaledMask> scaledMask(const std::string& line, const std::string& reg) {
    const std::string head = "    " + reg + " = rotl(";
    if (line.rfind(head, 0) != 0) return std::nullopt;
    const size_t comma = line.find(", ", head.size());
    if (comma == std::string::npos) return std::nullopt;
    const std::string source = line.substr(head.size(), comma - head.size());
    if (gprNumber(source) < 0) return std::nullopt;
    const std::optional<std::pair<uint32_t, uint32_t>> rot = rotation(line, head.size(), source);
    if (!rot || line != fmt("    %s = rotl(%s, %u) & 0x%08Xu;", reg.c_str(), source.c_str(), rot->first, rot->second))
        return std::nullopt;
    return ScaledMask{source, rot->first, rot->second};
}

// In a loop copy (body: the lines after its label, the back edge last), a
// register set by "rX = rotl(rY, s) & M" whose value the rest of the iteration
// only adds to a base in direct accesses (a table index scaled by 2, 4 or 8):
// when M has none of its low s bits, that is (rY & (M >> s)) << s, so the copy
// keeps the unscaled index in a local of its own and the addresses scale it,
// which the host folds into the access (the shift leaves a table CRC's chain).
// rX is not carried from one iteration to the next, so its local goes unused;
// the guest value is made from the index at the back edge's interrupt
// write-back and at the exit, apart from the addresses (scaledIndex).
void scaleTableIndexes(std::vector<std::string>& body, const std::string& id, std::vector<std::string>& entry,
                       std::vector<std::string>& exit) {
    if (!straightBody(body)) return;
    // Whether reg at `at` in line is a term of "(base + reg)" or "(reg + base)", the address of a direct access.
    auto addressTerm = [](const std::string& line, size_t at, const std::string& reg) {
        const size_t open = line.rfind("d(mem, (", at);
        if (open == std::string::npos) return false;
        const size_t from = open + 8, close = line.find(')', from);
        bool direct = false;
        for (const char* fn : {"ld8", "ld16", "ld32", "ld16r", "ld32r", "st8", "st16", "st32", "st16r", "st32r"})
            direct |= open >= std::strlen(fn) && line.compare(open - std::strlen(fn), std::strlen(fn), fn) == 0;
        if (!direct || close == std::string::npos || at >= close) return false;
        const std::string inner = line.substr(from, close - from);
        const size_t plus = inner.find(" + ");
        if (plus == std::string::npos) return false;
        const std::string x = inner.substr(0, plus), y = inner.substr(plus + 3);
        if (x == reg && at == from) return gprNumber(y) >= 0 && y != reg;
        if (y == reg && at == from + plus + 3) return gprNumber(x) >= 0 && x != reg;
        return false;
    };
    for (int n = 0; n < 32; n++) {
        const std::string reg = fmt("r%d", n);
        size_t maskLine = body.size();
        bool ok = true, seen = false;
        for (size_t l = 0; l + 1 < body.size() && ok; l++) {
            const std::vector<size_t> at = occurrences(body[l], reg);
            if (at.empty()) continue;
            const std::vector<std::string> w = assigned(body[l]);
            const bool writes = std::find(w.begin(), w.end(), reg) != w.end();
            if (maskLine == body.size()) {
                // Up to the mask: written before it is read, so no iteration reads the last one's value.
                if (const std::optional<ScaledMask> m = scaledMask(body[l], reg)) {
                    if ((!seen && m->source == reg) || m->shift < 1 || m->shift > 3 || (m->mask & ((1u << m->shift) - 1)) != 0)
                        ok = false;
                    maskLine = l;
                } else if (!seen && (!writes || at.size() != 1)) {
                    ok = false;
                }
                seen = true;
                continue;
            }
            // After it: only the base-plus-index address of a direct access.
            if (writes) ok = false;
            for (size_t a : at) ok = ok && addressTerm(body[l], a, reg);
        }
        if (!ok || maskLine == body.size()) continue;
        // Reads after the mask, and the back edge's only use the write-back.
        const std::string writeBack = fmt("c.r[%d] = %s;", n, reg.c_str());
        std::string& edge = body.back();
        const size_t wb = edge.find(writeBack);
        const std::vector<size_t> edgeAt = occurrences(edge, reg);
        if (edgeAt.size() > 1 || (edgeAt.size() == 1 && (wb == std::string::npos || edgeAt[0] != wb + writeBack.size() - reg.size() - 1)))
            continue;
        bool read = false;
        for (size_t l = maskLine + 1; l + 1 < body.size(); l++) read |= !occurrences(body[l], reg).empty();
        if (!read) continue;

        const ScaledMask m = *scaledMask(body[maskLine], reg);
        const std::string index = fmt("x%d_", n) + id, scaled = fmt("(%s << %u)", index.c_str(), m.shift);
        body[maskLine] = fmt("    %s = %s & 0x%Xu;", index.c_str(), m.source.c_str(), m.mask >> m.shift);
        for (size_t l = maskLine + 1; l + 1 < body.size(); l++)
            for (std::vector<size_t> at = occurrences(body[l], reg); !at.empty(); at = occurrences(body[l], reg))
                body[l].replace(at[0], reg.size(), scaled);
        const std::string value = fmt("scaledIndex(%s, %u)", index.c_str(), m.shift);
        if (wb != std::string::npos) edge.replace(wb, writeBack.size(), fmt("c.r[%d] = %s;", n, value.c_str()));
        entry.push_back("    u32 " + index + ";");
        exit.push_back("    " + reg + " = " + value + ";");
    }
}

// A line of a loop body that goes on only while an unsigned compare's copy of
// x is below (or at most) bound: the back edge "if (COND) { ... goto L; }"
// (L the loop's label, in `jump`), or an exit "if (COND) goto M;" or
// "if (COND) { ... return; }" / "{ ... goto M; }". The copies' names as the
// condition reads them, and whether the bound itself lets the loop go on.
struct ExitTest {
    std::string x, bound;
    bool inclusive;
};
std::optional<ExitTest> exitTest(const std::string& line, const std::string& jump) {
    if (line.rfind("    if (", 0) != 0) return std::nullopt;
    const size_t close = argumentEnd(line, 8);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(line).substr(close);
    const bool back = rest.rfind(") {", 0) == 0 && rest.ends_with(jump + " }");
    const bool exits = rest.find(jump) == std::string_view::npos &&
                       ((rest.rfind(") goto L_", 0) == 0 && rest.size() == 18 && rest.back() == ';') ||
                        (rest.rfind(") {", 0) == 0 && (rest.ends_with(" return; }") ||
                                                       (rest.size() > 19 && rest.substr(rest.size() - 19, 8) == " goto L_" &&
                                                        rest.ends_with("; }")))));
    if (!back && !exits) return std::nullopt;
    std::string cond = line.substr(8, close - 8);
    bool negated = false;
    if (cond.rfind("!(", 0) == 0 && cond.back() == ')') negated = true, cond = cond.substr(2, cond.size() - 3);
    // A bit of a field the compare's copies make: "(u32((cmpu(a, b, so))) & 8u)" is a < b, 4u a > b.
    if (cond.rfind("(u32((cmpu(", 0) == 0 && cond.back() == ')') cond = cond.substr(1, cond.size() - 2);
    if (cond.rfind("u32((cmpu(", 0) == 0 && (cond.ends_with(", so))) & 8u") || cond.ends_with(", so))) & 4u"))) {
        const std::string args = cond.substr(10, cond.size() - 10 - 12);
        const size_t comma = args.find(", ");
        if (comma == std::string::npos) return std::nullopt;
        cond = args.substr(0, comma) + (cond[cond.size() - 2] == '8' ? " < " : " > ") + args.substr(comma + 2);
    }
    // An exit goes on while its condition does not hold.
    negated ^= exits;
    for (const char* op : {" < ", " > "}) {
        const size_t at = cond.find(op);
        if (at == std::string::npos) continue;
        std::string a = cond.substr(0, at), b = cond.substr(at + 3);
        // a < b goes on while a is below b; !(a > b) while a is at most b.
        if (op[1] == '>') std::swap(a, b);
        if (negated) std::swap(a, b);
        return ExitTest{a, b, negated};
    }
    return std::nullopt;
}

// Where directSpan's range ends: the hardware registers (kDirectLimit of ctx.h).
constexpr uint32_t kDirectLimit = 0xCC000000u;

// The most lines a loop copy without polls may run from one entry (iterations times body lines).
constexpr size_t kUnpolledLength = 1024;

struct Access {
    size_t line, at, nameSize;  // where the call's name starts in the line, and its length
    std::string direct;         // the name of the direct form
};

}  // namespace

std::optional<BitsForm> bitsForm(const std::string& line, const std::string& target) {
    const std::string head = "    " + target + " = ";
    if (line.rfind(head, 0) != 0 || line.find(';') != line.size() - 1) return std::nullopt;
    const std::string rhs = line.substr(head.size(), line.size() - head.size() - 1);
    auto operand = [](std::string_view t) { return gprNumber(t) >= 0 || unsignedConst(t); };
    for (const auto& [fn, widest] :
         {std::pair<const char*, uint32_t>{"ld8(mem, ", 0xFFu}, {"ld16(mem, ", 0xFFFFu}, {"ld16r(mem, ", 0xFFFFu}})
        if (rhs.rfind(fn, 0) == 0 && argumentEnd(rhs, std::strlen(fn)) == rhs.size() - 1)
            return BitsForm{BitsForm::Load, {}, widest};
    const size_t amp = rhs.rfind(" & 0x");
    if (const std::optional<uint32_t> mask = amp == std::string::npos ? std::nullopt : unsignedConst(std::string_view(rhs).substr(amp + 3))) {
        const std::string value = rhs.substr(0, amp);
        if (gprNumber(value) >= 0) return BitsForm{BitsForm::Mask, {value}, *mask};
        if (value.rfind("rotl(", 0) != 0 || value.back() != ')') return std::nullopt;
        const size_t comma = value.find(", ");
        if (comma == std::string::npos) return std::nullopt;
        const std::string source = value.substr(5, comma - 5), count = value.substr(comma + 2, value.size() - comma - 3);
        BitsForm f{BitsForm::Mask, {source}, *mask};
        uint32_t n = 0;
        for (char ch : count) {
            if (ch < '0' || ch > '9' || n > 31) {
                f.rotated = true;  // by a register (rlwnm)
                break;
            }
            n = n * 10 + uint32_t(ch - '0');
        }
        if (gprNumber(source) < 0 || count.empty() || (!f.rotated && n > 31)) return std::nullopt;
        if (f.rotated || n == 0) return f;
        if ((*mask & ((1u << n) - 1)) == 0) f.shift = int(n);                       // rY << n
        else if ((*mask & ~(0xFFFFFFFFu >> (32 - n))) == 0) f.shift = -int(32 - n);  // rY >> (32 - n)
        else f.rotated = true;
        return f;
    }
    for (const auto& [op, kind] : {std::pair<const char*, BitsForm::Kind>{" ^ ", BitsForm::Xor}, {" | ", BitsForm::Or},
                                   {" & ", BitsForm::And}}) {
        const size_t at = rhs.find(op);
        if (at == std::string::npos) continue;
        const std::string x = rhs.substr(0, at), y = rhs.substr(at + 3);
        if (!operand(x) || !operand(y)) return std::nullopt;
        return BitsForm{kind, {x, y}};
    }
    return std::nullopt;
}

std::string topText(const Top& top) { return top.value ? fmt("0x%08Xll", *top.value) : top.expr; }

std::optional<Top> bitsTop(const BitsForm& form, const std::vector<std::optional<Top>>& operands) {
    auto lesser = [](const Top& a, const Top& b) {
        if (a.value && b.value) return Top{std::min(*a.value, *b.value), ""};
        return Top{std::nullopt, "minTop(" + topText(a) + ", " + topText(b) + ")"};
    };
    switch (form.kind) {
    case BitsForm::Load: return Top{form.mask, ""};
    case BitsForm::Mask: {
        const Top mask{form.mask, ""};
        if (form.rotated || operands.empty() || !operands[0]) return mask;
        const Top& v = *operands[0];
        if (form.shift == 0) return lesser(mask, v);
        // The operand is below 2^32, so shifted left by at most 31 it fits an s64: past 2^32 the mask bounds it.
        if (v.value) {
            const uint64_t shifted = form.shift > 0 ? uint64_t(*v.value) << form.shift : *v.value >> -form.shift;
            return Top{uint32_t(std::min<uint64_t>(shifted, form.mask)), ""};
        }
        return lesser(mask, Top{std::nullopt, fmt("(%s %s %d)", v.expr.c_str(), form.shift > 0 ? "<<" : ">>", std::abs(form.shift))});
    }
    case BitsForm::Xor:
    case BitsForm::Or: {
        if (operands.size() != 2 || !operands[0] || !operands[1]) return std::nullopt;
        const Top &a = *operands[0], &b = *operands[1];
        if (form.kind == BitsForm::Or && form.operands[0] == form.operands[1]) return a;  // a move
        // An operand that may have bit 31 set leaves every bit possible: said as the constant, which no
        // entry test passes, it keeps only this access checked, where a term computed at entry would
        // always fail the test and keep the loop's copy from running at all.
        if ((a.value && *a.value >= 0x80000000u) || (b.value && *b.value >= 0x80000000u)) return Top{0xFFFFFFFFu, ""};
        if (a.value && b.value) {
            const uint32_t v = std::max(*a.value, *b.value);
            return Top{v ? 0xFFFFFFFFu >> std::countl_zero(v) : 0u, ""};
        }
        return Top{std::nullopt, "bitTop(" + topText(a) + ", " + topText(b) + ")"};
    }
    case BitsForm::And:
        if (operands.size() != 2 || (!operands[0] && !operands[1])) return std::nullopt;
        if (!operands[0] || !operands[1]) return operands[0] ? operands[0] : operands[1];
        return lesser(*operands[0], *operands[1]);
    }
    return std::nullopt;
}

namespace {

// A loop a copy may be made of: a label, and the first line after it that
// jumps back to it, with no label between (so nothing enters it elsewhere).
struct LoopShape {
    size_t label, back;  // the label line and the back edge
    std::string jump;    // "goto L_XXXXXXXX;"
    bool counted;        // by CTR: "ctr = ctr - 1;" right before the back edge, taken only while ctr is not 0
};

std::optional<LoopShape> loopAt(const std::vector<std::string>& lines, size_t i) {
    const std::string& head = lines[i];
    if (head.size() != 12 || head.rfind("L_", 0) != 0 || !head.ends_with(":;")) return std::nullopt;
    const std::string name = head.substr(0, 10), jump = "goto " + name + ";";
    size_t back = i + 1;
    while (back < lines.size() && lines[back].find(jump) == std::string::npos && lines[back].rfind("L_", 0) != 0) back++;
    if (back >= lines.size() || back < i + 2 || lines[back].find(jump) == std::string::npos) return std::nullopt;
    const std::string& edge = lines[back];
    if (!edge.ends_with(jump + " }")) return std::nullopt;
    const bool counted = edge.rfind("    if (ctr != 0", 0) == 0 && lines[back - 1] == "    ctr = ctr - 1;" &&
                         (edge.compare(16, 2, ") ") == 0 || edge.compare(16, 4, " && ") == 0);
    return LoopShape{i, back, jump, counted};
}

// What a loop's body does to each register: never written, stepped once by a
// constant, or anything.
struct RegisterSteps {
    std::map<std::string, int> writes;
    std::map<std::string, uint32_t> steps;
    std::map<std::string, size_t> stepLine;
    // The step of r an iteration: 0 when the body never writes it, none when it
    // writes it otherwise than by one constant step.
    std::optional<uint32_t> of(const std::string& r) const {
        const auto w = writes.find(r);
        if (w == writes.end()) return 0u;
        if (w->second == 1 && steps.count(r)) return steps.at(r);
        return std::nullopt;
    }
};

// None where a loop counted by CTR writes ctr elsewhere than right before its back edge.
std::optional<RegisterSteps> registerSteps(const std::vector<std::string>& lines, const LoopShape& loop) {
    RegisterSteps st;
    for (size_t l = loop.label + 1; l <= loop.back; l++) {
        for (const std::string& r : assigned(lines[l])) {
            if (r == "ctr") {
                if (loop.counted && l != loop.back - 1) return std::nullopt;
                continue;
            }
            st.writes[r]++;
            if (std::optional<uint32_t> s = inductionStep(lines[l], r)) st.steps[r] = *s, st.stepLine[r] = l;
            else st.writes[r] += 2;
        }
    }
    return st;
}

// The register whose test bounds a loop not counted by CTR, its bound (a
// constant or an unchanged register) and its step.
struct TestedRegister {
    std::string reg, bound;
    uint32_t step = 0;
};

// Not counted by CTR: the loop goes on only while a register stepped up by s is below an unchanged
// bound B (unsigned), as a compare copied it for the back edge or an exit. The copy the test reads
// is the last before it in the iteration, or else the last of the iteration before. Either way
// the iteration after next runs only if the copy passed, so the register never passes
// max(entry, B) + 3s, and does not wrap while that lies below 2^32: its values in the loop lie in
// entry..max(entry, B) + 3s.
std::optional<TestedRegister> testedRegister(const std::vector<std::string>& lines, const LoopShape& loop,
                                             const RegisterSteps& steps) {
    const size_t i = loop.label, back = loop.back;
    for (size_t e = i + 1; e <= back; e++) {
        const std::optional<ExitTest> test = exitTest(lines[e], loop.jump);
        if (!test) continue;
        const std::string field = test->x.substr(0, 2);
        const bool boundIsCopy = test->bound.size() == 3 && test->bound.compare(0, 2, field) == 0;
        if (test->x.size() != 3 || field[0] != 'k' || (!boundIsCopy && !unsignedConst(test->bound))) continue;
        auto copies = [&](size_t l) {
            return lines[l].find(field + "a = ") != std::string::npos || lines[l].find(field + "b = ") != std::string::npos;
        };
        if (copies(e)) continue;
        size_t c = e - 1;
        while (c > i && !copies(c)) c--;
        if (c == i)
            for (c = back - 1; c > e && !copies(c); c--) {}
        if (c == i || c == e || lines[c].rfind("    " + field + "a = ", 0) != 0) continue;
        auto copyOf = [&](const std::string& k) -> std::string {
            const size_t at = lines[c].find(k + " = ");
            if (at == std::string::npos) return {};
            const size_t semi = lines[c].find(';', at);
            return lines[c].substr(at + k.size() + 3, semi - at - k.size() - 3);
        };
        const std::string copyX = copyOf(test->x), copyBound = boundIsCopy ? copyOf(test->bound) : test->bound;
        const std::optional<uint32_t> sx = gprNumber(copyX) >= 0 ? steps.of(copyX) : std::nullopt;
        const std::optional<uint32_t> constBound = unsignedConst(copyBound);
        const std::optional<uint32_t> sb = gprNumber(copyBound) >= 0 ? steps.of(copyBound) : std::nullopt;
        if (!sx || *sx == 0 || *sx >= 0x10000u || (!constBound && sb != 0u)) continue;
        return TestedRegister{copyX, constBound ? fmt("0x%08Xu", *constBound) : copyBound, *sx};
    }
    return std::nullopt;
}

// What a candidate loop's entry test may know of its registers at each line of
// its body.
struct LoopRanges {
    const std::vector<std::string>& lines;
    const LoopShape& loop;
    const RegisterSteps& steps;
    const TestedRegister& tested;  // empty for a loop counted by CTR

    // The line of the last write of r before line l in the iteration. Line l may write r only as the
    // target of its one statement, after reading the address.
    std::optional<size_t> lastWrite(const std::string& r, size_t l) const {
        const std::vector<std::string> own = assigned(lines[l]);
        if (std::find(own.begin(), own.end(), r) != own.end() &&
            (lines[l].rfind("    " + r + " = ", 0) != 0 || lines[l].find(';') != lines[l].size() - 1))
            return std::nullopt;
        for (size_t d = l - 1; d > loop.label; d--) {
            const std::vector<std::string> w = assigned(lines[d]);
            if (std::find(w.begin(), w.end(), r) != w.end()) return d;
        }
        return std::nullopt;
    }

    // The greatest value of r at line l over the loop, as its entry test computes it: of an unchanged
    // register its value; of one stepped by s, the greatest of its values in the iterations (at most
    // ctr; of the tested register of a loop not counted, max(entry, B) + 3s, as above); of one whose
    // last write before line l in the iteration is a bits form, what its operands allow there.
    std::optional<Top> topAt(const std::string& r, size_t l, int depth) const {
        if (const std::optional<uint32_t> v = unsignedConst(r)) return Top{*v, ""};
        if (const std::optional<uint32_t> s = steps.of(r)) {
            if (*s == 0) return Top{std::nullopt, "s64(" + r + ")"};
            if (!loop.counted)
                return r == tested.reg ? std::optional<Top>(Top{std::nullopt, fmt("s64(%s > %s ? %s : %s) + %lldll", r.c_str(),
                                                                                 tested.bound.c_str(), r.c_str(),
                                                                                 tested.bound.c_str(), 3ll * tested.step)})
                                       : std::nullopt;
            // Read after its step in the iteration, it has stepped once more.
            const std::string first = "s64(" + r + ")" + (steps.stepLine.at(r) < l ? fmt(" + s64(s32(0x%08Xu))", *s) : "");
            return Top{std::nullopt, fmt("stepTop(%s, s64(s32(0x%08Xu)), ctr - 1u)", first.c_str(), *s)};
        }
        const std::optional<size_t> d = depth < 8 ? lastWrite(r, l) : std::nullopt;
        const std::optional<BitsForm> f = d ? bitsForm(lines[*d], r) : std::nullopt;
        if (!f) return std::nullopt;
        std::vector<std::optional<Top>> operands;
        for (const std::string& o : f->operands) operands.push_back(topAt(o, *d, depth + 1));
        return bitsTop(*f, operands);
    }

    // A register whose last write before line l in the iteration is "rX = Y + Z;" of registers and
    // constants other than itself: those terms, and that line. Its value is then theirs where it was
    // written, which the range of a stepped or unchanged term covers wherever in the iteration that
    // was, and a term its bits bound has the range it has there.
    std::optional<std::pair<std::vector<std::string>, size_t>> derivedAt(const std::string& r, size_t l) const {
        const std::optional<size_t> d = lastWrite(r, l);
        if (!d) return std::nullopt;
        const std::string head = "    " + r + " = ";
        const std::string& line = lines[*d];
        if (line.rfind(head, 0) != 0 || line.find(';') != line.size() - 1) return std::nullopt;
        const std::string rhs = line.substr(head.size(), line.size() - head.size() - 1);
        const size_t plus = rhs.find(" + ");
        if (plus == std::string::npos) return std::nullopt;
        std::vector<std::string> terms = {rhs.substr(0, plus), rhs.substr(plus + 3)};
        for (const std::string& t : terms) {
            uint32_t v = 0;
            if (t == r || (gprNumber(t) < 0 && !hexConst(t, v) && t != "0u")) return std::nullopt;
        }
        return std::make_pair(terms, *d);
    }
};

// The range an access's address spans over the loop, as its entry test takes
// it: the stepped and unchanged terms ("s64(rX) + " each), the displacement,
// and the rest of the directSpan call (the step and count, or a bounded term's Top).
struct AddressRange {
    std::string first;
    uint32_t disp;
    std::string rest;
};

// None where the entry cannot know the range of the address (a text "(X + Y)")
// read at line l.
std::optional<AddressRange> addressRange(const LoopRanges& ranges, const std::string& addr, size_t l) {
    if (addr.size() < 7 || addr.front() != '(' || addr.back() != ')') return std::nullopt;
    const std::string body = addr.substr(1, addr.size() - 2);
    const size_t plus = body.find(" + ");
    if (plus == std::string::npos) return std::nullopt;
    const bool counted = ranges.loop.counted;
    // The terms, each with the line where it is read.
    std::vector<std::pair<std::string, size_t>> terms = {{body.substr(0, plus), l}, {body.substr(plus + 3), l}};
    std::string first;
    uint32_t disp = 0, step = 0;
    std::optional<Top> span;  // a term's range its bits bound: 0 to that
    int inductions = 0;
    bool known = true;
    for (size_t k = 0; k < terms.size(); k++) {
        const auto [t, at] = terms[k];
        uint32_t v = 0;
        if (t == "0u") continue;
        if (hexConst(t, v)) {
            disp += v;
        } else if (std::optional<Top> m = !ranges.steps.of(t) ? ranges.topAt(t, at, 0) : std::nullopt; m && !span) {
            span = m;
        } else if (gprNumber(t) >= 0) {
            const std::optional<uint32_t> s = ranges.steps.of(t);
            if (s) {
                if (*s != 0) step = *s, inductions++;
                first += "s64(" + t + ") + ";
            } else if (const auto parts = ranges.derivedAt(t, at); parts && terms.size() < 4) {
                for (const std::string& p : parts->first)
                    if (gprNumber(p) < 0 || ranges.steps.of(p) || (!span && ranges.topAt(p, parts->second, 0)))
                        terms.push_back({p, parts->second});
                    else known = false;
            } else {
                known = false;
            }
        } else {
            known = false;
        }
    }
    // A span no entry test passes leaves the access as it was, and the others their copy.
    if (span && span->value && *span->value >= kDirectLimit) known = false;
    if (!known || inductions > 1 || (span && inductions != 0)) return std::nullopt;
    const TestedRegister& tested = ranges.tested;
    // Not counted: the one stepped term must be the tested register.
    if (!counted && inductions == 1 && first.find("s64(" + tested.reg + ")") == std::string::npos) return std::nullopt;
    // A term its bits bound: the range is the other term plus 0 to its Top.
    std::string rest;
    if (span) rest = ", " + topText(*span) + ", 1u)";
    else if (counted) rest = fmt(", s64(s32(0x%08Xu)), ctr)", step);
    else if (step == 0) rest = ", 0ll, 1u)";
    else rest = fmt(", s64(%s > %s ? %s : %s) - s64(%s) + %lldll, 1u)", tested.reg.c_str(), tested.bound.c_str(),
                    tested.reg.c_str(), tested.bound.c_str(), tested.reg.c_str(), 3ll * tested.step);
    return AddressRange{first, disp, rest};
}

// The accesses of a loop's body that its copy makes direct, and the ranges
// its entry tests for them.
struct DirectAccesses {
    std::vector<Access> accesses;
    std::vector<std::string> spans;  // directSpan calls, sorted, each once
    bool stores = false;
};

DirectAccesses directAccesses(const LoopRanges& ranges) {
    DirectAccesses direct;
    // The ranges to test: of the accesses through the same terms stepped alike, only those of the
    // least and the greatest displacement (an unrolled body's), as the others lie between.
    std::map<std::pair<std::string, std::string>, std::pair<int32_t, int32_t>> spanEnds;
    auto addSpan = [&](const std::string& first, uint32_t disp, const std::string& rest) {
        std::vector<std::string> terms;
        for (size_t from = 0, to; (to = first.find(" + ", from)) != std::string::npos; from = to + 3)
            terms.push_back(first.substr(from, to - from + 3));
        std::sort(terms.begin(), terms.end());
        std::string sorted;
        for (const std::string& t : terms) sorted += t;
        const auto [it, fresh] = spanEnds.try_emplace({sorted, rest}, int32_t(disp), int32_t(disp));
        if (!fresh) it->second = {std::min(it->second.first, int32_t(disp)), std::max(it->second.second, int32_t(disp))};
    };
    for (size_t l = ranges.loop.label + 1; l < ranges.loop.back; l++) {
        const std::string& line = ranges.lines[l];
        for (const MemAccessText& m : memAccessesOf(line)) {
            const std::optional<AddressRange> range = addressRange(ranges, m.addr, l);
            if (!range) continue;
            addSpan(range->first, range->disp, range->rest);
            direct.stores |= line[m.at] == 's';
            direct.accesses.push_back({l, m.at, m.nameSize, line.substr(m.at, m.nameSize) + "d"});
        }
    }
    for (const auto& [key, ends] : spanEnds)
        for (int32_t disp : {ends.first, ends.second})
            direct.spans.push_back(fmt("directSpan(%ss64(s32(0x%08Xu))", key.first.c_str(), uint32_t(disp)) + key.second);
    std::sort(direct.spans.begin(), direct.spans.end());
    direct.spans.erase(std::unique(direct.spans.begin(), direct.spans.end()), direct.spans.end());
    return direct;
}

// A loop that gets a copy with direct accesses, and the test at its label that chooses the copy.
struct VersionedLoop {
    size_t label, back;  // the label line and the back edge
    std::string cond;
    std::vector<Access> accesses;
    bool counted;  // by CTR
};

// The loop at line i when it qualifies for a direct copy (counted, or bounded by its
// tested register) and has accesses whose ranges its entry can test.
std::optional<VersionedLoop> versionedLoopAt(const std::vector<std::string>& lines, size_t i) {
    const std::optional<LoopShape> loop = loopAt(lines, i);
    if (!loop) return std::nullopt;
    const std::optional<RegisterSteps> steps = registerSteps(lines, *loop);
    if (!steps) return std::nullopt;
    TestedRegister tested;
    if (!loop->counted) {
        const std::optional<TestedRegister> t = testedRegister(lines, *loop, *steps);
        if (!t) return std::nullopt;
        tested = *t;
    }
    DirectAccesses direct = directAccesses(LoopRanges{lines, *loop, *steps, tested});
    if (direct.accesses.empty()) return std::nullopt;
    std::string cond = loop->counted ? "ctr != 0u"
                                     : fmt("s64(%s > %s ? %s : %s) + %lldll < 0x100000000ll", tested.reg.c_str(),
                                           tested.bound.c_str(), tested.reg.c_str(), tested.bound.c_str(), 3ll * tested.step);
    if (direct.stores) cond += " && wlim == kDirectLimit";
    for (const std::string& s : direct.spans) cond += " && " + s;
    return VersionedLoop{loop->label, loop->back, std::move(cond), std::move(direct.accesses), loop->counted};
}

// The loop's body from its label on with its proven accesses in their direct
// forms, the back edge going to the copy's own label F_.
std::vector<std::string> directCopy(const std::vector<std::string>& lines, const VersionedLoop& loop, const std::string& id) {
    const std::string jump = "goto L_" + id + ";";
    std::vector<std::string> copy;
    size_t a = 0;
    for (size_t l = loop.label + 1; l <= loop.back; l++) {
        std::string line = lines[l];
        // Rewrite this line's proven accesses from the last, so that earlier positions hold.
        size_t last = a;
        while (last < loop.accesses.size() && loop.accesses[last].line == l) last++;
        std::vector<Access> here(loop.accesses.begin() + long(a), loop.accesses.begin() + long(last));
        a = last;
        std::sort(here.begin(), here.end(), [](const Access& x, const Access& y) { return x.at > y.at; });
        for (const Access& acc : here) {
            const size_t args = line.find('(', acc.at) + 1;
            std::string rest = line.substr(args);
            // The direct stores take no limit: drop "wlim, ".
            if (acc.direct[0] == 's' && rest.rfind("mem, wlim, ", 0) == 0) rest = "mem, " + rest.substr(11);
            line = line.substr(0, acc.at) + acc.direct + "(" + rest;
        }
        if (l == loop.back) line.replace(line.rfind(jump), jump.size(), "goto F_" + id + ";");
        copy.push_back(std::move(line));
    }
    return copy;
}

// Appends a loop's versions after its label: the entry test, the direct copy
// (and an unpolled one), then the loop as it was, all leaving to N_.
void appendVersions(const std::vector<std::string>& lines, const VersionedLoop& loop, std::vector<std::string>& out) {
    const std::string id = lines[loop.label].substr(2, 8);
    const std::string jump = "goto L_" + id + ";";
    out.push_back("    if (!(" + loop.cond + ")) goto S_" + id + ";");
    std::vector<std::string> copy = directCopy(lines, loop, id);
    std::vector<std::string> entry, exit;
    keepLoadedWordsSwapped(copy, id, entry, exit);
    scaleTableIndexes(copy, id, entry, exit);
    out.insert(out.end(), entry.begin(), entry.end());
    // A loop counted by CTR with a straight body, entered with a small count, is straight code
    // of a bounded length, which polls no more than any other straight code does: a copy of it
    // whose back edge has no poll, so the registers the poll would hand the context need not
    // stay live across it. The code around it polls. A count of 0 runs 2^32 times: polled.
    const std::string& edge = copy.back();
    const size_t condEnd = argumentEnd(edge, 8);
    const bool unpolled = loop.counted && straightBody(copy) && condEnd != std::string::npos;
    if (unpolled)
        out.push_back(fmt("    if (ctr - 1u < %zuu) goto U_%s;", std::max<size_t>(1, kUnpolledLength / copy.size()), id.c_str()));
    out.push_back("F_" + id + ":;");
    out.insert(out.end(), copy.begin(), copy.end());
    out.insert(out.end(), exit.begin(), exit.end());
    out.push_back("    goto N_" + id + ";");
    if (unpolled) {
        out.push_back("U_" + id + ":;");
        out.insert(out.end(), copy.begin(), copy.end() - 1);
        out.push_back("    if (" + edge.substr(8, condEnd - 8) + ") goto U_" + id + ";");
        out.insert(out.end(), exit.begin(), exit.end());
        out.push_back("    goto N_" + id + ";");
    }
    out.push_back("S_" + id + ":;");
    for (size_t l = loop.label + 1; l <= loop.back; l++) {
        std::string line = lines[l];
        if (l == loop.back) line.replace(line.rfind(jump), jump.size(), "goto S_" + id + ";");
        out.push_back(std::move(line));
    }
    out.push_back("N_" + id + ":;");
}

// A label whose only jump was the back edge now has none: it goes.
void dropUnjumpedLoopLabels(const std::vector<std::string>& lines, const std::vector<VersionedLoop>& loops,
                            std::vector<std::string>& out) {
    std::vector<std::string> unused;
    for (const VersionedLoop& loop : loops) {
        const std::string jump = "goto " + lines[loop.label].substr(0, 10) + ";";
        if (std::none_of(out.begin(), out.end(), [&](const std::string& l) { return l.find(jump) != std::string::npos; }))
            unused.push_back(lines[loop.label]);
    }
    std::erase_if(out, [&](const std::string& line) { return std::find(unused.begin(), unused.end(), line) != unused.end(); });
}

}  // namespace

void versionCountedLoops(std::vector<std::string>& lines) {
    std::vector<VersionedLoop> loops;
    for (size_t i = 0; i < lines.size(); i++)
        if (std::optional<VersionedLoop> loop = versionedLoopAt(lines, i)) {
            i = loop->back;
            loops.push_back(std::move(*loop));
        }
    if (loops.empty()) return;

    std::vector<std::string> out;
    out.reserve(lines.size() * 2);
    size_t next = 0;
    for (const VersionedLoop& loop : loops) {
        out.insert(out.end(), lines.begin() + long(next), lines.begin() + long(loop.label) + 1);
        appendVersions(lines, loop, out);
        next = loop.back + 1;
    }
    out.insert(out.end(), lines.begin() + long(next), lines.end());
    dropUnjumpedLoopLabels(lines, loops, out);
    lines = std::move(out);
}

namespace {

// A jump with the interrupt poll, as the emitter writes it:
// "{ if (irqWaiting(g_irqPending, c)) { ... pollIrq(c); } goto L_XXXXXXXX; }".
struct PolledJump {
    size_t from, to;  // the braces' span in the line
    std::string label;
};

std::optional<PolledJump> polledJump(const std::string& line) {
    const std::string head = std::string("{ ") + kPollTest + " { ", tail = " pollIrq(c); } goto L_";
    const size_t from = line.find(head);
    if (from == std::string::npos) return std::nullopt;
    const size_t t = line.find(tail, from);
    if (t == std::string::npos) return std::nullopt;
    const size_t label = t + tail.size() - 2;
    if (line.compare(label + 10, 3, "; }") != 0) return std::nullopt;
    return PolledJump{from, label + 13, line.substr(label, 10)};
}

// The most times per entry a loop may run and still lose its poll.
constexpr uint32_t kMaxRuns = 256;

// A polled jump: its line and its target label's line.
struct Edge {
    size_t from, to;
};
size_t lo(const Edge& e) { return std::min(e.from, e.to); }
size_t hi(const Edge& e) { return std::max(e.from, e.to); }

// Whether the body's control flow is one the pass follows: no switch, patch
// switch or else, whose lines it does not model.
bool plainFlow(const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
        if (l.find("switch (") != std::string::npos || l.find("g_patches") != std::string::npos ||
            l.find("} else") != std::string::npos)
            return false;
    return true;
}

// The lines of a body as a graph: the successors of each line (more than it
// may have is safe: it only adds cycles), its predecessors and the polled edges.
struct LineGraph {
    std::map<std::string, size_t> labelAt;  // by label ("L_XXXXXXXX")
    std::vector<std::vector<size_t>> succ, pred;
    std::vector<Edge> polled;
};

// None where a jump goes to a label the body does not have.
std::optional<LineGraph> lineGraph(const std::vector<std::string>& lines) {
    const size_t n = lines.size();
    LineGraph g;
    for (size_t i = 0; i < n; i++)
        if (isBlockLabel(lines[i])) g.labelAt[lines[i].substr(0, 10)] = i;
    g.succ.resize(n);
    g.pred.resize(n);
    for (size_t i = 0; i < n; i++) {
        const std::string& l = lines[i];
        for (size_t at = l.find("goto L_"); at != std::string::npos; at = l.find("goto L_", at + 1)) {
            const auto t = g.labelAt.find(l.substr(at + 5, 10));
            if (t == g.labelAt.end()) return std::nullopt;
            g.succ[i].push_back(t->second);
        }
        const std::optional<PolledJump> pj = polledJump(l);
        if (pj) g.polled.push_back({i, g.labelAt.at(pj->label)});
        const bool ends = (l.rfind("    goto L_", 0) == 0 && l.size() == 20) || (pj && pj->from == 4 && pj->to == l.size()) ||
                          (l.rfind("    { ", 0) == 0 && l.ends_with(" return; }"));
        if (!ends && i + 1 < n) g.succ[i].push_back(i + 1);
    }
    for (size_t i = 0; i < n; i++)
        for (size_t s : g.succ[i]) g.pred[s].push_back(i);
    return g;
}

// The polled edges, shortest first, equal lengths in their order (the index breaks ties, as a
// stable sort would): an inner loop is tried before the loops around it.
std::vector<size_t> shortestFirst(const std::vector<Edge>& polled) {
    std::vector<size_t> order(polled.size());
    for (size_t k = 0; k < order.size(); k++) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const size_t la = hi(polled[a]) - lo(polled[a]), lb = hi(polled[b]) - lo(polled[b]);
        return la != lb ? la < lb : a < b;
    });
    return order;
}

// The loop around one polled edge: its lines, and the polled edges of the loops enclosing it
// (longer edges spanning it), which are cut.
struct LoopLines {
    std::vector<bool> in, cut;
};

// The lines reachable from the edge's target that reach its source, neither way through a cut
// edge: the strongly connected part around the back edge.
LoopLines loopAround(const LineGraph& g, const Edge& edge) {
    const size_t n = g.succ.size();
    const std::vector<Edge>& polled = g.polled;
    LoopLines loop;
    loop.cut.resize(polled.size());
    for (size_t f = 0; f < polled.size(); f++)
        loop.cut[f] = lo(polled[f]) <= lo(edge) && hi(polled[f]) >= hi(edge) && hi(polled[f]) - lo(polled[f]) > hi(edge) - lo(edge);
    auto isCut = [&](size_t from, size_t to) {
        for (size_t f = 0; f < polled.size(); f++)
            if (loop.cut[f] && polled[f].from == from && polled[f].to == to) return true;
        return false;
    };
    auto reach = [&](size_t start, const std::vector<std::vector<size_t>>& adj, bool forward) {
        std::vector<bool> seen(n);
        std::vector<size_t> work = {start};
        seen[start] = true;
        while (!work.empty()) {
            const size_t v = work.back();
            work.pop_back();
            for (size_t w : adj[v]) {
                if ((forward ? isCut(v, w) : isCut(w, v)) || seen[w]) continue;
                seen[w] = true;
                work.push_back(w);
            }
        }
        return seen;
    };
    const std::vector<bool> fwd = reach(edge.to, g.succ, true), bwd = reach(edge.from, g.pred, false);
    loop.in.resize(n);
    for (size_t v = 0; v < n; v++) loop.in[v] = fwd[v] && bwd[v];
    return loop;
}

// The counter candidates: registers some line of the loop adds 1 to.
std::set<std::string> counterCandidates(const std::vector<std::string>& lines, const std::vector<bool>& in) {
    std::set<std::string> counters;
    for (size_t v = 0; v < lines.size(); v++) {
        if (!in[v] || lines[v].rfind("    r", 0) != 0) continue;
        const size_t eq = lines[v].find(" = ");
        if (eq == std::string::npos) continue;
        const std::string r = lines[v].substr(4, eq - 4);
        if (gprNumber(r) >= 0 && lines[v] == "    " + r + " = " + r + " + 0x00000001u;") counters.insert(r);
    }
    return counters;
}

// The loop's lines that add 1 to r, or none where another line of it writes r.
std::optional<std::vector<bool>> onlyIncrements(const std::vector<std::string>& lines, const std::vector<bool>& in,
                                                const std::string& r) {
    const std::string inc = "    " + r + " = " + r + " + 0x00000001u;";
    std::vector<bool> isInc(lines.size());
    for (size_t v = 0; v < lines.size(); v++) {
        if (!in[v]) continue;
        const std::vector<std::string> w = assigned(lines[v]);
        if (std::find(w.begin(), w.end(), r) == w.end()) continue;
        if (lines[v] != inc) return std::nullopt;
        isInc[v] = true;
    }
    return isInc;
}

// After each addition, on the straight line: the copy of R a compare takes, then the test that
// leaves when it is K. K, the same after every addition, or none.
std::optional<uint32_t> exitLimit(const std::vector<std::string>& lines, const LineGraph& g, const std::vector<bool>& in,
                                  const std::vector<bool>& isInc, const std::string& r) {
    const size_t n = lines.size();
    std::optional<uint32_t> limit;
    for (size_t v = 0; v < n; v++) {
        if (!isInc[v]) continue;
        std::string copy = r;
        size_t t = v + 1;
        for (; t < n; t++) {
            const std::string& l = lines[t];
            if (isBlockLabel(l) || l.find("return") != std::string::npos) return std::nullopt;
            if (l.find("goto ") != std::string::npos) break;
            const std::vector<std::string> w = assigned(l);
            if (std::find(w.begin(), w.end(), r) != w.end()) return std::nullopt;
            if (l.size() > 13 && l.compare(4, 1, "k") == 0 && l.compare(7, 3 + r.size() + 1, " = " + r + ";") == 0)
                copy = l.substr(4, 3);
            else if (copy != r && l.find(copy + " = ") != std::string::npos)
                return std::nullopt;
        }
        if (t >= n) return std::nullopt;
        const std::string& l = lines[t];
        if (l.find("goto ") != l.rfind("goto ")) return std::nullopt;
        const std::string leaves = "    if (" + copy + " == ", stays = "    if (!(" + copy + " == ";
        const bool a = l.rfind(leaves, 0) == 0, b = l.rfind(stays, 0) == 0;
        const size_t kAt = a ? leaves.size() : stays.size(), close = l.find(')', kAt);
        const std::optional<uint32_t> k =
            (a || b) && close != std::string::npos ? unsignedConst(std::string_view(l).substr(kAt, close - kAt)) : std::nullopt;
        if (!k) return std::nullopt;
        const std::string after = l.substr(close);
        const size_t target = g.labelAt.at(l.substr(l.find("goto ") + 5, 10));
        const bool ok = a ? after.rfind(") goto L_", 0) == 0 && !in[target]
                          : after.rfind(")) ", 0) == 0 && in[target] && (t + 1 >= n || !in[t + 1]);
        if (!ok || (limit && *limit != *k)) return std::nullopt;
        limit = *k;
    }
    return limit;
}

// Whether every entry of the loop sets r to a constant below limit on the straight line before it.
bool entriesStartBelow(const std::vector<std::string>& lines, const LineGraph& g, const std::vector<bool>& in,
                       const std::string& r, uint32_t limit) {
    for (size_t v = 0; v < lines.size(); v++) {
        if (!in[v]) continue;
        for (size_t u : g.pred[v]) {
            if (in[u]) continue;
            bool set = false;
            for (size_t j = u + 1; j-- > 0 && !set;) {
                const std::vector<std::string> w = assigned(lines[j]);
                if (std::find(w.begin(), w.end(), r) != w.end()) {
                    const std::string li = "    " + r + " = 0u + ";
                    uint32_t c0 = 0;
                    set = lines[j].rfind(li, 0) == 0 && lines[j].size() == li.size() + 12 &&
                          hexConst(std::string_view(lines[j]).substr(li.size(), 11), c0) && c0 < limit;
                    if (!set) return false;
                } else if (isBlockLabel(lines[j]) || j == 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The polled edges inside the loop that keep their polls: those whose cycles can miss the addition,
// and those an earlier loop kept. Already dropped edges stay dropped. An enclosing loop's cut edge
// with both ends inside is one of the loop's own: every round through it stays inside, where the
// counter is never set again, so one whose rounds all pass the addition runs at most K times too.
std::vector<bool> keptPolls(const LineGraph& g, const LoopLines& loop, const std::vector<bool>& isInc,
                            const std::vector<bool>& dropped, const std::vector<bool>& keep) {
    const std::vector<Edge>& polled = g.polled;
    std::vector<bool> kept(polled.size());
    for (size_t f = 0; f < polled.size(); f++) {
        if (!loop.in[polled[f].from] || !loop.in[polled[f].to] || dropped[f]) continue;
        // Can the target reach the source without an addition?
        std::vector<bool> seen(g.succ.size());
        std::vector<size_t> work = {polled[f].to};
        seen[polled[f].to] = !isInc[polled[f].to];
        bool loops = false;
        while (!work.empty() && seen[polled[f].to]) {
            const size_t v = work.back();
            work.pop_back();
            if (v == polled[f].from) loops = true;
            for (size_t w : g.succ[v])
                if (loop.in[w] && !isInc[w] && !seen[w]) seen[w] = true, work.push_back(w);
        }
        kept[f] = loops || keep[f];
    }
    return kept;
}

// Whether the loop, without its kept polled edges and its additions, still has a cycle: one that
// would run unbounded without a poll.
bool cycleWithoutPoll(const LineGraph& g, const std::vector<bool>& in, const std::vector<bool>& isInc,
                      const std::vector<bool>& kept) {
    const size_t n = g.succ.size();
    auto keptEdge = [&](size_t from, size_t to) {
        for (size_t f = 0; f < g.polled.size(); f++)
            if (kept[f] && g.polled[f].from == from && g.polled[f].to == to) return true;
        return false;
    };
    // Colouring depth-first search.
    std::vector<uint8_t> colour(n);
    std::function<bool(size_t)> cyclic = [&](size_t v) {
        colour[v] = 1;
        for (size_t w : g.succ[v]) {
            if (!in[w] || isInc[w] || keptEdge(v, w)) continue;
            if (colour[w] == 1 || (colour[w] == 0 && cyclic(w))) return true;
        }
        colour[v] = 2;
        return false;
    };
    for (size_t v = 0; v < n; v++)
        if (in[v] && !isInc[v] && colour[v] == 0 && cyclic(v)) return true;
    return false;
}

// A counter that bounds the loop around one polled edge: the register, its additions, and K.
struct Counter {
    std::string reg;
    std::vector<bool> increments;
    uint32_t limit;
};

// Register r as the counter of the loop, when it bounds the runs of every entry by at most kMaxRuns.
std::optional<Counter> boundingCounter(const std::vector<std::string>& lines, const LineGraph& g, const LoopLines& loop,
                                       const std::string& r) {
    std::optional<std::vector<bool>> isInc = onlyIncrements(lines, loop.in, r);
    if (!isInc) return std::nullopt;
    const std::optional<uint32_t> limit = exitLimit(lines, g, loop.in, *isInc, r);
    if (!limit || *limit > kMaxRuns || !entriesStartBelow(lines, g, loop.in, r, *limit)) return std::nullopt;
    return Counter{r, std::move(*isInc), *limit};
}

// The body with the dropped edges' polls taken off their jumps.
void removeDroppedPolls(std::vector<std::string>& lines, const std::vector<Edge>& polled, const std::vector<bool>& dropped) {
    for (size_t f = 0; f < polled.size(); f++) {
        if (!dropped[f]) continue;
        std::string& l = lines[polled[f].from];
        const PolledJump pj = *polledJump(l);
        l.replace(pj.from, pj.to - pj.from, "{ goto " + pj.label + "; }");
    }
}

// The loops' lines as they lie once the assumptions (sorted, by the line they follow, of the n
// lines there were) are in: an assumption belongs to its label's loop.
void shiftPastAssumptions(std::vector<BoundedLoop>& loops, const std::vector<std::pair<size_t, std::string>>& assumes,
                          size_t n) {
    for (BoundedLoop& loop : loops) {
        std::vector<bool> in, inc;
        size_t k = 0;
        for (size_t v = 0; v < n; v++) {
            in.push_back(loop.in[v]);
            inc.push_back(loop.increments[v]);
            for (; k < assumes.size() && assumes[k].first == v; k++) {
                in.push_back(loop.in[v]);
                inc.push_back(false);
            }
        }
        loop.in = std::move(in);
        loop.increments = std::move(inc);
    }
}

}  // namespace

// A poll at a back edge lets interrupts in while a loop runs. A loop that runs
// a bounded number of times per entry needs none of its own: the code around it
// polls. Such a loop here is counted by a register R: inside it R is written
// only by adding 1, each addition is followed on the straight line by a test
// that leaves the loop when R reaches a constant K, every entry sets R to a
// constant below K on the straight line before it, and every cycle of the loop
// that keeps no poll passes an addition. It then runs at most K times per
// entry. The loop is the strongly connected part around the back edge, with the
// polled edges of enclosing loops (jumps spanning more code) cut; those with an
// end outside it keep their polls, as each entry sets R again.
void dropBoundedLoopPolls(std::vector<std::string>& lines, std::vector<BoundedLoop>* found) {
    const size_t n = lines.size();
    if (!plainFlow(lines)) return;
    const std::optional<LineGraph> graph = lineGraph(lines);
    if (!graph || graph->polled.empty()) return;
    const std::vector<Edge>& polled = graph->polled;
    std::vector<bool> dropped(polled.size()), keep(polled.size());
    std::vector<std::pair<size_t, std::string>> assumes;  // a line to put after a label line

    for (size_t e : shortestFirst(polled)) {
        if (dropped[e] || keep[e]) continue;
        const Edge& edge = polled[e];
        const LoopLines loop = loopAround(*graph, edge);
        if (!loop.in[edge.to] || !loop.in[edge.from] || loop.in[0]) continue;
        for (const std::string& r : counterCandidates(lines, loop.in)) {
            const std::optional<Counter> counter = boundingCounter(lines, *graph, loop, r);
            if (!counter) continue;
            // Polled edges of the loop whose cycles can miss the addition keep their polls; without them
            // (and without the additions) the loop must have no cycle left.
            const std::vector<bool> kept = keptPolls(*graph, loop, counter->increments, dropped, keep);
            if (kept[e] || cycleWithoutPoll(*graph, loop.in, counter->increments, kept)) continue;
            for (size_t f = 0; f < polled.size(); f++)
                if (loop.in[polled[f].from] && loop.in[polled[f].to] && !kept[f]) dropped[f] = true;
            if (found) found->push_back({loop.in, counter->increments, counter->limit});
            // R is below K at every label of the loop (none lies between an addition and its test): the
            // host compiler learns its range, which the loop's shifts and tests by R can use.
            for (size_t v = 0; v < n; v++)
                if (loop.in[v] && isBlockLabel(lines[v]))
                    assumes.emplace_back(v, fmt("    __builtin_assume(%s < 0x%Xu);", r.c_str(), counter->limit));
            for (size_t f = 0; f < polled.size(); f++)
                if (loop.cut[f]) keep[f] = true;
            break;
        }
    }
    removeDroppedPolls(lines, polled, dropped);
    std::sort(assumes.begin(), assumes.end());
    for (size_t k = assumes.size(); k-- > 0;)
        lines.insert(lines.begin() + long(assumes[k].first) + 1, assumes[k].second);
    if (found) shiftPastAssumptions(*found, assumes, n);
}

}  // namespace tkrc::detail
