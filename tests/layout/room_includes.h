// The include direction between the rooms of src/: each room may include only the rooms below it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace tktest {

// The rooms, lowest first: the file services, the disc reader, the recompiler, the graphics layer, the
// shell, the runtime, setup and the program.
inline const std::vector<std::string> kRooms = {"files", "nod", "recompiler", "easel", "port", "recomp", "setup", "app"};

// A line of a file in one room that includes a file of a room at or above it (or a room not in the order).
struct WrongInclude {
    std::string file; // relative to the src folder
    int line = 0;
    std::string included;
    std::string why;
};

inline std::string describe(const std::vector<WrongInclude>& found) {
    std::string text;
    for (const WrongInclude& w : found)
        text += w.file + ":" + std::to_string(w.line) + " includes \"" + w.included + "\": " + w.why + "\n";
    return text;
}

// Every include of src (a folder of rooms) that runs up or sideways between rooms, in file order.
inline std::vector<WrongInclude> wrongIncludes(const std::filesystem::path& src,
                                               const std::vector<std::string>& rooms = kRooms) {
    namespace fs = std::filesystem;
    static const std::regex include(R"(^\s*#\s*include\s*["<](([A-Za-z0-9_.-]+)/[^">]+)[">])");
    const auto rank = [&](const std::string& room) {
        return static_cast<int>(std::find(rooms.begin(), rooms.end(), room) - rooms.begin());
    };
    const int none = static_cast<int>(rooms.size());
    std::vector<WrongInclude> found;
    std::vector<fs::path> files;
    for (const fs::directory_entry& top : fs::directory_iterator(src)) {
        if (!top.is_directory()) continue;
        const std::string room = top.path().filename().string();
        if (rank(room) == none) {
            found.push_back({room + "/", 0, "", "a room that is not in the order of rooms"});
            continue;
        }
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(top.path()))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string ext = file.extension().string();
        if (ext != ".h" && ext != ".hpp" && ext != ".cpp" && ext != ".cc" && ext != ".c" && ext != ".inc") continue;
        const std::string rel = fs::relative(file, src).generic_string();
        const std::string room = rel.substr(0, rel.find('/'));
        std::ifstream in(file);
        std::string text;
        std::smatch m;
        for (int line = 1; std::getline(in, text); ++line) {
            if (!std::regex_search(text, m, include)) continue;
            const std::string name = m[1].str(), target = m[2].str();
            // Folders of the same name outside src/ (SDL3/, gtest/) are no rooms.
            if (!fs::is_directory(src / target)) continue;
            if (target == room) continue;
            if (rank(target) == none)
                found.push_back({rel, line, name, "a room that is not in the order of rooms"});
            else if (rank(target) > rank(room))
                found.push_back({rel, line, name, target + " lies above " + room});
        }
    }
    return found;
}

} // namespace tktest
