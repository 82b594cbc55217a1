// Builds the versions overlay folder from the installed discs.
#include "setup/versions_overlay.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/install_state.h"
#include "setup/archive_codec.h"
#include "setup/lab_patches.h"
#include "setup/overlay_folder.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

bool isMessageMember(const std::string& path) { return path.size() > 7 && path.compare(0, 8, "message/") == 0; }

// The disc path without its leading '/', as a relative folder path.
fs::path relativeDiscPath(const std::string& discPath) {
    // A path that kept its leading slash would be absolute, and joining it with operator/ would
    // discard the overlay root. The disc path must not be empty, because front() is called on it.
    return fs::path(discPath.substr(discPath.front() == '/' ? 1 : 0)).make_preferred();
}

// The disc's own release first, then the others in the order US, Japanese, European.
std::vector<int32_t> releaseOrder(int32_t own, const std::vector<const DiscImage*>& discs) {
    // `own` goes in without being looked up in `discs`. With all three installed, release 2 gives
    // 2, 0, 1; with only 0 and 1 installed, release 1 gives 1, 0.
    std::vector<int32_t> order{own};
    for (int32_t r : {0, 2, 1}) {
        if (r == own) continue;
        bool installed = std::any_of(discs.begin(), discs.end(), [&](const DiscImage* d) { return d->release == r; });
        if (installed) order.push_back(r);
    }
    return order;
}

void writeOrFail(const fs::path& path, std::span<const uint8_t> bytes) {
    if (!writeBinaryFile(path, bytes)) fail("could not write the versions overlay");
}

// The file name whose writes are made to fail; empty means none.
std::string& failingName() {
    static std::string name;
    return name;
}

}  // namespace

namespace testing {
void failWritesNamed(const std::string& fileName) { failingName() = fileName; }
}  // namespace testing

namespace {

// True only when the bytes were written, flushed and synced if asked for, and the file closed
// without error. On failure a partial file can remain, and removing it is left to the caller.
bool writeFile(const fs::path& path, std::span<const uint8_t> bytes, bool sync) {
    std::FILE* f = port::detail::openFile(port::toLongPath(path), "wb");
    if (!f) return false;
    std::string name = path.filename().string();
    // Lets the hook name the final file: "manifest.txt" also matches the temporary
    // manifest.txt.tmp that replaceBinaryFile writes.
    if (name.ends_with(".tmp")) name.resize(name.size() - 4);
    // The test hook models a write that stops halfway (a full disk).
    const bool failing = !failingName().empty() && name == failingName();
    const size_t count = failing ? bytes.size() / 2 : bytes.size();
    bool wrote = count == 0 || std::fwrite(bytes.data(), 1, count, f) == count;
    // fflush has to come before fsync, which sees only what has already left the stdio buffer.
    if (sync) wrote = wrote && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    // Runs whatever happened before, so the handle is released on failure too; buffered bytes may
    // fail to reach the file only here.
    const bool closed = std::fclose(f) == 0;
    return wrote && closed && !failing;
}

}  // namespace

bool writeBinaryFile(const fs::path& path, std::span<const uint8_t> bytes) { return writeFile(path, bytes, false); }

// The temporary file lies beside the target, so the rename stays on one file system and swaps the
// name in a single step: a reader finds the old content or the new, never a mixture.
bool replaceBinaryFile(const fs::path& path, std::span<const uint8_t> bytes) {
    fs::path temp = path;
    temp += ".tmp";
    std::error_code ec;
    // Synced before the rename; otherwise a crash could leave the new name on a file whose data
    // never reached the disk.
    if (!writeFile(temp, bytes, true)) {
        fs::remove(port::toLongPath(temp), ec);
        return false;
    }
    fs::rename(port::toLongPath(temp), port::toLongPath(path), ec);
    if (!ec) return true;
    // The rename's failure is the answer; removing the temporary file is only tidying up.
    std::error_code ignored;
    fs::remove(port::toLongPath(temp), ignored);
    return false;
}

// Works in two passes, plain copies of each disc's version files and then a patched event08
// archive per disc, with the manifest written last. The helpers report failure by throwing, which
// the catch below turns into `error` and false; files written up to then stay in the folder.
bool buildEventTextOverlay(const std::vector<const DiscImage*>& discs, const fs::path& folder, std::string& error) {
    error.clear();
    try {
        const fs::path root = port::toLongPath(folder);
        clearOverlayFolder(folder);
        fs::create_directories(root);
        std::string manifest;

        for (const DiscImage* disc : discs) {
            const std::string id = port::gameIdName(disc->release);
            for (const char* path : kVersionFiles) {
                std::vector<uint8_t> bytes;
                if (!readGameFile(*disc, path, bytes))
                    fail(std::string("the ") + port::regionName(disc->release) + " disc has no " + path);
                const fs::path target = root / id / relativeDiscPath(path);
                fs::create_directories(target.parent_path());
                writeOrFail(target, bytes);
                // One line per file, release id then disc path; the patched archives get the extra
                // word "lab" in front.
                manifest += id + " " + path + "\n";
            }
        }

        for (const DiscImage* disc : discs) {
            const int32_t own = disc->release;
            const std::string id = port::gameIdName(own);
            const std::vector<int32_t> order = releaseOrder(own, discs);
            std::vector<uint8_t> packed;
            if (!readGameFile(*disc, "/Event/event08.szp", packed)) fail("missing /Event/event08.szp");
            const std::vector<uint8_t> original = decompressArchive(packed);
            // These entries describe `original` only and must not be used to address the rewritten
            // `archive`.
            const RarcMemberMap members = parseRarc(original);

            // The line count of the longest message table. New entries are numbered from here, so
            // one number serves all tables and falls on no existing line of any of them.
            uint64_t common = 0;
            for (const auto& [path, member] : members)
                if (isMessageMember(path))
                    common = std::max<uint64_t>(common, splitCrlfLines(rarcMember(original, member)).size());

            std::vector<ChoiceEntry> back, zelvaroth;
            // With 42 common lines and three discs, `back` takes 42 to 44 and `zelvaroth`
            // continues with 45 to 47.
            uint64_t next = common;
            for (int32_t r : order) back.push_back({r, next++});
            for (int32_t r : order)
                if (!(own == 2 && r == 1)) zelvaroth.push_back({r, next++});

            auto script = members.find("text/event08.txt");
            if (script == members.end()) fail("event08 has no script");
            std::vector<uint8_t> archive = replaceRarcMember(
                original, script->second,
                patchVersionsEvent08Script(rarcMember(original, script->second), own, back, zelvaroth));

            for (const auto& [path, member] : members) {
                if (!isMessageMember(path)) continue;
                // On releases 2 and 0 the disc alone decides the language. On release 1 the
                // member's path does, and a table naming neither language gets both flags false.
                const bool japanese = own == 2 || path.find("japanese") != std::string::npos;
                const bool english = own == 0 || path.find("english") != std::string::npos;
                std::vector<uint8_t> table =
                    patchLabMessages(rarcMember(original, member), common, japanese, english, back, zelvaroth);
                // Parsed again in each round, because the replacement before it may have moved the
                // members. The text to patch still comes from `original`, where `member` is valid.
                const RarcMemberMap current = parseRarc(archive);
                archive = replaceRarcMember(archive, current.at(path), table);
            }
            // Checks that the rewriting neither lost nor added a member before the archive is
            // written.
            if (parseRarc(archive).size() != members.size()) fail("archive rewrite failed");

            // The separate "lab" branch keeps the patched archive from overwriting a plain copy
            // under the same release id.
            const fs::path eventDir = root / "lab" / id / "Event";
            fs::create_directories(eventDir);
            writeOrFail(eventDir / "event08.szp", wrapYay0(archive));
            manifest += "lab " + id + " /Event/event08.szp\n";
        }

        // The runtime serves the folder only when the manifest exists, so it appears whole or not at all.
        if (!replaceBinaryFile(root / "manifest.txt",
                               std::span(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size())))
            fail("could not write the versions overlay");
        return true;
    } catch (const std::exception& e) {
        error = std::string("Building the per-version korvath data failed: ") + e.what();
        return false;
    }
}

}  // namespace setup
