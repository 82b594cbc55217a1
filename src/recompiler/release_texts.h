// The version-map and hook-list grammars.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tkrc::detail {

// One release's address -> (canonical US name, translation unit).
using VersionMap = std::map<uint32_t, std::pair<std::string, std::string>>;

// (switch id, replacement instruction word) in list order.
using PatchList = std::vector<std::pair<uint32_t, uint32_t>>;

// What the hook list asks of one release.
struct HookList {
    std::unordered_set<std::string> hooks;
    std::unordered_map<uint32_t, PatchList> patches;
};

VersionMap parseVersionMap(std::string_view text);

// Only lines whose tags select the release of this game ID are kept.
HookList parseHookList(std::string_view text, std::string_view version);

}  // namespace tkrc::detail
