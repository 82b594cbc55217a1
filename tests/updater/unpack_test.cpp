// Unpacking with bsdtar: top-folder stripping, entries refused from the listing before extraction, time limit, cancel.
#include "updater_fixture.h"

#include "port/update/unpack.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace updtest {
namespace {

namespace upd = port::update;

// Trees are built in src and zipped into work, which is also the folder they are unpacked into, so
// the package lies beside what comes out of it.
class UnpackTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        src = tmp / "src";
        work = tmp / "work";
        fs::create_directories(src);
        fs::create_directories(work);
    }
    // Zips the named entries of src into the work folder's package and unpacks it.
    std::string unpack(const std::vector<std::string>& names, bool keepPaths = false, fs::path from = {}) {
        // bsdtar runs inside the chosen folder, so the names are relative to it. A failed ASSERT
        // in makeZip returns only from makeZip: the test is marked failed, but the unpacking below
        // still runs.
        makeZip(work / "package.zip", from.empty() ? src : from, names, keepPaths);
        std::string error;
        upd::unpackPackage(error, work / "package.zip", work);
        return error;
    }
    // Entries of the work folder besides the package, relative, sorted.
    std::vector<std::string> extracted() {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(work))
            if (e.path().filename() != "package.zip") out.push_back(e.path().lexically_relative(work).string());
        // Directory iteration has no fixed order; sorting makes the list comparable with a literal
        // one.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path src, work;
};

TEST_F(UnpackTest, OneTopFolderIsStripped) {
    writeTree(src / "TamrosKorvathRecompiled-1.2.0", releaseFiles("1.2.0"));
    ASSERT_EQ(unpack({"TamrosKorvathRecompiled-1.2.0"}), "");
    // Folders are listed as entries of their own, and the versioned top folder is absent from each
    // path.
    EXPECT_EQ(extracted(), (std::vector<std::string>{"llvm", "llvm/bin", "llvm/bin/clang++", "llvm/bin/ld.lld",
                                                     "pipelines.bin", "tamros-korvath"}));
    // With the top folder stripped, the release files lie directly in the work folder, so that
    // folder is itself the root.
    EXPECT_EQ(upd::findStagedRoot(work), work);
    EXPECT_EQ(tktest::readFile(work / "tamros-korvath"), programFile("program 1.2.0"));
}

TEST_F(UnpackTest, SeveralTopEntriesAreExtractedWhole) {
    writeTree(src / "A", releaseFiles("a"));
    writeTree(src, {{"readme.txt", "hi"}});
    // A and readme.txt share no top folder, so nothing is stripped and the release stays one level
    // down, in A.
    ASSERT_EQ(unpack({"A", "readme.txt"}), "");
    EXPECT_TRUE(fs::exists(work / "readme.txt"));
    EXPECT_EQ(upd::findStagedRoot(work), work / "A");

    writeTree(src / "B", releaseFiles("b"));
    // Clears the first extraction, whose leftovers would otherwise mix with the second. The folder
    // must exist again before makeZip writes the package into it.
    fs::remove_all(work);
    fs::create_directories(work);
    ASSERT_EQ(unpack({"A", "B"}), "");
    EXPECT_EQ(upd::findStagedRoot(work), fs::path()); // two candidates: no root
}

TEST_F(UnpackTest, DangerousEntriesAreRefusedBeforeExtraction) {
    writeTree(src / "Top", {{"a.txt", "a"}, {"z.txt", "z"}});
    fs::create_symlink("/etc/passwd", src / "Top" / "link");
    // The link sits between two plain files: extracting entry by entry would have left a.txt
    // behind before meeting it. The empty list below shows that the whole listing is judged first.
    EXPECT_EQ(unpack({"Top/a.txt", "Top/link", "Top/z.txt"}), "the package contains a link (Top/link); refused");
    EXPECT_EQ(extracted(), std::vector<std::string>{});

    // Names kept as given with -P: one leaving the folder, one absolute.
    fs::create_directories(src / "inner");
    // Seen from src/inner, ../Top/a.txt is the existing file src/Top/a.txt, so bsdtar can pack it
    // under that name.
    EXPECT_EQ(unpack({"../Top/a.txt"}, true, src / "inner"),
              "the package contains a path leaving its folder (../Top/a.txt); refused");
    EXPECT_EQ(unpack({(src / "Top" / "a.txt").string()}, true),
              "the package contains an absolute path (" + (src / "Top" / "a.txt").string() + "); refused");
    EXPECT_EQ(extracted(), std::vector<std::string>{});
    // This is where ../Top would have landed, seen from the work folder.
    EXPECT_FALSE(fs::exists(tmp / "Top"));
}

TEST_F(UnpackTest, ListingChecks) {
    using upd::ArchiveEntry;
    std::vector<ArchiveEntry> e;
    // The plain listing gives the names and the long one the types, by the first letter of each
    // line; the two are matched line by line.
    ASSERT_TRUE(upd::readTypedListing("a/\na/b\n", "drwxr-xr-x 0 0 0 0 Jan 1 2020 a/\n-rw-r--r-- 0 0 0 5 Jan 1 2020 a/b\n", e));
    EXPECT_EQ(upd::refusedEntry(e), "");
    EXPECT_FALSE(upd::readTypedListing("a\nb\n", "-rw 0 a\n", e));       // counts differ
    EXPECT_FALSE(upd::readTypedListing("a\nb\n", "-rw 0 a\n-rw 0 c\n", e)); // names differ
    // Each type is the first letter of a long listing line: - file, d folder, c character device,
    // p pipe, h hard link. Only a path part that is exactly two dots leaves the folder, so x/..y/z
    // passes.
    struct Case {
        ArchiveEntry entry;
        const char* error;
    } cases[] = {
        {{"x/..", '-'}, "the package contains a path leaving its folder (x/..); refused"},
        {{"x/../y", 'd'}, "the package contains a path leaving its folder (x/../y); refused"},
        {{"x/..y/z", '-'}, ""},
        {{"x/dev", 'c'}, "the package contains a special file (x/dev); refused"},
        {{"x/pipe", 'p'}, "the package contains a special file (x/pipe); refused"},
        {{"x/hard", 'h'}, "the package contains a link (x/hard); refused"},
        {{"", '-'}, "the package contains an entry without a name; refused"},
    };
    for (const Case& c : cases) EXPECT_EQ(upd::refusedEntry({c.entry}), c.error) << c.entry.name;

    // Leading ./ parts and carriage returns are ignored, and a backslash separates like a slash. A
    // second top name, a file beside the folder or an absolute path means there is no common
    // folder.
    struct Top {
        const char* listing;
        const char* top;
    } tops[] = {
        {"T/\nT/a\nT/b/c\n", "T"},
        {"./T/\r\n././T/a\r\n", "T"},
        {"T/a\nU/b\n", ""},
        {"T/a\nfile\n", ""},
        {"/abs/x\n", ""},
        {"T\\a\nT/b\n", "T"},
        {"", ""},
    };
    for (const Top& t : tops) EXPECT_EQ(upd::commonTopFolder(t.listing), t.top) << t.listing;
}

TEST_F(UnpackTest, DamagedArchive) {
    // The start looks like a zip but no valid entry follows, so tar fails in the listing step and
    // its exit code ends up in the message.
    tktest::writeFile(work / "package.zip", "PK\x03\x04 not really a zip");
    std::string error;
    upd::unpackPackage(error, work / "package.zip", work);
    EXPECT_EQ(error, "listing the package failed (tar exit 1)");
}

// Whether a process of the group runs (zombies do not count).
bool groupRuns(pid_t group) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        // Only the entries of /proc with all-digit names are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        // A process can end between the directory listing and the read; its text is then empty and
        // it is passed over.
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        // The command name stands in parentheses and may itself hold spaces or a closing one, so
        // parsing starts after the last. From "12 (sleep) S 10 11" it takes S, 10 and 11; the
        // parent's id is read only to reach the group.
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == group &&
            state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

class HungTarTest : public UnpackTest {
protected:
    void SetUp() override {
        UnpackTest::SetUp();
        // The content does not matter, since the fake tar never opens the package.
        tktest::writeFile(work / "package.zip", "x");
    }
    void TearDown() override {
        // The script lies in this test's temporary folder, so the override must not outlive the
        // test.
        upd::testing::setTarProgram({});
        UnpackTest::TearDown();
    }
    // A tar that runs the shell lines and then never ends (its sleep is a child it leaves behind).
    void fakeTar(const std::string& lines) {
        fs::path script = tmp / "hung-tar";
        tktest::writeFile(script, "#!/bin/sh\n" + lines + "sleep 1000\n");
        // The script is started as a program, so it needs the execute permission.
        fs::permissions(script, fs::perms::owner_all);
        upd::testing::setTarProgram(script);
    }
};

TEST_F(HungTarTest, TimeLimitStopsItsWholeProcessGroup) {
    // $$ is the shell's own process id. It serves as the group id below, which relies on tar being
    // started as the leader of its own group.
    fakeTar("echo $$ > '" + (tmp / "pgid").string() + "'\n");
    upd::testing::setTarTimeLimits(std::chrono::milliseconds(200), std::chrono::milliseconds(200));
    std::string error;
    upd::unpackPackage(error, work / "package.zip", work);
    EXPECT_EQ(error, "listing the package took too long; stopped");
    // On a busy system the limit can strike before the shell has written its id; the group check
    // is then left out.
    if (fs::exists(tmp / "pgid")) {
        // Nothing of it is left: the kill reaches the sleep too (it dies a moment later, leaving at most a zombie).
        pid_t group = std::atoi(tktest::readFile(tmp / "pgid").c_str());
        // The killed processes may need a moment to go, so the loop polls every 10 ms and gives up
        // after 30 seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (groupRuns(group) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(groupRuns(group));
    }
}

TEST_F(HungTarTest, CancelStopsItWhileItRuns) {
    // The fake tar writes to an inherited pipe once it runs; the test's write end closes after the call, so the
    // canceller never waits for good.
    int fds[2];
    // The pipe comes before the script, because the descriptor's number is written into it.
    // Descriptors from plain pipe() stay open across exec, which lets the shell write to it.
    ASSERT_EQ(pipe(fds), 0);
    fakeTar("echo started >&" + std::to_string(fds[1]) + "\n");
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        char c;
        // The read blocks until the script's first byte, so the cancel comes while tar is running.
        // At end of file it returns 0 and cancel stays false, which the check after the join would
        // report.
        if (read(fds[0], &c, 1) == 1) cancel = true;
    });
    std::string error;
    upd::unpackPackage(error, work / "package.zip", work, &cancel);
    // The order matters: joining before this close could wait for ever if the script never wrote,
    // and the read end must stay open until the thread is done with it.
    close(fds[1]);
    canceller.join();
    close(fds[0]);
    EXPECT_TRUE(cancel.load());
    EXPECT_EQ(error, upd::kUnpackCancelled);
}

} // namespace
} // namespace updtest
