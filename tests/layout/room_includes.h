// The include direction between the rooms of src/: each room may include only the rooms below it.
#pragma once

#include "rooms.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tktest {

// One include directive as the preprocessor sees it, after joined lines and comments.
struct IncludeDirective {
    int line = 0; // the physical line of its '#'
    std::string name;
    bool angled = false;
    bool next = false; // #include_next: not looked up beside the including file
};

// Every #include, #include_next, #import and header-unit import of a C or C++ source.
std::vector<IncludeDirective> includeDirectives(std::string_view source);

// Every include of src (a folder of rooms) that runs up or sideways between rooms, in file order, and every
// folder of src that is not a room of the order.
std::vector<WrongArrow> wrongIncludes(const std::filesystem::path& src, const std::vector<std::string>& rooms = kRooms);

} // namespace tktest
