// End to end on loopback: a copy of the program folder finds, downloads, verifies, unpacks and installs a newer
// release, and the restart replaces the process with the new program; the next start removes the old files.
#include "support/captured_output.h"
#include "updater_fixture.h"

#include <sys/stat.h>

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
    tktest::TempDir tmp{"updater-e2e"};
    std::string origin;
};

TEST_F(EndToEndTest, NewReleaseInstalledAndStarted) {
    // The program folder: this driver in the place of the game, and the release files.
    const fs::path game = tmp / "game";
    copyProgram(UPDATER_E2E_DRIVER, game / "tamros-korvath");
    writeTree(game, {{"pipelines.bin", "pipelines 1.0.0"}, {"llvm/bin/clang++", "clang 1.0.0"}, {"llvm/bin/ld.lld", "lld 1.0.0"}});

    // The package: the stand-in as the new program, wrapped in one top folder.
    const fs::path top = tmp / "src" / "TamrosKorvathRecompiled-1.2.0";
    copyProgram(UPDATER_E2E_STANDIN, top / "tamros-korvath");
    writeTree(top, {{"pipelines.bin", "pipelines 1.2.0"}, {"llvm/bin/clang++", "clang 1.2.0"},
                    {"llvm/bin/ld.lld", "lld 1.2.0"}, {"portable.txt", ""}});
    makeZip(tmp / "package.zip", tmp / "src", {"TamrosKorvathRecompiled-1.2.0"});
    const std::string package = tktest::readFile(tmp / "package.zip");
    const std::string sha = sha256sum(tmp / "package.zip");

    int port = 0;
    HttpsServer server(testPki(), [&](const Request& req, Reply& reply) {
        std::string link = origin + "/owner/repo/releases/download/v1.2.0/" + kAssetName;
        if (req.path == kFeedPath)
            reply.send(200, std::string(R"({"tag_name":"v1.2.0","name":"New","body":"- faster",
                "published_at":"2025-01-02T03:04:05Z","assets":[{"name":")") + kAssetName + R"(","size":)" +
                                std::to_string(package.size()) + R"(,"browser_download_url":")" + link +
                                R"(","digest":"sha256:)" + sha + R"("}]})");
        else if (req.path.find(kAssetName) != std::string::npos)
            reply.send(302, "", {{"Location", "https://localhost:" + std::to_string(port) + "/asset/1"}});
        else if (req.path == "/asset/1")
            reply.send(200, package);
        else
            reply.send(404, "");
    });
    port = server.port();
    origin = server.origin();
    setenv("TK_UPDATE_FEED", (origin + kFeedPath).c_str(), 1);

    tktest::ProgramResult r = runDriver(game / "tamros-korvath", {"--report", (tmp / "report").string(), "--pid",
                                                                  (tmp / "pid").string()});
    unsetenv("TK_UPDATE_FEED");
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
