// A library whose constructor says that it runs, then never returns: while it blocks, the thread that
// called dlopen holds the dynamic loader's lock.
#include <unistd.h>

#include <cstdlib>

__attribute__((constructor)) static void blockInsideDlopen() {
    if (const char* fd = std::getenv("PORT_BLOCKING_LIB_FD")) {
        char c = 1;
        (void)!write(std::atoi(fd), &c, 1);
    }
    for (;;)
        pause();
}
