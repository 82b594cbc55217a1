// The "[hang]" lines of a run's output, judged by whether the program went on: the hang watch and the
// main loop report a stall once it has lasted a while (a slow start on a loaded machine, say), and
// they say so again when it ends.
#pragma once

#include <iterator>
#include <string>

namespace tktest {

// A kind of stall: the text of its reports and of the lines that say it ended (the second, where
// there is one, is said when the program exits).
struct HangKind {
    const char* report;
    const char* end;
    const char* endAtExit = nullptr;

    bool ends(const std::string& text) const {
        return text.find(end) != std::string::npos || (endAtExit && text.find(endAtExit) != std::string::npos);
    }
};

inline constexpr HangKind kHangKinds[] = {
    {"main thread has not returned to its loop for ", "main thread continued after ",
     "main thread reached the end of the run after "},
    {"the game has not finished a frame for ", "the game finishes frames again"},
    {"the main loop runs but no frame could be begun for ", "frames are presented again"},
};

// Calls line(text, at) for each "[hang]" line of out[from, to), the text up to its line break.
template <typename Line>
void forEachHangLine(const std::string& out, size_t from, size_t to, const Line& line) {
    for (size_t at = out.find("[hang] ", from); at < to && at != std::string::npos; at = out.find("[hang] ", at + 1))
        line(out.substr(at, out.find('\n', at) - at));
}

// The first stall reported in out that no later line says ended; a "[hang]" line of no known kind stands
// as it is. Empty when the program went on after each.
inline std::string standingHang(const std::string& out) {
    std::string open[std::size(kHangKinds)];
    std::string unknown;
    forEachHangLine(out, 0, out.size(), [&](const std::string& text) {
        bool known = false;
        for (size_t k = 0; k < std::size(kHangKinds); ++k) {
            if (kHangKinds[k].ends(text)) {
                open[k].clear();
                known = true;
            } else if (text.find(kHangKinds[k].report) != std::string::npos) {
                if (open[k].empty()) open[k] = text;
                known = true;
            }
        }
        if (!known && unknown.empty()) unknown = text;
    });
    if (!unknown.empty()) return unknown;
    for (const std::string& text : open)
        if (!text.empty()) return text;
    return {};
}

// The first "[hang]" line of out[from, to) that reports a stall (any but the lines that end one); empty
// when there is none.
inline std::string stallReported(const std::string& out, size_t from, size_t to) {
    std::string first;
    forEachHangLine(out, from, to, [&](const std::string& text) {
        bool end = false;
        for (const HangKind& kind : kHangKinds) end = end || kind.ends(text);
        if (!end && first.empty()) first = text;
    });
    return first;
}

} // namespace tktest
