// The download job against the loopback server: refusals, held redirects, size and SHA-256 checks, cancel, staging.
#include "updater_fixture.h"
#include "support/captured_output.h"

#include "support/wait_until.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>

namespace updtest {
namespace {

namespace upd = port::update;
using upd::State;

class DownloadTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        fs::path src = tmp / "src";
        writeTree(src / "TamrosKorvathRecompiled-1.2.0", newReleaseFiles());
        makeZip(tmp / "package.zip", src, {"TamrosKorvathRecompiled-1.2.0"});
        package = tktest::readFile(tmp / "package.zip");
        packageSha = sha256sum(tmp / "package.zip");
    }

    // A check that finds the release (v1.2.0) with this package link, size and digest (a local test feed).
    void offer(const std::string& url, uint64_t size, const std::string& sha, const std::string& tag = "v1.2.0") {
        std::string digest = sha.empty() ? "null" : "\"sha256:" + sha + "\"";
        tktest::writeFile(tmp / "feed.json", R"({"tag_name":")" + tag + R"(","assets":[{"name":")" + kAssetName +
                                                 R"(","size":)" + std::to_string(size) +
                                                 R"(,"browser_download_url":")" + url + R"(","digest":)" + digest + "}]}");
        upd::testing::setFeedOverride((tmp / "feed.json").string());
        upd::runUpdateCheck(true);
        ASSERT_EQ(upd::status().state, State::Available);
    }
    void offer(const HttpsServer& server) { offer(packageUrl(server), package.size(), packageSha); }

    // Offers a package of the new release (of this tag) with these files changed or added.
    void offerChanged(const std::string& name, const std::vector<std::pair<std::string, std::string>>& changed,
                      const std::string& tag = "v1.2.0") {
        const fs::path src = tmp / "changed" / name;
        auto files = newReleaseFiles();
        for (const auto& [rel, text] : changed) {
            auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == rel; });
            if (it != files.end())
                it->second = text;
            else
                files.push_back({rel, text});
        }
        writeTree(src / "TamrosKorvathRecompiled-1.2.0", files);
        makeZip(src / "package.zip", src, {"TamrosKorvathRecompiled-1.2.0"});
        served = tktest::readFile(src / "package.zip");
        offer(packageUrl(*server, tag), served.size(), sha256sum(src / "package.zip"), tag);
    }
    // A server of `served`, for offerChanged.
    void serveChanged() {
        server = std::make_unique<HttpsServer>(testPki(), [this](const Request&, Reply& reply) { reply.send(200, served); });
        useSite(*server);
    }

    // Starts the download and waits for its end.
    upd::Status download() {
        upd::startDownload();
        waitJob();
        return upd::status();
    }
    // The install folder holds only what the fixture put there, unchanged (the work folder is gone).
    void expectInstallFolderUntouched() {
        std::map<std::string, std::string> expected = {{"llvm", "/"}, {"llvm/bin", "/"}};
        for (const auto& [rel, text] : releaseFiles("1.0.0")) expected[rel] = text;
        EXPECT_EQ(treeOf(game), expected);
    }

    // The release link redirects to the asset host's "/hop/<firstHop>", each hop to the next lower one, and
    // "/hop/0" serves the package.
    Handler packageServer(const int& port, int firstHop) {
        return [this, &port, firstHop](const Request& req, Reply& reply) {
            auto hop = [&](int n) { return "https://localhost:" + std::to_string(port) + "/hop/" + std::to_string(n); };
            if (req.path.find(kAssetName) != std::string::npos) {
                reply.send(302, "", {{"Location", hop(firstHop)}});
            } else if (req.path.rfind("/hop/", 0) == 0) {
                int n = std::atoi(req.path.c_str() + 5);
                if (n > 0)
                    reply.send(n % 2 ? 301 : 307, "", {{"Location", hop(n - 1)}});
                else
                    reply.send(200, package, {{"Content-Type", "application/octet-stream"}});
            } else {
                reply.send(404, "");
            }
        };
    }

    std::string package, packageSha;
    std::string served;
    std::unique_ptr<HttpsServer> server;
};

TEST_F(DownloadTest, FiveRedirectsThenThePackageIsStaged) {
    int port = 0;
    Request seen;
    Handler serve = packageServer(port, 4);
    HttpsServer server(testPki(), [&](const Request& req, Reply& reply) {
        seen = req;
        serve(req, reply);
    });
    port = server.port();
    useSite(server);
    offer(server);
    upd::Status s = download();
    ASSERT_EQ(s.state, State::Ready) << s.message;
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(server.requestCount(), 6);
    EXPECT_EQ(seen.headers["accept"], "application/octet-stream");
    EXPECT_EQ(s.bytesDone, package.size());
    EXPECT_EQ(s.bytesTotal, package.size());
    // The top folder was stripped: the program lies directly in the work folder.
    EXPECT_EQ(tktest::readFile(game / "upd" / "tamros-korvath"), newProgram());
    EXPECT_FALSE(fs::exists(game / "upd" / "package.zip"));
    EXPECT_FALSE(fs::exists(game / "upd" / kAssetName));
    EXPECT_EQ(tktest::readFile(game / "tamros-korvath"), programFile("program 1.0.0"));
}

TEST_F(DownloadTest, TheSixthRedirectFails) {
    int port = 0;
    HttpsServer server(testPki(), packageServer(port, 5));
    port = server.port();
    useSite(server);
    offer(server);
    upd::Status s = download();
    EXPECT_EQ(s.state, State::Failed);
    EXPECT_EQ(s.message, "Too many redirects.");
    EXPECT_EQ(server.requestCount(), 6);
    expectInstallFolderUntouched();
}

TEST_F(DownloadTest, RefusedBeforeAnyConnection) {
    int port = 0;
    HttpsServer server(testPki(), packageServer(port, 0));
    port = server.port();
    const std::string origin = server.origin();
    useSite(server);
    const std::string notOurs = "The package is not a download of this game's GitHub release; refused.";
    struct Case {
        std::string url;
        std::string sha;
        std::string message;
    } cases[] = {
        {origin + "/someone/else/releases/download/v1.2.0/" + kAssetName, packageSha, notOurs},
        {origin + "/" + kOwner + "/" + kRepo + "/releases/download/v1.1.0/" + kAssetName, packageSha, notOurs},
        // Dot segments would let the link leave the repository once resolved.
        {origin + "/" + kOwner + "/" + kRepo + "/releases/download/../../../other/repo/releases/download/v1.2.0/" +
             kAssetName,
         packageSha, notOurs},
        {origin + "/" + kOwner + "/" + kRepo + "/releases/download/%2E%2e/x/v1.2.0/" + kAssetName, packageSha, notOurs},
        {"https://localhost:" + std::to_string(server.port()) + "/" + kOwner + "/" + kRepo +
             "/releases/download/v1.2.0/" + kAssetName,
         packageSha, notOurs},
        {packageUrl(server), "",
         std::string("The release lists no SHA-256 for ") + kAssetName +
             ", so it cannot be verified; not installed. Use the download page."},
    };
    for (const Case& c : cases) {
        offer(c.url, package.size(), c.sha);
        upd::Status s = download();
        EXPECT_EQ(s.state, State::Failed);
        EXPECT_EQ(s.message, c.message) << c.url;
        expectInstallFolderUntouched();
    }
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(DownloadTest, RedirectsLeavingTheAllowedHostsAreRefused) {
    std::string target;
    HttpsServer server(testPki(), [&](const Request&, Reply& reply) { reply.send(302, "", {{"Location", target}}); });
    useSite(server);
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string location;
        std::string named;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/asset", "127.0.0.1"},
        {"https://127.0.0.2:" + port + "/asset", "127.0.0.2"},
        {"https://evil.example/asset", "evil.example"},
        {"/relative/asset", "/relative/asset"},
    };
    for (const Case& c : cases) {
        target = c.location;
        offer(server);
        upd::Status s = download();
        EXPECT_EQ(s.message, "The download was redirected to " + c.named + ", which is not GitHub; refused.");
        expectInstallFolderUntouched();
    }
    EXPECT_EQ(server.requestCount(), 4); // only the release link was asked each time
}

TEST_F(DownloadTest, IncompleteOversizedDamagedAndMissingDownloads) {
    // "/long/" would send 16 MiB; the client should hang up soon after the listed size.
    constexpr size_t kLongBody = 16u << 20;
    std::atomic<size_t> longSent{0};
    HttpsServer server(testPki(), [&](const Request& req, Reply& reply) {
        if (req.path.find("/long/") != std::string::npos) {
            reply.head(200);
            const std::string block(64 << 10, 'x');
            while (longSent.load() < kLongBody && reply.body(block)) longSent += block.size();
        } else if (req.path.find("/short/") != std::string::npos) {
            reply.head(200); // ends when the connection closes
            reply.body(std::string(600, 'x'));
        } else if (req.path.find("/cut/") != std::string::npos) {
            reply.head(200, {{"Content-Length", "1000"}});
            reply.body(std::string(600, 'x'));
            reply.cut();
        } else if (req.path.find("/ok/") != std::string::npos) {
            reply.send(200, package);
        } else {
            reply.send(404, "");
        }
    });
    useSite(server);
    auto url = [&](const std::string& kind) {
        return server.origin() + "/" + kOwner + "/" + kRepo + "/releases/download/" + kind + "/v1.2.0/" + kAssetName;
    };
    std::string badSha = packageSha;
    badSha[10] = badSha[10] == '0' ? '1' : '0';
    struct Case {
        std::string url;
        uint64_t size;
        std::string sha;
        std::string message;
    } cases[] = {
        {url("short"), 1000, packageSha, "The download is incomplete (600 of 1000 bytes)."},
        {url("long"), 1000, packageSha,
         "The download is larger than the release lists (more than 1000 bytes); it was deleted and nothing was "
         "installed."},
        {url("cut"), 1000, packageSha, "The download failed: the connection was reset."},
        {url("missing"), 1000, packageSha, "The download failed: HTTP 404."},
        {url("ok"), package.size(), badSha,
         "The download does not match the SHA-256 the release lists (damaged or tampered with); it was deleted and "
         "nothing was installed."},
        // Without a size the short body reaches the digest check; the long one stops at the bound.
        {url("short"), 0, packageSha,
         "The download does not match the SHA-256 the release lists (damaged or tampered with); it was deleted and "
         "nothing was installed."},
        {url("long"), 0, packageSha,
         "The release lists no size for its package, and the download went past 262144 bytes, more than any package "
         "of this program; it was stopped and deleted, and nothing was installed."},
    };
    upd::testing::setUnlistedSizeBound(256 << 10); // 1 GiB in the program
    for (const Case& c : cases) {
        offer(c.url, c.size, c.sha);
        upd::Status s = download();
        EXPECT_EQ(s.state, State::Failed);
        EXPECT_EQ(s.message, c.message) << c.url;
        expectInstallFolderUntouched();
    }
    EXPECT_LT(longSent.load(), kLongBody) << "the oversized body was received to its end";
}

TEST_F(DownloadTest, PackagesWithoutTheProgramOrAnEssentialFile) {
    fs::path src = tmp / "bad";
    auto files = releaseFiles("1.2.0");
    files.pop_back(); // no llvm/bin/ld.lld
    writeTree(src / "A", files);
    writeTree(src / "B", {{"readme.txt", "no program here"}});
    makeZip(tmp / "missing-file.zip", src, {"A"});
    makeZip(tmp / "no-program.zip", src, {"B"});
    std::string served;
    HttpsServer server(testPki(), [&](const Request&, Reply& reply) { reply.send(200, served); });
    useSite(server);
    struct Case {
        const char* zip;
        const char* message;
    } cases[] = {
        {"missing-file.zip", "The package is missing llvm/bin/ld.lld."},
        {"no-program.zip", "The package does not contain the game program."},
    };
    for (const Case& c : cases) {
        served = tktest::readFile(tmp / c.zip);
        offer(packageUrl(server), served.size(), sha256sum(tmp / c.zip));
        EXPECT_EQ(download().message, c.message);
        expectInstallFolderUntouched();
    }
}

// A program the restart (or the module build) could not run is refused before anything is moved; the
// install folder keeps the version that runs.
TEST_F(DownloadTest, ProgramFilesThatAreNoProgramsOfThisSystemAreRefused) {
    const uint16_t otherMachine = kHostMachine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        const char* why;
    } cases[] = {
        {"script", "tamros-korvath", "#!/bin/sh\nexec true\n", "a script"},
        {"text", "tamros-korvath", "program 1.2.0", "not a program file"},
        {"short header", "tamros-korvath", elfHeader().substr(0, 40), "not a program file"},
        {"other machine", "tamros-korvath", elfHeader(otherMachine) + "program", "a program for another processor"},
        {"32-bit", "tamros-korvath", elfHeader(kHostMachine, ET_EXEC, ELFCLASS32), "a program for another processor"},
        {"object file", "tamros-korvath", elfHeader(kHostMachine, ET_REL), "an ELF file that is not a program"},
        {"compiler", "llvm/bin/clang++", "clang 1.2.0", "not a program file"},
        {"linker", "llvm/bin/ld.lld", "#!/bin/sh\n", "a script"},
    };
    std::string served;
    HttpsServer server(testPki(), [&](const Request&, Reply& reply) { reply.send(200, served); });
    useSite(server);
    for (const Case& c : cases) {
        const fs::path src = tmp / "kinds" / c.name;
        auto files = newReleaseFiles();
        for (auto& [rel, text] : files)
            if (rel == c.file) text = c.content;
        writeTree(src / "TamrosKorvathRecompiled-1.2.0", files);
        makeZip(src / "package.zip", src, {"TamrosKorvathRecompiled-1.2.0"});
        served = tktest::readFile(src / "package.zip");
        offer(packageUrl(server), served.size(), sha256sum(src / "package.zip"));
        upd::Status s = download();
        EXPECT_EQ(s.state, State::Failed) << c.name;
        EXPECT_EQ(s.message, std::string("The package's ") + c.file + " is not a program for Linux x86-64 (" + c.why +
                                 "); nothing was installed.")
            << c.name;
        expectInstallFolderUntouched();
    }
}

// A zip made on Windows holds no Unix modes, and a tar may hold mode 0644: the programs get their exec
// mode from their read bits, the other files none.
TEST_F(DownloadTest, ProgramsOfAPackageWithoutModesGetTheirExecMode) {
    const fs::path src = tmp / "modes" / "TamrosKorvathRecompiled-1.2.0";
    writeTree(src, newReleaseFiles());
    for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0644));
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [rel, text] : newReleaseFiles()) entries.push_back({"TamrosKorvathRecompiled-1.2.0/" + rel, text});
    makeDosZip(tmp / "modes" / "windows.zip", entries);
    tktest::ProgramResult tar = tktest::runProgram(
        {"/usr/bin/bsdtar", "--format", "ustar", "-cf", (tmp / "modes" / "0644.tar").string(), "TamrosKorvathRecompiled-1.2.0"},
        tmp / "modes");
    ASSERT_EQ(tar.exitCode, 0) << tar.output;

    std::string served;
    HttpsServer server(testPki(), [&](const Request&, Reply& reply) { reply.send(200, served); });
    useSite(server);
    for (const char* package : {"windows.zip", "0644.tar"}) {
        served = tktest::readFile(tmp / "modes" / package);
        offer(packageUrl(server), served.size(), sha256sum(tmp / "modes" / package));
        tktest::captureStdout();
        upd::Status s = download();
        const std::string log = tktest::capturedStdout();
        ASSERT_EQ(s.state, State::Ready) << package << ": " << s.message;
        const fs::path staged = game / "upd";
        for (const char* program : {"tamros-korvath", "llvm/bin/clang++", "llvm/bin/ld.lld"}) {
            const fs::perms p = fs::status(staged / program).permissions();
            EXPECT_NE(p & fs::perms::owner_exec, fs::perms::none) << package << " " << program;
            // Exec for the group and others only where they may read it.
            EXPECT_EQ((p & fs::perms::group_exec) != fs::perms::none, (p & fs::perms::group_read) != fs::perms::none)
                << package << " " << program;
            EXPECT_EQ((p & fs::perms::others_exec) != fs::perms::none, (p & fs::perms::others_read) != fs::perms::none)
                << package << " " << program;
            EXPECT_NE(log.find(std::string("[update] gave ") + program + " its exec mode"), std::string::npos)
                << package << "\n" << log;
        }
        EXPECT_EQ(fs::status(staged / "pipelines.bin").permissions() &
                      (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
                  fs::perms::none)
            << package;
        EXPECT_EQ(tktest::readFile(staged / "tamros-korvath"), newProgram()) << package;
        upd::testing::reset(); // the next package is offered afresh
        fs::remove_all(staged);
    }
}

// A program of this system that does not run here (as a Linux release most often fails: a library missing
// or too old, a damaged file, a program that ends at once) is refused before anything is moved, with what it
// said and how it ended, where the install would have put it in place of the program that runs. The
// bundled compiler and linker are tried too: the first start after an update builds the game module with
// them, and one that cannot run would leave the player in a failed setup, the old module deleted.
TEST_F(DownloadTest, AProgramThatDoesNotRunHereIsRefusedWithWhatItSaid) {
    serveChanged();
    const std::string standIn = newProgram();
    const std::string staged = (game / "upd" / "tamros-korvath").string();
    const std::string clang = (game / "upd" / "llvm" / "bin" / "clang++").string();
    const std::string lld = (game / "upd" / "llvm" / "bin" / "ld.lld").string();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // the program, and any file beside it
        std::string how;                // what the sentence says of its end (a prefix of it)
        std::vector<std::string> said;  // pieces of what it said, in the sentence
        std::chrono::milliseconds limit{0};
        std::string who = "program";    // the log line's name of it
    } cases[] = {
        {"lacks a library",
         {{"tamros-korvath", tktest::readFile(UPDATER_TRIAL_NEEDS_LIB)}},
         "it ended with exit code 127: ",
         {staged + ": error while loading shared libraries: libtk_trial_gone.so: cannot open shared object file: No "
                   "such file or directory"}},
        {"needs a newer C library",
         {{"tamros-korvath", withVersionNeed(standIn, "GLIBC_2.99")}},
         "it ended with exit code 1: ",
         {staged + ": ", "libc.so.6: version `GLIBC_2.99' not found (required by " + staged + ")"}},
        // The call is made only after the version mode: binding every symbol at load finds it missing.
        {"its library lacks a call",
         {{"tamros-korvath", tktest::readFile(UPDATER_TRIAL_NEEDS_SYMBOL)},
          {"lib/libtk_trial_api.so", tktest::readFile(UPDATER_TRIAL_OLD_API)}},
         "it ended with exit code 127: ",
         {staged + ": symbol lookup error: " + staged + ": undefined symbol: tk_trial_call"}},
        {"truncated", {{"tamros-korvath", standIn.substr(0, 4096)}}, "it was ended by signal ", {}},
        {"exits 1",
         {{"tamros-korvath", tktest::readFile(UPDATER_TRIAL_EXITS)}},
         "it ended with exit code 1: ",
         {"tamros-korvath: this build needs a processor with AVX2"}},
        {"never ends", {{"tamros-korvath", tktest::readFile(UPDATER_TRIAL_HANGS)}}, "it did not end within 1.5 s", {},
         std::chrono::milliseconds(1500)},
        // It stops at its first failed write, past the limit: what it wrote is said all the same.
        {"never stops writing",
         {{"tamros-korvath", tktest::readFile(UPDATER_TRIAL_FLOODS)}},
         "it wrote more than 1 MiB: ...",
         {"a line of a program that never stops writing a line of"}},
        {"the compiler lacks a library",
         {{"llvm/bin/clang++", tktest::readFile(UPDATER_TRIAL_NEEDS_LIB)}},
         "its compiler llvm/bin/clang++ ended with exit code 127: ",
         {clang + ": error while loading shared libraries: libtk_trial_gone.so: cannot open shared object file: No "
                  "such file or directory"},
         {},
         "compiler llvm/bin/clang++"},
        {"the linker needs a newer C library",
         {{"llvm/bin/ld.lld", withVersionNeed(newTool(), "GLIBC_2.99")}},
         "its linker llvm/bin/ld.lld ended with exit code 1: ",
         {lld + ": ", "libc.so.6: version `GLIBC_2.99' not found (required by " + lld + ")"},
         {},
         "linker llvm/bin/ld.lld"},
        {"the compiler is no program the system starts",
         {{"llvm/bin/clang++", programFile("a header and no program headers")}},
         "the system cannot start its compiler llvm/bin/clang++: Exec format error",
         {},
         {},
         "compiler llvm/bin/clang++"},
    };
    const std::string prefix = "The new version does not run on this system (";
    const std::string suffix = "); nothing was installed.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upd::testing::setTrialTimeLimit(c.limit);
        offerChanged(c.name, c.files);
        tktest::captureStdout();
        const upd::Status s = download();
        const std::string log = tktest::capturedStdout();
        upd::testing::setTrialTimeLimit({});
        EXPECT_EQ(s.state, State::Failed) << s.message;
        EXPECT_EQ(s.message.rfind(prefix + c.how, 0), 0u) << s.message;
        EXPECT_TRUE(s.message.ends_with(suffix)) << s.message;
        for (const std::string& piece : c.said) EXPECT_NE(s.message.find(piece), std::string::npos) << piece << "\n" << s.message;
        EXPECT_LE(s.message.size(), prefix.size() + suffix.size() + 64 + 400) << "what it said is not bounded";
        // The log names it and says "it" where the page names it.
        std::string logged = c.how.substr(0, c.how.find(':'));
        if (const size_t named = logged.find("its " + c.who); named != std::string::npos)
            logged.replace(named, 4 + c.who.size(), "it");
        EXPECT_NE(log.find("[update] the new " + c.who + " does not start here (" + logged), std::string::npos)
            << log;
        expectInstallFolderUntouched();
    }
}

// A program that answers for another version than the release's (an older build packed into it) is refused
// before anything is moved: installed, it would be the version that runs, and the release would be offered
// again at every start. One that names no version is refused too.
TEST_F(DownloadTest, AProgramOfAnotherVersionIsRefused) {
    serveChanged();
    struct Case {
        const char* name;
        std::string tag;     // the release's
        std::string program; // what the package holds as the game's program
        std::string message;
    } cases[] = {
        {"an older build", "v1.3.0", newProgram(),
         "The package's program is version 1.2.0, where the release is 1.3.0; nothing was installed."},
        {"a newer build", "v1.1.9", newProgram(),
         "The package's program is version 1.2.0, where the release is 1.1.9; nothing was installed."},
        {"no version", "v1.2.0", newTool(),
         "The package's program does not say which version it is (it answered \"stand-in LLVM version 19.1.7\"); "
         "nothing was installed."},
        // The same numbers as the release's are its version: a pre-release tag's suffix is not.
        {"the release's", "v1.2.0-rc1", newProgram(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offerChanged(c.name, {{"tamros-korvath", c.program}}, c.tag);
        tktest::captureStdout();
        const upd::Status s = download();
        tktest::capturedStdout();
        if (c.message.empty()) {
            EXPECT_EQ(s.state, State::Ready) << s.message;
            upd::testing::reset();
            fs::remove_all(game / "upd");
            continue;
        }
        EXPECT_EQ(s.state, State::Failed) << s.message;
        EXPECT_EQ(s.message, c.message);
        expectInstallFolderUntouched();
    }
}

// "Cancel download" while the new program's trial start runs stops it there: nothing is installed, the
// program is ended, and the release can be downloaded again.
TEST_F(DownloadTest, CancelWhileTheNewProgramIsTried) {
    serveChanged();
    offerChanged("never ends", {{"tamros-korvath", tktest::readFile(UPDATER_TRIAL_HANGS)}});
    const fs::path staged = game / "upd" / "tamros-korvath";
    // The trial's process: the one whose program is the staged file.
    const auto trial = [&]() -> pid_t {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code linkEc;
            if (fs::read_symlink(e.path() / "exe", linkEc) == staged) return pid_t(std::stoi(name));
        }
        return 0;
    };
    upd::startDownload();
    pid_t pid = 0;
    const auto jobEnded = [] {
        const State state = upd::status().state;
        return state == State::Ready || state == State::Failed || state == State::Available;
    };
    tktest::waitUntil([&] { return (pid = trial()) != 0 || jobEnded(); }, std::chrono::seconds(60));
    ASSERT_NE(pid, 0) << "the download ended without trying the new program: " << upd::status().message;
    upd::cancelDownload();
    waitJob();
    upd::Status s = upd::status();
    EXPECT_EQ(s.state, State::Available);
    EXPECT_EQ(s.message, "Download cancelled.");
    EXPECT_NE(::kill(pid, 0), 0) << "the tried program still runs";
    expectInstallFolderUntouched();
}

TEST_F(DownloadTest, CancelWhileTheServerHoldsTheTransfer) {
    std::mutex m;
    std::condition_variable cv;
    bool sent = false;
    HttpsServer server(testPki(), [&](const Request&, Reply& reply) {
        reply.head(200, {{"Content-Length", std::to_string(package.size())}});
        reply.body(package.data(), 100);
        {
            std::lock_guard lock(m);
            sent = true;
        }
        cv.notify_all();
        reply.waitForClose(); // nothing more arrives until the client goes away
    });
    useSite(server);
    offer(server);
    upd::startDownload();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return sent; }));
    }
    // A check from the menu while the download runs changes nothing.
    upd::checkNow();
    EXPECT_EQ(upd::status().state, State::Downloading);

    upd::cancelDownload();
    waitJob();
    upd::Status s = upd::status();
    EXPECT_EQ(s.state, State::Available);
    EXPECT_EQ(s.message, "Download cancelled.");
    expectInstallFolderUntouched();
    EXPECT_EQ(s.release.tag, "v1.2.0"); // ready for a new download
}

// The program of this build and the system's compiler and linker (those a release bundles) answer the
// trial start: every release would be refused otherwise.
TEST(UpdaterTrial, TheProgramOfThisBuildAndARealToolchainStartInTheTrial) {
    tktest::TempDir tmp{"updater-trial"};
    const fs::path root = tmp.path();
    fs::create_directories(root / "llvm" / "bin");
    fs::create_symlink(UPDATER_PROGRAM, root / "tamros-korvath");
    for (const char* tool : {"clang++", "ld.lld"}) {
        const fs::path system = fs::path(UPDATER_LLVM_BIN) / tool;
        ASSERT_TRUE(fs::exists(system)) << system;
        fs::create_symlink(system, root / "llvm" / "bin" / tool);
    }
    tktest::captureStdout();
    const std::string refused = upd::tryStagedPrograms(root, upd::programVersion());
    const std::string log = tktest::capturedStdout();
    EXPECT_EQ(refused, "");
    for (const std::string& line :
         {"[update] the new program starts here: " + upd::versionLine() + "\n",
          std::string("[update] the new compiler llvm/bin/clang++ starts here: "),
          std::string("[update] the new linker llvm/bin/ld.lld starts here: ")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// What a tried program writes takes no more than a little over the trial's bound, however it writes, and
// one that goes on writing past it (its writes failing) is ended there, not at the time limit.
TEST(UpdaterTrial, AProgramWritingPastTheBoundIsEndedThereHavingTakenNoMore) {
    tktest::TempDir tmp{"updater-trial"};
    const fs::path root = tmp.path();
    tktest::writeFile(root / "tamros-korvath", tktest::readFile(UPDATER_TRIAL_FLOODS_PAST_ERRORS));
    fs::permissions(root / "tamros-korvath", fs::perms::owner_all);
    tktest::captureStdout();
    const std::string refused = upd::tryStagedPrograms(root, "1.2.0");
    const std::string log = tktest::capturedStdout();
    EXPECT_EQ(refused.rfind("The new version does not run on this system (it wrote more than 1 MiB: ...ffff", 0), 0u)
        << refused.substr(0, 200);
    const std::string took = tktest::readFile(root / "stdout-took");
    ASSERT_FALSE(took.empty()) << "the program did not say what its output took";
    EXPECT_LE(std::stoull(took), (1u << 20) + (64u << 10)) << "its output took more than the bound and its room";
    EXPECT_NE(log.find("[update] the new program does not start here (it wrote more than 1 MiB)"), std::string::npos)
        << log.substr(0, 300);
}

TEST_F(DownloadTest, FoldersThatCannotTakeAnUpdate) {
    offer("https://127.0.0.1/x", 1, packageSha);
    fs::remove(game / "llvm" / "bin" / "clang++");
    upd::startDownload();
    EXPECT_EQ(upd::status().state, State::Failed);
    EXPECT_EQ(upd::status().message, "This copy is not a release folder (a build tree?); updates install only into a "
                                     "folder unpacked from a release. Use the download page.");
    writeTree(game, releaseFiles("1.0.0"));

    // The write test's file cannot be made where a folder holds its name.
    fs::create_directories(game / ".update-write-test" / "x");
    upd::startDownload();
    upd::Status s = upd::status();
    EXPECT_EQ(s.state, State::Failed);
    EXPECT_FALSE(s.inPlaceAllowed);
    EXPECT_EQ(s.message, "The game folder (" + game.string() +
                             ") cannot be written (e.g. a system folder). Download the new version from the release "
                             "page and unpack it yourself, or move the game to a folder you own.");
    fs::remove_all(game / ".update-write-test");

    // A folder path of 243 characters is accepted, one of 244 refused.
    for (size_t length : {size_t(244), size_t(243)}) {
        fs::path folder = tmp / std::string(length - tmp.path().string().size() - 1, 'p');
        ASSERT_EQ(folder.string().size(), length);
        writeTree(folder, releaseFiles("1.0.0"));
        upd::testing::setProgramPath(folder / "tamros-korvath");
        upd::startDownload();
        waitJob();
        s = upd::status();
        if (length == 244) {
            EXPECT_FALSE(s.inPlaceAllowed);
            EXPECT_EQ(s.message.rfind("The game folder's path is too long for the updater (244 characters, at most 243).", 0),
                      0u)
                << s.message;
        } else {
            EXPECT_TRUE(s.inPlaceAllowed);
            EXPECT_EQ(s.message, "The package is not a download of this game's GitHub release; refused.");
        }
    }
}

} // namespace
} // namespace updtest
