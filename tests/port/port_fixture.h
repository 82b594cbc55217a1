// A test fixture with its own HOME, program folder and fresh shell state.
#pragma once

#include "port/data_dirs.h"
#include "port/run_log.h"
#include "port/run_state.h"
#include "support/child_run.h"
#include "support/saved_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace porttest {

namespace fs = std::filesystem;

inline const char* kFolderName = "Tamro's Korvath Recompiled";

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = tmp / "home";
        program = tmp / "game";
        fs::create_directories(home);
        fs::create_directories(program);
        setenv("HOME", home.c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TK_PORTABLE", "TK_CONSOLE",
                              "TK_RECOVERY", "TK_CARD_DIR", "TK_CACHE_DIR", "TK_TEXPACK_DIR"})
            unsetenv(v);
        setenv("TK_BACKGROUND", "1", 1); // no message boxes in tests
        port::testing::setProgramFolder(program);
        port::testing::resetDataLayout();
        port::testing::resetRunLog();
        port::testing::resetRunState();
    }
    void TearDown() override {
        port::testing::resetRunLog();
        port::testing::setProgramFolder({});
        port::testing::resetDataLayout();
    }

    fs::path configFolder() const { return home / ".config" / kFolderName; }
    // Decides the layout again, as a new start would.
    void restart() {
        port::testing::resetDataLayout();
        port::testing::resetRunLog();
        port::testing::resetRunState();
    }

    // Put back after the test, so that no later test of the program writes under this one's removed HOME.
    tktest::SavedEnv env{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TK_PORTABLE",
                         "TK_CONSOLE", "TK_RECOVERY", "TK_CARD_DIR", "TK_CACHE_DIR", "TK_TEXPACK_DIR",
                         "TK_BACKGROUND"};
    tktest::TempDir tmp{"port-test"};
    fs::path home, program;
};

// A pipe of one page nobody reads yet; `full` takes its room first, so that every write waits for a reader.
struct HeldPipe {
    int fds[2] = {-1, -1};
    size_t room = 0;
    std::string filler;

    explicit HeldPipe(bool full = true) {
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const int size = fcntl(fds[1], F_SETPIPE_SZ, 4096);
        room = size > 0 ? size_t(size) : size_t(fcntl(fds[1], F_GETPIPE_SZ));
        if (!full) return;
        filler = std::string(room - 1, 'f') + '\n';
        // Exactly the room, into an empty pipe: this write takes it all without waiting.
        if (write(fds[1], filler.data(), filler.size()) != ssize_t(filler.size())) room = 0;
    }
    ~HeldPipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    bool ok() const { return room > 0; }
    // Everything in the pipe now, without waiting for more.
    std::string take() {
        std::string out;
        char buf[8192];
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 0) != 1) return out;
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, size_t(n));
        }
    }
};

// Exit code of runAsOrdinaryUser when root could not become an ordinary user.
constexpr int kNoUserSwitch = 90;

// Runs fn in a forked child as an ordinary user: root switches to nobody first (the folders the child uses
// must let it in); anyone else runs fn as themselves. Returns the child's exit code.
inline int runAsOrdinaryUser(const std::function<int()>& fn) {
    return tktest::exitCodeInChild([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return kNoUserSwitch;
        return fn();
    });
}

} // namespace porttest
