// Start-up recovery: the question after a crash or failed starts, and the three remedies.
#include "files/regular_file.h"
#include "port/data_dirs.h"
#include "port/log_line.h"
#include "port/player_box.h"
#include "port/run_log.h"
#include "port/run_state.h"
#include "port/settings/settings.h"

#include <SDL3/SDL_messagebox.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

namespace port {

namespace {

// Turns the last run's record into a question for the player and carries out the answer.
// decideRecovery() calls askRecoveryChoice(), which shows the text of recoveryMessage() in a box
// and returns a number, and then runs the remedy with that number. The remedies return nothing;
// what they did goes to the log. Saves get the most care: a folder is renamed or, failing that,
// copied, compared byte for byte and only then removed.
constexpr const char* kTitle = "Tamro's Korvath Recompiled";

// Removes a folder (the whole tree when it is not empty); the error is the last failure.
bool removeFolder(const std::filesystem::path& p, std::error_code& ec) {
    ec.clear();
    // A symbolic link is removed here as a link, so the folder it points to stays. A path that is
    // already gone falls through to remove_all, which sees no error in that, and counts as
    // removed.
    if (std::filesystem::remove(p, ec))
        return true;
    ec.clear();
    std::filesystem::remove_all(p, ec);
    return !ec;
}

// Reads up to size bytes; fewer only at the end of the file. -1 on an error.
ssize_t readBlock(int fd, char* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        // One read may return less than asked for; filling the block keeps the two files of
        // sameFile() compared at the same offsets.
        ssize_t n = ::read(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    int fa = easel::fs::open_regular(a.c_str(), O_RDONLY).fd, fb = easel::fs::open_regular(b.c_str(), O_RDONLY).fd;
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> ba(65536), bb(65536);
    while (same) {
        // An error (-1) fails the first test, so it never reaches memcmp as a huge size. Equal
        // files end on a block of 0 bytes from both: 70000 bytes compare as 65536, 4464 and 0, and
        // `same` is still true at the break. A length difference shows as na != nb.
        ssize_t na = readBlock(fa, ba.data(), ba.size()), nb = readBlock(fb, bb.data(), bb.size());
        same = na >= 0 && na == nb && std::memcmp(ba.data(), bb.data(), size_t(na)) == 0;
        if (na <= 0)
            break;
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

std::function<void(const std::filesystem::path&)> g_saveCopyHook;

// Every entry below `from` exists below `to` with the same type and, for files, the same bytes.
bool sameTree(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    // The check goes one way: extra entries below `to` are not noticed. A folder that cannot be
    // read ends the loop with ec set and counts as a difference, which makes putSavesAside() keep
    // the original.
    for (auto it = std::filesystem::recursive_directory_iterator(from, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::path copy = to / std::filesystem::relative(it->path(), from, ec);
        if (ec)
            return false;
        std::error_code sec;
        if (it->is_directory(sec)) {
            if (!std::filesystem::is_directory(copy, sec))
                return false;
        } else if (!sameFile(it->path(), copy)) {
            return false;
        }
    }
    return !ec;
}

} // namespace

// The phase matters only for a crash: "crashed" in "startup" speaks of the last start, "crashed"
// in "play" of the last time. Other states get the text about unfinished starts.
std::string recoveryMessage(const RunState& last, bool canRebuild) {
    std::string text;
    if (last.state == "crashed" && last.phase == "startup")
        text = "The last start of Tamro's Korvath Recompiled stopped with an error";
    else if (last.state == "crashed")
        text = "Tamro's Korvath Recompiled stopped with an error last time";
    else
        text = "The last starts of Tamro's Korvath Recompiled did not finish";
    if (!last.reason.empty())
        text += ":\n\n" + last.reason;
    text += "\n\nUsually starting normally is fine. If the game does not start or the error keeps coming back, one of "
            "these may help:\n\nReset settings: all options back to their defaults (your settings.ini is kept as a "
            ".bak copy).\n";
    if (canRebuild)
        text += "Rebuild game data: recompile the game from your disc and rebuild the shader caches (takes a minute or "
                "two).\n";
    std::string config;
    try {
        config = displayPath(configDir());
    } catch (const std::exception&) {
    }
    text += "Put saves aside: start without your memory card saves (they are moved to a \"(put aside)\" folder next to "
            "them, not deleted).\n\nlast_run.log and previous_run.log in " +
            config + " have the details for a bug report.";
    return text;
}

int askRecoveryChoice(const RunState& last, bool canRebuild) {
    // Answers without a box. atoi turns text without digits into 0, and decideRecovery() starts
    // normally for a number that is no remedy's.
    if (const char* forced = std::getenv("TK_RECOVERY"))
        return std::atoi(forced);
    std::string message = recoveryMessage(last, canRebuild);
    // The ids, not the positions, are the answers decideRecovery() switches on: without the
    // rebuild button, "Put saves aside" is third in the row but still answers 3.
    SDL_MessageBoxButtonData buttons[4];
    int count = 0;
    buttons[count++] = {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 0, "Start normally"};
    buttons[count++] = {0, 1, "Reset settings"};
    if (canRebuild)
        buttons[count++] = {0, 2, "Rebuild game data"};
    buttons[count++] = {0, 3, "Put saves aside"};
    SDL_MessageBoxData data{};
    data.flags = SDL_MESSAGEBOX_WARNING | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.window = nullptr;
    data.title = kTitle;
    data.message = message.c_str();
    data.numbuttons = count;
    data.buttons = buttons;
    // No box (TK_BACKGROUND, or none could be shown) and a box closed without a button start normally.
    const int answer = askPlayer(data);
    return answer > 0 ? answer : 0;
}

void resetSettingsForRecovery() {
    std::filesystem::path s = settingsPath();
    std::error_code ec;
    if (std::filesystem::exists(toLongPath(s), ec)) {
        // Copied before the reset, so the backup holds the player's own values. The time in the
        // name counts whole seconds; a second reset within the same second replaces the first
        // one's copy.
        std::filesystem::path backup = s.string() + ".bak-" + timestampText();
        if (std::filesystem::copy_file(toLongPath(s), toLongPath(backup), std::filesystem::copy_options::overwrite_existing,
                                       ec))
            detail::logLine("[recovery] settings.ini saved as " + backup.filename().string());
    }
    resetSettings();
    detail::logLine("[recovery] settings reset to the defaults");
}

void rebuildGameData() {
    for (const std::filesystem::path& folder : {dataDir() / "game", hiddenKorvathDir()}) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone is still found
        // and removed.
        if (!std::filesystem::exists(std::filesystem::symlink_status(toLongPath(folder), ec)))
            continue;
        std::string line = "[recovery] removed " + displayPath(folder);
        if (!removeFolder(toLongPath(folder), ec))
            line += " (failed: " + ec.message() + ")";
        detail::logLine(line);
    }
    // The caches the graphics layer opens: those of the folder TK_CACHE_DIR names when it names an absolute one.
    const std::filesystem::path caches = gpuCacheDir();
    for (const char* name : {"pipeline_cache.db", "pipeline_cache.db-wal", "pipeline_cache.db-shm",
                             "pipeline_cache.journal", "dawn_cache.db", "dawn_cache.db-wal", "dawn_cache.db-shm"}) {
        std::error_code ec;
        // remove() returns false without an error for a file that is not there, so only real
        // failures are logged, and the remaining names are still tried.
        if (!std::filesystem::remove(toLongPath(caches / name), ec) && ec)
            detail::logLine("[recovery] " + displayPath(caches / name) + " could not be removed: " + ec.message());
    }
    detail::logLine("[recovery] game data and shader caches will be rebuilt");
}

// Returns just the folders that exist, as plain paths; callers apply toLongPath() themselves when
// they touch the disk.
std::vector<std::filesystem::path> cardFolders() {
    const std::filesystem::path base = cardDir();
    std::vector<std::filesystem::path> out;
    for (const char* region : {"USA", "EUR", "JAP"})
        for (const char* card : {"Card A", "Card B"}) {
            std::filesystem::path p = base / region / card;
            std::error_code ec;
            if (std::filesystem::exists(toLongPath(p), ec))
                out.push_back(p);
        }
    return out;
}

void putSavesAside() {
    // Built once, so the folders moved in one go carry the same time: "Card A" and "Card B" get
    // the same ending.
    std::string suffix = " (put aside " + timestampText() + ")";
    for (const std::filesystem::path& folder : cardFolders()) {
        std::filesystem::path target = folder.string() + suffix;
        std::error_code ec;
        // The target is a sibling of the folder, so a rename normally does it in one step; the
        // copy below is for when that fails.
        std::filesystem::rename(toLongPath(folder), toLongPath(target), ec);
        bool moved = !ec;
        if (!moved) {
            ec.clear();
            std::filesystem::copy(toLongPath(folder), toLongPath(target), std::filesystem::copy_options::recursive, ec);
            if (g_saveCopyHook)
                g_saveCopyHook(target);
            // The saves are removed only once every file of the copy reads back identical.
            moved = !ec && sameTree(toLongPath(folder), toLongPath(target)) && removeFolder(toLongPath(folder), ec);
        }
        detail::logLine("[recovery] memory card " + displayPath(folder) +
                        (moved ? " moved to " + target.filename().string() : std::string(" could not be moved")));
    }
}

namespace testing {
// The hook runs between the copy and its comparison, so a test can alter the copy and see the
// original kept. An empty function turns it off.
void setSaveCopyHook(std::function<void(const std::filesystem::path&)> hook) { g_saveCopyHook = std::move(hook); }
} // namespace testing

} // namespace port
