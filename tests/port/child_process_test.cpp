// The programs the shell starts: what they inherit of its signal state.
#include "port/child_process.h"
#include "support/child_run.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The program ignores SIGPIPE (a closed pipe must not end it) and blocks signals on some threads; a
// program it starts (the toolchain, bsdtar, the folder and browser opener) begins with neither, as from a
// shell: a tool writing into a pipe whose reader ended must end as it would elsewhere.
TEST(ChildProcess, ProgramsStartWithoutTheSignalsThisOneIgnoresOrBlocks) {
    tktest::TempDir tmp{"port-child"};
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "startDetached" : "runChild");
        const fs::path out = tmp.path() / (detached ? "detached.txt" : "waited.txt");
        const std::string script = "grep -E '^Sig(Ign|Blk):' /proc/self/status > '" + out.string() + ".tmp' && mv '" +
                                   out.string() + ".tmp' '" + out.string() + "'";
        const int rc = tktest::exitCodeInChild([&] {
            signal(SIGPIPE, SIG_IGN);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGTERM);
            sigaddset(&blocked, SIGINT);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            if (detached) return port::startDetached("/bin/sh", {"-c", script}) ? 0 : 1;
            return port::runChild("/bin/sh", {"-c", script});
        });
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(tktest::waitUntil([&] { return fs::exists(out); })) << "the program did not run";
        // Masks in hexadecimal, bit n - 1 for signal n. Of the standard signals (1-31): the C library's own
        // above them are ignored in any program that posix_spawn starts.
        std::istringstream in(tktest::readFile(out));
        std::string name, mask;
        int seen = 0;
        while (in >> name >> mask) {
            ++seen;
            EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7FFFFFFFull, 0ull) << name << " " << mask;
        }
        EXPECT_EQ(seen, 2) << tktest::readFile(out);
    }
}

} // namespace
