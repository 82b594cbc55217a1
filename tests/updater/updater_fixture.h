// Test fixture of the updater: a release folder in a temporary folder, a loopback HTTPS site and packages.
#pragma once

#include "https_server.h"

#include "port/data_dirs.h"
#include "port/settings/settings.h"
#include "port/update/updater.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace updtest {

namespace fs = std::filesystem;

#if defined(__x86_64__)
inline constexpr uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
inline constexpr uint16_t kHostMachine = EM_AARCH64;
#endif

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

// The 64-byte header of an ELF file: a program for this machine unless told otherwise. With no program
// headers after it the kernel refuses to start it (ENOEXEC).
inline std::string elfHeader(uint16_t machine = kHostMachine, uint16_t type = ET_EXEC, uint8_t elfClass = ELFCLASS64) {
    std::string h(64, '\0');
    std::memcpy(h.data(), ELFMAG, SELFMAG);
    h[EI_CLASS] = char(elfClass);
    h[EI_DATA] = ELFDATA2LSB;
    h[EI_VERSION] = EV_CURRENT;
    h[16] = char(type & 0xFF);
    h[17] = char(type >> 8);
    h[18] = char(machine & 0xFF);
    h[19] = char(machine >> 8);
    h[20] = EV_CURRENT;
    return h;
}

// A program file of the fixtures: a header of this machine's programs, then the text.
inline std::string programFile(const std::string& text) { return elfHeader() + text; }

// The essential files of a release, by their Linux names.
inline std::vector<std::pair<std::string, std::string>> releaseFiles(const std::string& version) {
    return {{"tamros-korvath", programFile("program " + version)},
            {"pipelines.bin", "pipelines " + version},
            {"llvm/bin/clang++", programFile("clang " + version)},
            {"llvm/bin/ld.lld", programFile("lld " + version)}};
}

// The new release's program in packages that must stage: the end-to-end stand-in, a program of this system
// that answers the trial start before the install as the game's program of 1.2.0 does.
inline std::string newProgram() { return tktest::readFile(UPDATER_E2E_STANDIN); }
// The bundled compiler and linker of those packages: a program that answers the trial start too.
inline std::string newTool() { return tktest::readFile(UPDATER_TRIAL_ANSWERS); }
// The essential files of the new release with those programs.
inline std::vector<std::pair<std::string, std::string>> newReleaseFiles() {
    auto files = releaseFiles("1.2.0");
    for (auto& [rel, text] : files)
        if (rel == "tamros-korvath")
            text = newProgram();
        else if (rel.rfind("llvm/bin/", 0) == 0)
            text = newTool();
    return files;
}

// The ELF hash of a version name, as a version need carries it.
inline uint32_t elfHash(const std::string& name) {
    uint32_t h = 0;
    for (unsigned char c : name) {
        h = (h << 4) + c;
        const uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// The program with its first need of a C library version (GLIBC_2.x, of at least the new name's length)
// made a need of `version`: a real program the loader refuses as it refuses one built on a newer system.
inline std::string withVersionNeed(std::string elf, const std::string& version) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    const auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, elf.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr needs = section(i);
        if (needs.sh_type != SHT_GNU_verneed) continue;
        char* strings = elf.data() + section(needs.sh_link).sh_offset;
        size_t at = needs.sh_offset;
        for (size_t n = 0; n < needs.sh_info; ++n) {
            Elf64_Verneed need;
            std::memcpy(&need, elf.data() + at, sizeof need);
            size_t auxAt = at + need.vn_aux;
            for (size_t k = 0; k < need.vn_cnt; ++k) {
                Elf64_Vernaux aux;
                std::memcpy(&aux, elf.data() + auxAt, sizeof aux);
                char* name = strings + aux.vna_name;
                if (std::strcmp(strings + need.vn_file, "libc.so.6") == 0 && std::strncmp(name, "GLIBC_2.", 8) == 0 &&
                    std::strlen(name) >= version.size()) {
                    std::memcpy(name, version.c_str(), version.size() + 1);
                    aux.vna_hash = elfHash(version);
                    std::memcpy(elf.data() + auxAt, &aux, sizeof aux);
                    return elf;
                }
                auxAt += aux.vna_next;
            }
            at += need.vn_next;
        }
    }
    ADD_FAILURE() << "the program needs no C library version that can be changed";
    return elf;
}

// The folder's tree: each entry's relative path with the file's content ("/" for a folder), a program
// shown by the name `known` gives its content, else by its size (a mismatch prints the map, not megabytes).
inline std::map<std::string, std::string> treeOf(const fs::path& folder,
                                                 const std::map<std::string, std::string>& known = {}) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        std::string content = e.is_regular_file() ? tktest::readFile(e.path()) : "/";
        if (const auto name = known.find(content); name != known.end())
            content = name->second;
        else if (content.size() > 256)
            content = std::to_string(content.size()) + " other bytes";
        tree[e.path().lexically_relative(folder).string()] = content;
    }
    return tree;
}

// CRC-32 of a zip entry (the reflected IEEE polynomial), written out here so the zip below needs no library.
inline uint32_t zipCrc(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zip as a Windows tool writes it: stored entries, made by MS-DOS, no Unix modes (only the archive bit).
inline void makeDosZip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out, central;
    auto u16 = [](std::string& s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); };
    auto u32 = [&](std::string& s, uint32_t v) { u16(s, uint16_t(v & 0xFFFF)), u16(s, uint16_t(v >> 16)); };
    for (const auto& [name, data] : files) {
        const uint32_t offset = uint32_t(out.size()), crc = zipCrc(data), size = uint32_t(data.size());
        u32(out, 0x04034b50);
        for (uint16_t v : {20, 0, 0, 0, 0x21}) u16(out, v); // version, flags, stored, time, 1980-01-01
        for (uint32_t v : {crc, size, size}) u32(out, v);
        u16(out, uint16_t(name.size()));
        u16(out, 0);
        out += name + data;
        u32(central, 0x02014b50);
        for (uint16_t v : {20, 20, 0, 0, 0, 0x21}) u16(central, v); // made by MS-DOS 2.0
        for (uint32_t v : {crc, size, size}) u32(central, v);
        for (uint16_t v : {uint16_t(name.size()), uint16_t(0), uint16_t(0), uint16_t(0), uint16_t(0)}) u16(central, v);
        u32(central, 0x20); // the archive bit, nothing more
        u32(central, offset);
        central += name;
    }
    const uint32_t centralAt = uint32_t(out.size());
    out += central;
    u32(out, 0x06054b50);
    for (uint16_t v : {uint16_t(0), uint16_t(0), uint16_t(files.size()), uint16_t(files.size())}) u16(out, v);
    u32(out, uint32_t(central.size()));
    u32(out, centralAt);
    u16(out, 0);
    tktest::writeFile(zip, out);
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
        port::update::testing::setFeedTimeLimits({}, {});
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
