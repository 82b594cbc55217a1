// The recompiler object: discovered functions, HLE set, jump tables and emission state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "recompiler/dol.h"
#include "recompiler/recompiler.h"
#include "recompiler/release_texts.h"
#include "recompiler/symbol_map.h"

namespace tkrc::detail {

class Recompiler {
public:
    // Names functions, marks HLE ones and discovers entry points and jump tables.
    // versionMap, when not null, replaces the ranges for deciding HLE.
    Recompiler(const Dol& dol, FuncTable funcs, const ObjectTable& objects, const std::vector<TuRange>& ranges,
               const VersionMap* versionMap);

    const Dol& dol;
    FuncTable funcs;
    std::unordered_set<uint32_t> hle;
    std::unordered_set<std::string> hooks;
    std::unordered_map<uint32_t, PatchList> patches;
    std::map<std::string, unsigned> unsupported;
    std::unordered_map<uint32_t, std::vector<uint32_t>> jumpTables;
    size_t addressEntries = 0;
    bool exactNans = false;  // Input::exactNans

    // "f_%08X" of an address.
    static std::string fname(uint32_t addr);
    // Direct call when a function starts at t, else a call through the context.
    std::string callExpr(uint32_t t) const;
    // Appends the 34 generated files to out.
    void run(Output& out, const std::string& version);

    // Index of the greatest start not above addr, or -1.
    static long containing(const std::vector<uint32_t>& starts, uint32_t addr);

private:
    const ObjectTable& objects_;
    size_t addAddressTakenEntries();
    bool addInteriorEntries();
    void findJumpTables();
    std::vector<uint32_t> starts() const;
};

}  // namespace tkrc::detail
