// Symbol-map and splits grammars, and which SDK units host code replaces.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tkrc::detail {

// A function as the generated code knows it.
struct Func {
    std::string name;
    uint32_t size = 0;  // bytes of code from the start address
};

// An object of the symbol map (only "jumptable_" ones are used).
struct Object {
    uint32_t addr = 0;
    uint32_t size = 0;
};

using FuncTable = std::map<uint32_t, Func>;
using ObjectTable = std::map<std::string, Object>;

// Code range [lo, hi) of one host-replaced translation unit.
struct TuRange {
    uint32_t lo;
    uint32_t hi;
};

// Parses a symbol map into the tables; labels inside functions become entries.
void loadSymbols(std::string_view text, FuncTable& funcs, ObjectTable& objects);

// Code ranges of the host-replaced units of a splits text, in text order.
std::vector<TuRange> loadHleRanges(std::string_view text);

// Whether host code replaces the translation unit at this path.
bool isHleTu(std::string_view unit);

}  // namespace tkrc::detail
