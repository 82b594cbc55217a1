// The data layout decision, the XDG system folders and the folder measurements.
#include "port/data_dirs.h"

#include "easel/card/card_api.h"
#include "port/data_move.h"
#include "port/file_io.h"
#include "port/folder_lock.h"
#include "port/install_state.h"
#include "port/log_line.h"
#include "port/other_accounts.h"
#include "port/run_state.h"
#include "port/stream_capture.h"
#include "port/stream_writer.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace port {

namespace {

constexpr const char* kSystemFolderName = "Tamro's Korvath Recompiled";
constexpr const char* kOldFolderName = "Tamro's Korvath PC";
constexpr size_t kGameFolderLimit = 234;
constexpr size_t kDataFolderLimit = 259;
constexpr size_t kDataFolderReserve = 52;

std::mutex g_layoutMutex;
DataLayout g_layout;
bool g_layoutDecided = false;

std::mutex g_migrateMutex;
bool g_migrated = false;

std::mutex g_programFolderMutex;
fs::path g_programFolderOverride;
std::function<uint64_t(const fs::path&)> g_freeSpaceOverride;

bool isFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool entryExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

void removeAll(const fs::path& p) {
    std::error_code ec;
    if (!fs::remove(p, ec) && ec)
        fs::remove_all(p, ec);
}

// The base of a kind: its XDG variable when it names an absolute folder, else the HOME default.
// Relative values are invalid by the XDG rules and are ignored; the current folder is never used.
fs::path xdgBase(FolderKind kind) {
    const char* var = "XDG_CONFIG_HOME";
    const char* homeDefault = ".config";
    if (kind == FolderKind::Data) {
        var = "XDG_DATA_HOME";
        homeDefault = ".local/share";
    } else if (kind == FolderKind::Cache) {
        var = "XDG_CACHE_HOME";
        homeDefault = ".cache";
    }
    const char* v = std::getenv(var);
    if (v && v[0] == '/')
        return fs::path(v);
    const fs::path home = homeFolder();
    return home.empty() ? fs::path() : home / homeDefault;
}

void migrateOnce() {
    std::lock_guard lock(g_migrateMutex);
    if (g_migrated)
        return;
    g_migrated = true;
    std::vector<fs::path> parents;
    for (FolderKind k : {FolderKind::Config, FolderKind::Data, FolderKind::Cache}) {
        fs::path b = xdgBase(k);
        if (b.empty())
            continue;
        bool seen = false;
        for (auto& p : parents)
            seen = seen || p == b;
        if (!seen)
            parents.push_back(b);
    }
    for (auto& p : parents)
        migrateOldDataFolder(p);
}

fs::path requireFolder(FolderKind kind) {
    const DataLayout& layout = dataLayout();
    if (layout.portable)
        return layout.dataFolder;
    fs::path p = systemFolder(kind, true);
    if (p.empty())
        throw std::runtime_error(systemFolderError());
    return p;
}

bool isLauncherLogName(const std::string& name) {
    return name == "last_run.log" || name == "previous_run.log" || name == ".last_exit_status";
}

// Copies a folder tree, keeping files that already exist at the target.
bool copyTreeKeepExisting(const fs::path& from, const fs::path& to, std::string& error) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    return true;
}

std::vector<std::string>& programArguments() {
    static std::vector<std::string> args;
    return args;
}

std::string& programArgv0() {
    static std::string argv0;
    return argv0;
}

// Marks every descriptor above the standard streams close-on-exec.
void closeDescriptorsOnExec() {
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11: one descriptor at a time, as listed in /proc.
    std::vector<int> fds;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        fds.push_back(std::atoi(it->path().filename().c_str()));
    for (int fd : fds)
        if (fd > 2)
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// What a second copy of the game says before it ends.
std::string alreadyRunningMessage(const fs::path& folder) {
    return "Tamro's Korvath Recompiled is already running: another copy of the game uses its data folder\n\n" +
           displayPath(folder) +
           "\n\nTwo copies would overwrite each other's settings, saves and game data. Switch to the game that is "
           "running, or close it and start the game again.";
}

// The system folder of a kind as it is named now, without migrating or creating anything.
fs::path namedSystemFolder(FolderKind kind) {
    fs::path base = xdgBase(kind);
    return base.empty() ? fs::path() : base / kSystemFolderName;
}

// Holds each folder; the first that another copy holds, or empty when none is.
fs::path firstBusy(const std::vector<fs::path>& folders) {
    for (const fs::path& f : folders)
        if (holdFolder(toLongPath(f)) == FolderHold::Busy)
            return f;
    return {};
}

} // namespace

DataLayout& dataLayout() {
    {
        std::lock_guard lock(g_layoutMutex);
        if (g_layoutDecided)
            return g_layout;
    }
    decideDataLayout();
    return g_layout;
}

void decideDataLayout() {
    std::lock_guard lock(g_layoutMutex);
    if (g_layoutDecided)
        return;
    DataLayout layout;
    layout.programFolder = programFolder();
    const auto refuse = [&](const fs::path& folder) {
        layout.alreadyRunning = alreadyRunningMessage(folder);
        g_layout = std::move(layout);
        g_layoutDecided = true;
    };

    // Another copy of the game may use these folders: before anything below touches them, each is
    // held. The portable folder, a data move and its leftovers belong to the program folder; a move
    // also takes the system folders it empties or fills.
    bool forcedValue = false;
    const bool forced = portableForcedByEnv(forcedValue);
    const bool movePending = entryExists(toLongPath(dataMoveRequestPath()));
    bool programFolderUsed = movePending || (forced ? forcedValue
                                                    : entryExists(toLongPath(layout.programFolder / "portable.txt")) ||
                                                          isFolder(toLongPath(layout.programFolder / "portable")));
    for (const char* leftover : {"portable.tk-tmp", "portable.tk-old"})
        programFolderUsed = programFolderUsed || entryExists(toLongPath(layout.programFolder / leftover));
    if (programFolderUsed && holdFolder(toLongPath(layout.programFolder)) == FolderHold::Busy)
        return refuse(layout.programFolder / "portable");
    if (movePending) {
        std::vector<fs::path> existing;
        for (FolderKind k : {FolderKind::Config, FolderKind::Data, FolderKind::Cache})
            if (fs::path f = namedSystemFolder(k); !f.empty() && isFolder(toLongPath(f)))
                existing.push_back(f);
        if (fs::path busy = firstBusy(existing); !busy.empty())
            return refuse(busy);
    }

    // Leftovers of an interrupted data move.
    for (const char* leftover : {"portable.tk-tmp", "portable.tk-old"}) {
        fs::path p = toLongPath(layout.programFolder / leftover);
        if (entryExists(p))
            removeAll(p);
    }

    // A move the previous run asked for happens before the layout is chosen, so this start already uses it.
    performPendingDataMove(layout.moveMessage, layout.moveFailed);

    if (forced) {
        layout.portableRequested = layout.portableForced = forcedValue;
    } else {
        layout.portableForced = false;
        layout.portableRequested = entryExists(toLongPath(layout.programFolder / "portable.txt")) ||
                                   isFolder(toLongPath(layout.programFolder / "portable"));
    }

    if (layout.portableRequested) {
        fs::path p = toLongPath(layout.programFolder / "portable");
        bool existedBefore = entryExists(p);
        std::error_code ec;
        fs::create_directories(p, ec);
        if (isFolder(p) && canWriteFolder(p)) {
            layout.portable = true;
            layout.dataFolder = layout.programFolder / "portable";
        } else {
            if (!existedBefore)
                fs::remove(p, ec);
            layout.notice = std::string("Portable mode is requested (") +
                            (layout.portableForced ? "TK_PORTABLE=1" : "portable.txt or a portable folder next to the program") +
                            "), but the program folder " + displayPath(layout.programFolder) +
                            " cannot be written (e.g. Program Files), so the data stays in the system folder. Move the game to a folder you own to use portable mode.";
        }
    }

    if (!layout.portable)
        layout.error = systemFolderError();

    // The folders this start settles on (a move may have made them new ones).
    if (layout.portable) {
        if (holdFolder(toLongPath(layout.programFolder)) == FolderHold::Busy)
            return refuse(layout.dataFolder);
    } else if (layout.error.empty()) {
        std::vector<fs::path> used;
        for (FolderKind k : {FolderKind::Config, FolderKind::Data, FolderKind::Cache})
            used.push_back(systemFolder(k, true));
        if (fs::path busy = firstBusy(used); !busy.empty())
            return refuse(busy);
    }

    if (layout.portable)
        detail::logLine("[data] portable mode: " + displayPath(layout.dataFolder));
    else if (!layout.notice.empty())
        detail::logLine("[data] " + layout.notice);

    g_layout = std::move(layout);
    g_layoutDecided = true;
}

fs::path programFolder() {
    {
        std::lock_guard lock(g_programFolderMutex);
        if (!g_programFolderOverride.empty())
            return g_programFolderOverride;
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return exe.parent_path();
}

fs::path appFolder() { return dataLayout().programFolder; }

fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && home[0] == '/' ? fs::path(home) : fs::path();
}

fs::path systemFolder(FolderKind kind, bool create) {
    fs::path base = xdgBase(kind);
    if (base.empty())
        return {};
    migrateOnce();
    fs::path p = base / kSystemFolderName;
    if (create) {
        std::error_code ec;
        fs::create_directories(toLongPath(p), ec);
    }
    return p;
}

fs::path systemDataFolder(bool create) { return systemFolder(FolderKind::Data, create); }

std::string systemFolderError() {
    for (FolderKind k : {FolderKind::Config, FolderKind::Data, FolderKind::Cache})
        if (xdgBase(k).empty())
            return "No folder for the game's settings and data can be found: HOME is not set to an absolute folder "
                   "and neither are XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME. Set HOME (or those variables) "
                   "and start the game again.";
    return {};
}

fs::path configDir() { return requireFolder(FolderKind::Config); }
fs::path dataDir() { return requireFolder(FolderKind::Data); }
fs::path cacheDir() { return requireFolder(FolderKind::Cache); }

std::vector<fs::path> systemFolders() {
    std::vector<fs::path> out;
    for (FolderKind k : {FolderKind::Config, FolderKind::Data, FolderKind::Cache}) {
        fs::path p = systemFolder(k, false);
        if (p.empty())
            continue;
        bool seen = false;
        for (auto& q : out)
            seen = seen || q == p;
        if (!seen)
            out.push_back(p);
    }
    return out;
}

fs::path hiddenKorvathDir() { return dataDir() / "hidden_korvath"; }

fs::path envPath(const char* name) {
    const char* v = std::getenv(name);
    return v ? fs::path(v) : fs::path();
}

fs::path cardDir() {
    // An empty value names no folder: it must turn into neither the current folder nor "/".
    const fs::path named = envPath("TK_CARD_DIR");
    return named.empty() ? dataDir() : named;
}

bool portableForcedByEnv(bool& value) {
    const char* v = std::getenv("TK_PORTABLE");
    if (!v || !*v)
        return false;
    value = !(std::strcmp(v, "0") == 0 || std::strcmp(v, "no") == 0 || std::strcmp(v, "off") == 0 ||
              std::strcmp(v, "false") == 0);
    return true;
}

namespace {
// Makes the folder a variable names; why it cannot be made, else no error. A file in the way of it or
// of a folder above it is said as such.
std::error_code makeNamedFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(toLongPath(folder), ec);
    if (!ec && !isFolder(toLongPath(folder)))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec == std::errc::file_exists)
        ec = std::make_error_code(std::errc::not_a_directory);
    return ec;
}

// The player's words for why a folder cannot be made or written. What stands in the way of an absolute
// folder may be a link, at it or above it, to a place that is not there (a drive not mounted): that is
// said with where it leads.
std::string folderReason(const fs::path& folder, const std::error_code& ec) {
    if (ec != std::errc::not_a_directory)
        return ec.message();
    for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
        std::error_code e;
        if (!fs::is_symlink(fs::symlink_status(toLongPath(at), e)) || fs::exists(toLongPath(at), e) || e)
            continue;
        const fs::path target = fs::read_symlink(toLongPath(at), e);
        std::string text = at == folder ? std::string("it is a link to a place that is not there")
                                        : displayPath(at) + " is a link to a place that is not there";
        return e ? text : text + ", " + displayPath(fromLongPath(target));
    }
    return "a file is in the way";
}

// Why a relative value names no folder: the folder would be made below whatever folder the game was
// started from, and a leading ~ is no home folder outside a shell.
std::string relativeReason(const char* variable, const fs::path& folder) {
    std::string text = std::string(variable) + " must name an absolute folder, one that starts with /";
    if (folder.native().starts_with("~"))
        text += "; a ~ is not read as the home folder there";
    return text;
}

} // namespace

namespace detail {
std::string namedFolderHead(const char* variable, const char* what, const fs::path& folder) {
    return std::string("The folder ") + variable + " names for " + what + ", " + displayPath(folder) + ", ";
}
} // namespace detail

std::string makeCardFolder() {
    const fs::path folder = envPath("TK_CARD_DIR");
    if (folder.empty())
        return {};
    const std::string head = detail::namedFolderHead("TK_CARD_DIR", "the memory cards", folder);
    const char* lost = "so the game could not keep its saves there.";
    if (folder.is_relative())
        return head + "cannot be used (" + relativeReason("TK_CARD_DIR", folder) + "), " + lost +
               " Set TK_CARD_DIR to an absolute folder you can write, and start the game again.";
    const std::error_code ec = makeNamedFolder(folder);
    if (!ec)
        return {};
    return head + "cannot be made (" + folderReason(folder, ec) + "), " + lost +
           " Make that folder, or set TK_CARD_DIR to a folder you can write, and start the game again.";
}

std::string makeCacheFolder() {
    const fs::path folder = envPath("TK_CACHE_DIR");
    if (folder.empty())
        return {};
    const std::string head = detail::namedFolderHead("TK_CACHE_DIR", "the game's caches", folder);
    if (folder.is_relative()) {
        std::string usual;
        try {
            usual = " in the usual folder " + displayPath(cacheDir());
        } catch (const std::exception&) {
        }
        return head + "cannot be used (" + relativeReason("TK_CACHE_DIR", folder) +
               "), so the game keeps its pipeline and shader caches" + usual +
               ". Set TK_CACHE_DIR to an absolute folder you can write.";
    }
    const std::error_code ec = makeNamedFolder(folder);
    if (!ec)
        return {};
    return head + "cannot be made (" + folderReason(folder, ec) +
           "), so the game runs without its pipeline and shader caches and may stutter while it makes them. "
           "Make that folder, or set TK_CACHE_DIR to a folder you can write.";
}

fs::path gpuCacheDir() {
    const fs::path named = envPath("TK_CACHE_DIR");
    return named.empty() || named.is_relative() ? cacheDir() : named;
}

fs::path texturePacksDir() {
    const fs::path named = envPath("TK_TEXPACK_DIR");
    return named.empty() || named.is_relative() ? dataDir() / "texture_packs" : named;
}

std::string texturePacksDirNotice() {
    const fs::path folder = envPath("TK_TEXPACK_DIR");
    if (folder.empty() || !folder.is_relative())
        return {};
    std::string usual;
    try {
        usual = " in the usual folder " + displayPath(texturePacksDir());
    } catch (const std::exception&) {
    }
    return detail::namedFolderHead("TK_TEXPACK_DIR", "the texture packs", folder) + "cannot be used (" +
           relativeReason("TK_TEXPACK_DIR", folder) + "), so the game looks for its texture packs" + usual +
           ". Set TK_TEXPACK_DIR to an absolute folder.";
}

namespace {
// Why a small file cannot be written into the folder; no error when it can. The probe is a file of its
// own, created new (O_EXCL), so whatever a player put at a name like it (a folder, a pipe, a link to a
// file elsewhere) is never written through, removed or taken for the folder's rights.
std::error_code writeTestError(const fs::path& folder) {
    static std::atomic<uint32_t> serial{0};
    std::error_code ec;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path test = toLongPath(folder / (std::string(kWriteProbePrefix) + "-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(serial.fetch_add(1))));
        if (detail::writeNewFile(test, "x", ec)) {
            ::unlink(test.c_str());
            return ec;
        }
        if (ec != std::errc::file_exists)
            return ec;
        // left by an earlier run of this process id: another name
    }
    return ec;
}

bool isDiskFull(const std::error_code& ec) {
    return ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
}
} // namespace

bool canWriteFolder(const fs::path& folder) { return !writeTestError(folder); }

bool canWriteProgramFolder() { return canWriteFolder(appFolder()); }

std::string unwritableFolderNotice() {
    const DataLayout& layout = dataLayout();
    if (!layout.error.empty())
        return {};
    struct Folder {
        fs::path (*path)();
        const char* name;
        const char* variable;
        const char* kept; // what the game keeps there besides its install
    };
    // Portable mode keeps settings and saves in one folder.
    const char* settingsKept = layout.portable ? "its settings or saves" : "its settings";
    for (const Folder& f : {Folder{configDir, "settings", "XDG_CONFIG_HOME", settingsKept},
                            Folder{dataDir, "data", "XDG_DATA_HOME", "saves"}}) {
        const fs::path folder = f.path();
        std::error_code ec;
        if (!isFolder(toLongPath(folder))) {
            // The folder getters create it and drop the error: asking again gives the cause.
            fs::create_directories(toLongPath(folder), ec);
            if (!ec && !isFolder(toLongPath(folder)))
                ec = std::make_error_code(std::errc::not_a_directory);
        }
        if (!ec)
            ec = writeTestError(folder);
        if (!ec)
            continue;
        // A full disk is no matter of rights: making the folder writable would not help.
        if (isDiskFull(ec))
            return std::string("The game's ") + f.name + " folder " + displayPath(folder) + " is on a full disk (" +
                   ec.message() + "), so the game cannot be installed or keep " + f.kept + ". Free some space " +
                   "on that disk and start the game again.";
        // A folder a start with sudo left to root is the player's to take back, not to make writable.
        if (ec == std::errc::permission_denied) {
            // Under the home folder sudo may have made the folders above it too (~/.config).
            uid_t owner = 0;
            const fs::path theirs = detail::otherAccountsFolder(detail::wayTop(folder), folder, owner);
            if (!theirs.empty())
                return detail::otherAccountsFolderNotice(std::string("The game's ") + f.name + " folder " +
                                                     displayPath(folder) + " ",
                                                 folder, theirs, owner, std::string("be installed or keep ") + f.kept);
        }
        std::string text = std::string("The game's ") + f.name + " folder " + displayPath(folder) +
                           " cannot be written (" + ec.message() +
                           "), so the game cannot be installed or keep " + f.kept + ". Make it writable";
        text += layout.portable ? std::string(" (or remove portable mode)") : std::string(" (or set ") + f.variable + " to a folder you own)";
        return text + " and start the game again.";
    }
    return {};
}

namespace {
// Whether a folder is there as far as the way to it can be looked at: a folder above it that may not be
// searched (another account's, mode 750) hides it.
enum class Presence { There, Missing, Hidden };
Presence presence(const fs::path& path) {
    struct stat st{};
    if (::lstat(toLongPath(path).c_str(), &st) == 0)
        return Presence::There;
    return errno == ENOENT || errno == ENOTDIR ? Presence::Missing : Presence::Hidden;
}
} // namespace

std::string unwritableCardFolderNotice(int release) {
    if (!dataLayout().error.empty())
        return {};
    const fs::path named = envPath("TK_CARD_DIR");
    if (named.is_relative() && !named.empty())
        return {}; // refused at start
    fs::path base;
    try {
        base = cardDir();
    } catch (const std::exception&) {
        return {};
    }
    struct Probe {
        fs::path folder; // probed
        fs::path card;   // the card folder it holds or is made in; empty for the folder TK_CARD_DIR names
    };
    std::vector<Probe> probes;
    // The named folder also keeps the controller files and the menu's window places.
    if (!named.empty())
        probes.push_back({base, {}});
    const std::string game = std::string(gameIdName(release)).substr(0, 4);
    for (int32_t slot = 0; slot < 2; ++slot) {
        const fs::path card = easel::card::default_card_path(base, game.c_str(), CARD_TYPE_GCI_FOLDER, slot);
        if (card.empty())
            continue;
        // Slot A's card is made at the first start; slot B's is used once it is there.
        const Presence cardThere = presence(card);
        if (slot == 1 && cardThere == Presence::Missing)
            continue;
        const fs::path region = card.parent_path();
        const fs::path at = cardThere != Presence::Missing ? card : presence(region) != Presence::Missing ? region : base;
        // The data folder is named by unwritableFolderNotice; the named one is probed above.
        if (at == base)
            continue;
        probes.push_back({at, card});
    }
    for (const Probe& p : probes) {
        std::error_code ec;
        if (struct stat st{}; ::stat(toLongPath(p.folder).c_str(), &st) != 0)
            ec = errno == EACCES ? std::make_error_code(std::errc::permission_denied)
                                 : std::make_error_code(std::errc::not_a_directory);
        else if (!S_ISDIR(st.st_mode))
            ec = std::make_error_code(std::errc::not_a_directory);
        else
            ec = writeTestError(p.folder);
        if (!ec)
            continue;
        const std::string why = folderReason(p.folder, ec);
        const bool namedFolder = p.card.empty();
        const std::string head = namedFolder ? detail::namedFolderHead("TK_CARD_DIR", "the memory cards", p.folder)
                                             : "The game's memory card folder " + displayPath(p.card) + " ";
        const std::string lost = namedFolder ? "its saves, controller files or window places there" : "its saves";
        if (isDiskFull(ec))
            return head + "is on a full disk (" + why + "), so the game cannot keep " + lost +
                   ". Free some space on that disk and start the game again.";
        // Making another account's folder writable is not the player's to do: taking back the game's is. The
        // folder the variable names is the player's choice, no folder of the game's: another is named.
        if (ec == std::errc::permission_denied) {
            uid_t owner = 0;
            const fs::path theirs = namedFolder ? detail::otherAccountsFolder(p.folder.parent_path(), p.folder, owner)
                                                : detail::otherAccountsFolder(base, p.card, owner);
            if (!theirs.empty() && namedFolder)
                return detail::otherAccountsNamedFolderNotice(head, "TK_CARD_DIR", owner, lost);
            if (!theirs.empty())
                return detail::otherAccountsFolderNotice(head, p.card, theirs, owner, "keep " + lost + " there");
        }
        if (namedFolder)
            return head + "cannot be written (" + why + "), so the game cannot keep " + lost +
                   ". Make it writable, or set TK_CARD_DIR to a folder you can write, and start the game again.";
        const bool there = p.folder == p.card;
        return head + (there ? "cannot be written (" : "cannot be made (") + why + "), so the game cannot keep " +
               lost + ". Make " + (there ? std::string("it") : displayPath(p.folder)) +
               " writable (or set TK_CARD_DIR to a folder you own) and start the game again.";
    }
    return {};
}

std::vector<FolderInUse> foldersInUse() {
    const DataLayout& layout = dataLayout();
    if (!layout.error.empty())
        return {};
    const auto folderOf = [&](FolderKind kind) -> FolderInUse {
        if (layout.portable)
            return {{}, layout.dataFolder, {}};
        const char* variable = kind == FolderKind::Config ? "XDG_CONFIG_HOME"
                               : kind == FolderKind::Data ? "XDG_DATA_HOME"
                                                          : "XDG_CACHE_HOME";
        const char* v = std::getenv(variable);
        return {{}, systemFolder(kind, false), v && v[0] == '/' ? variable : ""};
    };
    FolderInUse settingsFolder = folderOf(FolderKind::Config);
    settingsFolder.kept = "Settings and run logs";
    FolderInUse data = folderOf(FolderKind::Data);
    data.kept = "Game module and disc checks";
    FolderInUse cards = data;
    cards.kept = "Saves, controller files and window places";
    if (const fs::path named = envPath("TK_CARD_DIR"); !named.empty())
        cards.folder = named, cards.variable = "TK_CARD_DIR";
    // The packs' own folder: a player installing a pack needs the folder inside the data folder too.
    FolderInUse packs = data;
    packs.kept = "Texture packs";
    packs.folder /= "texture_packs";
    if (const fs::path named = envPath("TK_TEXPACK_DIR"); named.is_absolute())
        packs.folder = named, packs.variable = "TK_TEXPACK_DIR";
    FolderInUse caches = folderOf(FolderKind::Cache);
    caches.kept = "Pipeline and shader caches";
    if (const fs::path named = envPath("TK_CACHE_DIR"); named.is_absolute())
        caches.folder = named, caches.variable = "TK_CACHE_DIR";
    return {settingsFolder, data, cards, packs, caches};
}

bool isPortableMarker(const fs::path& path) {
    std::string name = path.filename().string();
    return name == "portable" || name == "portable.txt" || name == ".tk-data-move" || name == "portable.tk-tmp" ||
           name == "portable.tk-old";
}

uint64_t folderSize(const fs::path& path) {
    fs::path p = toLongPath(path);
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st))
        return 0;
    if (fs::is_regular_file(st)) {
        auto n = fs::file_size(p, ec);
        return ec ? 0 : n;
    }
    uint64_t total = 0;
    if (fs::is_directory(st)) {
        for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code fec;
            if (it->is_regular_file(fec)) {
                auto n = it->file_size(fec);
                if (!fec)
                    total += n;
            }
        }
    }
    return total;
}

uint64_t freeSpace(const fs::path& path) {
    if (g_freeSpaceOverride)
        return g_freeSpaceOverride(path);
    fs::path p = toLongPath(path);
    std::error_code ec;
    while (!fs::exists(p, ec)) {
        fs::path parent = p.parent_path();
        if (parent == p || parent.empty())
            break;
        p = parent;
    }
    auto info = fs::space(p, ec);
    if (ec)
        return UINT64_MAX;
    return info.available;
}

std::string formatMegabytes(uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f MB", double(bytes) / 1048576.0 + 0.5);
    return buf;
}

bool holdsOnlyLauncherLogs(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(toLongPath(folder), ec);
    if (ec)
        return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        if (!isLauncherLogName(it->path().filename().string()))
            return false;
    }
    return !ec;
}

bool holdsNoData(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(toLongPath(path), ec);
    if (ec || !fs::exists(st))
        return true;
    if (!fs::is_directory(st))
        return false;
    return holdsOnlyLauncherLogs(path);
}

fs::path toLongPath(const fs::path& path) { return path; }

fs::path fromLongPath(const fs::path& path) { return path; }

std::string displayPath(const fs::path& path) { return fromLongPath(path).string(); }

bool longPathsEnabled() { return true; }

std::string checkGameFolderLength() {
#ifdef _WIN32
    return gameFolderLengthMessage(programFolder());
#else
    return {}; // the limit comes from how Windows loads the graphics components
#endif
}

std::string gameFolderLengthMessage(const fs::path& folder) {
    std::string t = displayPath(folder);
    size_t n = t.size();
    if (n <= kGameFolderLimit)
        return {};
    detail::logLine("[install] game folder " + t + " is " + std::to_string(n) + " characters long (at most " +
                    std::to_string(kGameFolderLimit) + ")");
    return "The game's folder\n\n" + t + "\n\nis " + std::to_string(n) +
           " characters long. The graphics components the game loads from it stop working past " +
           std::to_string(kGameFolderLimit) +
           " characters.\n\nMove the game's folder to a shorter path (for example ~/Games/Tamro's Korvath Recompiled) "
           "and start it from there. Settings and saves are not in that folder and stay as they are.";
}

std::string checkDataFolderLength() {
    std::string t = displayPath(dataDir());
    size_t n = t.size();
    bool longPaths = longPathsEnabled();
    detail::logLine("[install] data folder " + t + " (" + std::to_string(n) + " characters), long paths " +
                    (longPaths ? "on" : "off"));
    if (longPaths || n + kDataFolderReserve <= kDataFolderLimit)
        return {};
    return "The game's data folder\n\n" + t + "\n\nis " + std::to_string(n) +
           " characters long. Long path support is off on this PC, so files deeper than " +
           std::to_string(kDataFolderLimit) +
           " characters (memory card saves, shader caches) cannot be written there: saving may fail.\n\nUse " +
           (dataLayout().portable ? "a shorter game folder (portable mode)" : "a shorter data folder") + " of at most " +
           std::to_string(kDataFolderLimit - kDataFolderReserve) + " characters.";
}

void migrateOldDataFolder(const fs::path& parent) {
    fs::path oldDir = parent / kOldFolderName;
    fs::path newDir = parent / kSystemFolderName;
    fs::path asideDir = parent / (std::string(kSystemFolderName) + ".logs-tmp");
    bool aside = false;
    std::error_code ec;

    if (!isFolder(toLongPath(oldDir)))
        return;
    if (entryExists(toLongPath(newDir))) {
        if (holdsOnlyLauncherLogs(oldDir) && !holdsOnlyLauncherLogs(newDir)) {
            fs::remove_all(toLongPath(oldDir), ec);
            if (!ec)
                detail::logLine("[install] removed " + displayPath(oldDir) + " (held only launcher logs)");
            return;
        }
        if (isFolder(toLongPath(newDir)) && holdsOnlyLauncherLogs(newDir)) {
            fs::remove_all(toLongPath(asideDir), ec);
            ec.clear();
            fs::rename(toLongPath(newDir), toLongPath(asideDir), ec);
            if (ec) {
                detail::logLine("[install] " + displayPath(newDir) + " holds only launcher logs, but could not be moved aside (" +
                        ec.message() + "); the old folder " + displayPath(oldDir) + " is not used\n");
                return;
            }
            aside = true;
        } else {
            return;
        }
    }

    ec.clear();
    fs::rename(toLongPath(oldDir), toLongPath(newDir), ec);
    if (!ec) {
        detail::logLine("[install] moved " + displayPath(oldDir) + " to " + displayPath(newDir) + "\n");
    } else {
        std::string e1 = ec.message();
        if (aside) {
            std::error_code ec2;
            fs::rename(toLongPath(asideDir), toLongPath(newDir), ec2);
            if (!ec2)
                aside = false;
        }
        std::error_code ec3;
        fs::create_directories(toLongPath(newDir), ec3);
        std::string e2;
        if (!copyTreeKeepExisting(toLongPath(oldDir), toLongPath(newDir), e2))
            detail::logLine("[install] could not rename " + displayPath(oldDir) + " (" + e1 + ") and copying it to " +
                    displayPath(newDir) + " failed (" + e2 + "); the old folder is kept, copy what is missing by hand\n");
        else
            detail::logLine("[install] could not rename " + displayPath(oldDir) + " (" + e1 + "); copied it to " +
                    displayPath(newDir) + " and kept the old folder\n");
    }

    if (aside) {
        std::error_code ec4;
        for (auto it = fs::directory_iterator(toLongPath(asideDir), ec4); !ec4 && it != fs::directory_iterator();
             it.increment(ec4)) {
            std::error_code e;
            fs::path target = toLongPath(newDir / it->path().filename());
            if (fs::is_regular_file(target, e))
                fs::remove(target, e);
            fs::rename(it->path(), target, e);
        }
        fs::remove_all(toLongPath(asideDir), ec4);
    }
}

std::vector<std::string> restartArguments(const std::vector<std::string>& args, bool withSetup) {
    std::vector<std::string> out;
    for (const auto& a : args)
        if (a != "--setup" && a != "--setup-auto")
            out.push_back(a);
    if (withSetup)
        out.push_back("--setup");
    return out;
}

void setProgramArguments(int argc, char** argv) {
    programArguments().clear();
    programArgv0() = argc > 0 && argv[0] ? argv[0] : "tamros-korvath";
    for (int i = 1; i < argc; ++i)
        programArguments().push_back(argv[i] ? argv[i] : "");
}

int restartWithSetup(bool withSetup, const fs::path& programPath) {
    fs::path exe = programPath;
    if (exe.empty()) {
        std::error_code ec;
        exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return ec.value();
    }
    std::string exeText = toLongPath(exe).string();
    std::vector<std::string> args = restartArguments(programArguments(), withSetup);
    std::string argv0 = programArgv0().empty() ? fromLongPath(exe).string() : programArgv0();
    std::vector<char*> argv;
    argv.push_back(argv0.data());
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new process must not take this one for a start that never finished.
    const RunState before = currentRunState();
    markExited();
    // The writer's thread ends at the exec: it gets a moment for what is queued (the run log has it all).
    finishStreamLines();
    // The new program gets the player's streams at 1 and 2, not the capture's pipes, whose reader ends here.
    releaseStandardStreams();
    // Descriptors that libraries opened without close-on-exec must not pile up across restarts either.
    closeDescriptorsOnExec();
    execv(exeText.c_str(), argv.data());
    // execv returned: the new program could not be started; this process goes on, and so does its record.
    const int cause = errno;
    retakeStandardStreams();
    restoreRunState(before);
    return cause;
}

namespace testing {

void setProgramFolder(const fs::path& folder) {
    std::lock_guard lock(g_programFolderMutex);
    g_programFolderOverride = folder;
}

void setFreeSpaceOverride(std::function<uint64_t(const fs::path&)> fn) { g_freeSpaceOverride = std::move(fn); }

void resetDataLayout() {
    {
        std::lock_guard lock(g_layoutMutex);
        g_layout = DataLayout{};
        g_layoutDecided = false;
        releaseFolders();
    }
    std::lock_guard lock(g_migrateMutex);
    g_migrated = false;
}

} // namespace testing

} // namespace port
