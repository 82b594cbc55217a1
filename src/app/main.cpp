// The program's entry: SDL's application entry around appMain.
#define SDL_MAIN_HANDLED
#include <SDL3/SDL_main.h>

#include "app/program/app_main.h"

namespace {
int sdlMain(int argc, char** argv) { return port::appMain(argc, argv); }
} // namespace

// Windows hands SDL_RunApp no arguments (it reads the command line itself); elsewhere SDL keeps
// only what it is given.
int main(int argc, char** argv) { return SDL_RunApp(argc, argv, sdlMain, nullptr); }
