// Builds the two halves of the Hidden Korvath overlay from the US and European discs.
#include "setup/hidden_korvath_overlay.h"

#include <algorithm>
#include <stdexcept>

#include "port/data_dirs.h"
#include "setup/archive_codec.h"
#include "setup/lab_patches.h"
#include "setup/overlay_folder.h"
#include "setup/versions_overlay.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

// Gives each of two discs the other's map and event scripts, as files in an overlay folder with a
// manifest per half. buildHiddenKorvathOverlay calls buildHalf twice with the discs swapped;
// buildHalf copies the map, lets rewriteOverlayArchives write the archives and add their manifest
// rows, and writes the manifest at the end. Event 08 takes its own path through
// rewriteEventArchive, which turns the script into a choice and extends the message tables to
// match. Failures travel as exceptions up to buildHiddenKorvathOverlay, which turns them into an
// error text.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

bool isMessageMember(const std::string& path) { return path.size() > 7 && path.compare(0, 8, "message/") == 0; }

void writeOrFail(const fs::path& path, std::span<const uint8_t> bytes) {
    if (!writeBinaryFile(path, bytes)) fail("could not write the overlay");
}

void writeManifest(const fs::path& path, const std::string& text) {
    // The runtime takes a half without its manifest for an absent one: it appears whole or not at
    // all, and a failed write fails the build.
    if (!replaceBinaryFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())))
        fail("could not write the overlay");
}

// One half: its map copied from the other disc, then its event archives and manifest.
void buildHalf(const DiscImage& own, const DiscImage& other, const fs::path& half, const std::string& prefix,
               const char* mapFrom, const char* mapFile, const std::string& missing, const std::string& mapRow) {
    fs::create_directories(half / "Map");
    fs::create_directories(half / "Event");
    std::vector<uint8_t> map;
    if (!readGameFile(other, mapFrom, map)) fail(missing);
    writeOrFail(half / "Map" / mapFile, map);
    // The map's row comes first; rewriteOverlayArchives appends the event rows to the same string.
    std::string manifest = mapRow + "\n";
    rewriteOverlayArchives(own, other, half, prefix, manifest);
    // Must stay last: a failure above throws before this, so no manifest is written that lists
    // files which were not.
    writeManifest(half / "manifest.txt", manifest);
}

}  // namespace

// The script names its two new labels by one pair of numbers, so they must sit at the same place
// in each message table. The longest table decides: with tables of 118 and 120 messages, first is
// 120, the labels become 120 and 121, and the shorter table is padded with two empty messages.
std::vector<uint8_t> rewriteEventArchive(std::span<const uint8_t> archive, std::span<const uint8_t> labScript) {
    const RarcMemberMap members = parseRarc(archive);
    uint64_t first = 0;
    for (const auto& [path, member] : members)
        if (isMessageMember(path))
            first = std::max<uint64_t>(first, splitCrlfLines(rarcMember(archive, member)).size());

    // A missing text/event08.txt makes at() throw, which ends the build like the other failures.
    std::vector<uint8_t> out =
        replaceRarcMember(archive, members.at("text/event08.txt"), patchHiddenKorvathCase(labScript, first));
    for (const auto& [path, member] : members) {
        if (!isMessageMember(path)) continue;
        const bool japanese = path.find("japanese") != std::string::npos;
        std::vector<uint8_t> table = patchHiddenKorvathLabMessages(rarcMember(archive, member), first, japanese);
        // Each replacement yields a new archive, so its members are parsed afresh before the next
        // one; the table itself is still read from the original.
        const RarcMemberMap current = parseRarc(out);
        out = replaceRarcMember(out, current.at(path), table);
    }

    // Checks that the rewrite kept the number of members and left those it had no reason to touch
    // byte for byte the same.
    const RarcMemberMap result = parseRarc(out);
    if (result.size() != members.size()) fail("archive rewrite failed");
    for (const auto& [path, member] : members) {
        if (path == "text/event08.txt" || isMessageMember(path)) continue;
        if (rarcMember(out, result.at(path)) != rarcMember(archive, member)) fail("archive rewrite failed");
    }
    return out;
}

// Puts B's script into A's archive for each listed event, so the other members stay those of the
// half's own disc. Both discs must have the archive and the script in it.
void rewriteOverlayArchives(const DiscImage& a, const DiscImage& b, const fs::path& half, const std::string& prefix,
                            std::string& manifest) {
    for (const char* nn : kOverlayEvents) {
        const std::string discPath = std::string("/Event/event") + nn + ".szp";
        const std::string scriptPath = std::string("text/event") + nn + ".txt";
        const std::string fileName = std::string("event") + nn + ".szp";
        std::vector<uint8_t> packedA, packedB;
        if (!readGameFile(a, discPath, packedA) || !readGameFile(b, discPath, packedB)) fail("missing " + discPath);
        const std::vector<uint8_t> archiveA = decompressArchive(packedA);
        const std::vector<uint8_t> archiveB = decompressArchive(packedB);
        const RarcMemberMap membersA = parseRarc(archiveA);
        const RarcMemberMap membersB = parseRarc(archiveB);
        auto scriptA = membersA.find(scriptPath);
        auto scriptB = membersB.find(scriptPath);
        if (scriptA == membersA.end() || scriptB == membersB.end()) fail(discPath + " has no " + scriptPath);
        const std::vector<uint8_t> textA = rarcMember(archiveA, scriptA->second);
        const std::vector<uint8_t> textB = rarcMember(archiveB, scriptB->second);

        // Handled before the comparison below, because the lab needs its choice even when both
        // scripts agree. With an empty prefix B is the European disc, so textB is taken; with
        // "usa/" A is, so textA is.
        if (std::string(nn) == "08") {
            // Both halves start from the European lab script.
            const std::vector<uint8_t> rewritten = rewriteEventArchive(archiveA, prefix.empty() ? textB : textA);
            writeOrFail(half / "Event" / fileName, wrapYay0(rewritten));
            manifest += discPath + " -> " + prefix + "Event/" + fileName + " [always]\n";
            continue;
        }
        // Equal scripts need no replacement: the event gets neither a file nor a manifest row.
        if (textA == textB) continue;

        const std::vector<uint8_t> rewritten = replaceRarcMember(archiveA, scriptA->second, textB);
        const RarcMemberMap result = parseRarc(rewritten);
        if (rarcMember(rewritten, result.at(scriptPath)) != textB) fail("archive rewrite failed");
        for (const auto& [path, member] : membersA) {
            if (path == scriptPath) continue;
            if (rarcMember(rewritten, result.at(path)) != rarcMember(archiveA, member)) fail("archive rewrite failed");
        }
        const std::vector<uint8_t> wrapped = wrapYay0(rewritten);
        // Unpacking what was just packed stops the build on a packing error before the file is
        // written.
        if (decompressArchive(wrapped) != rewritten) fail("Yay0 packing failed");
        writeOrFail(half / "Event" / fileName, wrapped);
        manifest += discPath + " -> " + prefix + "Event/" + fileName + "\n";
    }
}

// Clears the folder once, before either half, since the second half lies inside the first one's
// folder. A failure in the second half leaves the finished first half in place.
bool buildHiddenKorvathOverlay(const DiscImage& us, const DiscImage& eu, const fs::path& folder, std::string& error) {
    error.clear();
    try {
        const fs::path root = port::toLongPath(folder);
        clearOverlayFolder(folder);
        buildHalf(us, eu, root, "", "/Map/map2u.szp", "map2u.szp", "the PAL disc has no /Map/map2u.szp",
                  "/Map/map2.szp -> Map/map2u.szp [hidden]");
        // File paths in the rows count from the overlay root, not from the half, hence the "usa/"
        // in front.
        buildHalf(eu, us, root / "usa", "usa/", "/Map/map2.szp", "map2.szp", "the USA disc has no /Map/map2.szp",
                  "/Map/map2u.szp -> usa/Map/map2.szp [hidden]");
        return true;
    } catch (const std::exception& e) {
        error = std::string("Building the Hidden Korvath data failed: ") + e.what();
        return false;
    }
}

}  // namespace setup
