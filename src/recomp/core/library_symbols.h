// The US symbol names of the game maker's library methods that the patches hook, known to host code
// by role. They come from the embedded table tools/recomp/library_hooks.txt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace recomp {

enum class LibraryRole { ScreenDraw, PictureDraw, FillBox, RectSet };

// The symbol name of a role (a pointer valid for the process), or null when the table has none.
const char* librarySymbol(LibraryRole role);

struct LibraryHook {
    LibraryRole role;
    std::string name;
};
// The table's rows: "NAME [tags] # role" lines; '#' lines, blank lines and unknown roles are left out.
std::vector<LibraryHook> parseLibraryHooks(std::string_view text);

namespace testing {
// Gives a role a name for this process (tests' own rows).
void setLibrarySymbol(LibraryRole role, const char* name);
} // namespace testing

} // namespace recomp
