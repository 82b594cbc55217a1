// The link direction between the rooms' libraries, read from the project's CMake files.
#include "room_links.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

namespace tktest {
namespace {

namespace fs = std::filesystem;

// The casts matter: the <cctype> functions are undefined for a negative char, which a byte above
// 127 becomes where char is signed.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// '\n' is not among these: a command's '(' must stand on the line of its name, and arguments()
// tests for the newline itself. '\r' is, because the files are read in binary and keep their CRLF
// ends.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A one-pass scanner: i_ is the read position and line_ its line. Both change only in move(), so
// the line numbers hold across strings and brackets that span lines. It keeps only a view, so the
// text must outlive it.
class CMakeScanner {
public:
    explicit CMakeScanner(std::string_view text) : t_(text) {}

    std::vector<CMakeCommand> scan() {
        std::vector<CMakeCommand> commands;
        while (i_ < t_.size()) {
            if (t_[i_] == '#') {
                skipComment();
            } else if (identStart(t_[i_])) {
                const size_t start = i_;
                const int line = line_;
                while (identChar(at(i_))) move(i_ + 1);
                CMakeCommand command{lower(std::string(t_.substr(start, i_ - start))), {}, line};
                while (blank(at(i_))) move(i_ + 1);
                // Nothing is consumed here, so the main loop looks again at the character that was
                // not a '('.
                if (at(i_) != '(') continue;
                move(i_ + 1);
                command.args = arguments();
                commands.push_back(std::move(command));
            } else {
                move(i_ + 1);
            }
        }
        return commands;
    }

private:
    // Past the end this gives '\0', which is no name character, blank, '=' or bracket, so the
    // lookahead loops stop there without a bounds check of their own.
    char at(size_t k) const { return k < t_.size() ? t_[k] : '\0'; }

    // The clamp lets callers pass npos, or a step of two at the last character.
    void move(size_t to) {
        to = std::min(to, t_.size());
        for (; i_ < to; ++i_)
            if (t_[i_] == '\n') ++line_;
    }

    // The number of '=' of a bracket opening "[==[" at k, or -1.
    int bracketLevel(size_t k) const {
        if (at(k) != '[') return -1;
        // For "[==[" at k = 0, e stops at 3 and the level is 3 - 0 - 1 = 2.
        size_t e = k + 1;
        while (at(e) == '=') ++e;
        return at(e) == '[' ? static_cast<int>(e - k - 1) : -1;
    }

    // The text of a bracket argument or comment that opens at i_.
    std::string bracket(int level) {
        const size_t open = i_ + static_cast<size_t>(level) + 2;
        const std::string close = "]" + std::string(static_cast<size_t>(level), '=') + "]";
        // An unclosed bracket runs to the end of the text. Only a closing with the same number of
        // '=' counts, so "]]" inside "[=[" is plain text.
        const size_t end = std::min(t_.find(close, open), t_.size());
        std::string inside(t_.substr(open, end - open));
        move(end == t_.size() ? end : end + close.size());
        return inside;
    }

    void skipComment() {
        move(i_ + 1);
        const int level = bracketLevel(i_);
        if (level >= 0) bracket(level);
        else move(t_.find('\n', i_));
    }

    // Reads from just after the command's '(' to just past its matching ')'. Inner parentheses
    // only count depth and are dropped, so "((a) b)" gives a and b in one flat list.
    std::vector<std::string> arguments() {
        std::vector<std::string> args;
        int depth = 0;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (blank(c) || c == '\n') {
                move(i_ + 1);
            } else if (c == '#') {
                skipComment();
            } else if (c == '(') {
                ++depth;
                move(i_ + 1);
            } else if (c == ')') {
                move(i_ + 1);
                if (depth-- == 0) break;
            } else if (c == '"') {
                move(i_ + 1);
                // A backslash takes the next character with it, so \" does not end the string. The
                // escapes stay in the argument as written.
                const size_t start = i_;
                while (i_ < t_.size() && t_[i_] != '"') move(i_ + (t_[i_] == '\\' ? 2 : 1));
                args.emplace_back(t_.substr(start, i_ - start));
                move(i_ + 1);
            } else if (const int level = bracketLevel(i_); level >= 0) {
                args.push_back(bracket(level));
            } else {
                // The first character has failed every test above, so at least one is consumed and
                // the outer loop cannot stall. A ';' does not split: "a;b" stays one argument,
                // which names() looks into.
                const size_t start = i_;
                while (i_ < t_.size() && !blank(t_[i_]) && std::string_view("\n()#\"").find(t_[i_]) == std::string_view::npos)
                    move(i_ + (t_[i_] == '\\' ? 2 : 1));
                args.emplace_back(t_.substr(start, i_ - start));
            }
        }
        return args;
    }

    std::string_view t_;
    size_t i_ = 0;
    int line_ = 1;
};

struct BuildFile {
    std::string rel; // relative to src
    std::string room; // empty outside the rooms
    std::vector<CMakeCommand> commands;
};

// The project's CMake files: those of src/ and of the folders beside it, but no build folder, hidden
// folder or downloaded package.
std::vector<BuildFile> buildFiles(const fs::path& src, const std::vector<std::string>& rooms) {
    std::vector<fs::path> paths;
    const fs::path project = src.parent_path();
    for (auto it = fs::recursive_directory_iterator(project, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        std::error_code ec;
        if (it->is_directory(ec)) {
            // A folder that holds CMakeCache.txt counts as a build folder whatever its name.
            if (name.starts_with(".") || name == "node_modules" || fs::exists(p / "CMakeCache.txt", ec))
                it.disable_recursion_pending();
        } else if (name == "CMakeLists.txt" || p.extension() == ".cmake") {
            paths.push_back(p);
        }
    }
    // Directory order is unspecified. The sort makes results repeatable and settles which file
    // wins in libraries(), where the first definition of a name stays.
    std::sort(paths.begin(), paths.end());
    std::vector<BuildFile> files;
    for (const fs::path& p : paths) {
        BuildFile file;
        file.rel = p.lexically_relative(src).generic_string();
        // src/easel/gfx/CMakeLists.txt has the rel "easel/gfx/CMakeLists.txt" and the room easel.
        // The CMakeLists.txt of src itself has no slash and "../cmake/x.cmake" starts with "..",
        // so both keep an empty room.
        const size_t slash = file.rel.find('/');
        if (!file.rel.starts_with("..") && slash != std::string::npos &&
            roomRank(rooms, file.rel.substr(0, slash)) != static_cast<int>(rooms.size()))
            file.room = file.rel.substr(0, slash);
        std::ifstream in(p, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        file.commands = cmakeCommands(text.str());
        files.push_back(std::move(file));
    }
    return files;
}

// add_library, add_executable and every function or macro that passes its first parameter to one of them.
std::set<std::string> definingCommands(const std::vector<BuildFile>& files) {
    struct Function {
        std::string name, first;
        std::vector<const CMakeCommand*> body;
    };
    std::vector<Function> functions;
    for (const BuildFile& file : files) {
        // A stack of the functions being read, innermost last; a command goes to the innermost one
        // only. It holds indexes because push_back may move the elements of functions.
        std::vector<size_t> open;
        for (const CMakeCommand& c : file.commands) {
            if ((c.name == "function" || c.name == "macro") && !c.args.empty()) {
                functions.push_back({lower(c.args[0]), c.args.size() > 1 ? c.args[1] : "", {}});
                open.push_back(functions.size() - 1);
            } else if ((c.name == "endfunction" || c.name == "endmacro") && !open.empty()) {
                open.pop_back();
            } else if (!open.empty()) {
                functions[open.back()].body.push_back(&c);
            }
        }
    }
    std::set<std::string> defining = {"add_library", "add_executable"};
    // Repeats until a round adds nothing, so wrappers of wrappers are found in any order. If outer
    // passes its first parameter to inner and stands before it, and inner passes its own to
    // add_library, round one adds inner and round two adds outer.
    for (bool grew = true; grew;) {
        grew = false;
        for (const Function& f : functions) {
            if (defining.count(f.name)) continue;
            for (const CMakeCommand* c : f.body) {
                if (!defining.count(c->name) || c->args.empty()) continue;
                if ((!f.first.empty() && c->args[0] == "${" + f.first + "}") || c->args[0] == "${ARGV0}") {
                    defining.insert(f.name);
                    grew = true;
                    break;
                }
            }
        }
    }
    return defining;
}

// Maps each target to the room whose file defines it. A first argument with a '$' in it, as in the
// body of a defining function, is no finished name and is passed over.
std::map<std::string, std::string> libraries(const std::vector<BuildFile>& files, const std::set<std::string>& defining) {
    std::map<std::string, std::string> owner;
    for (const BuildFile& file : files) {
        if (file.room.empty()) continue;
        for (const CMakeCommand& c : file.commands)
            if (defining.count(c.name) && !c.args.empty() && c.args[0].find('$') == std::string::npos)
                owner.emplace(c.args[0], file.room);
    }
    return owner;
}

// A whole target name in an argument: "tk_easel" in "$<LINK_ONLY:tk_easel>" or "a;tk_easel", not in
// "tk_easel_extra" or "ns::tk_easel".
bool names(std::string_view arg, std::string_view name) {
    const auto part = [](std::string_view s, size_t k) {
        return std::isalnum(static_cast<unsigned char>(s[k])) || std::string_view("_.+-").find(s[k]) != std::string_view::npos;
    };
    // In "tk_easel_extra;tk_easel" the match at 0 fails because '_' follows it; the search goes on
    // from 1 and accepts the one at 15, which ends the text. A single ':' is a boundary, "::" is
    // not.
    for (size_t p = arg.find(name); p != std::string_view::npos; p = arg.find(name, p + 1)) {
        const size_t e = p + name.size();
        const bool before = p == 0 || !(part(arg, p - 1) || (arg[p - 1] == ':' && p >= 2 && arg[p - 2] == ':'));
        const bool after = e == arg.size() || !(part(arg, e) || (arg[e] == ':' && e + 1 < arg.size() && arg[e + 1] == ':'));
        if (before && after) return true;
    }
    return false;
}

} // namespace

std::vector<CMakeCommand> cmakeCommands(std::string_view text) { return CMakeScanner(text).scan(); }

std::map<std::string, std::string> roomLibraries(const fs::path& src, const std::vector<std::string>& rooms) {
    // Makes the path absolute where src exists; a bare "src" would have an empty parent_path() and
    // leave buildFiles() no project folder to walk.
    const std::vector<BuildFile> files = buildFiles(fs::weakly_canonical(src), rooms);
    return libraries(files, definingCommands(files));
}

std::vector<WrongArrow> wrongLinks(const fs::path& srcFolder, const std::vector<std::string>& rooms) {
    const std::vector<BuildFile> files = buildFiles(fs::weakly_canonical(srcFolder), rooms);
    const std::set<std::string> defining = definingCommands(files);
    const std::map<std::string, std::string> owner = libraries(files, defining);
    // A cache variable outlives the run that set it, so a room below can read one a room above set to
    // its libraries.
    std::map<std::string, std::vector<std::string>> cached;
    for (const BuildFile& file : files)
        for (const CMakeCommand& c : file.commands) {
            if (c.name != "set" || c.args.size() < 2 || std::find(c.args.begin(), c.args.end(), "CACHE") == c.args.end())
                continue;
            for (const auto& [library, room] : owner)
                for (size_t a = 1; a < c.args.size(); ++a)
                    if (names(c.args[a], library)) {
                        cached[c.args[0]].push_back(library);
                        break;
                    }
        }
    std::vector<WrongArrow> found;
    // Tells whether the library lies above `from`, and records that once per file, line and
    // target. With kRooms, files (0) naming a library of easel (3) is recorded; easel naming one
    // of files is not, nor is a name within one room.
    const auto report = [&](const BuildFile& file, const CMakeCommand& c, const std::string& target,
                            const std::string& library, const std::string& from) {
        const std::string& room = owner.at(library);
        if (roomRank(rooms, room) <= roomRank(rooms, from)) return false;
        for (const WrongArrow& w : found)
            if (w.file == file.rel && w.line == c.line && w.target == target) return true;
        found.push_back({file.rel, c.line, target, room + " lies above " + from});
        return true;
    };
    for (const BuildFile& file : files)
        for (const CMakeCommand& c : file.commands) {
            // Whichever file it is in, a command that links a room's library speaks for that library's room.
            const bool links = c.name == "target_link_libraries" || c.name == "target_link_options" ||
                               c.name == "add_dependencies" || defining.count(c.name);
            const auto linked = links && !c.args.empty() ? owner.find(c.args[0]) : owner.end();
            for (size_t a = 0; a < c.args.size(); ++a) {
                // In a room's own file any argument of any command counts, the first included. The
                // second test judges the linked library: if files (0) owns tk_files and easel (3)
                // owns tk_easel, target_link_libraries(tk_files tk_easel) in a file of app (7)
                // passes the first test and is reported by the second.
                const auto check = [&](const std::string& target, const std::string& library) {
                    if (!file.room.empty() && report(file, c, target, library, file.room)) return;
                    if (a > 0 && linked != owner.end()) report(file, c, target, library, linked->second);
                };
                for (const auto& [library, room] : owner)
                    if (names(c.args[a], library)) check(library, library);
                // Matching from the brace on finds both ${X} and $CACHE{X}, and the closing brace
                // keeps X from matching ${X_EXTRA}.
                for (const auto& [variable, held] : cached)
                    if (c.args[a].find("{" + variable + "}") != std::string::npos)
                        for (const std::string& library : held) check("${" + variable + "}", library);
            }
        }
    // Findings arrive argument by argument, so those of one line need sorting by target.
    std::sort(found.begin(), found.end(), [](const WrongArrow& a, const WrongArrow& b) {
        return std::tie(a.file, a.line, a.target) < std::tie(b.file, b.line, b.target);
    });
    return found;
}

} // namespace tktest
