// The registry of host replacements and hooks, keyed by guest symbol name.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "recomp/core/hle.h"

namespace recomp {

namespace {
// Created on first use so registrations from any static initialiser find it;
// never freed, since lookups may run until the process ends.
std::unordered_map<std::string, HleFn>& registry() {
    static auto* map = new std::unordered_map<std::string, HleFn>();
    return *map;
}
} // namespace

const void* registerHle(const void* token, const char* name, HleFn fn) {
    registry()[name] = fn;
    return token;
}

HleFn hleLookup(const char* name) {
    auto& map = registry();
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

namespace testing {
std::vector<std::string> hleRegisteredNames() {
    std::vector<std::string> names;
    for (const auto& [name, fn] : registry()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace testing

void hleMissing(const char* name, u32 addr, Ctx& c) {
    fatal("SDK function %s (%08X) has no HLE implementation (lr=%08X)", name, addr, c.lr);
}

} // namespace recomp
