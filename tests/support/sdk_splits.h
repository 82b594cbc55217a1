// Splits for the cross-compiled test games: their console SDK stubs as one OS unit, so the module
// build routes calls of them to the host replacements.
#pragma once

#include <string>
#include <vector>

namespace tktest {

// The splits text of one OS unit spanning the named functions' rows of the symbol map (the rows must
// be contiguous in the map's addresses).
std::string sdkSplits(const std::string& map, const std::vector<std::string>& names);

} // namespace tktest
