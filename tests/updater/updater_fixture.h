// Test fixture of the updater: a release folder in a temporary folder, a loopback HTTPS site and packages.
#pragma once

#include "https_server.h"

#include "port/data_dirs.h"
#include "port/settings/settings.h"
#include "port/update/updater.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace updtest {

namespace fs = std::filesystem;

inline constexpr const char* kAssetName = "TamrosKorvathRecompiled-1.2.0-linux-x64.zip";
inline constexpr const char* kOwner = "owner";
inline constexpr const char* kRepo = "repo";

// The CA, written once per test program.
inline const Pki& testPki() {
    static const Pki pki = Pki::make("updater test CA");
    return pki;
}

// Files written under root (parent folders made): {relative path, content}.
inline void writeTree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, text] : files) tktest::writeFile(root / rel, text);
}

// A zip of the named entries of folder (names as given, relative to folder) made by bsdtar.
inline void makeZip(const fs::path& zip, const fs::path& folder, const std::vector<std::string>& names,
                    bool keepPaths = false) {
    std::vector<std::string> argv = {"/usr/bin/bsdtar"};
    if (keepPaths) argv.push_back("-P");
    for (const char* a : {"--format", "zip", "-cf"}) argv.push_back(a);
    argv.push_back(zip.string());
    for (const auto& n : names) argv.push_back(n);
    tktest::ProgramResult r = tktest::runProgram(argv, folder);
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

// SHA-256 from coreutils, independent of the code under test.
inline std::string sha256sum(const fs::path& file) {
    tktest::ProgramResult r = tktest::runProgram({"/usr/bin/sha256sum", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output.substr(0, 64);
}

// The essential files of a release, by their Linux names.
inline std::vector<std::pair<std::string, std::string>> releaseFiles(const std::string& version) {
    return {{"tamros-korvath", "program " + version},
            {"pipelines.bin", "pipelines " + version},
            {"llvm/bin/clang++", "clang " + version},
            {"llvm/bin/ld.lld", "lld " + version}};
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        port::update::testing::reset();
        game = tmp / "game";
        writeTree(game, releaseFiles("1.0.0"));
        port::update::testing::setProgramPath(game / "tamros-korvath");
        port::update::testing::setRunningVersion("1.0.0");
        port::update::testing::setFeedOverride("");
        port::update::testing::setTarProgram({});
        port::update::testing::setTarTimeLimits({}, {});
        port::update::testing::setReleaseSite({});
        testPki().writeCa(tmp / "ca.pem");
        port::settings().updates = port::UpdateSettings{};
        // Settings saves go to the test's own folders.
        setenv("HOME", (tmp / "home").c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TK_PORTABLE"}) unsetenv(v);
        port::testing::setProgramFolder(game);
        port::testing::resetDataLayout();
    }
    void TearDown() override {
        EXPECT_TRUE(port::update::testing::waitForJob(std::chrono::seconds(60)));
        port::update::testing::setProgramPath({});
        port::update::testing::setRunningVersion("");
        port::testing::setProgramFolder({});
        port::testing::resetDataLayout();
    }

    // Points the release site at a loopback server: pages on 127.0.0.1, assets on localhost.
    void useSite(const HttpsServer& server) {
        port::update::ReleaseSite site;
        site.apiHost = "127.0.0.1";
        site.apiOrigin = server.origin();
        site.siteHost = "127.0.0.1";
        site.siteOrigin = server.origin();
        site.assetHosts[0] = "localhost";
        site.assetHosts[1] = "assets.invalid";
        site.owner = kOwner;
        site.repository = kRepo;
        site.oldRepository = "oldrepo";
        site.caFile = (tmp / "ca.pem").string();
        port::update::testing::setReleaseSite(site);
    }

    std::string packageUrl(const HttpsServer& server, const std::string& tag = "v1.2.0") const {
        return server.origin() + "/" + kOwner + "/" + kRepo + "/releases/download/" + tag + "/" + kAssetName;
    }

    // Runs a job to its end.
    static void waitJob() { ASSERT_TRUE(port::update::testing::waitForJob(std::chrono::seconds(60))); }

    tktest::TempDir tmp{"updater-test"};
    fs::path game;
};

} // namespace updtest
        port::update::testing::setFeedTimeLimits({}, {});
