// Data folders: XDG system folders, portable mode, migration, measurements and the restart.
#include "port/child_process.h"
#include "port/data_dirs.h"
#include "port/menu_state.h"
#include "port/other_accounts.h"
#include "port/run_log.h"
#include "port/settings/settings.h"
#include "port/settings/settings_internal.h"
#include "port_fixture.h"
#include "support/captured_output.h"
#include "support/child_run.h"
#include "support/covered_folder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/tree_state.h"
#include "support/write_override.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <tuple>

namespace porttest {
namespace {

using tktest::readFile;
using tktest::writeFile;

class DataDirsTest : public ShellTest {};

TEST_F(DataDirsTest, SystemFoldersFollowXdgOrHome) {
    const auto& layout = port::dataLayout();
    EXPECT_FALSE(layout.portable);
    EXPECT_TRUE(layout.error.empty());
    EXPECT_EQ(port::configDir(), home / ".config" / kFolderName);
    EXPECT_EQ(port::dataDir(), home / ".local/share" / kFolderName);
    EXPECT_EQ(port::cacheDir(), home / ".cache" / kFolderName);
    EXPECT_EQ(port::hiddenKorvathDir(), home / ".local/share" / kFolderName / "hidden_korvath");
    EXPECT_TRUE(fs::is_directory(port::configDir()));
    EXPECT_EQ(port::systemFolders().size(), 3u);

    // Absolute XDG variables win; a relative one is invalid and the HOME default is used.
    setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", "relative/data", 1);
    setenv("XDG_CACHE_HOME", (tmp / "cfg").c_str(), 1);
    restart();
    EXPECT_EQ(port::configDir(), tmp / "cfg" / kFolderName);
    EXPECT_EQ(port::dataDir(), home / ".local/share" / kFolderName);
    EXPECT_EQ(port::systemFolders().size(), 2u) << "config and cache share a folder here";
}

TEST_F(DataDirsTest, NoHomeAndNoXdgNeverFallsBackToTheCurrentFolder) {
    unsetenv("HOME");
    fs::path cwd = tmp / "cwd";
    fs::create_directories(cwd);
    fs::path before = fs::current_path();
    fs::current_path(cwd);
    const auto& layout = port::dataLayout();
    EXPECT_NE(layout.error.find("HOME"), std::string::npos);
    EXPECT_THROW(port::configDir(), std::runtime_error);
    EXPECT_THROW(port::dataDir(), std::runtime_error);
    EXPECT_THROW(port::hiddenKorvathDir(), std::runtime_error);
    EXPECT_TRUE(port::systemFolder(port::FolderKind::Data, true).empty());
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(cwd)) << "nothing may be created in the current folder";

    // A relative HOME is no better than none.
    setenv("HOME", "somewhere", 1);
    restart();
    EXPECT_FALSE(port::dataLayout().error.empty());
}

TEST_F(DataDirsTest, PortableRequestsFromEnvironmentAndMarkers) {
    struct Case {
        const char* env; // null: unset
        const char* marker; // "file:NAME" or "dir:NAME" beside the program, or null
        bool portable;
    };
    const Case cases[] = {
        {nullptr, nullptr, false},
        {nullptr, "file:portable.txt", true},
        {nullptr, "dir:portable.txt", true},
        {nullptr, "dir:portable", true},
        {nullptr, "file:portable", false},
        {"", "file:portable.txt", true},
        {"0", "file:portable.txt", false},
        {"no", "dir:portable", false},
        {"off", "file:portable.txt", false},
        {"false", "file:portable.txt", false},
        {"1", nullptr, true},
        {"yes", nullptr, true},
        {"False", nullptr, true},
        {"OFF", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + (c.marker ? c.marker : "-"));
        fs::remove_all(program);
        fs::create_directories(program);
        if (c.env)
            setenv("TK_PORTABLE", c.env, 1);
        else
            unsetenv("TK_PORTABLE");
        if (c.marker) {
            std::string m = c.marker;
            fs::path p = program / m.substr(m.find(':') + 1);
            if (m.rfind("file:", 0) == 0)
                writeFile(p, "");
            else
                fs::create_directories(p);
        }
        restart();
        const auto& layout = port::dataLayout();
        EXPECT_EQ(layout.portable, c.portable);
        EXPECT_EQ(layout.portableForced, c.portable && c.env && *c.env);
        if (c.portable) {
            EXPECT_EQ(layout.dataFolder, program / "portable");
            EXPECT_EQ(port::configDir(), program / "portable");
            EXPECT_EQ(port::cacheDir(), program / "portable");
            EXPECT_TRUE(fs::is_directory(program / "portable"));
            EXPECT_FALSE(fs::exists(program / "portable" / ".tk-write-test"));
        } else {
            EXPECT_EQ(port::configDir(), configFolder());
        }
        if (c.marker && std::string(c.marker) == "file:portable")
            EXPECT_TRUE(fs::is_regular_file(program / "portable")) << "a file named portable is left in place";
    }
}

TEST_F(DataDirsTest, LeftoversOfAnInterruptedMoveAreRemoved) {
    writeFile(program / "portable.tk-tmp" / "a" / "b.bin", "x");
    fs::create_directories(program / "portable.tk-old");
    port::dataLayout();
    EXPECT_FALSE(fs::exists(program / "portable.tk-tmp"));
    EXPECT_FALSE(fs::exists(program / "portable.tk-old"));
}

TEST_F(DataDirsTest, ReadOnlyProgramFolderKeepsTheSystemFolder) {
    // The child's HOME must be writable by it.
    chmod(tmp.path().c_str(), 0755);
    fs::create_directories(home);
    chown(home.c_str(), 65534, 65534);
    chmod(program.c_str(), 0555);

    // A portable folder that existed before (and cannot be written) stays.
    fs::path existing = tmp / "game2";
    fs::create_directories(existing / "portable");
    writeFile(existing / "portable.txt", "");
    chmod((existing / "portable").c_str(), 0555);
    chmod(existing.c_str(), 0555);

    // Root may write anywhere, so the read-only program folder is tried as an ordinary user.
    int rc = runAsOrdinaryUser([&] {
        setenv("TK_PORTABLE", "1", 1);
        port::testing::resetDataLayout();
        const auto& layout = port::dataLayout();
        if (layout.portable || !layout.portableRequested || !layout.portableForced)
            return 1;
        if (layout.notice.find("TK_PORTABLE=1") == std::string::npos || layout.notice.find(program.string()) == std::string::npos)
            return 2;
        if (fs::exists(program / "portable"))
            return 3;
        if (port::configDir() != configFolder())
            return 4;

        unsetenv("TK_PORTABLE");
        port::testing::setProgramFolder(existing);
        port::testing::resetDataLayout();
        const auto& second = port::dataLayout();
        if (second.portable || second.notice.find("portable.txt or a portable folder") == std::string::npos)
            return 5;
        if (!fs::is_directory(existing / "portable"))
            return 6;
        return 0;
    });
    chmod(program.c_str(), 0755);
    chmod(existing.c_str(), 0755);
    chmod((existing / "portable").c_str(), 0755);
    if (rc == kNoUserSwitch)
        GTEST_SKIP() << "running as root, which could not become an ordinary user to be refused";
    EXPECT_EQ(rc, 0);
}

// A settings or data folder that cannot be written is named at start, with what it keeps and what to
// do about it.
TEST_F(DataDirsTest, UnwritableFoldersAreNamed) {
    EXPECT_EQ(port::unwritableFolderNotice(), "");
    struct Case {
        const char* name;
        bool portable;
        fs::path locked; // made read-only
        fs::path named;  // the folder the notice names
        const char* said;
        const char* lost;   // what the game cannot keep there
        const char* remedy; // besides making it writable
    };
    const fs::path data = home / ".local/share" / kFolderName;
    const Case cases[] = {
        {"data folder", false, data, data, "The game's data folder ", "saves", "set XDG_DATA_HOME to a folder you own"},
        {"its parent, so the data folder cannot be made", false, home / ".local/share", data, "The game's data folder ",
         "saves", "set XDG_DATA_HOME to a folder you own"},
        {"settings folder", false, configFolder(), configFolder(), "The game's settings folder ", "its settings",
         "set XDG_CONFIG_HOME to a folder you own"},
        {"portable folder, which keeps both", true, program / "portable", program / "portable",
         "The game's settings folder ", "its settings or saves", "remove portable mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        if (c.portable) {
            // Writable when the layout is decided, as at a portable start; locked afterwards.
            setenv("TK_PORTABLE", "1", 1);
            restart();
            ASSERT_TRUE(port::dataLayout().portable);
        }
        fs::create_directories(c.locked);
        fs::permissions(c.locked, fs::perms::owner_read | fs::perms::owner_exec);
        std::string notice;
        {
            tktest::NoWriteOverride asOrdinaryUser; // root writes into read-only folders
            if (!c.portable) restart();
            notice = port::unwritableFolderNotice();
        }
        fs::permissions(c.locked, fs::perms::owner_all);
        unsetenv("TK_PORTABLE");
        EXPECT_EQ(notice, c.said + c.named.string() +
                              " cannot be written (Permission denied), so the game cannot be installed or keep " +
                              c.lost + ". Make it writable (or " + c.remedy + ") and start the game again.");
    }
}

// The folders TK_CARD_DIR and TK_CACHE_DIR name are made, with the folders above them, as the system
// folders are; one that cannot be made (a file in the way of it or above it, no permission) is said with
// what the player can do, and nothing is made in its place.
TEST_F(DataDirsTest, FoldersTheVariablesNameAreMadeOrSaid) {
    struct Variable {
        const char* name;
        std::string (*make)();
        const char* said; // the start of the text
        const char* lost; // what the game goes without
    };
    const Variable variables[] = {
        {"TK_CARD_DIR", port::makeCardFolder, "The folder TK_CARD_DIR names for the memory cards, ",
         ", so the game could not keep its saves there. Make that folder, or set TK_CARD_DIR to a folder you can "
         "write, and start the game again."},
        {"TK_CACHE_DIR", port::makeCacheFolder, "The folder TK_CACHE_DIR names for the game's caches, ",
         ", so the game runs without its pipeline and shader caches and may stutter while it makes them. Make "
         "that folder, or set TK_CACHE_DIR to a folder you can write."},
    };
    const fs::path file = tmp / "a file";
    writeFile(file, "not a folder");
    const fs::path locked = tmp / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // A drive that is not mounted: the link leads nowhere.
    const fs::path gone = tmp / "usb saves";
    const fs::path nowhere = tmp / "unmounted drive" / "saves";
    fs::create_symlink(nowhere, gone);
    struct Case {
        const char* name;
        std::string value; // of the variable
        std::string why;   // empty: made
    };
    const Case cases[] = {
        {"two levels that are not there", (tmp / "my saves" / "gc").string(), ""},
        {"there already", tmp.path().string(), ""},
        {"a file in the way", file.string(), "a file is in the way"},
        {"a file in the way above it", (file / "gc").string(), "a file is in the way"},
        {"no permission to make it", (locked / "gc").string(), "Permission denied"},
        {"a link to a place that is not there", gone.string(),
         "it is a link to a place that is not there, " + nowhere.string()},
        {"below a link to a place that is not there", (gone / "gc").string(),
         gone.string() + " is a link to a place that is not there, " + nowhere.string()},
    };
    for (const Variable& v : variables) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.name);
            setenv(v.name, c.value.c_str(), 1);
            std::string said;
            {
                tktest::NoWriteOverride asOrdinaryUser; // root makes folders in read-only ones
                said = v.make();
            }
            unsetenv(v.name);
            if (c.why.empty()) {
                EXPECT_EQ(said, "");
                EXPECT_TRUE(fs::is_directory(c.value));
                continue;
            }
            EXPECT_EQ(said, v.said + c.value + ", cannot be made (" + c.why + ")" + v.lost);
            EXPECT_FALSE(fs::is_directory(c.value));
        }
        // Unset or empty names no folder: nothing is made, nothing said.
        EXPECT_EQ(v.make(), "");
        setenv(v.name, "", 1);
        EXPECT_EQ(v.make(), "");
        unsetenv(v.name);
    }
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(readFile(file), "not a folder");
    EXPECT_TRUE(fs::is_empty(locked));
    EXPECT_FALSE(fs::exists(nowhere.parent_path())) << "a link is never followed to make its place";
}

// A relative folder would be made below whatever folder the game was started from (a desktop start and
// a terminal start would see different saves), and a leading ~ is no home folder outside a shell: such a
// value is refused as a folder that cannot be made is, and nothing is made. The caches and the texture
// packs then stay in their usual folders.
TEST_F(DataDirsTest, RelativeFoldersTheVariablesNameAreRefused) {
    const fs::path started = tmp / "started here";
    fs::create_directories(started);
    const fs::path before = fs::current_path();
    fs::current_path(started);
    const fs::path caches = home / ".cache" / kFolderName;
    const fs::path packs = home / ".local/share" / kFolderName / "texture_packs";
    for (const std::string value : {"saves/gc", "~/saves", "~"}) {
        SCOPED_TRACE(value);
        const std::string tilde = value.starts_with("~") ? "; a ~ is not read as the home folder there" : "";
        setenv("TK_CARD_DIR", value.c_str(), 1);
        EXPECT_EQ(port::makeCardFolder(),
                  "The folder TK_CARD_DIR names for the memory cards, " + value +
                      ", cannot be used (TK_CARD_DIR must name an absolute folder, one that starts with /" + tilde +
                      "), so the game could not keep its saves there. Set TK_CARD_DIR to an absolute folder you can "
                      "write, and start the game again.");
        unsetenv("TK_CARD_DIR");
        setenv("TK_CACHE_DIR", value.c_str(), 1);
        EXPECT_EQ(port::makeCacheFolder(),
                  "The folder TK_CACHE_DIR names for the game's caches, " + value +
                      ", cannot be used (TK_CACHE_DIR must name an absolute folder, one that starts with /" + tilde +
                      "), so the game keeps its pipeline and shader caches in the usual folder " + caches.string() +
                      ". Set TK_CACHE_DIR to an absolute folder you can write.");
        EXPECT_EQ(port::gpuCacheDir(), caches);
        unsetenv("TK_CACHE_DIR");
        setenv("TK_TEXPACK_DIR", value.c_str(), 1);
        EXPECT_EQ(port::texturePacksDirNotice(),
                  "The folder TK_TEXPACK_DIR names for the texture packs, " + value +
                      ", cannot be used (TK_TEXPACK_DIR must name an absolute folder, one that starts with /" + tilde +
                      "), so the game looks for its texture packs in the usual folder " + packs.string() +
                      ". Set TK_TEXPACK_DIR to an absolute folder.");
        EXPECT_EQ(port::texturePacksDir(), packs);
        unsetenv("TK_TEXPACK_DIR");
    }
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(started)) << "nothing may be made in the folder the game was started from";
    setenv("TK_CACHE_DIR", (tmp / "my caches").c_str(), 1);
    EXPECT_EQ(port::gpuCacheDir(), tmp / "my caches");
    unsetenv("TK_CACHE_DIR");
    EXPECT_EQ(port::gpuCacheDir(), caches);
    for (const std::string& value : {std::string(), (tmp / "my packs").string()}) {
        setenv("TK_TEXPACK_DIR", value.c_str(), 1);
        EXPECT_EQ(port::texturePacksDirNotice(), "") << value;
        EXPECT_EQ(port::texturePacksDir(), value.empty() ? packs : tmp / "my packs");
    }
    unsetenv("TK_TEXPACK_DIR");
    EXPECT_EQ(port::texturePacksDir(), packs);
    EXPECT_EQ(port::texturePacksDirNotice(), "");
}

// The memory card folders the running release uses are probed at start as the settings and data folders
// are: the folder TK_CARD_DIR names (made once by a run with sudo), slot A's card folder (another user's),
// the region folder it is to be made in, and slot B's card folder once it is there. The data folder itself
// is named by its own notice, and a card folder of another release is none of this run's.
TEST_F(DataDirsTest, UnwritableCardFoldersAreNamed) {
    unsetenv("TK_CACHE_DIR");
    const fs::path data = home / ".local/share" / kFolderName;
    const fs::path named = tmp / "cards";
    struct Case {
        const char* name;
        bool useNamed;      // TK_CARD_DIR names `named`
        int release;
        std::vector<fs::path> folders; // made, below the card folder
        fs::path locked;               // made read-only
        std::string said;              // empty: nothing
    };
    const std::string fromRelease = "), so the game cannot keep its saves. Make it writable (or set TK_CARD_DIR to a "
                                    "folder you own) and start the game again.";
    const std::vector<Case> cases = {
        {"all writable", false, 0, {"USA/Card A", "USA/Card B"}, {}, ""},
        {"the named folder", true, 0, {}, named,
         "The folder TK_CARD_DIR names for the memory cards, " + named.string() +
             ", cannot be written (Permission denied), so the game cannot keep its saves, controller files or "
             "window places there. Make it writable, or set TK_CARD_DIR to a folder you can write, and start the "
             "game again."},
        {"slot A's card folder", false, 0, {"USA/Card A"}, data / "USA/Card A",
         "The game's memory card folder " + (data / "USA/Card A").string() + " cannot be written (Permission denied" +
             fromRelease},
        {"slot A's card folder in the named folder", true, 0, {"USA/Card A"}, named / "USA/Card A",
         "The game's memory card folder " + (named / "USA/Card A").string() + " cannot be written (Permission denied" +
             fromRelease},
        {"the region folder slot A's card is to be made in", false, 0, {"USA"}, data / "USA",
         "The game's memory card folder " + (data / "USA/Card A").string() + " cannot be made (Permission denied), "
             "so the game cannot keep its saves. Make " + (data / "USA").string() +
             " writable (or set TK_CARD_DIR to a folder you own) and start the game again."},
        {"slot B's card folder", false, 0, {"USA/Card A", "USA/Card B"}, data / "USA/Card B",
         "The game's memory card folder " + (data / "USA/Card B").string() + " cannot be written (Permission denied" +
             fromRelease},
        {"the European release's card folder", false, 1, {"EUR/Card A"}, data / "EUR/Card A",
         "The game's memory card folder " + (data / "EUR/Card A").string() + " cannot be written (Permission denied" +
             fromRelease},
        {"another release's card folder", false, 2, {"USA/Card A"}, data / "USA/Card A", ""},
        {"the data folder, which its own notice names", false, 0, {}, data, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::remove_all(named);
        if (c.useNamed)
            setenv("TK_CARD_DIR", named.c_str(), 1);
        restart();
        const fs::path base = c.useNamed ? named : port::dataDir();
        fs::create_directories(base);
        for (const fs::path& f : c.folders)
            fs::create_directories(base / f);
        if (!c.locked.empty())
            fs::permissions(c.locked, fs::perms::owner_read | fs::perms::owner_exec);
        std::string notice;
        {
            tktest::NoWriteOverride asOrdinaryUser; // root writes into read-only folders
            notice = port::unwritableCardFolderNotice(c.release);
        }
        if (!c.locked.empty())
            fs::permissions(c.locked, fs::perms::owner_all);
        unsetenv("TK_CARD_DIR");
        EXPECT_EQ(notice, c.said);
    }
    // A file at slot A's card folder is said as such.
    fs::remove_all(home);
    restart();
    writeFile(port::dataDir() / "USA" / "Card A", "not a card");
    EXPECT_EQ(port::unwritableCardFolderNotice(0),
              "The game's memory card folder " + (data / "USA/Card A").string() +
                  " cannot be written (a file is in the way" + fromRelease);
}

// Gives the folder and all it holds to `owner` (links themselves, never what they lead to); false when a
// change failed.
bool giveAll(const fs::path& top, uid_t owner) {
    bool all = lchown(top.c_str(), owner, owner) == 0;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        all = lchown(entry.path().c_str(), owner, owner) == 0 && all;
    return all;
}

// What `notice` says as the account `player` finds it, from a child that has become that account (root
// only; the account running when `player` is it); "no switch to the player's account" when it could not.
// The child's standard error is no terminal, whatever the test's is.
std::string asAccount(uid_t player, const std::function<std::string()>& notice) {
    const tktest::ChildRun run = tktest::runInChild(
        [&](const tktest::ChildWrite& write) {
            if (const int null = open("/dev/null", O_WRONLY); null < 0 || dup2(null, STDERR_FILENO) < 0)
                return write("no null device");
            if (player != geteuid() && (setgid(player) != 0 || setuid(player) != 0))
                return write("no switch to the player's account");
            write("notice:" + notice());
        },
        60);
    EXPECT_EQ(run.stopped, "");
    return run.output;
}

// The command a notice gives, the line of its own that begins with "sudo ".
std::string commandOf(const std::string& notice) {
    const size_t at = notice.find("\nsudo ");
    if (at == std::string::npos) return {};
    return notice.substr(at + 1, notice.find('\n', at + 1) - at - 1);
}

// Runs the command a notice gives as root, as sudo would.
void runTheCommandItGives(const std::string& notice) {
    const std::string command = commandOf(notice);
    ASSERT_TRUE(command.starts_with("sudo chown -R ")) << notice;
    const tktest::ProgramResult ran = tktest::runProgram({"/bin/sh", "-c", command.substr(5)});
    EXPECT_EQ(ran.exitCode, 0) << command << "\n" << ran.output;
}

// What a start of the game with sudo leaves (sudo -E keeps HOME): card folders that are root's, mode 750,
// holding the save. The notice says whose the folder is, not to make it writable, and gives the command
// that takes back the game's data folder whole, the save in it; that command, run as given, does, and the
// next start says nothing. The player here is an ordinary account (nobody); a folder of an account that
// is not root is said the same way.
TEST_F(DataDirsTest, ACardFolderAnotherAccountOwnsIsSaidWithWhoseItIsAndHowToTakeItBack) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make folders of another account for an ordinary one to meet";
    const uid_t player = 65534;
    const passwd* daemon = getpwuid(1);
    ASSERT_NE(daemon, nullptr) << "no account 1 in the user database";
    const std::string daemonName = daemon->pw_name;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const fs::path data = home / ".local/share" / kFolderName;
    // The card folder's notice, as the player's account finds it.
    const auto noticeOfPlayer = [&] { return asAccount(player, [&] { return port::unwritableCardFolderNotice(0); }); };
    const std::string sudo = " (a start of the game with sudo makes its folders root's)";
    const std::string take = ". Give it back to yourself by running this in a terminal, and start the game again:\n\n"
                             "sudo chown -R nobody: \"" + data.string() + "\"";
    struct Folder {
        fs::path path;
        uid_t owner;
    };
    struct Case {
        const char* name;
        std::vector<Folder> folders; // made in order, mode 750, after the data folder (the player's)
        std::string said;
    };
    const std::vector<Case> cases = {
        {"USA and Card A root's, as a start with sudo makes them", {{data / "USA", 0}, {data / "USA/Card A", 0}},
         "The game's memory card folder " + (data / "USA/Card A").string() + " cannot be used: " +
             (data / "USA").string() + " belongs to root, not to you (nobody), so the game cannot keep its saves there" +
             sudo + take},
        {"Card A alone root's", {{data / "USA", player}, {data / "USA/Card A", 0}},
         "The game's memory card folder " + (data / "USA/Card A").string() +
             " belongs to root, not to you (nobody), so the game cannot keep its saves there" + sudo + take},
        {"Card A another account's", {{data / "USA", player}, {data / "USA/Card A", 1}},
         "The game's memory card folder " + (data / "USA/Card A").string() + " belongs to the account " + daemonName +
             ", not to you (nobody), so the game cannot keep its saves there" + take},
    };
    const fs::path save = data / "USA/Card A/01-GTKE-save.gci";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home);
        restart();
        ASSERT_EQ(port::dataDir(), data);
        ASSERT_TRUE(giveAll(home, player));
        for (const Folder& f : c.folders) {
            fs::create_directories(f.path);
            ASSERT_EQ(chown(f.path.c_str(), f.owner, f.owner), 0);
        }
        writeFile(save, "the player's save");
        for (const Folder& f : c.folders)
            ASSERT_EQ(chmod(f.path.c_str(), 0750), 0);
        const std::string notice = noticeOfPlayer();
        if (notice == "no switch to the player's account")
            GTEST_SKIP() << "root could not become the player's account";
        EXPECT_EQ(notice, "notice:" + c.said);

        // The command as given, run by root as sudo would: the folder and the save are the player's again.
        runTheCommandItGives(notice);
        EXPECT_EQ(noticeOfPlayer(), "notice:");
        struct stat st{};
        ASSERT_EQ(::stat(save.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, player);
        EXPECT_EQ(readFile(save), "the player's save");
    }
}

// The settings and data folders a start with sudo left to root are said the same way: whose they are and
// the command that gives them back, where the advice to make them writable was no help to the player.
TEST_F(DataDirsTest, ASystemFolderAnotherAccountOwnsIsSaidWithWhoseItIsAndHowToTakeItBack) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make folders of another account for an ordinary one to meet";
    const uid_t player = 65534;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const fs::path config = home / ".config" / kFolderName;
    const fs::path data = home / ".local/share" / kFolderName;
    const auto noticeOfPlayer = [&] { return asAccount(player, [] { return port::unwritableFolderNotice(); }); };
    const std::string take = " (a start of the game with sudo makes its folders root's). Give it back to yourself by "
                             "running this in a terminal, and start the game again:\n\nsudo chown -R nobody: ";
    struct Case {
        const char* name;
        fs::path rootsFolder; // made root's, mode 750 (a folder sudo made with the player's HOME)
        fs::path file;        // kept in it, or in the folder below it
        std::string said;
    };
    const std::vector<Case> cases = {
        {"the settings folder", config, config / "settings.ini",
         "The game's settings folder " + config.string() +
             " belongs to root, not to you (nobody), so the game cannot be installed or keep its settings" + take +
             "\"" + config.string() + "\""},
        {"~/.config above it", home / ".config", config / "settings.ini",
         "The game's settings folder " + config.string() + " cannot be used: " + (home / ".config").string() +
             " belongs to root, not to you (nobody), so the game cannot be installed or keep its settings" + take +
             (home / ".config").string()},
        {"the data folder", data, data / "USA/Card A/01-GTKE-save.gci",
         "The game's data folder " + data.string() +
             " belongs to root, not to you (nobody), so the game cannot be installed or keep saves" + take + "\"" +
             data.string() + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(config);
        fs::create_directories(data);
        ASSERT_TRUE(giveAll(home, player));
        fs::create_directories(c.file.parent_path());
        writeFile(c.file, "the player's file");
        ASSERT_TRUE(giveAll(c.rootsFolder, 0));
        ASSERT_EQ(chmod(c.rootsFolder.c_str(), 0750), 0);
        restart();
        const std::string notice = noticeOfPlayer();
        if (notice == "no switch to the player's account")
            GTEST_SKIP() << "root could not become the player's account";
        EXPECT_EQ(notice, "notice:" + c.said);

        // The command as given, run by root as sudo would: the next start finds nothing to say.
        runTheCommandItGives(notice);
        EXPECT_EQ(noticeOfPlayer(), "notice:");
        EXPECT_EQ(readFile(c.file), "the player's file");
    }
}

// The paths the command of a notice names, each as the shell reads its word.
std::vector<std::string> pathsOfTheCommand(const std::string& notice) {
    const std::string lead = "sudo chown -R nobody: ";
    const std::string command = commandOf(notice);
    if (!command.starts_with(lead)) return {};
    const tktest::ProgramResult said =
        tktest::runProgram({"/bin/sh", "-c", "printf '%s\\n' " + command.substr(lead.size())});
    std::vector<std::string> paths;
    for (size_t from = 0, end; (end = said.output.find('\n', from)) != std::string::npos; from = end + 1)
        paths.push_back(said.output.substr(from, end - from));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The end of a notice that gives the command: "Give it back to yourself …" and the command's line.
std::string giveBack(bool one, const std::vector<std::string>& words) {
    std::string text = std::string(" Give ") + (one ? "it" : "them") +
                       " back to yourself by running this in a terminal, and start the game again:\n\nsudo chown -R "
                       "nobody:";
    for (const std::string& word : words) text += " " + word;
    return text;
}

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

const std::string kCaching = "pipeline and shader caches (it runs without them and may stutter while it makes them) "
                             "or crash journal (crash recovery is off)";
const std::string kSudo = " (a start of the game with sudo makes its folders and files root's).";

// What a start with sudo leaves beside the card folder, as the next start of the player's finds it: the
// cache folder with the databases and the crash journal, ~/.cache made for it, imgui.ini, settings.ini,
// install.ini and the logs in the player's own folders, the portable folder's files, and the game's files in
// the folders the variables name. The notice names the game's folders that hold them, says what the game
// cannot keep there (only that: the previous run's log keeps nothing, and a few files of the portable folder
// are not all it keeps), and gives one short command that gives those folders back whole; that command, run
// as given, does, and the next start says nothing. What is not the game's in a named folder, what the player
// may change and links stay as they are.
TEST_F(DataDirsTest, WhatAStartWithSudoLeavesIsSaidWithOneCommandThatGivesItAllBack) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make files of another account for an ordinary one to meet";
    const uid_t player = 65534;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const fs::path config = configFolder();
    const fs::path data = home / ".local/share" / kFolderName;
    const fs::path cache = home / ".cache" / kFolderName;
    const fs::path portable = program / "portable";
    const fs::path cards = tmp / "cards $HOME";
    const fs::path caches = tmp / "caches 'n' more";
    struct Made {
        fs::path path;
        bool folder;
        mode_t mode;
        uid_t owner = 0;
    };
    struct Case {
        const char* name;
        std::vector<Made> made; // in order, after the player's folders
        std::string said;
        std::vector<fs::path> kept; // root's still after the command: not the game's
        bool namedFolders = false;  // TK_CARD_DIR and TK_CACHE_DIR name `cards` and `caches`
        bool inPortable = false;    // a portable folder beside the program
    };
    std::vector<Made> saves;
    for (int i = 0; i < 6; ++i)
        saves.push_back({data / "USA/Card A" / ("0" + std::to_string(i) + "-GTKE-save.gci"), false, 0644});
    const std::vector<Case> cases = {
        {"the cache folder with its databases and journal",
         {{cache, true, 0755}, {cache / "pipeline_cache.db", false, 0644}, {cache / "dawn_cache.db", false, 0644},
          {cache / "pipeline_cache.journal", false, 0644}},
         "The folder " + cache.string() + " belongs to root, not to you (nobody), so the game cannot keep its " +
             kCaching + " there" + kSudo + giveBack(true, {quoted(cache)}), {}},
        {"~/.cache made by root, the cache folder in it",
         {{home / ".cache", true, 0755}, {cache, true, 0755}, {cache / "pipeline_cache.journal", false, 0644}},
         "The folder " + (home / ".cache").string() + " belongs to root, not to you (nobody), so the game cannot keep "
             "its " + kCaching + " there" + kSudo + giveBack(true, {(home / ".cache").string()}), {}},
        {"imgui.ini in the player's data folder", {{data / "imgui.ini", false, 0644}},
         "The game's files in " + data.string() + " belong to root, not to you (nobody), so the game cannot keep its "
             "window places there" + kSudo + giveBack(false, {quoted(data)}), {}},
        {"all of what a start with sudo leaves",
         {{home / ".cache", true, 0755}, {cache, true, 0755}, {cache / "dawn_cache.db", false, 0644},
          {config / "settings.ini", false, 0644}, {config / "install.ini", false, 0644},
          {config / "last_run.log", false, 0644}, {data / "USA", true, 0750}, {data / "USA/Card A", true, 0750},
          {data / "USA/Card A/01-GTKE-save.gci", false, 0644}, {data / "imgui.ini", false, 0644}},
         "The folder " + (home / ".cache").string() + " and the game's files in " + config.string() + " and " +
             data.string() + " belong to root, not to you (nobody), so the game cannot keep its settings, run logs, "
             "game data, saves, window places, " + kCaching + " there" + kSudo +
             giveBack(false, {quoted(config), quoted(data), (home / ".cache").string()}), {}},
        {"the game's files in the folders the variables name, not the player's others",
         {{cards / "imgui.ini", false, 0644}, {cards / "holiday.jpg", false, 0644},
          {caches / "pipeline_cache.db", false, 0644}, {caches / "notes.txt", false, 0644}},
         "The files " + (cards / "imgui.ini").string() + " and " + (caches / "pipeline_cache.db").string() +
             " belong to root, not to you (nobody), so the game cannot keep its window places or pipeline and shader "
             "caches (it runs without them and may stutter while it makes them) there" + kSudo +
             giveBack(false, {"'" + (cards / "imgui.ini").string() + "'", quoted(caches / "pipeline_cache.db")}),
         {cards / "holiday.jpg", caches / "notes.txt"}, true},
        {"many saves in the player's card folder", saves,
         "The game's files in " + data.string() + " belong to root, not to you (nobody), so the game cannot keep its "
             "saves there" + kSudo + giveBack(false, {quoted(data)}), {}},
        {"the previous run's log alone, which keeps nothing", {{config / "previous_run.log", false, 0600}},
         "The game's files in " + config.string() + " belong to root, not to you (nobody)" + kSudo +
             giveBack(false, {quoted(config)}), {}},
        {"a few files of the portable folder",
         {{portable / "settings.ini", false, 0644}, {portable / "last_run.log", false, 0644},
          {portable / "previous_run.log", false, 0644}, {portable / "imgui.ini", false, 0644},
          {portable / "pipeline_cache.db", false, 0644}},
         "The game's files in " + portable.string() + " belong to root, not to you (nobody), so the game cannot keep "
             "its settings, run logs, window places or pipeline and shader caches (it runs without them and may "
             "stutter while it makes them) there" + kSudo + giveBack(false, {portable.string()}),
         {}, false, true},
        {"what the player may change, and links",
         {{data / "shared.txt", false, 0666}, {data / "shared", true, 0777}, {data / "shared/inside.txt", false, 0666}},
         "", {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::remove_all(cards);
        fs::remove_all(caches);
        fs::remove_all(portable);
        for (const fs::path& f : {config, data, data / "USA/Card A", cache, cards, caches})
            fs::create_directories(f);
        if (c.inPortable) fs::create_directories(portable);
        for (const fs::path& top : {home, cards, caches, portable}) {
            if (!fs::exists(top)) continue;
            ASSERT_TRUE(giveAll(top, player));
        }
        for (const Made& m : c.made) {
            if (m.folder)
                fs::create_directories(m.path);
            else
                writeFile(m.path, "the player's " + m.path.filename().string());
            ASSERT_EQ(chown(m.path.c_str(), m.owner, m.owner), 0);
        }
        for (const Made& m : c.made)
            ASSERT_EQ(chmod(m.path.c_str(), m.mode), 0);
        if (c.said.empty()) {
            fs::create_symlink("/etc/passwd", data / "link");
            ASSERT_EQ(lchown((data / "link").c_str(), 0, 0), 0);
        }
        if (c.namedFolders) {
            setenv("TK_CARD_DIR", cards.c_str(), 1);
            setenv("TK_CACHE_DIR", caches.c_str(), 1);
        }
        restart();
        const auto noticeOfPlayer = [&] { return asAccount(player, [] { return port::otherAccountsNotice(); }); };
        const std::string notice = noticeOfPlayer();
        if (notice == "no switch to the player's account")
            GTEST_SKIP() << "root could not become the player's account";
        EXPECT_EQ(notice, "notice:" + c.said);
        if (std::string(c.name) == "all of what a start with sudo leaves") {
            // The card folder's own notice gives the same one command.
            const std::string cardNotice = asAccount(player, [] { return port::unwritableCardFolderNotice(0); });
            EXPECT_NE(cardNotice.find("The game's memory card folder " + (data / "USA/Card A").string() +
                                      " cannot be used: " + (data / "USA").string() + " belongs to root"),
                      std::string::npos)
                << cardNotice;
            EXPECT_NE(cardNotice.find(". Give it back to yourself, with the game's other folders and files that are "
                                      "not yours (the folder " + (home / ".cache").string() + " and the game's files "
                                      "in " + config.string() + "), by running this in a terminal"),
                      std::string::npos)
                << cardNotice;
            EXPECT_EQ(pathsOfTheCommand(cardNotice), pathsOfTheCommand(notice)) << cardNotice;
        }
        if (!c.said.empty()) {
            runTheCommandItGives(notice);
            EXPECT_EQ(noticeOfPlayer(), "notice:");
        }
        unsetenv("TK_CARD_DIR");
        unsetenv("TK_CACHE_DIR");
        for (const Made& m : c.made) {
            struct stat st{};
            ASSERT_EQ(::lstat(m.path.c_str(), &st), 0) << m.path;
            const bool kept = c.said.empty() || std::find(c.kept.begin(), c.kept.end(), m.path) != c.kept.end();
            EXPECT_EQ(st.st_uid, kept ? 0u : player) << m.path;
            if (!m.folder) EXPECT_EQ(readFile(m.path), "the player's " + m.path.filename().string()) << m.path;
        }
    }
    fs::remove_all(portable);
}

// The paths of the metadata calls the look makes, in order (setOtherAccountsLookWatch).
std::vector<fs::path>& lookedAt() {
    static std::vector<fs::path> paths;
    return paths;
}
void watchTheLook(const fs::path& path) { lookedAt().push_back(path); }

bool lookedInto(const fs::path& folder) {
    return std::any_of(lookedAt().begin(), lookedAt().end(), [&](const fs::path& p) {
        return p.parent_path() == folder || p.string().starts_with(folder.string() + "/");
    });
}

// The look at start runs on the main thread before the window opens, one metadata call per entry it looks
// at (a millisecond each on a slow home): what the player makes in the game's folders (screenshots, dumps,
// installed packs, folders of their own) is many files that a start with sudo does not change, and the look
// goes into none of them, so that their count costs the start nothing.
TEST_F(DataDirsTest, TheLookGoesIntoNoFolderOfThePlayersMaking) {
    const fs::path data = port::dataDir();
    const fs::path cache = port::cacheDir();
    const std::vector<fs::path> players = {data / "screenshots", data / "texture_packs/a pack",
                                           data / "texture_dump/GTKE01", data / "my own things",
                                           cache / "texture_dumps"};
    for (const fs::path& f : players) fs::create_directories(f);
    writeFile(data / "USA/Card A/01-GTKE-save.gci", "a save");
    writeFile(cache / "pipeline_cache.db", "a database");
    // The look's notice (nothing of another account's is there), what it logged, and its metadata calls.
    const auto look = [] {
        lookedAt().clear();
        port::testing::setOtherAccountsLookWatch(watchTheLook);
        tktest::captureStdout();
        const std::string notice = port::otherAccountsNotice();
        const std::string logged = tktest::capturedStdout();
        port::testing::setOtherAccountsLookWatch(nullptr);
        return std::tuple{notice, logged, lookedAt().size()};
    };
    const auto [notice, logged, calls] = look();
    EXPECT_EQ(notice + logged, "");
    EXPECT_TRUE(lookedInto(data / "USA/Card A")) << "the saves are looked at";
    for (const fs::path& f : players)
        for (int i = 0; i < (f.filename() == "screenshots" ? 2000 : 300); ++i)
            writeFile(f / ("file-" + std::to_string(i) + ".png"), "x");
    const auto [noticeAfter, loggedAfter, callsAfter] = look();
    EXPECT_EQ(callsAfter, calls) << "the files the player made cost the look nothing";
    EXPECT_EQ(noticeAfter + loggedAfter, "") << "nor do they bring the look to its bound";
    for (const fs::path& f : players) EXPECT_FALSE(lookedInto(f)) << f;
}

// The look ends at its bound however many files the game's folders hold, and before it looks into any of
// them it has looked at each folder of the game's, the way down to it and the game's own files there: a bound
// reached in the data folder's saves leaves the cache folder seen. Where the bound stopped it, the notice says
// so, and its command gives the game's folders back whole, what the look did not reach too.
TEST_F(DataDirsTest, TheLookSeesEachFolderOfTheGamesBeforeWhatTheyHoldAndSaysWhereItsBoundStoppedIt) {
    const fs::path config = port::configDir();
    const fs::path data = port::dataDir();
    const fs::path cache = port::cacheDir();
    for (int i = 0; i < 12; ++i) {
        writeFile(data / "game/GTKE01" / ("part-" + std::to_string(i)), "x");
        writeFile(data / "USA/Card A" / ("0" + std::to_string(i) + "-GTKE-save.gci"), "x");
    }
    writeFile(cache / "pipeline_cache.journal", "journal");
    port::testing::setOtherAccountsLookBound(5);
    lookedAt().clear();
    port::testing::setOtherAccountsLookWatch(watchTheLook);
    tktest::captureStdout();
    EXPECT_EQ(port::otherAccountsNotice(), "");
    const std::string out = tktest::capturedStdout();
    port::testing::setOtherAccountsLookWatch(nullptr);
    EXPECT_EQ(out, "[data] the look for the game's files another account owns stopped after 5 entries; what it found "
                   "is said\n");
    for (const fs::path& p : {config, data, cache, cache / "pipeline_cache.journal"})
        EXPECT_NE(std::find(lookedAt().begin(), lookedAt().end(), p), lookedAt().end()) << p;
    EXPECT_FALSE(lookedInto(data / "USA/Card A") && lookedInto(data / "game/GTKE01")) << "the bound stops the look";

    if (geteuid() != 0) {
        port::testing::setOtherAccountsLookBound(0);
        GTEST_SKIP() << "only root can make a cache folder of another account for an ordinary one to meet";
    }
    const uid_t player = 65534;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_TRUE(giveAll(home, player));
    ASSERT_EQ(chown(cache.c_str(), 0, 0), 0);
    ASSERT_EQ(chown((cache / "pipeline_cache.journal").c_str(), 0, 0), 0);
    const std::string notice = asAccount(player, [] { return port::otherAccountsNotice(); });
    port::testing::setOtherAccountsLookBound(0);
    if (notice == "no switch to the player's account") GTEST_SKIP() << "root could not become the player's account";
    EXPECT_EQ(notice, "notice:The folder " + cache.string() + " belongs to root, not to you (nobody), so the game "
                      "cannot keep its " + kCaching + " there" + kSudo + " The look through the game's folders "
                      "stopped after 5 entries, so more of what they hold may not be yours: the command gives back "
                      "the game's folders whole." + giveBack(true, {quoted(config), quoted(data), quoted(cache)}));
    runTheCommandItGives(notice);
    EXPECT_EQ(asAccount(player, [] { return port::otherAccountsNotice(); }), "notice:");
}

// The box's text cannot be copied: the notice says where the same command can be, the run log the start
// has opened and the terminal the game was started from, each only where it is.
TEST_F(DataDirsTest, TheNoticeSaysWhereItsCommandCanBeCopiedFrom) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make files of another account for an ordinary one to meet";
    const uid_t player = 65534;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const fs::path data = port::dataDir();
    const fs::path log = configFolder() / "last_run.log";
    ASSERT_TRUE(giveAll(home, player));
    writeFile(data / "imgui.ini", "[Window][Debug##Default]\n");
    const std::string said = "The game's files in " + data.string() + " belong to root, not to you (nobody), so the "
                             "game cannot keep its window places there" + kSudo + giveBack(false, {quoted(data)});
    struct Case {
        const char* name;
        bool runLog, terminal;
        std::string note;
    };
    const Case cases[] = {
        {"neither", false, false, ""},
        {"the run log", true, false, "\n\nThe same command is in " + log.string() + ", to be copied from there."},
        {"a terminal", false, true, "\n\nThe same command is on the terminal the game was started from, to be copied "
                                    "from there."},
        {"both", true, true, "\n\nThe same command is on the terminal the game was started from and in " +
                                 log.string() + ", to be copied from there."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        const std::string notice = asAccount(player, [&] {
            if (c.runLog) port::setupRunLogs();
            if (c.terminal) {
                const int pty = posix_openpt(O_RDWR | O_NOCTTY);
                const int slave = pty < 0 || grantpt(pty) != 0 || unlockpt(pty) != 0
                                      ? -1
                                      : open(ptsname(pty), O_RDWR | O_NOCTTY);
                if (slave < 0 || dup2(slave, STDERR_FILENO) < 0) return std::string("no terminal");
            }
            return port::otherAccountsNotice();
        });
        if (notice == "no switch to the player's account") GTEST_SKIP() << "root could not become the player's account";
        EXPECT_EQ(notice, "notice:" + said + c.note);
    }
}

// A folder TK_CACHE_DIR or TK_CARD_DIR names is the player's choice, not a folder the game made: one that
// is another account's (a system folder, with no start with sudo at all) is said as what it is, with the
// advice to name another, never as the game's folder left by a sudo start, and no command takes it.
TEST_F(DataDirsTest, AFolderAVariableNamesThatIsAnotherAccountsIsNoFolderOfTheGames) {
    const fs::path caches = "/var/cache";
    const fs::path cards = "/srv";
    const bool asRoot = geteuid() == 0;
    const uid_t player = asRoot ? 65534 : geteuid();
    for (const fs::path& f : {caches, cards}) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        ASSERT_EQ(st.st_uid, 0u) << f;
        ASSERT_EQ(st.st_mode & 0022, 0u) << f << " is writable by other accounts";
    }
    if (asRoot) {
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        port::dataDir(), port::cacheDir(), port::configDir();
        ASSERT_TRUE(giveAll(home, player));
    }
    const passwd* entry = getpwuid(player);
    const std::string me = entry ? entry->pw_name : std::to_string(player);
    setenv("TK_CACHE_DIR", caches.c_str(), 1);
    setenv("TK_CARD_DIR", cards.c_str(), 1);
    restart();
    const std::string start = asAccount(player, [] { return port::otherAccountsNotice(); });
    const std::string card = asAccount(player, [] { return port::unwritableCardFolderNotice(0); });
    unsetenv("TK_CACHE_DIR");
    unsetenv("TK_CARD_DIR");
    if (start == "no switch to the player's account") GTEST_SKIP() << "root could not become the player's account";
    EXPECT_EQ(start, "notice:The folder TK_CARD_DIR names for the memory cards, /srv, belongs to root, not to you (" +
                         me + "), so the game cannot keep its saves, window places or controller files there. Set "
                         "TK_CARD_DIR to a folder you own, and start the game again.\n\nThe folder TK_CACHE_DIR names "
                         "for the game's caches, /var/cache, belongs to root, not to you (" + me + "), so the game "
                         "cannot keep its " + kCaching + " there. Set TK_CACHE_DIR to a folder you own, and start the "
                         "game again.");
    EXPECT_EQ(card, "notice:The folder TK_CARD_DIR names for the memory cards, /srv, belongs to root, not to you (" +
                        me + "), so the game cannot keep its saves, controller files or window places there. Set "
                        "TK_CARD_DIR to a folder you own, and start the game again.");
}

// A settings save that fails while the settings folder (or an unreadable settings.ini) is another
// account's does not promise the next save: it says whose it is and gives the start's one command; once
// that command has run, the save works.
TEST_F(DataDirsTest, AFailedSaveInAFolderOfAnotherAccountsSaysNoSaveKeepsTheChanges) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make folders of another account for an ordinary one to meet";
    const uid_t player = 65534;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const fs::path config = configFolder();
    const fs::path data = home / ".local/share" / kFolderName;
    const fs::path ini = config / "settings.ini";
    struct Case {
        const char* name;
        fs::path theirs; // made root's, mode 0600 for a file
        std::string why;
    };
    const Case cases[] = {
        {"the settings folder", config, "Permission denied"},
        {"an unreadable settings.ini", ini, "it could not be read at start and is left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(config);
        fs::create_directories(data);
        writeFile(ini, "[video]\n");
        writeFile(data / "imgui.ini", "[Window][Debug##Default]\n");
        ASSERT_TRUE(giveAll(home, player));
        for (const fs::path& p : {c.theirs, data / "imgui.ini"}) ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
        if (c.theirs == ini) ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
        restart();
        const auto saveOfPlayer = [&] {
            return asAccount(player, [] {
                port::testing::forgetSettingsFile();
                tktest::captureStdout();
                port::loadSettings();
                const std::string start = port::otherAccountsNotice();
                const bool saved = port::saveMenuSettings();
                tktest::capturedStdout();
                return (saved ? "saved\n" : "not saved\n") + commandOf(start) + "\n" + port::lastSaveFailure();
            });
        };
        const std::string save = saveOfPlayer();
        if (save == "no switch to the player's account") GTEST_SKIP() << "root could not become the player's account";
        const std::string command = "sudo chown -R nobody: " + quoted(config) + " " + quoted(data);
        EXPECT_EQ(save, "notice:not saved\n" + command + "\nSettings could not be saved to " + ini.string() + " (" +
                            c.why + "). Your changes stay in effect, but no save can keep them while " +
                            c.theirs.string() + " belongs to root, not to you (nobody): run " + command +
                            " in a terminal, and they are saved when the menu closes next.");
        runTheCommandItGives("\n" + command);
        EXPECT_EQ(saveOfPlayer(), "notice:saved\n\n");
    }
}

// The folders the menu shows, each with the variable that named it: the system folders (by their XDG
// variables where those are set), the saves and caches where TK_CARD_DIR and TK_CACHE_DIR put them, and
// the portable folder for all a variable does not name.
TEST_F(DataDirsTest, TheFoldersInUseSayWhichVariableNamedThem) {
    using Folders = std::vector<std::tuple<std::string, fs::path, std::string>>;
    const auto inUse = [] {
        Folders out;
        for (const port::FolderInUse& f : port::foldersInUse()) out.emplace_back(f.kept, f.folder, f.variable);
        return out;
    };
    const char* settingsKept = "Settings and run logs";
    const char* dataKept = "Game module and disc checks";
    const char* savesKept = "Saves, controller files and window places";
    const char* packsKept = "Texture packs";
    const char* cachesKept = "Pipeline and shader caches";
    const fs::path data = home / ".local/share" / kFolderName;
    unsetenv("TK_CACHE_DIR");
    EXPECT_EQ(inUse(), (Folders{{settingsKept, configFolder(), ""},
                                {dataKept, data, ""},
                                {savesKept, data, ""},
                                {packsKept, data / "texture_packs", ""},
                                {cachesKept, home / ".cache" / kFolderName, ""}}));

    setenv("XDG_CONFIG_HOME", (tmp / "xdg config").c_str(), 1);
    setenv("TK_CARD_DIR", (tmp / "cards").c_str(), 1);
    setenv("TK_TEXPACK_DIR", (tmp / "packs").c_str(), 1);
    setenv("TK_CACHE_DIR", (tmp / "caches").c_str(), 1);
    restart();
    EXPECT_EQ(inUse(), (Folders{{settingsKept, tmp / "xdg config" / kFolderName, "XDG_CONFIG_HOME"},
                                {dataKept, data, ""},
                                {savesKept, tmp / "cards", "TK_CARD_DIR"},
                                {packsKept, tmp / "packs", "TK_TEXPACK_DIR"},
                                {cachesKept, tmp / "caches", "TK_CACHE_DIR"}}));

    // A relative packs folder is not used: the packs stay in the data folder, which no variable named.
    setenv("TK_PORTABLE", "1", 1);
    setenv("TK_TEXPACK_DIR", "~/packs", 1);
    unsetenv("TK_CARD_DIR");
    restart();
    const fs::path portable = program / "portable";
    EXPECT_EQ(inUse(), (Folders{{settingsKept, portable, ""},
                                {dataKept, portable, ""},
                                {savesKept, portable, ""},
                                {packsKept, portable / "texture_packs", ""},
                                {cachesKept, tmp / "caches", "TK_CACHE_DIR"}}));
    unsetenv("TK_PORTABLE");
    unsetenv("TK_TEXPACK_DIR");
    unsetenv("TK_CACHE_DIR");
    unsetenv("XDG_CONFIG_HOME");
}

// The name of the probe that canWriteFolder makes in the folder, as the kernel reports the folder's new
// entries; empty when none was seen.
std::string probeNameOfOneCall(const fs::path& folder) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) {
        if (watch >= 0) close(watch);
        return {};
    }
    EXPECT_TRUE(port::canWriteFolder(folder));
    std::string name;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; name.empty() && (n = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if (e->len > 0 && std::string(e->name).starts_with(port::kWriteProbePrefix)) name = e->name;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    return name;
}

// Whatever a player put at the probe's old name, or at the very name the next probe takes, is no reason to
// call the folder unwritable, and is left as it was: a folder, a pipe, a link to a file kept elsewhere (once
// truncated to the probe's one byte) and a file of the player's. The next name is learned from the probe
// before it: the serial at its end counts up by one a name.
TEST_F(DataDirsTest, TheWriteProbeIsAFileOfItsOwn) {
    const fs::path settings = port::configDir();
    const fs::path kept = tmp / "kept.txt";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& at) { fs::create_directories(at / "inside"); }},
        {"a named pipe", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
        {"a link to a file elsewhere", [&](const fs::path& at) { fs::create_symlink(kept, at); }},
        {"a file of the player's", [](const fs::path& at) { writeFile(at, "the player's notes"); }},
    };
    for (const Case& c : cases) {
        for (const bool next : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (next ? " at the next probe's name" : " at the old name"));
            writeFile(kept, "the player's settings");
            fs::path at = settings / ".tk-write-test";
            if (next) {
                const std::string last = probeNameOfOneCall(settings);
                const size_t dash = last.rfind('-');
                ASSERT_NE(dash, std::string::npos) << "no probe was seen in " << settings;
                at = settings / (last.substr(0, dash + 1) + std::to_string(std::stoul(last.substr(dash + 1)) + 1));
            }
            c.make(at);
            const auto before = tktest::treeState(settings);
            EXPECT_TRUE(port::canWriteFolder(settings));
            EXPECT_EQ(port::unwritableFolderNotice(), "");
            EXPECT_EQ(tktest::treeState(settings), before) << "nothing added, changed or left behind";
            EXPECT_EQ(readFile(kept), "the player's settings");
            fs::remove_all(at);
        }
    }
}

// A settings folder on a full disk is named as such: making it writable would not help.
TEST_F(DataDirsTest, AFullDiskIsNamedAsFull) {
    fs::create_directories(configFolder());
    const fs::path said = tmp / "notice.txt";
    // The child mounts a small full disk over the settings folder in namespaces of its own (no root needed).
    std::string why;
    const int rc = tktest::runWithCoveredFolder(configFolder(), tktest::Cover::Full, [&] {
        restart();
        writeFile(said, port::unwritableFolderNotice());
        return 0;
    }, &why);
    if (rc == tktest::kNoNamespace)
        GTEST_SKIP() << "this system grants no user namespace: " << why;
    ASSERT_EQ(rc, 0) << why;
    EXPECT_EQ(tktest::readFile(said), "The game's settings folder " + configFolder().string() +
                                          " is on a full disk (No space left on device), so the game cannot be "
                                          "installed or keep its settings. Free some space on that disk and start "
                                          "the game again.");
}

// The full disk above is skipped only where the system grants no user namespace: a folder that cannot be
// covered on a system that grants one (here one that does not exist) is a failure with its step.
TEST_F(DataDirsTest, AFolderThatCannotBeCoveredIsAFailureNotASkip) {
    std::fflush(stdout);
    const pid_t probe = fork();
    if (probe == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "this system grants no user namespace";
    for (const tktest::Cover cover : {tktest::Cover::Full, tktest::Cover::ReadOnly}) {
        std::string why;
        EXPECT_EQ(tktest::runWithCoveredFolder(tmp / "missing", cover, [] { return 0; }, &why), tktest::kNotCovered)
            << why;
        EXPECT_EQ(why, "tmpfs: No such file or directory");
    }
}

TEST_F(DataDirsTest, MigrationOfTheOlderFolder) {
    fs::path parent = tmp / "parent";
    fs::path oldDir = parent / "Tamro's Korvath PC";
    fs::path newDir = parent / kFolderName;
    auto reset = [&] {
        fs::remove_all(parent);
        fs::create_directories(parent);
    };

    // No old folder, or an old path that is a file: nothing happens.
    reset();
    port::migrateOldDataFolder(parent);
    EXPECT_TRUE(fs::is_empty(parent));
    writeFile(oldDir, "file");
    port::migrateOldDataFolder(parent);
    EXPECT_TRUE(fs::is_regular_file(oldDir));
    EXPECT_FALSE(fs::exists(newDir));

    // Only the old folder: renamed.
    reset();
    writeFile(oldDir / "settings.ini", "old");
    tktest::captureStdout();
    port::migrateOldDataFolder(parent);
    std::string out = tktest::capturedStdout();
    EXPECT_FALSE(fs::exists(oldDir));
    EXPECT_EQ(readFile(newDir / "settings.ini"), "old");
    EXPECT_EQ(out, "[install] moved " + oldDir.string() + " to " + newDir.string() + "\n");

    // Old folder of launcher logs only, new folder with data: the old one is deleted.
    reset();
    writeFile(oldDir / "last_run.log", "log");
    writeFile(newDir / "settings.ini", "new");
    port::migrateOldDataFolder(parent);
    EXPECT_FALSE(fs::exists(oldDir));
    EXPECT_EQ(readFile(newDir / "settings.ini"), "new");

    // Both hold data: both untouched, nothing printed.
    reset();
    writeFile(oldDir / "settings.ini", "old");
    writeFile(newDir / "settings.ini", "new");
    tktest::captureStdout();
    port::migrateOldDataFolder(parent);
    EXPECT_EQ(tktest::capturedStdout(), "");
    EXPECT_EQ(readFile(oldDir / "settings.ini"), "old");
    EXPECT_EQ(readFile(newDir / "settings.ini"), "new");

    // New folder of launcher logs only: the old data moves in and the logs are kept beside it.
    reset();
    writeFile(oldDir / "settings.ini", "old");
    writeFile(oldDir / "last_run.log", "old log");
    writeFile(newDir / "last_run.log", "new log");
    writeFile(newDir / "previous_run.log", "newer previous");
    port::migrateOldDataFolder(parent);
    EXPECT_FALSE(fs::exists(oldDir));
    EXPECT_FALSE(fs::exists(parent / (std::string(kFolderName) + ".logs-tmp")));
    EXPECT_EQ(readFile(newDir / "settings.ini"), "old");
    EXPECT_EQ(readFile(newDir / "last_run.log"), "new log");
    EXPECT_EQ(readFile(newDir / "previous_run.log"), "newer previous");
}

TEST_F(DataDirsTest, SystemFolderMigratesOnFirstUse) {
    writeFile(home / ".local/share/Tamro's Korvath PC/game/x.bin", "module");
    EXPECT_EQ(readFile(port::dataDir() / "game/x.bin"), "module");
    EXPECT_FALSE(fs::exists(home / ".local/share/Tamro's Korvath PC"));
}

TEST_F(DataDirsTest, FolderMeasurements) {
    fs::path f = tmp / "m";
    fs::create_directories(f);
    EXPECT_TRUE(port::holdsOnlyLauncherLogs(f));
    writeFile(f / "last_run.log", "a");
    writeFile(f / "previous_run.log", "b");
    writeFile(f / ".last_exit_status", "c");
    EXPECT_TRUE(port::holdsOnlyLauncherLogs(f));
    EXPECT_TRUE(port::holdsNoData(f));
    writeFile(f / "Last_run.log", "d");
    EXPECT_FALSE(port::holdsOnlyLauncherLogs(f));
    EXPECT_FALSE(port::holdsNoData(f));
    EXPECT_FALSE(port::holdsOnlyLauncherLogs(tmp / "missing"));
    EXPECT_TRUE(port::holdsNoData(tmp / "missing"));
    EXPECT_FALSE(port::holdsNoData(f / "last_run.log")) << "a file is not an empty folder";

    writeFile(f / "sub/deeper/blob", std::string(1000, 'z'));
    EXPECT_EQ(port::folderSize(f), 4u + 1000u);
    EXPECT_EQ(port::folderSize(f / "sub/deeper/blob"), 1000u);
    EXPECT_EQ(port::folderSize(tmp / "missing"), 0u);

    uint64_t here = port::freeSpace(tmp.path());
    uint64_t deep = port::freeSpace(tmp / "not/yet/created");
    ASSERT_NE(deep, UINT64_MAX);
    EXPECT_LT(deep > here ? deep - here : here - deep, 64u << 20) << "the nearest existing ancestor's volume";

    EXPECT_EQ(port::formatMegabytes(1500000), "2 MB");
    EXPECT_EQ(port::formatMegabytes((uint64_t(3) << 30) + (uint64_t(1) << 19)), "3073 MB");
    EXPECT_TRUE(port::canWriteFolder(tmp.path()));
    EXPECT_FALSE(fs::exists(tmp / ".tk-write-test"));
    EXPECT_FALSE(port::canWriteFolder(tmp / "missing"));
}

TEST_F(DataDirsTest, PathHelpersAndMarkers) {
    for (const char* p : {"/a/b/../c", "relative/x", "", "/"}) {
        EXPECT_EQ(port::toLongPath(p), fs::path(p));
        EXPECT_EQ(port::fromLongPath(p), fs::path(p));
    }
    EXPECT_EQ(port::displayPath("/x/Tamro's Korvath Recompiled/é"), "/x/Tamro's Korvath Recompiled/é");
    EXPECT_TRUE(port::longPathsEnabled());
    for (const char* m : {"portable", "portable.txt", ".tk-data-move", "portable.tk-tmp", "portable.tk-old"})
        EXPECT_TRUE(port::isPortableMarker(program / m)) << m;
    for (const char* m : {"Portable", "portable.TXT", "settings.ini", "portable.tk"})
        EXPECT_FALSE(port::isPortableMarker(program / m)) << m;

    setenv("TK_TEST_ENV_PATH", "/some/where", 1);
    EXPECT_EQ(port::envPath("TK_TEST_ENV_PATH"), fs::path("/some/where"));
    EXPECT_TRUE(port::envPath("TK_TEST_ENV_PATH_UNSET").empty());
}

// The cards' folder is the one TK_CARD_DIR names; unset or empty, it names none and the data folder
// holds the cards (never the current folder, nor "/" once a "/" is put after it).
TEST_F(DataDirsTest, TheCardFolderIsTheNamedOneOrTheDataFolder) {
    const struct {
        const char* value; // nullptr: unset
        fs::path folder;
    } cases[] = {{nullptr, port::dataDir()}, {"", port::dataDir()}, {"/my/saves", "/my/saves"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) setenv("TK_CARD_DIR", c.value, 1);
        else unsetenv("TK_CARD_DIR");
        EXPECT_EQ(port::cardDir(), c.folder);
    }
    unsetenv("TK_CARD_DIR");
}

TEST_F(DataDirsTest, GameFolderLengthLimitIsWindowsOnly) {
    // The limit comes from how Windows loads the graphics components: a long folder starts here.
    port::testing::setProgramFolder("/g" + std::string(400, 'a'));
    EXPECT_EQ(port::checkGameFolderLength(), "");

    // The Windows rule measures UTF-8 bytes of the text: 234 pass, 235 stop the start.
    std::string base = "/g";
    EXPECT_EQ(port::gameFolderLengthMessage(base + std::string(232, 'a')), "");
    tktest::captureStdout();
    std::string message = port::gameFolderLengthMessage(base + std::string(233, 'a'));
    std::string out = tktest::capturedStdout();
    EXPECT_NE(message.find("is 235 characters long"), std::string::npos);
    EXPECT_NE(out.find("(at most 234)"), std::string::npos);
    EXPECT_EQ(port::gameFolderLengthMessage(base + std::string(230, 'a') + "\xC3\xA9"), ""); // 234 bytes, 233 characters
    tktest::captureStdout();
    EXPECT_NE(port::gameFolderLengthMessage(base + std::string(231, 'a') + "\xC3\xA9"), "");
    tktest::capturedStdout();
    // With long paths there is no data-folder warning, only the line.
    tktest::captureStdout();
    EXPECT_EQ(port::checkDataFolderLength(), "");
    tktest::capturedStdout();
}

// A second start on the folders a running copy holds learns it before it touches anything: no folder
// made, no leftover removed, no data move carried out, no write test. Another HOME runs beside it.
TEST_F(DataDirsTest, ASecondCopyOnTheSameFoldersTouchesNothingAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void()> beforeFirst; // the first copy's setting
        std::function<void()> beforeSecond; // what the second start finds beyond the first's folders
        std::function<fs::path()> named;    // the folder the refusal names; empty: no refusal
    };
    const Case cases[] = {
        {"system folders", [] {}, [] {}, [&] { return configFolder(); }},
        {"the portable folder", [&] { writeFile(program / "portable.txt", ""); }, [] {},
         [&] { return program / "portable"; }},
        {"a data move asked for while the first runs", [] {},
         [&] { writeFile(program / ".tk-data-move", "to-portable\npid=0\n"); }, [&] { return configFolder(); }},
        {"the leftovers of the first's data move, by a start not asking for portable mode",
         [&] { writeFile(program / "portable.txt", ""); },
         [&] {
             writeFile(program / "portable.tk-tmp" / "settings.ini", "x");
             setenv("TK_PORTABLE", "0", 1);
         },
         [&] { return program / "portable"; }},
        {"another HOME", [] {}, [&] { setenv("HOME", (tmp / "other home").c_str(), 1); }, [] { return fs::path(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "other home");
        fs::remove_all(home);
        fs::remove_all(program);
        fs::create_directories(home);
        fs::create_directories(program);
        setenv("HOME", home.c_str(), 1);
        unsetenv("TK_PORTABLE");
        c.beforeFirst();
        restart();
        ASSERT_EQ(port::dataLayout().alreadyRunning, "");
        port::configDir();
        c.beforeSecond();
        const auto before = tktest::treeState(tmp.path());
        const fs::path named = c.named();
        const int rc = tktest::exitCodeInChild([&] {
            port::testing::resetDataLayout();
            const std::string said = port::dataLayout().alreadyRunning;
            if (named.empty())
                return said.empty() ? 0 : 1;
            return said == "Tamro's Korvath Recompiled is already running: another copy of the game uses its data "
                           "folder\n\n" + named.string() +
                               "\n\nTwo copies would overwrite each other's settings, saves and game data. Switch to "
                               "the game that is running, or close it and start the game again."
                       ? 0
                       : 2;
        });
        EXPECT_EQ(rc, 0) << (rc == 1 ? "refused" : rc == 2 ? "not refused, or another text" : "");
        if (!named.empty())
            EXPECT_EQ(tktest::treeState(tmp.path()), before);
    }
}

// The folders are free again once their holder ends: neither a process it forked (a message box) nor
// a program it ran keeps them.
TEST_F(DataDirsTest, NoProcessOfTheHolderKeepsItsFoldersAfterIt) {
    const fs::path box = tmp / "box.pid", fds = tmp / "fds.txt";
    const int rc = tktest::exitCodeInChild([&] {
        if (!port::dataLayout().alreadyRunning.empty())
            return 1;
        port::ChildOptions options;
        options.outputFile = fds;
        if (port::runChild("/bin/sh", {"-c", "ls -l /proc/$$/fd/"}, options) != 0)
            return 2;
        // The forked process says it runs (its fork handlers are done) and stays.
        int ready[2];
        if (pipe(ready) != 0)
            return 3;
        const pid_t left = fork();
        if (left == 0) {
            char one = 1;
            if (write(ready[1], &one, 1) == 1)
                pause();
            _exit(0);
        }
        char one = 0;
        if (read(ready[0], &one, 1) != 1)
            return 4;
        writeFile(box, std::to_string(left));
        return 0;
    });
    ASSERT_EQ(rc, 0);
    const pid_t left = std::stoi(readFile(box));
    restart();
    EXPECT_EQ(port::dataLayout().alreadyRunning, "") << "process " << left << " still holds the folders";
    kill(left, SIGKILL);
    EXPECT_EQ(readFile(fds).find(kFolderName), std::string::npos) << readFile(fds);
}

TEST(RestartArguments, DropsOnlyTheExactSetupOptions) {
    struct Case {
        std::vector<std::string> args;
        bool withSetup;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"--setup", "--fullscreen", "--setup-auto"}, false, {"--fullscreen"}},
        {{"--SETUP", "--setup=1", "--window", "800x600"}, false, {"--SETUP", "--setup=1", "--window", "800x600"}},
        {{"--disc", "/discs/my \"best\" disc.iso"}, true, {"--disc", "/discs/my \"best\" disc.iso", "--setup"}},
        {{"--setup"}, true, {"--setup"}},
        {{"a\\", "", "b c"}, false, {"a\\", "", "b c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(port::restartArguments(c.args, c.withSetup), c.expected);
}

TEST_F(DataDirsTest, RestartExecsWithTheOriginalArgumentsIntact) {
    fs::path out = tmp / "args.txt";
    setenv("PORT_ECHO_ARGS_OUT", out.c_str(), 1);
    int rc = tktest::exitCodeInChild([] {
        const char* argv[] = {"tamros-korvath", "--disc", "/d/a \"b\" c.iso", "--setup-auto", "x\\y", nullptr};
        port::setProgramArguments(5, const_cast<char**>(argv));
        port::restartWithSetup(true, PORT_ECHO_ARGS);
        return 42; // only reached when the restart failed
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(out), "tamros-korvath\n--disc\n/d/a \"b\" c.iso\nx\\y\n--setup\n");

    // A program that cannot be started: the call returns and this process goes on.
    rc = tktest::exitCodeInChild([&] {
        port::restartWithSetup(false, tmp / "no-such-program");
        return 7;
    });
    EXPECT_EQ(rc, 7);
}

TEST_F(DataDirsTest, RestartPassesOnNoDescriptorButTheStandardStreams) {
    fs::path out = tmp / "args.txt", fds = tmp / "fds.txt";
    setenv("PORT_ECHO_ARGS_OUT", out.c_str(), 1);
    setenv("PORT_ECHO_FDS_OUT", fds.c_str(), 1);
    int rc = tktest::exitCodeInChild([] {
        port::setupRunLogs();
        FILE* log = port::runLogFile();
        if (!log || !(fcntl(fileno(log), F_GETFD) & FD_CLOEXEC))
            return 40; // the run log itself is opened close-on-exec
        port::decideRecovery(true);
        // As a library might: a descriptor opened without close-on-exec.
        if (open("/dev/null", O_RDONLY) < 0)
            return 41;
        port::restartWithSetup(false, PORT_ECHO_ARGS);
        return 42;
    });
    unsetenv("PORT_ECHO_FDS_OUT");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(fds), "") << "descriptors the restarted program inherited";
}

} // namespace
} // namespace porttest
