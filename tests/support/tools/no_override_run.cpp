// Runs a program without root's rights over other users' files: no_override_run <program> [arguments...].
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave the bounding set, so a program started as root meets the
// permission bits of a folder another user owns as an ordinary user does; an ordinary user, who holds
// neither, runs the program as it is.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: no_override_run <program> [arguments...]\n");
        return 2;
    }
    if (geteuid() == 0) {
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
                // The program would write anywhere: a test that relies on this would pass for the wrong reason.
                std::fprintf(stderr, "no_override_run: dropping capability %d: %s\n", cap, std::strerror(errno));
                return 1;
            }
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "no_override_run: exec: %s\n", std::strerror(errno));
    return 1;
}
