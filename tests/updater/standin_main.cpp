// The "new version" inside the end-to-end test's package: it reports what it is and how it was started.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#ifndef STANDIN_VERSION
#error "STANDIN_VERSION must be defined by the build"
#endif

int main(int argc, char** argv) {
    // The updater's trial start before the install: the answer the game's program gives.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return std::printf("Tamro's Korvath Recompiled %s\n", STANDIN_VERSION) > 0 ? 0 : 1;
    std::string report;
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "--report") == 0) report = argv[i + 1];
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::ofstream out(report);
    out << "version " << STANDIN_VERSION << "\npid " << getpid() << "\nexe " << std::string(exe, n > 0 ? size_t(n) : 0)
        << "\nargs";
    for (int i = 1; i < argc; i++) out << " " << argv[i];
    out << "\n";
    return out.good() ? 0 : 1;
}
