// The recompiler's entry: reads the inputs, runs the checks, emits and summarises.
#include <exception>
#include <memory>
#include <optional>

#include "recompiler/recompiler.h"
#include "recompiler/recompiler_core.h"
#include "recompiler/text.h"

namespace tkrc {

using namespace detail;

// Drives a whole recompilation from input texts to output files and a summary. Symbols are loaded
// and filtered against the executable, the recompiler is built from them, and hooks and patches
// are attached and checked before anything is emitted. Failures travel as exceptions up to
// recompile, which turns them into a message and false. The file names can be had without a run
// and must match, in order, what the emitter pushes.
std::vector<std::string> outputFileNames() {
    std::vector<std::string> names{"funcs.h"};
    for (int i = 0; i < kChunks; i++) names.push_back(chunkName(i));
    names.push_back("func_table.cpp");
    return names;
}

namespace {

void run(const Input& in, Output& out) {
    Dol dol(in.dol);

    FuncTable all;
    ObjectTable objects;
    loadSymbols(in.symbols, all, objects);
    FuncTable kept;
    // Drops symbols without a size or whose address the executable does not contain.
    for (const auto& [addr, f] : all)
        if (f.size > 0 && dol.has(addr)) kept.emplace(addr, f);
    if (kept.empty())
        throw std::runtime_error(fmt("no functions in the symbol map (%zu bytes, %zu symbols, %zu DOL sections)",
                                     in.symbols.size(), all.size(), dol.sections.size()));

    std::optional<VersionMap> versionMap;
    std::vector<TuRange> ranges;
    // A version map replaces the splits: when one is given, ranges stays empty.
    if (!in.versionMap.empty()) versionMap = parseVersionMap(in.versionMap);
    else ranges = loadHleRanges(in.splits);

    // versionMap is passed by pointer, so it is declared before rc and outlives it.
    auto rc = std::make_unique<Recompiler>(dol, std::move(kept), objects, ranges, versionMap ? &*versionMap : nullptr);
    HookList list = parseHookList(in.hooks, in.version);
    rc->hooks = std::move(list.hooks);
    rc->patches = std::move(list.patches);
    rc->exactNans = in.exactNans;

    std::unordered_set<std::string> names;
    for (const auto& [addr, f] : rc->funcs) names.insert(f.name);
    std::string missing;
    // Checked against the functions kept, and all missing names are gathered into one error.
    for (const std::string& h : rc->hooks) {
        if (names.count(h)) continue;
        if (!missing.empty()) missing += ", ";
        missing += h;
    }
    if (!missing.empty())
        throw std::runtime_error("hooks.txt names functions the " + in.version + " build does not have (" + missing +
                                 "): re-run tools/recomp/gen_version_map");

    for (const auto& [addr, list] : rc->patches) {
        // Steps back from the first function above addr to the last one starting at or below it.
        // For a function at 0x80003100 of size 0x20, a patch at 0x8000311C is inside and one at
        // 0x80003120 is not.
        auto it = rc->funcs.upper_bound(addr);
        bool inside = false;
        if (it != rc->funcs.begin()) {
            --it;
            inside = uint64_t(addr) < uint64_t(it->first) + it->second.size;
        }
        if (!inside)
            throw std::runtime_error(fmt("hooks.txt patch at %08X is outside every %s function", addr, in.version.c_str()));
    }

    rc->run(out, in.version);

    out.summary = fmt("recomp %s: %u functions (%zu HLE) -> %d files; %zu jump tables, %zu address-taken interior entries",
                      in.version.c_str(), out.functions, rc->hle.size(), kChunks, rc->jumpTables.size(),
                      rc->addressEntries);
    for (const auto& [what, count] : rc->unsupported) out.summary += fmt("\n  unsupported %s: %u", what.c_str(), count);
}

}  // namespace

bool recompile(const Input& in, Output& out, std::string& error) {
    try {
        run(in, out);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace tkrc
