// What of the game's another account owns, said with the one command that gives it all back.
#include "port/other_accounts.h"

#include "port/data_dirs.h"
#include "port/log_line.h"
#include "port/run_log.h"
#include "port/stream_capture.h"
#include "port/stream_writer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace port {

namespace {

// Entries looked at by one notice: a folder of the game's may hold many files (saves, the overlay).
constexpr size_t kLookBound = 20000;
std::atomic<size_t> g_lookBound{kLookBound};
std::atomic<void (*)(const fs::path&)> g_lookWatch{nullptr};
// Folders deeper than this below one of the game's are not looked into.
constexpr int kDeepest = 32;

// The paths the start's command gives back, for the notices of the run that come after it.
std::mutex g_startMutex;
std::vector<fs::path> g_startCommand;

// An account's name, or its number when the user database has no entry for it.
std::string accountName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

std::string whoText(uid_t owner) { return owner == 0 ? std::string("root") : "the account " + accountName(owner); }

// "not to you (player)": who runs the game, as the notices say it.
std::string notYouText() { return "not to you (" + accountName(::geteuid()) + ")"; }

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

// The look's metadata calls, each seen by a test's watch.
bool lookStat(const fs::path& path, struct stat& st, bool followLinks) {
    if (auto* watch = g_lookWatch.load())
        watch(path);
    const std::string at = toLongPath(path).string();
    return (followLinks ? ::stat(at.c_str(), &st) : ::lstat(at.c_str(), &st)) == 0;
}

bool lookAccess(const fs::path& path, int mode) {
    if (auto* watch = g_lookWatch.load())
        watch(path);
    return ::faccessat(AT_FDCWD, toLongPath(path).c_str(), mode, AT_EACCESS) == 0;
}

// Another account owns the entry and the account running may not change it: the player's own
// read-only files, a shared folder the player may write, a read-only disk are none of this.
bool isTheirs(const fs::path& path, const struct stat& st) {
    if (st.st_uid == ::geteuid())
        return false;
    const int mode = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    return !lookAccess(path, mode) && errno == EACCES;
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

// The game's names in a card folder: the saves' region folders, the controller files, the window places.
Take cardNames(const std::string& name) {
    if (name == "USA" || name == "EUR" || name == "JAP")
        return Take::Tree;
    return name == "imgui.ini" || name == "controller_ports.dat" || name == "keyboard_bindings.dat" ||
                   name.ends_with(".controller")
               ? Take::Entry
               : Take::No;
}

// The same in a cache folder. The diagnostic texture dumps are many files a player asks for, which a start
// with sudo does not change: their folder alone is looked at.
Take cacheNames(const std::string& name) {
    for (const std::string db : {"pipeline_cache.db", "dawn_cache.db"})
        if (name == db || name == db + "-wal" || name == db + "-shm" || name == db + "-journal")
            return Take::Entry;
    return name == "pipeline_cache.journal" || name == "imgui.log" || name == "texture_dumps" ? Take::Entry
                                                                                              : Take::No;
}

// The same in the game's own settings, data and cache folders (one portable folder holds them all). The
// packs a player installs, the dumps and screenshots a player makes and the compiler's copy are many files
// that a start of the game with sudo does not change: their folders alone are looked at. What the player
// keeps there of their own is not looked at.
Take ourNames(const std::string& name) {
    if (const Take take = cardNames(name); take != Take::No)
        return take;
    if (const Take take = cacheNames(name); take != Take::No)
        return take;
    if (name == "game" || name == "hidden_korvath")
        return Take::Tree;
    return name.starts_with("settings.ini") || name.starts_with("install.ini") ||
                   name.starts_with("last_run_state.ini") || name == "last_run.log" || name == "previous_run.log" ||
                   name.starts_with("disc_check_") || name == "texture_packs" || name == "texture_dump" ||
                   name == "screenshots" || name == "llvm"
               ? Take::Entry
               : Take::No;
}

// What a file or folder inside one of the game's folders keeps, by its name or the folder it is in. The
// previous run's log keeps nothing the game needs: the next start replaces it.
unsigned keptInside(const fs::path& folder, const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.starts_with("settings.ini"))
        return kSettings;
    if (name == "last_run_state.ini" || name == "last_run.log")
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
    fs::path top;                // the way to it is looked at from below this folder
    unsigned kept;               // what the game keeps there
    NameRule names;              // the game's names in it
    const char* variable;        // the variable that names it; null for the game's own folders
    const char* named = nullptr; // what it is named for, in the notices' words
};

// The settings, data, card and cache folders of this run, the settings (or portable) folder first; empty
// when none can be named.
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
            out.push_back({layout.dataFolder, layout.programFolder, kSettings | kLogs | data | caches, ourNames,
                           nullptr});
        } else {
            for (const auto& [folder, kept] : {std::pair{configDir(), unsigned(kSettings | kLogs)},
                                                std::pair{dataDir(), data}, std::pair{cacheDir(), caches}})
                if (std::none_of(out.begin(), out.end(), [&](const OurFolder& o) { return o.folder == folder; }))
                    out.push_back({folder, detail::wayTop(folder), kept, ourNames, nullptr});
        }
    } catch (const std::exception&) {
        return {};
    }
    if (cardsNamed)
        out.push_back({namedCards, namedCards.parent_path(), kSaves | kPlaces | kControls, cardNames, "TK_CARD_DIR",
                       "the memory cards"});
    if (cachesNamed)
        out.push_back({namedCaches, namedCaches.parent_path(), kCaches | kJournal, cacheNames, "TK_CACHE_DIR",
                       "the game's caches"});
    return out;
}

// A folder or file that is theirs.
struct Found {
    fs::path path;
    size_t of; // the folder of ours it was found for
};

// A folder a variable names that is theirs.
struct NamedTheirs {
    size_t of;
    uid_t owner;
};

struct Look {
    size_t budget = 0;
    bool cut = false;               // the bound was reached: the rest was not looked at
    std::vector<Found> found;       // in the order looked at
    std::vector<uid_t> owners;      // of what was found, each once
    std::vector<NamedTheirs> named; // the folders the variables name that are theirs
    void add(const fs::path& path, uid_t owner, size_t of) {
        found.push_back({path, of});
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
        if (!lookStat(*it, st, false))
            return {};
        if (theirs(*it, st)) {
            owner = st.st_uid;
            return *it;
        }
    }
    return {};
}

bool theirsAndNoLink(const fs::path& at, const struct stat& st) { return !S_ISLNK(st.st_mode) && isTheirs(at, st); }

// The names of a folder's entries, in name order; false when the bound stopped the listing.
bool listFolder(const fs::path& folder, Look& look, std::vector<std::string>& names) {
    std::error_code ec;
    for (fs::directory_iterator it(toLongPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
        if (look.budget == 0) {
            look.cut = true;
            return false;
        }
        --look.budget;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return true;
}

// Looks at the entries `names` takes, without going into what is theirs (the command takes it back with
// what it holds); the folders to look into are left in `below`. Links are not followed.
void lookAtEntries(const fs::path& folder, NameRule names, size_t of, Look& look, std::vector<fs::path>& below) {
    std::vector<std::string> entries;
    if (!listFolder(folder, look, entries))
        return;
    for (const std::string& name : entries) {
        const Take take = names ? names(name) : Take::Tree;
        if (take == Take::No)
            continue;
        const fs::path path = folder / name;
        struct stat st{};
        if (!lookStat(path, st, false) || S_ISLNK(st.st_mode))
            continue;
        if (isTheirs(path, st))
            look.add(path, st.st_uid, of);
        else if (take == Take::Tree && S_ISDIR(st.st_mode))
            below.push_back(path);
    }
}

// Looks through all a folder of the game's holds, `depth` folders below the game's folder.
void lookInside(const fs::path& folder, size_t of, int depth, Look& look) {
    std::vector<fs::path> below;
    lookAtEntries(folder, nullptr, of, look, below);
    for (const fs::path& path : below) {
        if (look.cut || depth >= kDeepest)
            return;
        lookInside(path, of, depth + 1, look);
    }
}

// Looks at every folder of the game's: first each folder and the way down to it, then the game's own files
// and folders in them, and only then what the game's folders there hold, so that a bound reached in one
// with many files leaves none of the others unseen.
Look lookAtOurFolders(const std::vector<OurFolder>& folders) {
    Look look;
    look.budget = g_lookBound.load();
    std::vector<bool> usable(folders.size(), false);
    for (size_t i = 0; i < folders.size(); ++i) {
        const OurFolder& f = folders[i];
        struct stat st{};
        usable[i] = lookStat(f.folder, st, true) && S_ISDIR(st.st_mode) && lookAccess(f.folder, W_OK | X_OK);
        if (usable[i])
            continue;
        uid_t owner = 0;
        const fs::path found = firstOnTheWay(f.top, f.folder, owner, theirsAndNoLink);
        if (found.empty())
            continue;
        if (f.variable)
            look.named.push_back({i, owner});
        else
            look.add(found, owner, i);
    }
    std::vector<std::pair<size_t, fs::path>> trees;
    for (size_t i = 0; i < folders.size() && !look.cut; ++i) {
        if (!usable[i])
            continue;
        std::vector<fs::path> below;
        lookAtEntries(folders[i].folder, folders[i].names, i, look, below);
        for (const fs::path& path : below)
            trees.emplace_back(i, path);
    }
    for (const auto& [of, path] : trees) {
        if (look.cut)
            break;
        lookInside(path, of, 1, look);
    }
    return look;
}

// One path of the command: a folder of the game's given back whole, a folder above one (made for it), or,
// in a folder a variable names, one of the game's there.
struct Root {
    fs::path path;
    bool theirs = false; // the path itself is theirs, not only what it holds
    bool said = true;    // named in the notice's text (the command alone takes the folders a cut look missed)
    size_t of = 0;
};

// Where the command takes back what was found: the game's own folder that holds it, whole.
Root rootOf(const std::vector<OurFolder>& folders, const Found& f) {
    for (const OurFolder& o : folders)
        if (within(f.path, o.folder))
            return {f.path, true, true, f.of};
    for (const OurFolder& o : folders) {
        if (!within(o.folder, f.path))
            continue;
        if (!o.variable)
            return {o.folder, f.path == o.folder, true, f.of};
        const fs::path first = o.folder / *f.path.lexically_relative(o.folder).begin();
        return {first, first == f.path, true, f.of};
    }
    return {f.path, true, true, f.of};
}

// Adds the root unless one there holds it; one it holds gives way to it.
void addRoot(std::vector<Root>& roots, Root root) {
    for (Root& r : roots)
        if (within(r.path, root.path)) {
            r.theirs = r.theirs || (r.path == root.path && root.theirs);
            r.said = r.said || root.said;
            return;
        }
    auto holds = [&](const Root& r) { return within(root.path, r.path); };
    const auto first = std::find_if(roots.begin(), roots.end(), holds);
    if (first == roots.end()) {
        roots.push_back(root);
        return;
    }
    root.said = root.said || std::any_of(first, roots.end(), [&](const Root& r) { return holds(r) && r.said; });
    root.of = std::min(root.of, first->of);
    *first = root;
    roots.erase(std::remove_if(first + 1, roots.end(), holds), roots.end());
}

bool isFolder(const fs::path& path) {
    struct stat st{};
    return ::lstat(toLongPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the roots the notice names are: "the folder A", "the files B and C", "the game's files in D".
std::string rootsText(const std::vector<Root>& roots) {
    std::vector<std::string> folders, files, inside;
    for (const Root& r : roots)
        if (r.said)
            (r.theirs ? (isFolder(r.path) ? folders : files) : inside).push_back(displayPath(r.path));
    std::vector<std::string> groups;
    if (!folders.empty())
        groups.push_back((folders.size() == 1 ? "the folder " : "the folders ") + listed(folders, "and"));
    if (!files.empty())
        groups.push_back((files.size() == 1 ? "the file " : "the files ") + listed(files, "and"));
    if (!inside.empty())
        groups.push_back("the game's files in " + listed(inside, "and"));
    return listed(groups, "and");
}

std::string whoseText(const std::vector<uid_t>& owners) {
    std::vector<std::string> names;
    for (uid_t owner : owners)
        names.push_back(whoText(owner));
    return listed(names, "and");
}

// The player's account as chown takes it: the name and its login group, or the numbers.
std::string chownAccount() {
    const uid_t self = ::geteuid();
    const std::string player = accountName(self);
    return player == std::to_string(self) ? player + ":" + std::to_string(::getegid()) : player + ":";
}

std::string takeBackCommand(const std::vector<Root>& roots) {
    std::string command = "sudo chown -R " + chownAccount();
    for (const Root& r : roots)
        command += " " + shellWord(displayPath(r.path));
    return command;
}

// Where the notice, as its caller logs it, can be copied from: a box's text cannot be.
std::string copyNote() {
    const bool terminal = !runLogIsStdout() && ::isatty(streamFd(StdStream::Error)) == 1;
    std::string log;
    if (runLogFd() >= 0) {
        try {
            log = "in " + displayPath(configDir() / "last_run.log");
        } catch (const std::exception&) {
        }
    }
    if (!terminal && log.empty())
        return {};
    const std::string where = terminal && !log.empty() ? "on the terminal the game was started from and " + log
                              : terminal                ? std::string("on the terminal the game was started from")
                                                        : log;
    return "\n\nThe same command is " + where + ", to be copied from there.";
}

std::string capitalised(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// What the game cannot keep while the found folders and files are theirs: what their folders keep where
// one of them is (or is above) a folder of ours, else what each keeps itself.
unsigned keptOf(const std::vector<OurFolder>& folders, const std::vector<Found>& found) {
    unsigned kept = 0;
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
    }
    return kept;
}

std::vector<Root> rootsOf(const std::vector<OurFolder>& folders, const std::vector<Found>& found) {
    std::vector<Root> roots;
    for (const Found& f : found)
        addRoot(roots, rootOf(folders, f));
    return roots;
}

// In the order of the folders, the settings first.
std::vector<Root> inFolderOrder(const std::vector<Root>& roots, size_t folders) {
    std::vector<Root> ordered;
    for (size_t of = 0; of <= folders; ++of)
        for (const Root& r : roots)
            if (r.of == of)
                ordered.push_back(r);
    return ordered;
}

// The notice of what was found in the game's own folders.
std::string foundNotice(const std::vector<OurFolder>& folders, const Look& look, std::vector<Root>& roots) {
    roots = rootsOf(folders, look.found);
    // What the look did not reach may be theirs too: the command takes each folder of the game's whole.
    if (look.cut)
        for (size_t i = 0; i < folders.size(); ++i)
            if (!folders[i].variable && isFolder(folders[i].folder))
                addRoot(roots, {folders[i].folder, false, false, i});
    roots = inFolderOrder(roots, folders.size());
    const bool one = std::count_if(roots.begin(), roots.end(), [](const Root& r) { return r.said; }) == 1 &&
                     std::any_of(roots.begin(), roots.end(), [](const Root& r) { return r.said && r.theirs; });
    const unsigned kept = keptOf(folders, look.found);
    const bool root = std::find(look.owners.begin(), look.owners.end(), 0) != look.owners.end();
    std::string text = capitalised(rootsText(roots)) + (one ? " belongs to " : " belong to ") +
                       whoseText(look.owners) + ", " + notYouText();
    if (kept != 0)
        text += ", so the game cannot keep its " + keptText(kept) + " there";
    if (root)
        text += " (a start of the game with sudo makes its folders and files root's)";
    text += ".";
    if (look.cut)
        text += " The look through the game's folders stopped after " + std::to_string(g_lookBound.load()) +
                " entries, so more of what they hold may not be yours: the command gives back the game's folders "
                "whole.";
    return text + " Give " + (one ? "it" : "them") + " back to yourself by running this in a terminal, and start " +
           "the game again:\n\n" + takeBackCommand(roots);
}

} // namespace

std::string otherAccountsNotice() {
    const std::vector<OurFolder> folders = ourFolders();
    const Look look = lookAtOurFolders(folders);
    if (look.cut)
        detail::logLine("[data] the look for the game's files another account owns stopped after " +
                        std::to_string(g_lookBound.load()) + " entries; what it found is said");
    std::vector<std::string> parts;
    std::vector<Root> roots;
    if (!look.found.empty())
        parts.push_back(foundNotice(folders, look, roots) + copyNote());
    for (const NamedTheirs& n : look.named) {
        const OurFolder& o = folders[n.of];
        parts.push_back(detail::otherAccountsNamedFolderNotice(detail::namedFolderHead(o.variable, o.named, o.folder),
                                                               o.variable, n.owner,
                                                               "its " + keptText(o.kept) + " there"));
    }
    {
        std::lock_guard lock(g_startMutex);
        g_startCommand.clear();
        for (const Root& r : roots)
            g_startCommand.push_back(r.path);
    }
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "\n\n") + part;
    return text;
}

OtherAccountsFile otherAccountsFile(const fs::path& file) {
    const std::vector<OurFolder> folders = ourFolders();
    if (folders.empty())
        return {};
    // The folder that holds the file: a folder of ours (the first holds the settings), the way above it.
    const auto holder = std::find_if(folders.begin(), folders.end(),
                                     [&](const OurFolder& o) { return within(o.folder, file); });
    if (holder == folders.end() || holder->variable)
        return {};
    uid_t owner = 0;
    fs::path theirs = firstOnTheWay(holder->top, file.parent_path(), owner, theirsAndNoLink);
    // The file itself is in the way only where it cannot even be read: a save replaces one it can read.
    struct stat st{};
    if (theirs.empty() && lookStat(file, st, false) && theirsAndNoLink(file, st) && !lookAccess(file, R_OK))
        theirs = file, owner = st.st_uid;
    if (theirs.empty())
        return {};
    std::vector<Root> roots;
    addRoot(roots, rootOf(folders, {theirs, size_t(holder - folders.begin())}));
    {
        std::lock_guard lock(g_startMutex);
        for (const fs::path& path : g_startCommand)
            addRoot(roots, {path, false, true, 0});
    }
    return {displayPath(theirs) + " belongs to " + whoText(owner) + ", " + notYouText(), takeBackCommand(roots)};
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
    const std::string who = whoText(owner);
    const std::string whose = theirs == folder ? "belongs to " + who : "cannot be used: " + displayPath(theirs) +
                                                                           " belongs to " + who;
    // One command gives back all of the game's that is not the player's, this folder first.
    const std::vector<OurFolder> folders = ourFolders();
    std::vector<Found> found = lookAtOurFolders(folders).found;
    const auto holder = std::find_if(folders.begin(), folders.end(), [&](const OurFolder& o) {
        return within(theirs, o.folder) || within(o.folder, theirs);
    });
    found.insert(found.begin(), {theirs, size_t(holder - folders.begin())});
    std::vector<Root> roots;
    for (const Found& f : found)
        addRoot(roots, rootOf(folders, f));
    std::vector<Root> others;
    for (const Root& r : roots)
        if (!within(r.path, theirs))
            others.push_back(r);
    const std::string too = others.empty() ? std::string()
                                           : ", with the game's other folders and files that are not yours (" +
                                                 rootsText(others) + ")";
    return head + whose + ", " + notYouText() + ", so the game cannot " + cannot +
           (owner == 0 ? " (a start of the game with sudo makes its folders root's)" : "") +
           ". Give it back to yourself" + (too.empty() ? too : too + ",") +
           " by running this in a terminal, and start the game again:\n\n" +
           takeBackCommand(roots);
}

std::string otherAccountsNamedFolderNotice(const std::string& head, const char* variable, uid_t owner,
                                           const std::string& lost) {
    return head + "belongs to " + whoText(owner) + ", " + notYouText() + ", so the game cannot keep " + lost +
           ". Set " + variable + " to a folder you own, and start the game again.";
}

} // namespace detail

namespace testing {

void setOtherAccountsLookBound(size_t entries) { g_lookBound.store(entries == 0 ? kLookBound : entries); }

void setOtherAccountsLookWatch(void (*watch)(const fs::path&)) { g_lookWatch.store(watch); }

} // namespace testing

} // namespace port
