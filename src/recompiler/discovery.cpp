// Function discovery: names, HLE marking, address-taken and interior entries, jump tables.
#include <algorithm>
#include <optional>
#include <set>

#include "recompiler/ppc_fields.h"
#include "recompiler/recompiler_core.h"
#include "recompiler/text.h"

namespace tkrc::detail {

namespace {

bool isJumpTable(const std::string& name) { return name.rfind("jumptable_", 0) == 0; }

// Tracks the high halves that lis loads into registers within one function.
struct HighHalves {
    // Holds a meaningful value only where known is set. Other writes to a register don't clear its
    // entry, so the addresses formed are candidates that callers still have to check.
    uint32_t value[32];
    bool known[32] = {};

    // Notes `lis rD,imm` (addis with rA = 0); false for any other instruction.
    bool lis(uint32_t w) {
        // With rA = 0, addis adds to zero instead of r0: 0x3C608012 is lis r3,0x8012 and records
        // 0x80120000 for r3.
        if (opOf(w) != 15 || bits(w, 11, 15) != 0) return false;
        const uint32_t d = bits(w, 6, 10);
        value[d] = (w & 0xFFFF) << 16;
        known[d] = true;
        return true;
    }
    // The address `addi rD,rA,imm` forms from a known high half in rA.
    std::optional<uint32_t> addi(uint32_t w) const {
        const uint32_t a = bits(w, 11, 15);
        // With rA = 0 the instruction is li, which has no base register.
        if (opOf(w) != 14 || a == 0 || !known[a]) return std::nullopt;
        // The low half is signed, so 0x80130000 with -0x7FF0 gives 0x80128010. The sum isn't
        // stored, so one lis can serve several addi.
        return value[a] + uint32_t(sext(w, 16));
    }
};

}  // namespace

std::string Recompiler::fname(uint32_t addr) { return fmt("f_%08X", addr); }

// A known function start becomes a direct call such as f_80003100(c); any other address is passed
// to c.call at run time.
std::string Recompiler::callExpr(uint32_t t) const {
    return funcs.count(t) ? fname(t) + "(c)" : fmt("c.call(0x%08Xu)", t);
}

// Index of the last start at or below addr, or -1 before the first; starts must be ascending. The
// function's end isn't checked, so callers compare against its size themselves.
long Recompiler::containing(const std::vector<uint32_t>& starts, uint32_t addr) {
    auto it = std::upper_bound(starts.begin(), starts.end(), addr);
    return it == starts.begin() ? -1 : long(it - starts.begin()) - 1;
}

// Relies on funcs iterating in ascending address order, which the binary search in containing
// needs.
std::vector<uint32_t> Recompiler::starts() const {
    std::vector<uint32_t> s;
    s.reserve(funcs.size());
    for (const auto& [addr, f] : funcs) s.push_back(addr);
    return s;
}

// The order matters: names come first because entries derive theirs from the container, and hle
// must be filled before the passes that skip its functions. Jump tables come last, so added
// entries are scanned too.
Recompiler::Recompiler(const Dol& dol_, FuncTable funcs_, const ObjectTable& objects,
                       const std::vector<TuRange>& ranges, const VersionMap* versionMap)
    : dol(dol_), funcs(std::move(funcs_)), objects_(objects) {
    if (versionMap) {
        std::unordered_set<std::string> mapped;
        for (auto& [addr, f] : funcs) {
            auto it = versionMap->find(addr);
            if (it == versionMap->end()) continue;
            f.name = it->second.first;
            mapped.insert(f.name);
            if (isHleTu(it->second.second)) hle.insert(addr);
        }
        // Map names must stay unique: hooks, HLE lookups and symbol lookups go by name.
        for (auto& [addr, f] : funcs)
            if (!versionMap->count(addr) && mapped.count(f.name)) f.name = "ver_" + f.name;
    } else {
        for (const auto& [addr, f] : funcs)
            for (const TuRange& r : ranges)
                if (addr >= r.lo && addr < r.hi) {
                    hle.insert(addr);
                    break;
                }
    }
    addressEntries = addAddressTakenEntries();
    // Repeats until nothing is added, because an entry covers only the tail of its container. If
    // 0x100-0x200 gains an entry at 0x180, a branch from 0x190 back to 0x140 now leaves that entry
    // and needs one of its own.
    while (addInteriorEntries()) {
    }
    findJumpTables();
}

// Gathers every address that code forms or data holds, then keeps those that fall inside a
// function but not at its start.
size_t Recompiler::addAddressTakenEntries() {
    const std::vector<uint32_t> st = starts();
    std::vector<std::pair<uint32_t, uint32_t>> text;
    for (unsigned i = 0; i < dol.textCount; i++) text.push_back({dol.sections[i].addr, dol.sections[i].size});
    auto inText = [&](uint32_t a) {
        for (const auto& [lo, size] : text)
            if (inRange(a, lo, size)) return true;
        return false;
    };
    // Words of jump tables are case labels, handled by findJumpTables; left in, each label could
    // become a separate function entry.
    std::unordered_set<uint32_t> tableWords;
    for (const auto& [name, obj] : objects_) {
        if (!isJumpTable(name)) continue;
        for (uint64_t a = obj.addr; a < uint64_t(obj.addr) + obj.size; a += 4) tableWords.insert(uint32_t(a));
    }

    std::set<uint32_t> candidates;
    for (const auto& [start, f] : funcs) {
        HighHalves hi;
        for (uint64_t pc = start; pc < uint64_t(start) + f.size; pc += 4) {
            const uint32_t w = dol.word(uint32_t(pc));
            // In ori these bits name the source register, so d is where its high half is looked
            // up. Its immediate is unsigned: 0x80120000 with 0x9000 gives 0x80129000, where addi
            // would give 0x80119000.
            const uint32_t d = bits(w, 6, 10);
            if (hi.lis(w)) continue;
            if (const auto address = hi.addi(w)) candidates.insert(*address);
            else if (opOf(w) == 24 && hi.known[d]) candidates.insert(hi.value[d] + (w & 0xFFFF));
        }
    }
    for (const Section& s : dol.sections) {
        if (inText(s.addr)) continue;
        // be reads by file offset without a range check, so the loop stops before an incomplete
        // last word.
        for (uint64_t off = 0; off + 4 <= s.size; off += 4) {
            uint32_t a = uint32_t(s.addr + off);
            if (!tableWords.count(a)) candidates.insert(dol.be(uint32_t(s.off + off)));
        }
    }

    // Collected apart and inserted after the loop, so st and funcs keep describing the same
    // functions meanwhile.
    FuncTable added;
    for (uint32_t c : candidates) {
        if (c % 4 || !inText(c) || funcs.count(c)) continue;
        long i = containing(st, c);
        if (i < 0) continue;
        const Func& container = funcs.at(st[size_t(i)]);
        uint64_t end = uint64_t(st[size_t(i)]) + container.size;
        // Drops addresses in a gap between functions and those inside HLE functions.
        if (c >= end || hle.count(st[size_t(i)])) continue;
        // The entry runs to its container's end: 0x80003120 inside a function at 0x80003100 of
        // size 0x40 gets size 0x20.
        added[c] = Func{container.name + fmt("_entry_%08X", c), uint32_t(end - c)};
    }
    funcs.insert(added.begin(), added.end());
    return added.size();
}

// Adds an entry for each direct branch that lands in the middle of another function, and returns
// whether any were added so that the caller can repeat the pass.
bool Recompiler::addInteriorEntries() {
    const std::vector<uint32_t> st = starts();
    FuncTable added;
    for (const auto& [start, f] : funcs) {
        if (hle.count(start)) continue;
        const uint64_t fend = uint64_t(start) + f.size;
        for (uint64_t pc = start; pc < fend; pc += 4) {
            uint32_t w = dol.word(uint32_t(pc));
            uint32_t target;
            if (opOf(w) == 18) target = branchTargetI(w, uint32_t(pc));
            else if (opOf(w) == 16) target = branchTargetB(w, uint32_t(pc));
            else continue;
            // A branch within its own function needs no entry, nor does a target that is already a
            // start or was added in this pass.
            if ((target >= start && target < fend) || funcs.count(target) || added.count(target)) continue;
            long i = containing(st, target);
            if (i < 0) continue;
            uint32_t cs = st[size_t(i)];
            const Func& container = funcs.at(cs);
            uint64_t cend = uint64_t(cs) + container.size;
            if (target >= cend || hle.count(cs)) continue;
            added[target] = Func{container.name + fmt("_entry_%08X", target), uint32_t(cend - target)};
        }
    }
    funcs.insert(added.begin(), added.end());
    return !added.empty();
}

void Recompiler::findJumpTables() {
    std::unordered_map<uint32_t, uint32_t> tables;
    for (const auto& [name, obj] : objects_)
        if (isJumpTable(name)) tables[obj.addr] = obj.size;

    for (const auto& [start, f] : funcs) {
        if (hle.count(start)) continue;
        HighHalves hi;
        std::vector<uint32_t> targets, sites;
        for (uint64_t pc = start; pc < uint64_t(start) + f.size; pc += 4) {
            const uint32_t w = dol.word(uint32_t(pc));
            if (hi.lis(w)) continue;
            if (const auto base = hi.addi(w)) {
                auto t = tables.find(*base);
                // The size is in bytes, so a table of 0x1C bytes yields seven targets.
                if (t != tables.end())
                    for (uint32_t k = 0; k < t->second / 4; k++) targets.push_back(dol.word(*base + 4 * k));
            } else if (opOf(w) == 19 && xo10Of(w) == 528 && !(w & 1)) {
                sites.push_back(uint32_t(pc));
            }
        }
        // Skipping here also keeps an entry that begins after the table's address was formed from
        // replacing its container's list with an empty one.
        if (targets.empty()) continue;
        // Sites aren't paired with tables: every bctr in the function gets the targets of all the
        // tables it refers to.
        for (uint32_t site : sites) jumpTables[site] = targets;
    }
}

}  // namespace tkrc::detail
