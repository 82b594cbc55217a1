// Running a tool with an argument vector for tests, output captured in a file.
#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "temp_dir.h"

extern char** environ;

namespace tktest {

ProgramResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    ProgramResult result;
    if (argv.empty()) return result;
    // A file, not a pipe: no reader thread, no deadlock on large output.
    char name[] = "/tmp/tk-run.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        result.output = "cannot create an output file";
        return result;
    }
    unlink(name);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close(fd);
        result.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    result.exitCode = (waited == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;

    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    close(fd);
    return result;
}

std::vector<std::string> scratchEnvironment(const std::filesystem::path& home, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.starts_with("HOME=") || (v.starts_with("XDG_") && !v.starts_with("XDG_RUNTIME_DIR=")) ||
            v.starts_with("TK_"))
            continue;
        env.push_back(v);
    }
    // The cache folder a new player's libraries use: Mesa's shader cache takes XDG_CACHE_HOME, else the home of
    // the account's entry in the user database (not HOME), which would be the account's own folder. The
    // program's own caches are where HOME alone puts them.
    std::vector<std::string> add = {"HOME=" + home.string(), "XDG_CACHE_HOME=" + (home / ".cache").string()};
    add.insert(add.end(), extra.begin(), extra.end());
    // A name given twice would leave the choice to the child's getenv: the later entry replaces the earlier.
    for (const std::string& e : add) {
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
        env.push_back(e);
    }
    return env;
}

} // namespace tktest
