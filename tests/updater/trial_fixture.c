/* Programs of this system for the updater's trial start of a new release, one form per TRIAL_ definition:
   each but ANSWERS (a bundled tool that starts here) stands for a way a Linux release fails on a player's
   system. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#if defined(TRIAL_NEEDS_LIB) || defined(TRIAL_NEEDS_SYMBOL)
int tk_trial_call(void);
#endif

int main(int argc, char** argv) {
    const int versionMode = argc == 2 && strcmp(argv[1], "--version") == 0;
#if defined(TRIAL_NEEDS_SYMBOL)
    /* The call comes only past the version mode, as the game's calls do: only binding at load sees the
       library's lack. */
    if (versionMode) return puts("1.2.0") < 0;
    return tk_trial_call();
#elif defined(TRIAL_NEEDS_LIB)
    (void)versionMode;
    return tk_trial_call();
#elif defined(TRIAL_EXITS)
    (void)versionMode;
    fputs("tamros-korvath: this build needs a processor with AVX2\n", stderr);
    return 1;
#elif defined(TRIAL_HANGS)
    (void)versionMode;
    for (;;) pause();
#elif defined(TRIAL_FLOODS)
    (void)versionMode;
    for (;;)
        if (fputs("a line of a program that never stops writing\n", stdout) < 0) return 1;
#elif defined(TRIAL_ANSWERS)
    if (versionMode) return puts("stand-in LLVM version 19.1.7") < 0;
    return 0;
#else
#error "a TRIAL_ form must be defined"
#endif
}
