// Writes a PNG screenshot of the X screen (or of one window id): screenshot OUT.png [WINDOW].
#include "screen.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [WINDOW]\n", argv[0]);
        return 2;
    }
    const tktest::Image img = tktest::screenshotX11(argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0);
    std::string error;
    if (!tktest::writePng(img, argv[1], &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
