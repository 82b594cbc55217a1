/* Programs of this system for the updater's trial start of a new release, one form per TRIAL_ definition:
   each but ANSWERS (a bundled tool that starts here) stands for a way a Linux release fails on a player's
   system. */
#include <fcntl.h>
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
#elif defined(TRIAL_FLOODS_PAST_ERRORS)
    /* Writes on whatever its writes meet, and says in "stdout-took" (in its working folder) how many bytes
       its output took: first 2 MiB at once, which no poll of the file's size can stop, then a page at a
       time for ever. */
    (void)versionMode;
    const int report = open("stdout-took", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    static char block[2 << 20];
    memset(block, 'f', sizeof block);
    unsigned long long took = 0;
    for (size_t n = sizeof block;; n = 4096) {
        const ssize_t wrote = write(STDOUT_FILENO, block, n);
        if (wrote > 0) took += (unsigned long long)wrote;
        char text[24];
        const int length = snprintf(text, sizeof text, "%20llu\n", took);
        if (report < 0 || pwrite(report, text, (size_t)length, 0) != length) return 2;
    }
#elif defined(TRIAL_ANSWERS)
    if (versionMode) return puts("stand-in LLVM version 19.1.7") < 0;
    return 0;
#else
#error "a TRIAL_ form must be defined"
#endif
}
