/*
 * Makes the contents of a small test disc for one release. overlayDiscOptions chooses the game ID
 * and executable, then passes each file through one step that drops the omitted paths. The spec's
 * tag goes into the version files, the map and the generated lab script, so a test can tell which
 * release a text came from. Event archives are packed and compressed in memory.
 */
#include "overlay_discs.h"

#include "recomp/archives/rarc.h"
#include "setup/versions_overlay.h"

namespace tktest {

namespace {
std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
} // namespace

std::string crlf(std::initializer_list<std::string> lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    return s;
}

std::string labScript(const std::string& tag) {
    return crlf({"<MSG>(" + tag + ")", "<CASE>\"back\"", "<OMOTETAMRO>", "<END>", "<CASE>\"zelvaroth\"",
                 "<FLAGON>(8)", "<VESTAMRO>", "<END>"});
}

std::string messages(size_t count, const std::string& tag) {
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s += (i == 3 ? "Back " + tag + "..." : i == 38 ? "Quest " + tag + "." : tag + std::to_string(i)) + "\r\n";
    return s;
}

std::vector<uint8_t> eventArchive(const std::string& nn, const std::string& script,
                                  std::map<std::string, std::string> tables) {
    namespace rarc = recomp::rarc;
    rarc::Archive a;
    if (!script.empty()) rarc::addFile(a, "text/event" + nn + ".txt", bytesOf(script));
    for (const auto& [path, text] : tables) rarc::addFile(a, path, bytesOf(text));
    // Filled with the second character of nn, so "08" gives 200 bytes of '8'.
    rarc::addFile(a, "model/prop.bin", std::vector<uint8_t>(200, uint8_t(nn[1])));
    return rarc::encodeYaz0(rarc::write(a));
}

GcmOptions overlayDiscOptions(const OverlayDiscSpec& spec) {
    static const char* kIds[] = {"GTKE52", "GTKP52", "GTKJ52"};
    GcmOptions opt;
    // The release is the index, so it must be 0, 1 or 2.
    opt.gameId = kIds[spec.release];
    opt.junk = false;
    opt.dol = spec.dol.empty() ? makeTestDol(static_cast<uint32_t>(spec.release)) : spec.dol;
    auto add = [&](const std::string& path, std::vector<uint8_t> data) {
        for (const auto& o : spec.omit)
            if (o == path) return;
        opt.files.emplace_back(path, std::move(data));
    };
    for (const char* p : setup::kVersionFiles) add(p, bytesOf(spec.tag + " copy of " + p));
    add("/Map/map2u.szp", bytesOf(spec.tag + " second-quest map"));
    add("/Event/event08.szp",
        spec.event08.empty() ? eventArchive("08", labScript(spec.tag), spec.labTables) : spec.event08);
    add("/Event/event16.szp", eventArchive("16", spec.event16, {}));
    add("/Event/event73.szp", eventArchive("73", spec.event73, {}));
    return opt;
}

} // namespace tktest
