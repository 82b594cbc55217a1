// The install-state record, release names, availability codes and the install.ini file.
#include "port/install_state.h"

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/log_line.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <sstream>

namespace port {

namespace {

// Keeps one process-wide record of the chosen discs and the running release, loads and saves its
// disc paths and base as install.ini in the config folder, and derives availability codes and
// their texts from it. readInstallIni fills the record and also decides through g_keepFile whether
// writeInstallIni may replace the file, so the read has to come before the first write. On a
// portable layout each disc is saved a second time relative to the program folder, and
// resolveDiscPath uses that path to find a disc whose stored path no longer exists.
std::filesystem::path installIniPath() { return configDir() / "install.ini"; }

// install.ini exists but could not be read: no write of this run replaces it.
std::atomic<bool> g_keepFile{false};
// What the setup window says about that (main thread only).
std::string g_readNotice;

// A link is judged by its target, so a dangling one fails; whatever exists and is not a folder
// passes.
bool isUsableFile(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(toLongPath(p), ec); // follows links
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

} // namespace

// Built at the first call and handed out by reference, so a change made through it is seen by
// every later caller; no lock is taken here.
InstallState& installState() {
    static InstallState state;
    return state;
}

// Release 1 is Europe and 2 is Japan; any other number falls back to the USA, here and in the two
// functions below.
const char* gameIdName(int release) {
    switch (release) {
    case 1: return "GTKP52";
    case 2: return "GTKJ52";
    default: return "GTKE52";
    }
}

// These words are also the base= value in install.ini: readInstallIni turns "PAL" into 1, "JPN"
// into 2 and anything else into 0, so both places must change together.
const char* regionShortName(int release) {
    switch (release) {
    case 1: return "PAL";
    case 2: return "JPN";
    default: return "USA";
    }
}

const char* regionName(int release) {
    switch (release) {
    case 1: return "Europe";
    case 2: return "Japan";
    default: return "USA";
    }
}

// Null for 0 (no restriction) and for unknown codes, so a caller has to test the result before
// printing it.
const char* availabilityMessage(int code) {
    switch (code) {
    case 1: return "applies when playing the USA version";
    case 2: return "applies when playing the European version";
    case 3: return "needs the USA disc: F1 > Game > Add or change discs";
    case 4: return "needs the European disc: F1 > Game > Add or change discs";
    case 5: return "not available on the European version yet; play the USA version";
    case 6: return "not available on the Japanese version yet";
    default: return nullptr;
    }
}

// Codes 1 and 2 only say which version a setting applies to; a new blocking code outside 3 to 6
// needs this range widened.
bool isUnavailable(int code) { return code >= 3 && code <= 6; }

int europeFeatureAvailability() {
    const InstallState& s = installState();
    if (s.runningRelease == 1)
        return 0;
    return s.palInstalled ? 2 : 4;
}

// Japan is tested first, so release 2 gives 6 even with the overlays present. Release 0 gives 4
// without them and 0 with them.
int europeanHiddenKorvathAvailability() {
    const InstallState& s = installState();
    if (s.runningRelease == 2)
        return 6;
    return (s.runningRelease == 1 || s.hiddenKorvathOverlays) ? 0 : 4;
}

int usaHiddenKorvathAvailability() {
    const InstallState& s = installState();
    if (s.runningRelease == 2)
        return 6;
    return (s.runningRelease == 0 || s.hiddenKorvathOverlays) ? 0 : 3;
}

int mirrorWorldAvailability() { return installState().runningRelease == 2 ? 6 : 0; }

// Works on the path text alone, without following links: with the program in /opt/game,
// /opt/discs/a.iso becomes ../discs/a.iso. Empty when there is no disc or no relative path can be
// formed.
std::string relativeDiscPath(const std::string& disc) {
    if (disc.empty())
        return {};
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(disc), ec);
    if (ec)
        return {};
    abs = abs.lexically_normal();
    std::filesystem::path base = std::filesystem::absolute(appFolder(), ec);
    if (ec)
        return {};
    base = base.lexically_normal();
    if (abs.root_name() != base.root_name())
        return {};
    std::string rel = abs.lexically_relative(base).generic_string();
    for (char& c : rel)
        if (c == '\\')
            c = '/';
    return rel;
}

// Changes `disc` in place, and only in memory; when no candidate fits, the old path stays.
void resolveDiscPath(std::string& disc, const std::string& rel) {
    if (!dataLayout().portable || disc.empty())
        return;
    std::error_code ec;
    // Looks at the link itself, so a dangling link still counts as present and ends the search.
    if (std::filesystem::exists(std::filesystem::symlink_status(toLongPath(disc), ec)))
        return;

    std::vector<std::filesystem::path> candidates;
    std::filesystem::path program = appFolder();
    if (!rel.empty())
        candidates.push_back((program / rel).lexically_normal());
    // Accepts both separators, so D:\discs\a.iso yields a.iso. A path ending in a separator yields
    // no name, which would otherwise make the folders themselves candidates.
    size_t slash = disc.find_last_of("/\\");
    std::string name = slash == std::string::npos ? disc : disc.substr(slash + 1);
    if (!name.empty()) {
        candidates.push_back(program / name);
        candidates.push_back(dataLayout().dataFolder / name);
    }
    // The first hit wins: the saved relative path, then the same name in the program folder, then
    // in the data folder.
    for (const auto& c : candidates) {
        if (isUsableFile(c)) {
            std::string found = displayPath(c);
            detail::logLine("[install] disc " + disc + " not found; using " + found);
            disc = found;
            return;
        }
    }
}

void readInstallIni() {
    std::filesystem::path path;
    try {
        path = installIniPath();
    } catch (const std::exception&) {
        return;
    }
    std::string usRel, palRel, jpnRel;
    InstallState& s = installState();
    std::string text;
    std::error_code ec;
    // The limit is 1 MiB; a larger file counts as unreadable and is kept.
    if (!detail::readWholeFile(toLongPath(path), text, ec, 1024 * 1024)) {
        // Missing: nothing to lose. Unreadable (permissions, a folder of that name, oversized): the
        // player's file is kept and the record stays as it is.
        g_keepFile.store(ec != std::errc::no_such_file_or_directory);
        g_readNotice.clear();
        if (g_keepFile.load()) {
            detail::logLine("[install] " + displayPath(path) + " could not be read (" + ec.message() +
                                "); no disc is taken from it this run, the file is left as it is",
                            true);
            g_readNotice = "The install record " + displayPath(path) + " could not be read (" + ec.message() +
                           "), so the discs installed before are not shown and what you choose here is not kept "
                           "for the next start. Make that file readable (or remove it) and start the game again.";
        }
        text.clear();
    } else {
        // A later successful read allows writing again.
        g_keepFile.store(false);
        g_readNotice.clear();
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline splits at the line feed only; a leftover carriage return would make "PAL" fail
        // its comparison and set base to 0.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '[')
            continue;
        // Splits at the first equals sign, so a disc path may contain more of them. Spaces are not
        // trimmed.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // A repeated key takes its last value, and a key that is absent leaves the record's field
        // as it was. Unknown keys are skipped and so are lost at the next write.
        if (key == "us_disc")
            s.usDisc = value;
        else if (key == "pal_disc")
            s.palDisc = value;
        else if (key == "jpn_disc")
            s.jpnDisc = value;
        else if (key == "us_disc_rel")
            usRel = value;
        else if (key == "pal_disc_rel")
            palRel = value;
        else if (key == "jpn_disc_rel")
            jpnRel = value;
        else if (key == "base")
            s.base = value == "PAL" ? 1 : value == "JPN" ? 2 : 0;
    }
    // Done after the loop, so a _rel line may stand before or after its disc line.
    resolveDiscPath(s.usDisc, usRel);
    resolveDiscPath(s.palDisc, palRel);
    resolveDiscPath(s.jpnDisc, jpnRel);
}

const std::string& installIniNotice() { return g_readNotice; }

bool writeInstallIni() {
    std::filesystem::path path;
    try {
        path = installIniPath();
    } catch (const std::exception& e) {
        detail::logLine(std::string("[install] could not write install.ini: ") + e.what(), true);
        return false;
    }
    // Refusing here protects the disc paths in a file that this run never got to see.
    if (g_keepFile.load()) {
        detail::logLine("[install] install.ini not written: " + displayPath(path) +
                            " could not be read at start and is left as it is",
                        true);
        return false;
    }
    const InstallState& s = installState();
    bool portable = dataLayout().portable;
    std::ostringstream out;
    out << "[install]\n";
    // A path with a line break would add lines of its own to the file.
    auto disc = [&](const char* key, const std::string& value) {
        out << key << "=" << detail::singleLine(value) << "\n";
        // The key gains a suffix, as in us_disc_rel; other layouts omit the line because
        // resolveDiscPath ignores it there.
        if (portable)
            out << key << "_rel=" << detail::singleLine(relativeDiscPath(value)) << "\n";
    };
    disc("us_disc", s.usDisc);
    disc("pal_disc", s.palDisc);
    disc("jpn_disc", s.jpnDisc);
    out << "base=" << regionShortName(s.base) << "\n";

    // Through a synced temporary file, so a failed write keeps the old install.ini whole.
    detail::ReplaceFailure failure;
    bool ok = detail::replaceFile(toLongPath(path), out.str(), failure);
    if (!ok) {
        std::error_code ec;
        // A failed replacement leaves the old file untouched, so an entry still at the path is the
        // previous install.ini.
        bool existed = std::filesystem::exists(std::filesystem::symlink_status(toLongPath(path), ec));
        detail::logLine(std::string("[install] ") + failure.what + " " + displayPath(fromLongPath(failure.path)) +
                            " (" + failure.ec.message() + "); install.ini not written" +
                            (existed ? ", the previous install.ini is kept" : ""),
                        true);
    }
    return ok;
}

} // namespace port
