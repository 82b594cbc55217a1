// End to end on loopback: a copy of the program folder finds, downloads, verifies, unpacks and installs a newer
// release, and the restart replaces the process with the new program; the next start removes the old files.
#include "support/captured_output.h"
#include "updater_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace updtest {
namespace {

namespace upd = port::update;

constexpr const char* kFeedPath = "/repos/owner/repo/releases/latest";

// Copies a program keeping it executable.
void copyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string field(const std::string& report, const std::string& name) {
    size_t at = report.find(name + " ");
    if (at == std::string::npos) return {};
    size_t end = report.find('\n', at);
    return report.substr(at + name.size() + 1, end - at - name.size() - 1);
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", (tmp / "home").c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TK_PORTABLE", "TK_UPDATE_CHECK",
                              "TK_UPDATE_VERSION"})
            unsetenv(v);
        setenv("TK_BACKGROUND", "1", 1);
        testPki().writeCa(tmp / "ca.pem");
    }
    tktest::ProgramResult runDriver(const fs::path& program, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {program.string(), "--site", origin, "--ca", (tmp / "ca.pem").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return tktest::runProgram(argv, tmp.path());
    }
    // A program folder: this driver in the place of the game, and the other release files of 1.0.0.
    fs::path makeGame(const std::string& name) {
        const fs::path game = tmp / name;
        copyProgram(UPDATER_E2E_DRIVER, game / "tamros-korvath");
        writeTree(game, {{"pipelines.bin", "pipelines 1.0.0"},
                         {"llvm/bin/clang++", programFile("clang 1.0.0")},
                         {"llvm/bin/ld.lld", programFile("lld 1.0.0")}});
        return game;
    }
    // The files of the new release's package, below its top folder: the program is the stand-in.
    std::vector<std::pair<std::string, std::string>> newRelease() {
        return {{"tamros-korvath", tktest::readFile(UPDATER_E2E_STANDIN)},
                {"pipelines.bin", "pipelines 1.2.0"},
                {"llvm/bin/clang++", newTool()},
                {"llvm/bin/ld.lld", newTool()},
                {"portable.txt", ""}};
    }
    // Serves the feed of v1.2.0 with this package; the release link redirects to the asset host.
    void serve(const std::string& package) {
        const std::string sha = [&] {
            tktest::writeFile(tmp / "served.pkg", package);
            return sha256sum(tmp / "served.pkg");
        }();
        server = std::make_unique<HttpsServer>(testPki(), [this, package, sha](const Request& req, Reply& reply) {
            std::string link = origin + "/owner/repo/releases/download/v1.2.0/" + kAssetName;
            if (req.path == kFeedPath)
                reply.send(200, std::string(R"({"tag_name":"v1.2.0","name":"New","body":"- faster",
                    "published_at":"2025-01-02T03:04:05Z","assets":[{"name":")") + kAssetName + R"(","size":)" +
                                    std::to_string(package.size()) + R"(,"browser_download_url":")" + link +
                                    R"(","digest":"sha256:)" + sha + R"("}]})");
            else if (req.path.find(kAssetName) != std::string::npos)
                reply.send(302, "", {{"Location", "https://localhost:" + std::to_string(server->port()) + "/asset/1"}});
            else if (req.path == "/asset/1")
                reply.send(200, package);
            else
                reply.send(404, "");
        });
        origin = server->origin();
    }
    // The driver finds, downloads and installs the update, and restarts into what it installed.
    tktest::ProgramResult update(const fs::path& game, std::vector<std::string> extra = {}) {
        setenv("TK_UPDATE_FEED", (origin + kFeedPath).c_str(), 1);
        std::vector<std::string> options = {"--report", (tmp / "report").string(), "--pid", (tmp / "pid").string()};
        options.insert(options.end(), extra.begin(), extra.end());
        tktest::ProgramResult r = runDriver(game / "tamros-korvath", options);
        unsetenv("TK_UPDATE_FEED");
        return r;
    }

    tktest::TempDir tmp{"updater-e2e"};
    std::string origin;
    std::unique_ptr<HttpsServer> server;
};

TEST_F(EndToEndTest, NewReleaseInstalledAndStarted) {
    const fs::path game = makeGame("game");
    // The package: the new release wrapped in one top folder.
    writeTree(tmp / "src" / "TamrosKorvathRecompiled-1.2.0", newRelease());
    copyProgram(UPDATER_E2E_STANDIN, tmp / "src" / "TamrosKorvathRecompiled-1.2.0" / "tamros-korvath");
    makeZip(tmp / "package.zip", tmp / "src", {"TamrosKorvathRecompiled-1.2.0"});
    serve(tktest::readFile(tmp / "package.zip"));

    tktest::ProgramResult r = update(game);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[update] update available: v1.2.0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[update] installed 4 files; restarting"), std::string::npos) << r.output;

    // The stand-in ran in the driver's own process, from the installed folder, with the same arguments.
    const std::string report = tktest::readFile(tmp / "report");
    EXPECT_EQ(field(report, "version"), "1.2.0");
    EXPECT_EQ(field(report, "pid") + "\n", tktest::readFile(tmp / "pid"));
    EXPECT_EQ(field(report, "exe"), (game / "tamros-korvath").string());
    EXPECT_NE(field(report, "args").find("--report " + (tmp / "report").string()), std::string::npos) << report;

    EXPECT_EQ(tktest::readFile(game / "pipelines.bin"), "pipelines 1.2.0");
    EXPECT_FALSE(fs::exists(game / "portable.txt"));
    EXPECT_FALSE(fs::exists(game / "upd"));
    EXPECT_EQ(tktest::readFile(game / "update-cleanup.txt"),
              "llvm/bin/clang++.old\nllvm/bin/ld.lld.old\npipelines.bin.old\ntamros-korvath.old\n");

    // The next start removes the old version's files.
    tktest::captureStdout();
    upd::oldFileCleanupThread(game, game / "update-cleanup.txt");
    tktest::capturedStdout();
    for (const char* f : {"tamros-korvath.old", "pipelines.bin.old", "llvm/bin/clang++.old", "llvm/bin/ld.lld.old",
                          "update-cleanup.txt"})
        EXPECT_FALSE(fs::exists(game / f)) << f;
    EXPECT_TRUE(fs::exists(game / "tamros-korvath"));
}

// A zip made on Windows has no Unix modes and a tar may hold the program as 0644: the new program starts
// all the same, and the bundled compiler can be run.
TEST_F(EndToEndTest, PackagesWithoutExecModesStartTheNewProgram) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [rel, text] : newRelease()) entries.push_back({"TamrosKorvathRecompiled-1.2.0/" + rel, text});
    makeDosZip(tmp / "windows.zip", entries);
    writeTree(tmp / "src" / "TamrosKorvathRecompiled-1.2.0", newRelease());
    for (const auto& e : fs::recursive_directory_iterator(tmp / "src"))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0644));
    tktest::ProgramResult tar = tktest::runProgram(
        {"/usr/bin/bsdtar", "--format", "ustar", "-cf", (tmp / "0644.tar").string(), "TamrosKorvathRecompiled-1.2.0"},
        tmp / "src");
    ASSERT_EQ(tar.exitCode, 0) << tar.output;

    for (const char* package : {"windows.zip", "0644.tar"}) {
        const fs::path game = makeGame(std::string("game-") + package);
        serve(tktest::readFile(tmp / package));
        fs::remove(tmp / "report");
        tktest::ProgramResult r = update(game);
        ASSERT_EQ(r.exitCode, 0) << package << "\n" << r.output;
        EXPECT_EQ(field(tktest::readFile(tmp / "report"), "version"), "1.2.0") << package;
        for (const char* program : {"tamros-korvath", "llvm/bin/clang++", "llvm/bin/ld.lld"})
            EXPECT_EQ(access((game / program).c_str(), X_OK), 0) << package << " " << program;
        EXPECT_NE(access((game / "pipelines.bin").c_str(), X_OK), 0) << package;
    }
}

// The new program does not start: the kernel will not start it, the bundled compiler or linker the next
// start builds the game with cannot run, or the program is another version than the release (each refused
// before anything is moved), or its restart fails after the install (the old version comes back). Either
// way the player is told so, and the program in the folder is the one that ran, which starts again.
TEST_F(EndToEndTest, ANewProgramThatDoesNotStartLeavesTheOldVersion) {
    struct Case {
        const char* name;
        std::string file; // the file of the package that is changed
        std::string program;
        std::vector<std::string> driverOptions;
        int exitCode; // the driver's: 3 when the download did not stage, 4 when the install returned
        std::string said;
        bool installed; // whether the files were moved in before the failure
    } cases[] = {
        {"the system will not start it", "tamros-korvath", programFile("a header and no program headers"), {}, 3,
         "state 10: The new version does not run on this system (the system cannot start it: Exec format error); "
         "nothing was installed.\n",
         false},
        {"its compiler lacks a library", "llvm/bin/clang++", tktest::readFile(UPDATER_TRIAL_NEEDS_LIB), {}, 3,
         "state 10: The new version does not run on this system (its compiler llvm/bin/clang++ ended with exit code "
         "127: ",
         false},
        {"its linker needs a newer C library", "llvm/bin/ld.lld", withVersionNeed(newTool(), "GLIBC_2.99"), {}, 3,
         "state 10: The new version does not run on this system (its linker llvm/bin/ld.lld ended with exit code 1: ",
         false},
        {"it is an older build", "tamros-korvath", tktest::readFile(UPDATER_E2E_STANDIN_OLD), {}, 3,
         "state 10: The package's program is version 1.1.0, where the release is 1.2.0; nothing was installed.\n",
         false},
        {"its restart fails", "tamros-korvath", tktest::readFile(UPDATER_E2E_STANDIN), {"--no-exec-at-restart"}, 4,
         "state 10: The new version could not be started (Permission denied); the old version was put back.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path game = makeGame(std::string("game-") + c.name);
        auto files = newRelease();
        for (auto& [rel, text] : files)
            if (rel == c.file) text = c.program;
        const fs::path src = tmp / "src" / c.name;
        writeTree(src / "TamrosKorvathRecompiled-1.2.0", files);
        makeZip(src / "package.zip", src, {"TamrosKorvathRecompiled-1.2.0"});
        serve(tktest::readFile(src / "package.zip"));
        fs::remove(tmp / "report");

        tktest::ProgramResult r = update(game, c.driverOptions);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_EQ(r.output.find("[update] installed 4 files; restarting") != std::string::npos, c.installed) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(tmp / "report"));

        // The whole folder, a program shown by what it is (a mismatch prints the map, not megabytes of it).
        const auto tree = treeOf(game, {{tktest::readFile(UPDATER_E2E_DRIVER), "the driver"}});
        const std::map<std::string, std::string> expected = {
            {"tamros-korvath", "the driver"},
            {"pipelines.bin", "pipelines 1.0.0"},
            {"llvm", "/"},
            {"llvm/bin", "/"},
            {"llvm/bin/clang++", programFile("clang 1.0.0")},
            {"llvm/bin/ld.lld", programFile("lld 1.0.0")},
        };
        EXPECT_EQ(tree, expected);

        tktest::ProgramResult again = runDriver(game / "tamros-korvath", {"--check-only"});
        EXPECT_EQ(again.exitCode, 0) << again.output;
        EXPECT_NE(again.output.find("state 3: "), std::string::npos) << again.output;
    }
}

// The updater's variables are read once per process: each case runs the driver afresh.
TEST_F(EndToEndTest, EnvironmentSwitches) {
    tktest::writeFile(tmp / "feed.json", R"({"tag_name":"v1.1.6"})");
    const fs::path driver = tmp / "game" / "tamros-korvath";
    copyProgram(UPDATER_E2E_DRIVER, driver); // not a release folder: only a test feed starts the check
    const std::string running = upd::programVersion();
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::vector<std::string> expected; // lines that must appear
    } cases[] = {
        {{{"TK_UPDATE_FEED", (tmp / "feed.json").string()}, {"TK_UPDATE_VERSION", "v1.0"}},
         {"[update] checking for updates (running 1.0 via TK_UPDATE_VERSION, startup)", "[update] reading test feed " +
                                                                                             (tmp / "feed.json").string(),
          "state 3: "}},
        {{{"TK_UPDATE_FEED", "file://" + (tmp / "feed.json").string()}, {"TK_UPDATE_VERSION", ""}},
         {"[update] checking for updates (running " + running + ", startup)"}},
        {{{"TK_UPDATE_FEED", (tmp / "missing.json").string()}},
         {"state 4: could not read the test feed " + (tmp / "missing.json").string()}},
        {{{"TK_UPDATE_FEED", (tmp / "feed.json").string()}, {"TK_UPDATE_CHECK", "0"}}, {"state 0: "}},
        {{}, {"no startup check", "state 0: "}},
    };
    for (const Case& c : cases) {
        for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
        tktest::ProgramResult r = runDriver(driver, {"--check-only"});
        for (const auto& [name, value] : c.env) unsetenv(name);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        for (const std::string& line : c.expected) EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    }
}

} // namespace
} // namespace updtest
