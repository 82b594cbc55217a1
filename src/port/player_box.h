// The program's modal message boxes and the player's wait on them.
#pragma once

#include <SDL3/SDL_messagebox.h>

#include <cstddef>
#include <string>

namespace port {

// Shows the box and waits for the player's button; the main thread is not watched for hangs meanwhile.
// The id of the button pressed; -1 when no box was shown (TK_BACKGROUND, or SDL could not) or it was
// closed without a button. Under TK_BOX_ANSWER_MS=N nothing is drawn: after N ms of the same wait the
// box's default button (the one Return presses, else the first) answers, and "[box]" lines say so.
int askPlayer(const SDL_MessageBoxData& box);
// A box with one "OK" button: an error or a warning for the player to read.
void tellPlayer(SDL_MessageBoxFlags flags, const char* title, const char* text);
// What a quit signal (SIGTERM, SIGINT) does while a box is up on a thread other than the main one: `end`
// runs on a thread of its own and ends the process. SDL's quit would wait for the main loop, which may
// itself wait on the thread that shows the box. Null (the default): SDL's quit only.
void setQuitDuringBox(void (*end)());
// A hang-up (the terminal the program was started from closed) ends the run as SIGTERM does, whatever
// SIGTERM does at that moment: SDL's quit, or a box's end. A hang-up the program was started to ignore
// (nohup) stays ignored.
void quitOnHangUp();
// Ends the processes of the boxes still shown, for a program on its way out (a box's process also
// ends by itself when the program does); async-signal-safe.
void endPlayerBoxes();

namespace detail {
// TK_BOX_ANSWER_MS's text as milliseconds: -1 when unset, -2 when not a whole number from 0 to 600000.
long boxAnswerMs(const char* text);
// The text broken into lines of at most `columns` bytes: at blanks, and a longer word (a path) on lines
// of its own, broken after its slashes. Line breaks of the text stay.
std::string wrapBoxText(const std::string& text, size_t columns);
} // namespace detail

} // namespace port
