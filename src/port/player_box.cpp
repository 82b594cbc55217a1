// Message boxes: the player's wait on them (no hang), or a set time's wait in whole-program tests.
#include "port/player_box.h"

#include "port/diagnostics/hang_watch.h"
#include "port/log_line.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace port {

namespace {

constexpr long kLongestAnswerMs = 600000;
// Characters per line of a box's text.
constexpr size_t kBoxColumns = 72;

// The button Return presses, else the first; null for a box without buttons.
const SDL_MessageBoxButtonData* defaultButton(const SDL_MessageBoxData& box) {
    for (int i = 0; i < box.numbuttons; ++i)
        if (box.buttons[i].flags & SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT) return &box.buttons[i];
    return box.numbuttons > 0 ? &box.buttons[0] : nullptr;
}

std::string firstLine(const char* text) {
    const std::string s = text ? text : "";
    return s.substr(0, s.find('\n'));
}

// The wait a shown box would have been, answered by its default button.
int answerAfter(const SDL_MessageBoxData& box, long ms) {
    const SDL_MessageBoxButtonData* button = defaultButton(box);
    detail::logLine("[box] shown, to be answered in " + std::to_string(ms) + " ms: " + firstLine(box.message));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    detail::logLine("[box] answered after " + std::to_string(waited.count()) + " ms: " +
                    (button ? button->text : "(no button)"));
    return button ? button->buttonID : -1;
}

} // namespace

namespace detail {

std::string wrapBoxText(const std::string& text, size_t columns) {
    if (columns == 0) return text;
    std::string out;
    bool any = false;
    auto emit = [&](const std::string& line) {
        if (any) out += '\n';
        out += line;
        any = true;
    };
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.size() <= columns) {
            emit(line);
        } else {
            std::string current;
            bool held = false; // current holds a word
            size_t pos = 0;
            while (pos <= line.size()) {
                const size_t space = line.find(' ', pos);
                std::string word = line.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
                pos = space == std::string::npos ? line.size() + 1 : space + 1;
                // A word longer than a line (a path, mostly) takes lines of its own, broken after a '/'
                // where there is one, and never inside a UTF-8 sequence.
                if (word.size() > columns) {
                    if (held) emit(current);
                    held = false;
                    while (word.size() > columns) {
                        const size_t slash = word.rfind('/', columns - 1);
                        size_t cut = slash == std::string::npos || slash == 0 ? columns : slash + 1;
                        while (cut > 1 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
                        emit(word.substr(0, cut));
                        word.erase(0, cut);
                    }
                    if (word.empty()) continue;
                }
                if (!held) {
                    current = word;
                    held = true;
                } else if (current.size() + 1 + word.size() <= columns) {
                    current += ' ';
                    current += word;
                } else {
                    emit(current);
                    current = word;
                }
            }
            if (held) emit(current);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

long boxAnswerMs(const char* text) {
    if (!text) return -1;
    if (!*text) return -2;
    long ms = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -2;
        ms = ms * 10 + (*p - '0');
        if (ms > kLongestAnswerMs) return -2;
    }
    return ms;
}

} // namespace detail

int askPlayer(const SDL_MessageBoxData& box) {
    if (std::getenv("TK_BACKGROUND")) return -1;
    const char* answer = std::getenv("TK_BOX_ANSWER_MS");
    const long ms = detail::boxAnswerMs(answer);
    if (ms == -2)
        detail::logLine(std::string("[box] TK_BOX_ANSWER_MS=") + answer + " is not a time from 0 to " +
                        std::to_string(kLongestAnswerMs) + " ms: the box waits for the player");
    PlayerWait wait;
    if (ms >= 0) return answerAfter(box, ms);
    // The system's box does not wrap: one long line (a deep path) would run off the screen.
    const std::string wrapped = detail::wrapBoxText(box.message ? box.message : "", kBoxColumns);
    SDL_MessageBoxData shown = box;
    shown.message = wrapped.c_str();
    int button = -1;
    if (!SDL_ShowMessageBox(&shown, &button)) return -1;
    return button;
}

void tellPlayer(SDL_MessageBoxFlags flags, const char* title, const char* text) {
    const SDL_MessageBoxButtonData ok{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0,
                                      "OK"};
    SDL_MessageBoxData box{};
    box.flags = flags;
    box.title = title;
    box.message = text;
    box.numbuttons = 1;
    box.buttons = &ok;
    askPlayer(box);
}

} // namespace port
