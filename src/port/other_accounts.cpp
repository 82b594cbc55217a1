// What of the game's another account owns, said with the one command that gives it all back.
#include "port/other_accounts.h"

#include "port/data_dirs.h"
#include "port/log_line.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace port {

namespace {

// Entries looked at by one notice: the data folder may hold a texture dump of many thousands of files.
constexpr size_t kLookBound = 20000;
std::atomic<size_t> g_lookBound{kLookBound};
// More entries than this found inside one folder of the game's: the folder is named in their place.
constexpr size_t kMostNamedInside = 4;
// Folders deeper than this below one of the game's are not looked into.
constexpr int kDeepest = 32;

// An account's name, or its number when the user database has no entry for it.
std::string accountName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

// The path as one word of a shell command the player can paste: bare when nothing in it is special, in
// double quotes when only spaces and quotes of the other kind are (the data folder's name holds an
// apostrophe), else in single quotes.
std::string shellWord(const std::string& text) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
    };
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain))
        return text;
    const auto doubleQuotable = [](char c) {
        return c != '"' && c != '$' && c != '`' && c != '\\' && c != '!' && static_cast<unsigned char>(c) >= 0x20;
    };
    if (std::all_of(text.begin(), text.end(), doubleQuotable))
        return "\"" + text + "\"";
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// "a", "a or b", "a, b or c".
std::string listed(const std::vector<std::string>& items, const char* last) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? std::string(" ") + last + " " : std::string(", ")) + items[i];
    return text;
}

// `inner` is `outer` or lies below it.
bool within(const fs::path& outer, const fs::path& inner) {
    const fs::path rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

// Another account owns the entry and the account running may not change it: the player's own
// read-only files, a shared folder the player may write, a read-only disk are none of this.
bool isTheirs(const fs::path& path, const struct stat& st) {
    if (st.st_uid == ::geteuid())
        return false;
    const int mode = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    return ::faccessat(AT_FDCWD, toLongPath(path).c_str(), mode, AT_EACCESS) != 0 && errno == EACCES;
}

// What the game keeps in a folder, to say what it cannot keep there.
enum Kept : unsigned {
    kSettings = 1u << 0,
    kLogs = 1u << 1,
    kGameData = 1u << 2,
    kSaves = 1u << 3,
    kPlaces = 1u << 4,
    kControls = 1u << 5,
    kCaches = 1u << 6,
    kJournal = 1u << 7,
    kPacks = 1u << 8,
    kDumps = 1u << 9,
    kShots = 1u << 10,
};

std::string keptText(unsigned kept) {
    static const std::pair<Kept, const char*> words[] = {
        {kSettings, "settings"},
        {kLogs, "run logs"},
        {kGameData, "game data"},
        {kSaves, "saves"},
        {kPlaces, "window places"},
        {kControls, "controller files"},
        {kCaches, "pipeline and shader caches (it runs without them and may stutter while it makes them)"},
        {kJournal, "crash journal (crash recovery is off)"},
        {kPacks, "texture packs"},
        {kDumps, "texture dumps"},
        {kShots, "screenshots"},
    };
    std::vector<std::string> items;
    for (const auto& [bit, word] : words)
        if (kept & bit)
            items.push_back(word);
    return listed(items, "or");
}

// Which names at the first level of a folder are the game's, and whether what they hold is looked at.
enum class Take { No, Entry, Tree };
using NameRule = Take (*)(const std::string& name);

// A folder that is the game's alone: all of it. The packs a player installs, the dumps and the compiler's
// copy are many files that a start of the game with sudo does not change: their folders alone are looked at.
Take allOfIt(const std::string& name) {
    return name == "texture_packs" || name == "texture_dump" || name == "llvm" ? Take::Entry : Take::Tree;
}
Take treeBelow(const std::string&) { return Take::Tree; }

// The folder TK_CARD_DIR names may hold the player's other files: the game's own names alone.
Take cardNames(const std::string& name) {
    if (name == "USA" || name == "EUR" || name == "JAP")
        return Take::Tree;
    return name == "imgui.ini" || name == "controller_ports.dat" || name == "keyboard_bindings.dat" ||
                   name.ends_with(".controller")
               ? Take::Entry
               : Take::No;
}

// The same for the folder TK_CACHE_DIR names.
Take cacheNames(const std::string& name) {
    for (const std::string db : {"pipeline_cache.db", "dawn_cache.db"})
        if (name == db || name == db + "-wal" || name == db + "-shm" || name == db + "-journal")
            return Take::Entry;
    if (name == "pipeline_cache.journal" || name == "imgui.log")
        return Take::Entry;
    return name == "texture_dumps" ? Take::Tree : Take::No;
}

// What a file or folder inside one of the game's folders keeps, by its name or the folder it is in.
unsigned keptInside(const fs::path& folder, const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.starts_with("settings.ini"))
        return kSettings;
    if (name == "last_run_state.ini" || name == "last_run.log" || name == "previous_run.log")
        return kLogs;
    if (name == "install.ini")
        return kGameData;
    if (name == "imgui.ini")
        return kPlaces;
    if (name == "controller_ports.dat" || name == "keyboard_bindings.dat" || name.ends_with(".controller"))
        return kControls;
    if (name.starts_with("pipeline_cache.db") || name.starts_with("dawn_cache.db"))
        return kCaches;
    if (name == "pipeline_cache.journal")
        return kJournal;
    const std::string first = path.lexically_relative(folder).begin()->string();
    if (first == "USA" || first == "EUR" || first == "JAP")
        return kSaves;
    if (first == "game" || first == "hidden_korvath" || first == "llvm" || first.starts_with("disc_check_"))
        return kGameData;
    if (first == "texture_packs")
        return kPacks;
    if (first == "texture_dump" || first == "texture_dumps")
        return kDumps;
    return first == "screenshots" ? kShots : 0;
}

// One folder the game keeps files in.
struct OurFolder {
    fs::path folder;
    fs::path top;  // the way to it is looked at from below this folder
    unsigned kept; // what the game keeps there
    NameRule names;
};

// The settings, data, card and cache folders of this run; empty when none can be named.
std::vector<OurFolder> ourFolders() {
    const DataLayout& layout = dataLayout();
    if (!layout.error.empty())
        return {};
    const fs::path namedCards = envPath("TK_CARD_DIR");
    const fs::path namedCaches = envPath("TK_CACHE_DIR");
    const bool cardsNamed = namedCards.is_absolute();
    const bool cachesNamed = namedCaches.is_absolute();
    const bool packsNamed = envPath("TK_TEXPACK_DIR").is_absolute();
    const unsigned cards = cardsNamed ? 0u : unsigned(kSaves | kPlaces | kControls);
    const unsigned caches = cachesNamed ? 0u : unsigned(kCaches | kJournal);
    const unsigned data = kGameData | cards | (packsNamed ? 0u : unsigned(kPacks)) | kDumps | kShots;
    std::vector<OurFolder> out;
    try {
        if (layout.portable) {
            out.push_back({layout.dataFolder, layout.programFolder, kSettings | kLogs | data | caches, allOfIt});
        } else {
            for (const auto& [folder, kept] : {std::pair{configDir(), unsigned(kSettings | kLogs)},
                                                std::pair{dataDir(), data}, std::pair{cacheDir(), caches}})
                out.push_back({folder, detail::wayTop(folder), kept, allOfIt});
        }
    } catch (const std::exception&) {
        return {};
    }
    if (cardsNamed)
        out.push_back({namedCards, namedCards.parent_path(), kSaves | kPlaces | kControls, cardNames});
    if (cachesNamed)
        out.push_back({namedCaches, namedCaches.parent_path(), kCaches | kJournal, cacheNames});
    return out;
}

// A folder or file that is theirs, or a folder of the player's that holds many files that are.
struct Found {
    fs::path path;
    bool filesInside = false;
};

struct Look {
    size_t budget = 0;
    bool cut = false;          // the bound was reached: the rest was not looked at
    std::vector<Found> found;  // topmost first, in name order
    std::vector<uid_t> owners; // of what was found, each once
    void add(const fs::path& path, uid_t owner) {
        found.push_back({path, false});
        if (std::find(owners.begin(), owners.end(), owner) == owners.end())
            owners.push_back(owner);
    }
};

// The topmost folder below `top` on the way down to `folder` (it included) that `theirs` takes, with
// its owner; empty where none does, or where a folder on the way is not there.
template <class Theirs>
fs::path firstOnTheWay(const fs::path& top, const fs::path& folder, uid_t& owner, Theirs theirs) {
    std::vector<fs::path> way;
    for (fs::path at = folder; at != top && at.has_relative_path(); at = at.parent_path())
        way.push_back(at);
    for (auto it = way.rbegin(); it != way.rend(); ++it) {
        struct stat st{};
        if (::lstat(toLongPath(*it).c_str(), &st) != 0)
            return {};
        if (theirs(*it, st)) {
            owner = st.st_uid;
            return *it;
        }
    }
    return {};
}

// The topmost folder on the way that is theirs and the player cannot use.
bool theirsOnTheWay(const fs::path& top, const fs::path& folder, Look& look) {
    uid_t owner = 0;
    const fs::path found = firstOnTheWay(top, folder, owner, [](const fs::path& at, const struct stat& st) {
        return !S_ISLNK(st.st_mode) && isTheirs(at, st);
    });
    if (found.empty())
        return false;
    look.add(found, owner);
    return true;
}

// Looks through what the folder holds (the names `names` takes at its first level), without going into
// what is theirs: the command takes it back with what it holds. Links are not followed.
void lookInside(const fs::path& folder, NameRule names, int depth, Look& look) {
    const size_t before = look.found.size();
    std::vector<std::string> entries;
    std::error_code ec;
    for (fs::directory_iterator it(toLongPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
        if (look.budget == 0) {
            look.cut = true;
            return;
        }
        --look.budget;
        entries.push_back(it->path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& name : entries) {
        const Take take = names(name);
        if (take == Take::No)
            continue;
        const fs::path path = folder / name;
        struct stat st{};
        if (::lstat(toLongPath(path).c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (isTheirs(path, st))
            look.add(path, st.st_uid);
        else if (take == Take::Tree && S_ISDIR(st.st_mode) && depth < kDeepest)
            lookInside(path, treeBelow, depth + 1, look);
        if (look.cut)
            return;
    }
    // Many of them (the saves of a card folder): the folder, all of it the game's, is given back whole.
    if (names != cardNames && names != cacheNames && look.found.size() - before > kMostNamedInside)
        look.found.resize(before), look.found.push_back({folder, true});
}

// Looks at every folder of the game's.
Look lookAtOurFolders(const std::vector<OurFolder>& folders) {
    Look look;
    look.budget = g_lookBound.load();
    for (const OurFolder& f : folders) {
        struct stat st{};
        const bool usable = ::stat(toLongPath(f.folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                            ::faccessat(AT_FDCWD, toLongPath(f.folder).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
        if (usable)
            lookInside(f.folder, f.names, 0, look);
        else
            theirsOnTheWay(f.top, f.folder, look);
        if (look.cut)
            break;
    }
    return look;
}

// Each once, without those another of them holds.
std::vector<Found> topmost(const std::vector<Found>& found) {
    std::vector<Found> out;
    for (const Found& f : found) {
        if (std::any_of(out.begin(), out.end(), [&](const Found& o) { return within(o.path, f.path); }))
            continue;
        std::erase_if(out, [&](const Found& o) { return within(f.path, o.path); });
        out.push_back(f);
    }
    return out;
}

std::string whoseText(const std::vector<uid_t>& owners) {
    std::vector<std::string> names;
    for (uid_t owner : owners)
        names.push_back(owner == 0 ? std::string("root") : "the account " + accountName(owner));
    return listed(names, "and");
}

// The player's account as chown takes it: the name and its login group, or the numbers.
std::string chownAccount() {
    const uid_t self = ::geteuid();
    const std::string player = accountName(self);
    return player == std::to_string(self) ? player + ":" + std::to_string(::getegid()) : player + ":";
}

std::string takeBackCommand(const std::vector<Found>& found) {
    std::string command = "sudo chown -R " + chownAccount();
    for (const Found& f : found)
        command += " " + shellWord(displayPath(f.path));
    return command;
}

std::string foundText(const std::vector<Found>& found) {
    std::vector<std::string> shown;
    for (const Found& f : found)
        shown.push_back((f.filesInside ? "the files in " : "") + displayPath(f.path));
    return listed(shown, "and");
}

bool isFolder(const fs::path& path) {
    struct stat st{};
    return ::lstat(toLongPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string otherAccountsNotice() {
    const std::vector<OurFolder> folders = ourFolders();
    const Look look = lookAtOurFolders(folders);
    if (look.cut)
        detail::logLine("[data] the look for the game's files another account owns stopped after " +
                        std::to_string(g_lookBound.load()) + " entries; what it found is said");
    const std::vector<Found> found = topmost(look.found);
    if (found.empty())
        return {};
    unsigned kept = 0;
    size_t folderCount = 0;
    for (const Found& f : found) {
        unsigned holds = 0;
        for (const OurFolder& o : folders)
            if (within(f.path, o.folder))
                holds |= o.kept;
        if (holds == 0)
            for (const OurFolder& o : folders)
                if (within(o.folder, f.path))
                    holds |= keptInside(o.folder, f.path);
        kept |= holds;
        folderCount += !f.filesInside && isFolder(f.path);
    }
    const bool one = found.size() == 1 && !found[0].filesInside;
    const std::string what = folderCount == found.size() ? (one ? "folder " : "folders ")
                             : folderCount == 0          ? (one ? "file " : "files ")
                                                         : "folders and files ";
    const std::string cannot = kept == 0 ? std::string("write to ") + (one ? "it" : "them")
                                         : "keep its " + keptText(kept) + " there";
    const bool root = std::find(look.owners.begin(), look.owners.end(), 0) != look.owners.end();
    const bool filesInOne = found.size() == 1 && found[0].filesInside;
    return "The game's " + (filesInOne ? "files in " + displayPath(found[0].path) : what + foundText(found)) +
           (one ? " belongs to " : " belong to ") + whoseText(look.owners) + ", not to you (" +
           accountName(::geteuid()) + "), so the game cannot " + cannot +
           (root ? " (a start of the game with sudo makes its folders and files root's)" : "") + ". Give " +
           (one ? "it" : "them") + " back to yourself" +
           (folderCount == 0 ? std::string() : std::string(", with what ") + (one ? "it holds" : "they hold") + ",") +
           " by running " + takeBackCommand(found) + " in a terminal, and start the game again.";
}

namespace detail {

fs::path wayTop(const fs::path& folder) {
    // Under the home folder the folders above ours were made for them too (~/.cache by a start with sudo).
    const fs::path home = homeFolder();
    return !home.empty() && within(home, folder) ? home : folder.parent_path();
}

fs::path otherAccountsFolder(const fs::path& top, const fs::path& folder, uid_t& owner) {
    return firstOnTheWay(top, folder, owner,
                         [](const fs::path&, const struct stat& st) { return st.st_uid != ::geteuid(); });
}

std::string otherAccountsFolderNotice(const std::string& head, const fs::path& folder, const fs::path& theirs,
                                      uid_t owner, const std::string& cannot) {
    const std::string who = owner == 0 ? "root" : "the account " + accountName(owner);
    const std::string whose = theirs == folder ? "belongs to " + who : "cannot be used: " + displayPath(theirs) +
                                                                           " belongs to " + who;
    // One command gives back all of the game's that is not the player's, this folder first.
    std::vector<Found> found = lookAtOurFolders(ourFolders()).found;
    found.insert(found.begin(), {theirs, false});
    const std::vector<Found> paths = topmost(found);
    std::vector<Found> others;
    for (const Found& f : paths)
        if (!within(f.path, theirs))
            others.push_back(f);
    const std::string too = others.empty() ? std::string()
                                           : ", and the game's other folders and files that are not yours too (" +
                                                 foundText(others) + ")";
    return head + whose + ", not to you (" + accountName(::geteuid()) + "), so the game cannot " + cannot +
           (owner == 0 ? " (a start of the game with sudo makes its folders root's)" : "") +
           ". Give it back to yourself, with what it holds" + too + ", by running " + takeBackCommand(paths) +
           " in a terminal, and start the game again.";
}

} // namespace detail

namespace testing {

void setOtherAccountsLookBound(size_t entries) { g_lookBound.store(entries == 0 ? kLookBound : entries); }

} // namespace testing

} // namespace port
