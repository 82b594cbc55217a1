// Writes argv[0..] one per line to the file named by PORT_ECHO_ARGS_OUT.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* out = std::getenv("PORT_ECHO_ARGS_OUT");
    if (!out)
        return 2;
    FILE* f = std::fopen(out, "wb");
    if (!f)
        return 3;
    for (int i = 0; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return 0;
}
