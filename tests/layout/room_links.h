// The link direction between the rooms' libraries, read from the build files: each room's libraries may link
// only libraries of the rooms below it.
#pragma once

#include "rooms.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tktest {

// One command of a CMake file, its name in lower case (CMake's are case-blind), its arguments unquoted.
struct CMakeCommand {
    std::string name;
    std::vector<std::string> args;
    int line = 0;
};

std::vector<CMakeCommand> cmakeCommands(std::string_view text);

// Each library and program the rooms' build files define, with the room that defines it. A function of the
// project's build files that defines a target named by its first parameter (tk_glob_library) defines one too.
std::map<std::string, std::string> roomLibraries(const std::filesystem::path& src,
                                                 const std::vector<std::string>& rooms = kRooms);

// Every place where a room's build file names a library of a room above it, or where any build file of the
// project links a room's library to a library of a room above that one, in file order.
std::vector<WrongArrow> wrongLinks(const std::filesystem::path& src, const std::vector<std::string>& rooms = kRooms);

} // namespace tktest
