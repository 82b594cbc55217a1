// The library-method table, parsed once from the embedded text.
#include "recomp/core/library_symbols.h"

#include <array>

namespace recomp {

namespace gamedata {
// Turns the embedded table text into one symbol name per role, on the first lookup or override,
// and keeps the result for the process. names() builds the array through parseLibraryHooks and
// leaves null for a role without a row; librarySymbol and the test setter then index it by role.
extern const char kLibraryHooksText[];
}

namespace {

// The position here is cast to LibraryRole, so this order must match the enum: "fill_box" at 2
// becomes FillBox.
constexpr std::string_view kRoles[] = {"screen_draw", "picture_draw", "fill_box", "rect_set"};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Names live for the process: hooks hand them to callOriginal, which keys its cache by pointer.
std::array<const char*, std::size(kRoles)>& names() {
    static auto* table = [] {
        auto* t = new std::array<const char*, std::size(kRoles)>{};
        // If two rows carry the same role, the later one wins.
        for (const LibraryHook& h : parseLibraryHooks(gamedata::kLibraryHooksText))
            (*t)[static_cast<size_t>(h.role)] = (new std::string(h.name))->c_str();
        return t;
    }();
    return *table;
}

} // namespace

std::vector<LibraryHook> parseLibraryHooks(std::string_view text) {
    std::vector<LibraryHook> rows;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        // A last line without a newline leaves text empty, which ends the loop.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.empty() || line[0] == '#') continue;
        const size_t hash = line.find('#');
        if (hash == std::string_view::npos) continue;
        const std::string_view role = trim(line.substr(hash + 1));
        const std::string_view head = trim(line.substr(0, hash));
        // Drops the tags: "NAME [tags] # fill_box" gives the name "NAME", and a head without
        // blanks is taken whole.
        const std::string_view name = head.substr(0, head.find_first_of(" \t"));
        for (size_t r = 0; r < std::size(kRoles); r++) {
            if (role == kRoles[r] && !name.empty()) rows.push_back({static_cast<LibraryRole>(r), std::string(name)});
        }
    }
    return rows;
}

const char* librarySymbol(LibraryRole role) { return names()[static_cast<size_t>(role)]; }

namespace testing {
// Stores the pointer itself, so the name must stay valid while lookups can return it.
void setLibrarySymbol(LibraryRole role, const char* name) { names()[static_cast<size_t>(role)] = name; }
} // namespace testing

} // namespace recomp
