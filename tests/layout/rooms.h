// The rooms of src/, lowest first, and what the layout checks report of an arrow that runs against them.
#pragma once

#include <string>
#include <vector>

namespace tktest {

// The rooms, lowest first: the file services, the disc reader, the recompiler, the graphics layer, the
// shell, the runtime, setup and the program.
inline const std::vector<std::string> kRooms = {"files", "nod", "recompiler", "easel", "port", "recomp", "setup", "app"};

// A line of a file that makes one room depend on a room at or above it (or on a room not in the order).
struct WrongArrow {
    std::string file; // relative to the src folder
    int line = 0;
    std::string target; // the included name or the linked library
    std::string why;
};

inline std::string describe(const std::vector<WrongArrow>& found) {
    std::string text;
    for (const WrongArrow& w : found)
        text += w.file + ":" + std::to_string(w.line) + " \"" + w.target + "\": " + w.why + "\n";
    return text;
}

// The place of a room in the order; rooms.size() for a room not in it.
inline int roomRank(const std::vector<std::string>& rooms, const std::string& room) {
    int rank = 0;
    while (rank < static_cast<int>(rooms.size()) && rooms[rank] != room) ++rank;
    return rank;
}

} // namespace tktest
