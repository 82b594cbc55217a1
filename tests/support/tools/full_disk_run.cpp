// Runs a program with a folder covered by a small tmpfs that is already full (or, with --read-only,
// mounted read-only), in a mount namespace of a user namespace of its own, so no root is needed:
// full_disk_run [--read-only] <folder> <program> [arguments...]. The program runs as the caller's
// user. Exit 77 when the system grants no user namespace, 78 when the folder could not be covered.
#include "covered_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    int first = 1;
    tktest::Cover cover = tktest::Cover::Full;
    if (argc > 1 && std::strcmp(argv[1], "--read-only") == 0) {
        cover = tktest::Cover::ReadOnly;
        first = 2;
    }
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: full_disk_run [--read-only] <folder> <program> [arguments...]\n");
        return 2;
    }
    std::string why;
    if (!tktest::coverFolder(argv[first], cover, why)) {
        std::fprintf(stderr, "full_disk_run: %s\n", why.c_str());
        // Without a namespace the system is not fit for the test; any later step failing is a fault.
        return tktest::coverFailureCode(why);
    }
    execv(argv[first + 1], argv + first + 1);
    std::fprintf(stderr, "full_disk_run: exec: %s\n", std::strerror(errno));
    return 1;
}
