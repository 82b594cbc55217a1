// Where the program's files live (portable or per-user system folders) and the path helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace port {

namespace fs = std::filesystem;

// The data layout decided once per process.
struct DataLayout {
    bool portable = false;          // portable mode is in force
    fs::path dataFolder;            // "portable" beside the program in portable mode; empty otherwise
    fs::path programFolder;         // folder of the running program file
    bool portableRequested = false; // asked for by TK_PORTABLE or a marker beside the program
    bool portableForced = false;    // TK_PORTABLE asked for it with a true value
    std::string notice;             // why a requested portable mode is not in force
    std::string moveMessage;        // result of a data move performed at this start
    bool moveFailed = false;        // that data move failed
    std::string error;              // no usable system folder could be named (no HOME, no XDG variables)
    std::string alreadyRunning;     // another copy of the game holds these folders: why this start must end
};

// The decided layout; the first call decides it (thread-safe). Only the two move fields may be written.
DataLayout& dataLayout();
// Fills the layout record: leftovers, pending move, markers, write test. The folders it settles on are
// held for the process's life; when another copy of the game holds them, nothing is touched and
// alreadyRunning says so.
void decideDataLayout();

// Folder of the running program file, without trailing separators.
fs::path programFolder();
// The program folder as recorded by the layout.
fs::path appFolder();

// The home folder, as HOME names it; empty when HOME is unset or not an absolute path.
fs::path homeFolder();
// The three kinds of per-user system folder; on Linux they follow the XDG base directories.
enum class FolderKind { Config, Data, Cache };
// The system folder of a kind; empty when neither its XDG variable nor HOME names an absolute folder.
fs::path systemFolder(FolderKind kind, bool create);
// The system data folder; runs the migration of an older folder on the first call.
fs::path systemDataFolder(bool create);
// Text explaining why no system folder can be named; empty when they can.
std::string systemFolderError();

// Where settings, install state, run state and run logs live. Throws std::runtime_error when no folder can be named.
fs::path configDir();
// Where game modules, caches of the disc check, memory cards and overlays live. Throws like configDir.
fs::path dataDir();
// Handed to the graphics layer for its caches. Throws like configDir.
fs::path cacheDir();
// The distinct system folders (config, data, cache), asked without creating them.
std::vector<fs::path> systemFolders();
// dataDir() / "hidden_korvath".
fs::path hiddenKorvathDir();
// An environment variable's value as a path; empty when unset.
fs::path envPath(const char* name);
// Where the memory cards, controller files and the menu's window places live: the folder TK_CARD_DIR
// names, or dataDir() when it names none (unset or empty). Throws like configDir.
fs::path cardDir();
// True when TK_PORTABLE is set and not empty; value tells whether it asks for portable mode.
bool portableForcedByEnv(bool& value);
// Makes the folder TK_CARD_DIR names (memory cards, controller files, the menu's window places) as the
// system folders are made: empty when it is there or unset, else the text that tells the player why it
// cannot be made (a relative value names no folder the player can rely on: it is refused).
std::string makeCardFolder();
// The same for the folder TK_CACHE_DIR names (pipeline and shader caches); a relative value leaves the
// caches in cacheDir().
std::string makeCacheFolder();
// Where the graphics layer keeps its pipeline and shader caches: the folder TK_CACHE_DIR names when it
// names an absolute one, else cacheDir(). Throws like configDir.
fs::path gpuCacheDir();
// Where the texture packs are looked for: the folder TK_TEXPACK_DIR names when it names an absolute one,
// else dataDir() / "texture_packs". Throws like configDir.
fs::path texturePacksDir();
// Why the value of TK_TEXPACK_DIR is not used (a relative one: the packs stay in the usual folder), with
// what the player can do; empty when it is unset, empty or absolute.
std::string texturePacksDirNotice();

// A folder the program keeps files in, with what it keeps there and the variable that named it (empty
// for the default folders under HOME and the portable folder).
struct FolderInUse {
    std::string kept;
    fs::path folder;
    std::string variable;
};
// The folders of this run: settings, game data, saves, texture packs, caches; asked without creating
// them. Empty when no folder can be named.
std::vector<FolderInUse> foldersInUse();

// The start of the write probes' names: ".tk-write-test-<process id>-<serial>" (earlier versions used
// the prefix alone).
inline constexpr const char* kWriteProbePrefix = ".tk-write-test";
// Creates a write probe of its own in the folder (never one that is there), writes and removes it.
bool canWriteFolder(const fs::path& folder);
// Names the settings or data folder when it cannot be written (the install would fail there), with
// what the player can do; empty when both can be written or no folder can be named.
std::string unwritableFolderNotice();
// The same for the memory card folders of the release that runs (0 USA, 1 Europe, 2 Japan): the folder
// TK_CARD_DIR names, slot A's card folder (where it is not there yet, the folder it is made in) and slot
// B's when it is there. Empty when they can be written; the data folder itself is left to
// unwritableFolderNotice.
std::string unwritableCardFolderNotice(int release);
bool canWriteProgramFolder();
// True for the names that belong to the portable layout beside the program.
bool isPortableMarker(const fs::path& path);
// Bytes of a file, or of all regular files below a folder; 0 when missing.
uint64_t folderSize(const fs::path& path);
// Bytes available on the volume of the nearest existing ancestor; UINT64_MAX when unknown.
uint64_t freeSpace(const fs::path& path);
// "%.0f MB".
std::string formatMegabytes(uint64_t bytes);
// Every entry is a launcher log (an empty folder qualifies).
bool holdsOnlyLauncherLogs(const fs::path& folder);
// Missing, unexaminable, or a folder of launcher logs only.
bool holdsNoData(const fs::path& path);

// The form used to open files. Extended-length prefixes exist only on Windows: identity here.
fs::path toLongPath(const fs::path& path);
// Removes an extended-length prefix; identity for other paths.
fs::path fromLongPath(const fs::path& path);
// UTF-8 text of the path for logs, screens and other programs.
std::string displayPath(const fs::path& path);
// Whether the system lifts the classic path-length limit (always on Linux).
bool longPathsEnabled();

// Empty when the program folder is usable, else the refusal message. Only Windows limits its length.
std::string checkGameFolderLength();
// The Windows limit: empty when the folder is short enough, else the refusal message (and its log line).
std::string gameFolderLengthMessage(const fs::path& folder);
// Logs the data folder's length; empty or a warning message.
std::string checkDataFolderLength();
// Renames the older program's data folder under parent to the current name.
void migrateOldDataFolder(const fs::path& parent);

// The argument vector a restart passes on: the program's own arguments without "--setup" and
// "--setup-auto", plus "--setup" when withSetup.
std::vector<std::string> restartArguments(const std::vector<std::string>& args, bool withSetup);
// Records the program's original arguments (argv[1..]) for a restart.
void setProgramArguments(int argc, char** argv);
// Starts the program again with execv and its original arguments; returns only when that failed, with the
// error (errno's value) that stopped it.
int restartWithSetup(bool withSetup, const fs::path& programPath);

namespace detail {
// "The folder VARIABLE names for WHAT, FOLDER, ": how a notice of a folder a variable names begins.
std::string namedFolderHead(const char* variable, const char* what, const fs::path& folder);
} // namespace detail

namespace testing {
// Makes programFolder() answer this folder (empty restores the real one).
void setProgramFolder(const fs::path& folder);
// Makes freeSpace answer fn (an empty function restores the real query).
void setFreeSpaceOverride(std::function<uint64_t(const fs::path&)> fn);
// Forgets the decided layout and the once-per-process answers so a test can decide again.
void resetDataLayout();
} // namespace testing

} // namespace port
