// Reading the symbol map and the splits into function tables and host-replaced ranges.
#include "recompiler/symbol_map.h"

#include <algorithm>

#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

// Reads the symbol map and the splits by eating literals and runs of characters off the front of a
// view, skipping lines of another shape. Symbols fill a function table and an object table in one
// pass; a second pass turns labels inside functions into further functions. For the splits, each
// unit heading sets a state that decides whether the section lines under it are collected, using
// the two path lists here.
constexpr std::string_view kHleTuPrefixes[] = {
    "os/",  "gx/",  "vi/",  "pad/", "dvd/", "ar/",  "card/", "ai/", "dsp/", "db/", "si/", "exi/",
    "TRK_MINNOW_DOLPHIN/", "OdemuExi2/", "amcstubs/", "odenotstub/",
};

// Plain computation on guest memory: recompiled although their prefix is listed.
constexpr std::string_view kHleTuExclude[] = {"os/OSAlloc.c", "os/OSArena.c", "pad/Padclamp.c"};

bool isWordChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

bool isHexDigit(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Consumes a literal prefix.
bool eat(std::string_view& s, std::string_view lit) {
    // substr clamps to the view's end, so a short s simply fails to match. On failure s is
    // unchanged, which lets a caller try ".text" and then ".init" on the same view.
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
}

std::string_view takeWhile(std::string_view& s, bool (*pred)(char)) {
    size_t n = 0;
    while (n < s.size() && pred(s[n])) n++;
    std::string_view r = s.substr(0, n);
    s.remove_prefix(n);
    return r;
}

// The views point into the parsed line, so names are copied into strings before they are stored.
struct SymbolLine {
    std::string_view name, section, type;
    uint32_t addr = 0, size = 0;
};

// "<name> = .<section>:0x<addr>; // type:<type>[ size:0x<size>]..."
bool parseSymbolLine(std::string_view line, SymbolLine& out) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    out.name = line.substr(0, sp);
    std::string_view rest = line.substr(sp);
    if (!eat(rest, " = .")) return false;
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    out.section = rest.substr(0, colon);
    for (char ch : out.section)
        if (!isWordChar(ch)) return false;
    rest.remove_prefix(colon + 1);
    if (!eat(rest, "0x")) return false;
    // parseHex refuses an empty run or more than 8 digits, and either drops the whole line.
    if (!parseHex(takeWhile(rest, isHexDigit), out.addr)) return false;
    if (!eat(rest, "; // type:")) return false;
    out.type = takeWhile(rest, isWordChar);
    if (out.type.empty()) return false;
    // The size counts only when it directly follows the type. Otherwise it stays 0, and a function
    // of size 0 can contain no label.
    out.size = 0;
    if (eat(rest, " size:0x")) {
        uint32_t size;
        if (parseHex(takeWhile(rest, isHexDigit), size)) out.size = size;
    }
    return true;
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

}  // namespace

void loadSymbols(std::string_view text, FuncTable& funcs, ObjectTable& objects) {
    // Labels are held back until all functions are known, so the order of lines in the map does
    // not matter.
    std::map<uint32_t, std::string> labels;
    for (std::string_view line : splitLines(text)) {
        SymbolLine s;
        if (!parseSymbolLine(line, s)) continue;
        bool code = s.section == "text" || s.section == "init";
        if (s.type == "function" && code) {
            funcs[s.addr] = Func{std::string(s.name), s.size};
        } else if (s.type == "object") {
            objects[std::string(s.name)] = Object{s.addr, s.size};
        } else if (s.type == "label" && code) {
            labels[s.addr] = std::string(s.name);
        }
    }
    // Labels strictly inside a function symbol are alternate entry points; only the
    // function symbols read above serve as containers.
    std::vector<std::pair<uint32_t, uint64_t>> ranges;
    ranges.reserve(funcs.size());
    // The end is kept in 64 bits so that a start plus size near the top of the address space does
    // not wrap.
    for (const auto& [addr, f] : funcs) ranges.push_back({addr, uint64_t(addr) + f.size});
    for (auto& [addr, name] : labels) {
        // This finds the first function starting after the label; the one before it is the only
        // candidate. With starts 0x100 and 0x200, label 0x180 lands on 0x200 and steps back to
        // 0x100.
        auto it = std::upper_bound(ranges.begin(), ranges.end(), addr,
                                   [](uint32_t a, const auto& r) { return a < r.first; });
        if (it == ranges.begin()) continue;
        --it;
        // A label on the start itself would overwrite the function's name, and one at or past the
        // end lies in a gap.
        if (addr == it->first || addr >= it->second) continue;
        // The entry runs to its container's end: label 0x120 in [0x100, 0x180) gets size 0x60. The
        // container keeps its full size, so the two overlap.
        funcs[addr] = Func{std::move(name), uint32_t(it->second - addr)};
    }
}

std::vector<TuRange> loadHleRanges(std::string_view text) {
    std::vector<TuRange> ranges;
    bool haveUnit = false, hle = false;
    for (std::string_view line : splitLines(text)) {
        // "Sections:" has the shape of a unit heading and must be ruled out, or it would be taken
        // for a unit path.
        if (!line.empty() && !isBlank(line[0]) && line.back() == ':' && line != "Sections:") {
            haveUnit = true;
            hle = isHleTu(line.substr(0, line.size() - 1));
            continue;
        }
        if (!haveUnit || !hle) continue;
        std::string_view s = line;
        if (takeWhile(s, isBlank).empty()) continue;
        if (!eat(s, ".text") && !eat(s, ".init")) continue;
        // Requiring a blank here keeps ".text" from matching a longer section name that begins
        // with it.
        if (takeWhile(s, isBlank).empty()) continue;
        if (!eat(s, "start:0x")) continue;
        size_t sp = s.find(' ');
        if (sp == std::string_view::npos) continue;
        uint32_t lo, hi;
        if (!parseHex(s.substr(0, sp), lo)) continue;
        s.remove_prefix(sp + 1);
        if (!eat(s, "end:0x")) continue;
        if (!parseHex(takeWhile(s, isHexDigit), hi)) continue;
        ranges.push_back({lo, hi});
    }
    return ranges;
}

bool isHleTu(std::string_view unit) {
    // Exclusions are whole paths and must be tested first, because they also match a listed
    // prefix.
    for (std::string_view ex : kHleTuExclude)
        if (unit == ex) return false;
    for (std::string_view p : kHleTuPrefixes)
        if (unit.substr(0, p.size()) == p) return true;
    return false;
}

}  // namespace tkrc::detail
