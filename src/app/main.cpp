// The program's entry: SDL's application entry around appMain.
#define SDL_MAIN_HANDLED
#include <SDL3/SDL_main.h>

#include "app/program/app_main.h"
#include "port/program_version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
int sdlMain(int argc, char** argv) { return port::appMain(argc, argv); }
} // namespace

// Windows hands SDL_RunApp no arguments (it reads the command line itself); elsewhere SDL keeps
// only what it is given. --version says the version and ends before anything starts: the updater runs a
// new release so before installing it, which loads the program and every library it links.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        const bool said = std::printf("%s\n", port::update::versionLine().c_str()) > 0 && std::fflush(stdout) == 0;
        if (!said) std::fprintf(stderr, "--version: the version could not be written: %s\n", std::strerror(errno));
        return said ? 0 : 1;
    }
    return SDL_RunApp(argc, argv, sdlMain, nullptr);
}
