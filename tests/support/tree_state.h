// A folder tree as a start may leave it: what a check that nothing was touched compares.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tktest {

// Every entry below root (not following links) with its kind, size and change time, and a hash of a
// regular file's content; an empty map when root is missing.
std::map<std::string, std::string> treeState(const std::filesystem::path& root);

} // namespace tktest
