// Tool processes, the file writer and the compile workers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/file_size_limit.h"
#include "fixtures.h"
#include "setup/module_key.h"
#include "setup/tool_runs.h"

namespace {

using namespace mbtest;

TEST(RunTool, ArgumentsReachTheToolUnaltered) {
    tktest::TempDir tmp;
    const std::vector<std::string> args = {"-c",           "printf '[%s]\\n' \"$@\"", "sh", "with space",
                                           "q\"uote",      "trailing\\",              "$HOME",
                                           "",             "a;b|c"};
    int code = setup::runTool("/bin/sh", args, tmp / "log");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(tktest::readFile(tmp / "log"), "[with space]\n[q\"uote]\n[trailing\\]\n[$HOME]\n[]\n[a;b|c]\n");
}

TEST(RunTool, ExitCodesAndLog) {
    tktest::TempDir tmp;
    tktest::writeFile(tmp / "log", "old text that must go away");
    EXPECT_EQ(setup::runTool("/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, tmp / "log"), 7);
    EXPECT_EQ(tktest::readFile(tmp / "log"), "out\nerr\n");
    EXPECT_EQ(setup::runTool(tmp / "missing-tool", {}, tmp / "log"), -1);
    EXPECT_EQ(setup::runTool("/bin/sh", {"-c", "kill -9 $$"}, tmp / "log"), 128 + 9);
    // No log file: the tool still runs.
    EXPECT_EQ(setup::runTool("/bin/sh", {"-c", "exit 3"}, tmp / "no/such/folder/log"), 3);
}

TEST(RunTool, CancelKillsTheToolsWholeProcessGroup) {
    tktest::TempDir tmp;
    const fs::path fifo = tmp / "helper";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> cancel{false};
    int code = 0;
    std::thread tool([&] { code = setup::runTool("/bin/sh", {"-c", announcedHelper(fifo)}, tmp / "log", &cancel); });
    ProcessWatch helper(readAnnouncedPids(fifo, [&] {
        cancel = true;
        tool.join();
    }));
    EXPECT_EQ(code, setup::kToolCancelled);
    EXPECT_EQ(helper.survivors(20000), std::vector<int>{}) << "the tool's helper outlived the cancel";

    // A flag already set stops the tool before it gets far.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(setup::runTool("/bin/sh", {"-c", "sleep 60"}, tmp / "log", &cancel), setup::kToolCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(WriteTextFile, ExactBytesAndFailures) {
    tktest::TempDir tmp;
    const std::string bytes("x\r\ny\0z", 6);
    tktest::writeFile(tmp / "f", "much longer old content");
    EXPECT_TRUE(setup::writeTextFile(tmp / "f", bytes));
    EXPECT_EQ(tktest::readFile(tmp / "f"), bytes);
    std::string reason;
    EXPECT_FALSE(setup::writeTextFile(tmp / "missing/f", "x", &reason));
    EXPECT_EQ(reason, "No such file or directory");
    // A device is no file to write: refused by what it is.
    EXPECT_FALSE(setup::writeTextFile("/dev/full", "x", &reason));
    EXPECT_EQ(reason, "it is a character device, not a regular file");
    // A write that fails part way (a file size limit below the text, as a full disk would).
    bool wrote = true;
    {
        tktest::FileSizeLimit full(4096);
        wrote = setup::writeTextFile(tmp / "big", std::string(8192, 'x'), &reason);
    }
    EXPECT_FALSE(wrote);
    EXPECT_EQ(reason, "File too large");
}

TEST(ToWide, Utf8ToUtf16) {
    EXPECT_EQ(setup::toWide(""), u"");
    EXPECT_EQ(setup::toWide("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(setup::toWide("\xFF" "a"), u"\uFFFDa");
}

TEST(CompileOrder, BiggestFirstUnreadableLargest) {
    tktest::TempDir tmp;
    tktest::writeFile(tmp / "small.cpp", "1");
    tktest::writeFile(tmp / "big.cpp", "1234567");
    tktest::writeFile(tmp / "mid.cpp", "1234");
    std::vector<std::filesystem::path> v = {tmp / "small.cpp", tmp / "mid.cpp", tmp / "missing.cpp", tmp / "big.cpp"};
    std::sort(v.begin(), v.end(), setup::biggerFileFirst);
    std::vector<std::filesystem::path> expected = {tmp / "missing.cpp", tmp / "big.cpp", tmp / "mid.cpp",
                                                   tmp / "small.cpp"};
    EXPECT_EQ(v, expected);
}

TEST(CompileWorkerCount, FollowsTheMachine) {
    struct {
        unsigned hw;
        size_t sources, workers;
    } cases[] = {{0, 34, 1}, {64, 34, 34}, {16, 34, 16}, {16, 4, 4}, {8, 0, 1}};
    for (auto c : cases) EXPECT_EQ(setup::compileWorkerCount(c.hw, c.sources), c.workers) << c.hw << " " << c.sources;
}

// Real clang on real sources: the first failure taken is the one reported.
TEST(CompileWorker, OnlyTheFirstFailureIsReported) {
    tktest::TempDir tmp;
    for (const char* d : {"src", "obj", "include/recomp"}) std::filesystem::create_directories(tmp / d);
    setup::CompileQueue q;
    for (std::string name : {"a_good", "b_bad", "c_good", "d_bad"}) {
        bool bad = name.ends_with("bad");
        tktest::writeFile(tmp / "src" / (name + ".cpp"), bad ? "int " + name + "( {\n" : "int " + name + "() { return 1; }\n");
        q.sources.push_back(tmp / "src" / (name + ".cpp"));
    }
    std::vector<std::pair<std::string, float>> reports;
    setup::BuildProgress progress;
    progress.progress = [&](const std::string& s, float f) { reports.push_back({s, f}); };
    q.buildDir = tmp.path();
    q.clang = TK_CLANG;
    q.progress = &progress;
    setup::compileWorker(q);
    EXPECT_TRUE(q.firstError.starts_with("Compiling b_bad.cpp failed (exit 1):\n")) << q.firstError;
    EXPECT_NE(q.firstError.find("b_bad.cpp:1"), std::string::npos) << q.firstError;
    // The worker took no source after the failure.
    EXPECT_EQ(q.done, 2u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "obj/c_good.log"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "obj/a_good.o"));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].first, "Compiling the game (2/4)");
    EXPECT_FLOAT_EQ(reports[1].second, 0.02f + 0.93f * 2 / 4);
}

// A failed compile shows the head of what the compiler printed, and always says something after the
// colon: the compiler's words even when its log could not be created or was removed while it ran
// (another copy emptying the build folder), else what is known of why it printed nothing.
TEST(CompileWorker, AFailureShowsTheCompilersWordsOrWhyThereAreNone) {
    struct Case {
        const char* name;
        std::string script; // the compiler; empty: none at its path
        bool objFolder;     // the folder of the objects and logs exists
        std::string said;   // after "Compiling one.cpp failed "
    };
    tktest::TempDir tmp;
    const fs::path obj = tmp / "obj";
    const Case cases[] = {
        {"its output is cut at 2000 bytes", "head -c 5000 /dev/zero | tr '\\0' x\nexit 4\n", true,
         "(exit 4):\n" + std::string(2000, 'x')},
        {"its log cannot be created", "echo 'error: unable to open output file'; exit 1\n", false,
         "(exit 1):\nerror: unable to open output file\n"},
        {"its log is removed while it runs", "rm -rf '" + obj.string() + "'\necho 'error: no such file'; exit 1\n", true,
         "(exit 1):\nerror: no such file\n"},
        {"it prints nothing", "exit 1\n", true, "(exit 1):\ncc printed nothing to say why"},
        {"a signal ends it", "kill -9 $$\n", true, "(exit 137):\ncc was ended by signal 9 (Killed) before it printed anything"},
        {"it cannot be started", "", true, "(exit -1):\n" + (tmp / "cc").string() + " could not be started: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(obj);
        fs::remove(tmp / "cc");
        if (c.objFolder) fs::create_directories(obj);
        if (!c.script.empty()) writeScript(tmp / "cc", c.script);
        tktest::writeFile(tmp / "one.cpp", "");
        setup::CompileQueue q;
        q.sources = {tmp / "one.cpp"};
        q.buildDir = tmp.path();
        q.clang = tmp / "cc";
        setup::compileWorker(q);
        EXPECT_EQ(q.firstError, "Compiling one.cpp failed " + c.said);
    }
}

} // namespace
