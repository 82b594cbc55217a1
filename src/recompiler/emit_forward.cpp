// Loads of words a store just before put in memory take the stored value.
//
// The compiler's integer and floating-point conversions go through the stack:
// an int becomes a double as the pair of words 0x43300000 and (v ^ 0x80000000)
// stored and loaded back with lfd, and fctiwz's integer is stored with stfiwx or
// stfd and loaded back with lwz. The stores still happen; a load of the same
// bytes on the straight line after them (no label between, nothing written in
// between that the address or the stored value depends on, no other store)
// uses the stored value instead of a round trip through guest memory. Only an
// address below kDirectLimit is ordinary memory that gives back what was
// stored: any other takes the load as before. When a register the stored value
// was computed from changes before the load (fctiwz's register reused for the
// next constant, say), the store first copies the value into a temporary of
// its own, which the load then takes.
#include <algorithm>

#include "recompiler/func_emitter.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

// The register and displacement of an address text "(rA + 0x...u)" or "(0u + rB)".
bool splitAddress(std::string_view a, int& base, uint32_t& off) {
    if (a.size() < 7 || a.front() != '(' || a.back() != ')') return false;
    a = a.substr(1, a.size() - 2);
    const size_t plus = a.find(" + ");
    if (plus == std::string_view::npos) return false;
    const std::string_view x = a.substr(0, plus), y = a.substr(plus + 3);
    if (gprNumber(x) >= 0 && hexConst(y, off)) {
        base = gprNumber(x);
        return true;
    }
    if (x == "0u" && gprNumber(y) >= 0) {
        base = gprNumber(y);
        off = 0;
        return true;
    }
    return false;
}

// The register locals a text reads.
std::vector<std::string> localsIn(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        if (!isIdentChar(s[i]) || (i > 0 && isIdentChar(s[i - 1]))) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < s.size() && isIdentChar(s[j])) j++;
        const std::string id = s.substr(i, j - i);
        if (gprNumber(id) >= 0 || ((id[0] == 'f' || id[0] == 'p') && gprNumber("r" + id.substr(1)) >= 0)) out.push_back(id);
        i = j;
    }
    return out;
}

}  // namespace

bool FuncEmitter::normalAddress(const std::string& text, uint32_t& base, uint32_t& off, uint32_t& since) const {
    int b = -1;
    if (!splitAddress(text, b, off)) return false;
    base = uint32_t(b);
    since = pc_;
    if (const std::optional<AddrFact>& f = addrFacts_[base]) {
        base = f->base;
        off += f->off;
        since = f->pc;
    }
    return true;
}

// The store at `line` copies its value into a temporary first, and the words it
// stored are that temporary's from then on, whatever happens to the registers
// the value was computed from.
void FuncEmitter::keepStoredValue(size_t line) {
    std::string& text = lines_[line];
    for (const char* fn : {"    st32(mem, wlim, ", "    stf64(mem, wlim, "}) {
        if (text.rfind(fn, 0) != 0) continue;
        const size_t from = std::string(fn).size(), comma = argumentEnd(text, from);
        const std::string addr = text.substr(from, comma - from), value = text.substr(comma + 2, text.size() - 2 - (comma + 2));
        const bool wide = fn[6] == 'f';
        const std::string name = fmt(wide ? "td%zu" : "tw%zu", kept_.size());
        kept_[name] = text;
        text = wide ? "    " + name + " = bits64(" + value + "); stf64(mem, wlim, " + addr + ", dbl(" + name + "));"
                    : "    " + name + " = " + value + "; st32(mem, wlim, " + addr + ", " + name + ");";
        for (StoredWord& s : stored_) {
            if (s.line != line) continue;
            s.value = !wide ? name : s.value.ends_with(">> 32)") ? "u32(" + name + " >> 32)" : "u32(" + name + ")";
            s.reads.clear();
        }
        return;
    }
}

void FuncEmitter::forwardStores(size_t firstLine) {
    if (inPatch_) {
        stored_.clear();
        addrFacts_.fill(std::nullopt);
        return;
    }
    for (size_t l = firstLine; l < lines_.size(); l++) {
        std::string& line = lines_[l];
        // Loads first: an instruction reads memory before it writes it.
        for (const char* fn : {"ld32(mem, ", "ldf64(mem, "}) {
            const bool wide = fn[2] == 'f';
            for (size_t at = line.find(fn); at != std::string::npos; at = line.find(fn, at + 1)) {
                if (at > 0 && isIdentChar(line[at - 1])) continue;
                const size_t from = at + std::string(fn).size(), end = argumentEnd(line, from);
                if (end == std::string::npos || line[end] != ')') continue;
                const std::string addr = line.substr(from, end - from);
                uint32_t base = 0, off = 0, since = 0;
                if (!normalAddress(addr, base, off, since)) continue;
                const StoredWord* words[2] = {nullptr, nullptr};
                for (const StoredWord& s : stored_) {
                    if (s.base != base) continue;
                    if (s.off == off) words[0] = &s;
                    if (wide && s.off == off + 4) words[1] = &s;
                }
                if (!words[0] || (wide && !words[1])) continue;
                for (const StoredWord* w : words)
                    if (w) since = std::min(since, w->pc);
                const std::string load = line.substr(at, end + 1 - at);
                const std::string value =
                    wide ? "dbl((u64(" + words[0]->value + ") << 32) | u32(" + words[1]->value + "))" : "u32(" + words[0]->value + ")";
                const std::string folded = "(" + addr + (wide ? " < kDirectLimit - 4u ? " : " < kDirectLimit ? ") + value + " : " + load + ")";
                folds_.push_back({since, pc_, folded, load});
                const std::string marker = fmt("@FOLD%zu@", folds_.size() - 1);
                line.replace(at, load.size(), marker);
                at += marker.size() - 1;
            }
        }
        // Then stores: a plain word or double store is remembered; any other
        // store may write anything. A floating-point instruction whose form is
        // chosen later stores and assigns as its double form does.
        const size_t fl = line.find("@FLOAT");
        const std::string& text = fl == std::string::npos ? line : floats_[std::stoul(line.substr(fl + 6))].generic;
        bool stores = false;
        for (const char* fn : {"st8(", "st16(", "st32(", "stf64(", "st32r(", "st16r(", "psqStoreValues(", "dcbzAt(", "wr"})
            for (size_t at = text.find(fn); at != std::string::npos && !stores; at = text.find(fn, at + 1))
                stores = at == 0 || !isIdentChar(text[at - 1]);
        const LineWrites w = lineWrites(text);
        if (stores || w.reloads || text.find(kSync) != std::string::npos) {
            bool kept = false;
            for (const char* fn : {"    st32(mem, wlim, ", "    stf64(mem, wlim, "}) {
                if (line.rfind(fn, 0) != 0 || line.size() < 3 || line.compare(line.size() - 2, 2, ");") != 0) continue;
                const size_t from = std::string(fn).size(), comma = argumentEnd(line, from);
                if (comma == std::string::npos || line[comma] != ',') continue;
                const std::string addr = line.substr(from, comma - from);
                std::string value = line.substr(comma + 2, line.size() - 2 - (comma + 2));
                uint32_t base = 0, off = 0, since = 0;
                if (!normalAddress(addr, base, off, since) || argumentEnd(value, 0) != std::string::npos) continue;
                const bool wide = fn[6] == 'f';
                // Another register's address may be any of the remembered words.
                std::erase_if(stored_, [&](const StoredWord& s) {
                    return s.base != base || (s.off + 4 > off && s.off < off + (wide ? 8 : 4));
                });
                const std::vector<std::string> reads = localsIn(value);
                if (wide) {
                    stored_.push_back({base, off, "u32(bits64(" + value + ") >> 32)", reads, since, l});
                    stored_.push_back({base, off + 4, "u32(bits64(" + value + "))", reads, since, l});
                } else {
                    stored_.push_back({base, off, value, reads, since, l});
                }
                kept = true;
            }
            if (!kept) stored_.clear();
        }
        if (w.reloads) {
            stored_.clear();
            addrFacts_.fill(std::nullopt);
            continue;
        }
        for (const std::string& local : w.locals) {
            const int r = gprNumber(local);
            for (const StoredWord& s : stored_)
                if (!(r >= 0 && s.base == uint32_t(r)) && std::find(s.reads.begin(), s.reads.end(), local) != s.reads.end())
                    keepStoredValue(s.line);
            std::erase_if(stored_, [&](const StoredWord& s) {
                return (r >= 0 && s.base == uint32_t(r)) || std::find(s.reads.begin(), s.reads.end(), local) != s.reads.end();
            });
            if (r < 0) continue;
            addrFacts_[size_t(r)].reset();
            for (std::optional<AddrFact>& f : addrFacts_)
                if (f && f->base == uint32_t(r)) f.reset();
        }
        // "rX = rY + 0x...u;" and "rX = rY | rY;": rX is an address from rY.
        if (w.locals.size() == 1 && line.rfind("    r", 0) == 0 && line.back() == ';') {
            const std::string body = line.substr(4, line.size() - 5);
            const size_t eq = body.find(" = ");
            if (eq != std::string::npos) {
                const int x = gprNumber(body.substr(0, eq));
                const std::string rhs = body.substr(eq + 3);
                const size_t op = rhs.find(' ');
                if (x >= 0 && op != std::string::npos) {
                    const int y = gprNumber(rhs.substr(0, op));
                    uint32_t c = 0;
                    bool fact = false;
                    if (rhs.compare(op, 3, " + ") == 0 && hexConst(rhs.substr(op + 3), c)) fact = true;
                    if (rhs.compare(op, 3, " | ") == 0 && gprNumber(rhs.substr(op + 3)) == y) fact = true, c = 0;
                    if (fact && y >= 0 && y != x) {
                        AddrFact f{uint32_t(y), c, pc_};
                        if (const std::optional<AddrFact>& g = addrFacts_[size_t(y)]) f = {g->base, g->off + c, g->pc};
                        addrFacts_[size_t(x)] = f;
                    }
                }
            }
        }
    }
}

}  // namespace tkrc::detail
