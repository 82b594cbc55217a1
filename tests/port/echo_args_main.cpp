// Writes argv[0..] one per line to the file named by PORT_ECHO_ARGS_OUT, the descriptors it inherited
// beyond the standard streams, one per line, to the file named by PORT_ECHO_FDS_OUT when that is set, and
// what its standard output and error lead to (their /proc/self/fd links), one line each, to the file named
// by PORT_ECHO_STREAMS_OUT when that is set.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* out = std::getenv("PORT_ECHO_ARGS_OUT");
    if (!out)
        return 2;
    if (const char* fdsOut = std::getenv("PORT_ECHO_FDS_OUT")) {
        // Listed before this program opens anything of its own, apart from the listing itself.
        DIR* dir = opendir("/proc/self/fd");
        if (!dir)
            return 4;
        std::string fds;
        while (dirent* e = readdir(dir)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(dir))
                fds += std::string(e->d_name) + "\n";
        }
        closedir(dir);
        FILE* f = std::fopen(fdsOut, "wb");
        if (!f)
            return 3;
        std::fputs(fds.c_str(), f);
        std::fclose(f);
    }
    if (const char* streamsOut = std::getenv("PORT_ECHO_STREAMS_OUT")) {
        std::string links;
        for (const char* fd : {"/proc/self/fd/1", "/proc/self/fd/2"}) {
            char target[256];
            const ssize_t n = readlink(fd, target, sizeof target - 1);
            links += (n > 0 ? std::string(target, size_t(n)) : std::string("(none)")) + "\n";
        }
        FILE* f = std::fopen(streamsOut, "wb");
        if (!f)
            return 3;
        std::fputs(links.c_str(), f);
        std::fclose(f);
    }
    FILE* f = std::fopen(out, "wb");
    if (!f)
        return 3;
    for (int i = 0; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return 0;
}
