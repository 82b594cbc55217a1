// One scan of the packs folder: the pack folders in the player's order, the layout that gives each pack's
// folder for this game, its file count, the registrations in priority order, the status and new packs.
#include "easel/replacement/file_walk.h"
#include "files/file_id.h"
#include "files/regular_file.h"
#include "port/log_line.h"
#include "port/texture_packs/texture_packs.h"
#include "port/texture_packs/texture_packs_state.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

namespace port {
namespace {

namespace fs = std::filesystem;

// Turns the packs folder into replacement textures registered with the engine. scanTexturePacks
// drops the old registrations, copies the settings, has listTexturePacks find the packs, loads the
// enabled ones and publishes list and status. listTexturePacks reduces the folder entries to one
// per real folder, lets detectPackLayout choose each root, then counts files and puts the packs in
// the player's order. A pack's root decides the rest: while it is empty, the pack is listed but
// neither counted nor loaded. File work runs on a copy of the settings, so settingsMutex is held
// just for the copy at the start and the publishing at the end.
const char* const kGameIds[] = {"GTKE52", "GTKP52", "GTKJ52"};

void addRegion(TexturePack& pack, const std::string& id) {
    if (std::find(pack.regions.begin(), pack.regions.end(), id) == pack.regions.end()) pack.regions.push_back(id);
}

// A candidate folder of the layout search: found one step at a time, any letter case.
struct Candidate {
    fs::path folder;
    std::string label;
};

using easel::texture::FolderId;

// The packs folder and every folder above it: an entry that links to one of them would list each pack
// inside again.
std::set<FolderId> foldersHoldingThePacks(const fs::path& packs) {
    std::set<FolderId> out;
    std::error_code ec;
    // Links are resolved first, so that parent_path climbs the real folders. For packs in
    // /data/packs the set gets the ids of /data/packs, /data and /.
    fs::path at = fs::weakly_canonical(fs::absolute(packs, ec), ec);
    if (ec) return out;
    for (;;) {
        if (const auto id = easel::fs::file_id_of(at)) out.insert(*id);
        // The root folder is its own parent, which ends the climb.
        if (at == at.parent_path()) break;
        at = at.parent_path();
    }
    return out;
}

// Where the walk of packs[i] may go: links only to places inside its own folder, and into no other listed
// pack's folder (`folders`: each listed pack's folder), so a folder belongs to one pack at most.
easel::texture::WalkBounds packBounds(const std::vector<TexturePack>& packs, const std::vector<FolderId>& folders,
                                      size_t i) {
    easel::texture::WalkBounds bounds;
    // The bound is the pack's folder and not its root: a link below Load/Textures/GTKE52 may still
    // lead to a shared folder elsewhere in the same pack.
    bounds.within = packs[i].folder;
    const std::optional<FolderId> own = easel::fs::file_id_of(packs[i].folder);
    for (const FolderId& id : folders)
        if (id != own) bounds.excluded.insert(id);
    return bounds;
}

// Lists the places to search for game ID folders, in order of preference, with the pack's own
// folder first. The labels are fixed spellings for the layout text, whatever the letter case on
// disk.
std::vector<Candidate> candidates(const fs::path& pack) {
    std::vector<Candidate> out{{pack, ""}};
    auto chain = [&](std::initializer_list<const char*> steps, const char* label) {
        fs::path at = pack;
        for (const char* step : steps) {
            at = findChildFolder(at, step);
            // A missing step drops the whole candidate, so User/Load without Textures adds
            // nothing.
            if (at.empty()) return;
        }
        out.push_back({at, label});
    };
    chain({"LOAD", "TEXTURES"}, "Load/Textures/");
    chain({"TEXTURES"}, "Textures/");
    chain({"USER", "LOAD", "TEXTURES"}, "User/Load/Textures/");
    return out;
}

} // namespace

bool isPackEnabled(const std::vector<PackSetting>& packs, const TexturePack& pack) {
    for (const PackSetting& p : packs)
        if (p.name == pack.name) return p.enabled;
    return true;
}

// upperName must already be upper case, since just the entry's name is converted. A link to a
// folder counts as a folder here. If two names differ in case alone, the directory's own order
// decides which is returned.
fs::path findChildFolder(const fs::path& folder, const std::string& upperName) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        // The type test has its own error code: an entry that can't be examined is passed over,
        // while an error in ec ends the loop.
        std::error_code type_error;
        if (it->is_directory(type_error) && toUpperAscii(it->path().filename().string()) == upperName)
            return it->path();
    }
    return {};
}

bool hasMarkerFile(const fs::path& folder, const std::string& upperStem) {
    const std::string wanted = upperStem + ".TXT";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (it->is_regular_file(type_error) && toUpperAscii(it->path().filename().string()) == wanted) return true;
    }
    return false;
}

bool hasTextureName(const fs::path& file) {
    const std::string extension = toUpperAscii(file.extension().string());
    if (extension != ".DDS" && extension != ".PNG") return false;
    const std::string stem = file.stem().string();
    return stem.size() >= 5 && stem.compare(0, 5, "tex1_") == 0;
}

// Mipmap levels are left out so that a texture with separate level files counts once.
bool parsePackTextureName(const fs::path& file) {
    return hasTextureName(file) && !easel::texture::is_mip_stem(file.stem().string());
}

uint64_t countPackTextures(const fs::path& root, const easel::texture::WalkBounds& bounds) {
    uint64_t n = 0;
    easel::texture::walk_files(
        root,
        [&](const easel::texture::WalkedFile& file) {
            if (parsePackTextureName(file.path)) ++n;
            return true;
        },
        {}, bounds);
    return n;
}


// Needs name and folder set, and root and regions still empty. The tests run from the most to the
// least specific: the pack folder's own name, ID folders inside it, marker files, then the whole
// folder. A pack made just for other releases leaves with regions filled and root empty, which is
// what usable() tests.
void detectPackLayout(TexturePack& pack) {
    const std::string u = toUpperAscii(pack.name);
    // The getter returns a copy; binding it to a const reference keeps that copy alive until the
    // function ends.
    const std::string& g = detail::texturePackGameId();
    if (u == "GTK") {
        pack.root = pack.folder;
        pack.layout = "folder named GTK (every region)";
        return;
    }
    for (const char* id : kGameIds) {
        if (u != id) continue;
        pack.regions = {id};
        // A folder named after another game ID returns without a root, and its contents are not
        // searched. With the game GTKE52, a pack named GTKP52 gets the region GTKP52 and stays
        // unusable.
        if (u == g) {
            pack.root = pack.folder;
            pack.layout = "folder named after the game ID";
        }
        return;
    }
    for (const Candidate& c : candidates(pack.folder)) {
        bool holdsId = false;
        // The loop goes on after a match so that regions collects each ID folder of this
        // candidate. With GTKE52 and GTKJ52 side by side, a GTKE52 game takes the first as root
        // and lists both regions.
        for (const char* id : kGameIds) {
            const fs::path sub = findChildFolder(c.folder, id);
            if (sub.empty()) continue;
            addRegion(pack, id);
            holdsId = true;
            if (id == g && pack.root.empty()) {
                pack.root = sub;
                pack.layout = c.label + id;
            }
        }
        if (!pack.root.empty()) return;
        // Tried after the ID folders, so a folder for the exact game wins over the shared GTK one.
        // A GTK folder also makes a pack usable that otherwise holds just other releases' folders.
        if (const fs::path every = findChildFolder(c.folder, "GTK"); !every.empty()) {
            pack.root = every;
            pack.layout = c.label + "GTK (every region)";
            return;
        }
        if (holdsId) return; // made for another release: later candidates are not looked at
    }
    // Reached when no candidate held an ID or GTK folder, so regions is still empty and the
    // markers alone fill it.
    for (const char* id : kGameIds)
        if (hasMarkerFile(pack.folder, id)) addRegion(pack, id);
    // Without an ID marker the pack is taken to suit any region; GTK.txt changes the layout text
    // but not the root. If there are markers but none for this game, neither branch runs and root
    // stays empty.
    if (pack.regions.empty()) {
        pack.root = pack.folder;
        pack.layout = hasMarkerFile(pack.folder, "GTK") ? "marker file GTK.txt (every region)"
                                                        : "whole folder (every region)";
    } else if (std::find(pack.regions.begin(), pack.regions.end(), g) != pack.regions.end()) {
        pack.root = pack.folder;
        pack.layout = "marker file " + g + ".txt";
    }
}

// Works in three passes: collect and reduce the entries, count files once all packs are known,
// then order the result by `packs`. Entries in `packs` whose folder is gone stay there, so they
// keep their place and switch should the folder return.
void listTexturePacks(std::vector<TexturePack>& out, std::vector<PackSetting>& packs) {
    // Each real folder is one pack: a link to the packs folder (or above it) is no pack, and of several
    // entries for one folder the folder itself is kept over links to it, else the first link by name.
    struct Entry {
        fs::path path;
        std::string name;
        FolderId id;
        bool link = false;
    };
    std::vector<Entry> entries;
    const fs::path root = detail::texturePacksFolder();
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        // is_directory follows links, so a linked folder passes; is_symlink then records that the
        // entry itself is a link.
        if (!it->is_directory(type_error)) continue;
        Entry e{it->path(), it->path().filename().string(), {}, it->is_symlink(type_error)};
        const auto id = easel::fs::file_id_of(e.path);
        // Without an id the entry can't be compared with the others, so it is left out.
        if (!id) continue;
        e.id = *id;
        entries.push_back(std::move(e));
    }
    // Real folders sort before links because the loop below keeps the first entry of each id. With
    // a folder Zed and a link Alpha to it, Zed comes first and Alpha is dropped.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.link != b.link ? !a.link : a.name < b.name; });
    // Starting with these ids makes a link to the packs folder or a parent look like a duplicate.
    std::set<FolderId> seen = foldersHoldingThePacks(root);
    std::vector<TexturePack> found;
    std::vector<FolderId> folders;
    for (const Entry& e : entries) {
        if (!seen.insert(e.id).second) continue;
        TexturePack pack;
        pack.name = e.name;
        pack.folder = e.path;
        detectPackLayout(pack);
        found.push_back(std::move(pack));
        folders.push_back(e.id);
    }
    // A separate loop, because packBounds needs the folders of all the packs found, including
    // those later in the list.
    for (size_t i = 0; i < found.size(); ++i) {
        TexturePack& pack = found[i];
        if (!pack.usable()) continue;
        easel::texture::WalkBounds bounds = packBounds(found, folders, i);
        // The callbacks hold a reference into found, so found must not grow or be reordered before
        // this walk is over.
        bounds.on_outside = [&pack](const fs::path& link) {
            if (pack.outsideLinks++ == 0) pack.firstOutsideLink = link.string();
        };
        // A texture's name on a pipe, a folder or a device: the loader passes it by, so the scan says it.
        bounds.on_not_file = [&pack](const fs::path& entry, mode_t kind) {
            if (!hasTextureName(entry)) return;
            // The counter goes on past the limit while the notes stop: 40 such entries give 32
            // notes and notFiles 40, and the log reports the other 8 as a number.
            if (pack.notFiles++ < kMaxNotFileNotes)
                pack.notFileNotes.push_back(entry.string() + " is " + easel::fs::kind_name(kind));
        };
        pack.files = countPackTextures(pack.root, bounds);
    }
    // Drops the folders-before-links order, so packs new to the settings are appended by name.
    std::sort(found.begin(), found.end(), [](const TexturePack& a, const TexturePack& b) { return a.name < b.name; });

    out.clear();
    std::vector<bool> taken(found.size(), false);
    for (const PackSetting& p : packs) {
        for (size_t i = 0; i < found.size(); ++i) {
            // taken keeps a name that stands twice in the settings from listing its folder twice;
            // the first entry sets the position.
            if (taken[i] || found[i].name != p.name) continue;
            taken[i] = true;
            out.push_back(found[i]);
            break;
        }
    }
    for (size_t i = 0; i < found.size(); ++i) {
        if (taken[i]) continue;
        // The name is copied before the next line moves the pack away.
        packs.push_back({found[i].name, true});
        out.push_back(std::move(found[i]));
    }
}

// Must run on the scanner thread, which also clears s.groups when it ends; the groups are used
// without a lock.
void scanTexturePacks() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    detail::TexturePackState& s = detail::texturePackState();
    for (const auto& group : s.groups) easel::texture::unregister_group(group);
    s.groups.clear();

    TexturePackSettings copy;
    {
        std::lock_guard lock(s.settingsMutex);
        copy = s.settings;
    }
    std::vector<TexturePack> list;
    // Runs with packs switched off too, so that the page still gets the list. New packs are added
    // to the copy first and reach the shared settings at the end.
    listTexturePacks(list, copy.packs);

    size_t loadedPacks = 0, total = 0;
    if (copy.enabled) {
        const size_t n = list.size();
        // Holds the folders of disabled packs too, so a link can't bring their textures in through
        // another pack.
        std::vector<FolderId> folders;
        for (const TexturePack& pack : list)
            if (const auto id = easel::fs::file_id_of(pack.folder)) folders.push_back(*id);
        for (size_t i = 0; i < n; ++i) {
            TexturePack& pack = list[i];
            if (!pack.usable() || !isPackEnabled(copy.packs, pack)) continue;
            // The first pack gets the highest number, as the first in the order wins: three packs
            // get 3, 2 and 1. A pack that is off leaves its number unused.
            std::vector<easel::texture::RegistrationHandle> handles = easel::texture::load_replacement_directory(
                pack.root, static_cast<int32_t>(n - i), packBounds(list, folders, i));
            pack.registered = handles.size();
            pack.loaded = true;
            ++loadedPacks;
            total += handles.size();
            s.groups.push_back(std::move(handles));
        }
    }

    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::string status;
    if (!copy.enabled) {
        status = "Texture packs are off.";
    } else if (list.empty()) {
        status = "No texture packs installed.";
    } else {
        status = fmt::format("{} replacement textures from {} pack{} (scanned in {:.0f} ms).", total, loadedPacks,
                             loadedPacks == 1 ? "" : "s", ms);
    }
    if (status.size() > 255) status.resize(255);

    detail::logLine("[texpacks] " + status);
    for (const TexturePack& p : list) {
        // "off" covers both a pack's own switch and the switch of the whole section.
        const std::string state = p.usable() ? (p.loaded ? "loaded" : "off") : "not for " + detail::texturePackGameId();
        detail::logLine(fmt::format("[texpacks]   {}: {}, {} files, {} registered ({})", p.name, state, p.files,
                                    p.registered, p.layout));
        for (const std::string& note : p.notFileNotes)
            detail::logLine(fmt::format("[texpacks]   {}: {}, not a file: skipped", p.name, note));
        if (p.notFiles > p.notFileNotes.size())
            detail::logLine(fmt::format("[texpacks]   {}: {} more entries named as textures are no files: skipped",
                                        p.name, p.notFiles - p.notFileNotes.size()));
        if (p.outsideLinks != 0)
            detail::logLine(fmt::format("[texpacks]   {}: {} link{} leading outside the pack not followed (the "
                                        "first: {})",
                                        p.name, p.outsideLinks, p.outsideLinks == 1 ? "" : "s", p.firstOutsideLink));
    }

    // Taken after the log lines, which still read list and status before they are moved out here.
    std::lock_guard lock(s.settingsMutex);
    // Merged and not assigned, since the player may have changed the order or a switch while the
    // scan ran on its copy.
    detail::appendNewPacks(s, copy.packs);
    s.packs = std::move(list);
    s.status = std::move(status);
}

} // namespace port
