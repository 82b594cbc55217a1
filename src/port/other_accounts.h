// The game's folders and files that another account owns (a start with sudo leaves them root's), and the
// one command that gives them all back to the player.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace port {

// Says every folder and file of the game's that another account owns and the account running cannot
// change: the settings, data, card and cache folders, the folders above them that were made for them, and
// what the game keeps in them (imgui.ini, the databases, the crash journal, settings.ini, install.ini, the
// logs, the saves). Names what the game cannot keep there and gives one command, on a line of its own, that
// gives the game's folders holding it back whole; says where the same command can be copied from, for a
// caller that logs the notice. A folder TK_CARD_DIR or TK_CACHE_DIR names that is another account's is no
// folder of the game's: it is said with the advice to name one the player owns, and no command takes it.
// Empty when there is none.
std::string otherAccountsNotice();

// Why a file of the game's cannot be written when another account owns a folder on the way down to it from
// the game's folder (or the file itself, where the player cannot even read it): the words for a notice and
// the command that gives it back with the rest of the game's folders the start found.
struct OtherAccountsFile {
    std::string whose;   // "/home/p/.config belongs to root, not to you (p)"; empty when it is no such file
    std::string command; // "sudo chown -R p: /home/p/.config"
};
OtherAccountsFile otherAccountsFile(const std::filesystem::path& file);

namespace detail {
// Where the way down to a system folder of the game's is looked at from: the home folder where the folder
// lies below it, else the folder above it.
std::filesystem::path wayTop(const std::filesystem::path& folder);
// The topmost folder below `top` (not it) on the way down to `folder` (it included) that another account
// owns, as far as the way can be looked at; empty when there is none.
std::filesystem::path otherAccountsFolder(const std::filesystem::path& top, const std::filesystem::path& folder,
                                          uid_t& owner);
// What the player does with a folder of the game's that another account owns: `head` names it, `theirs`
// (the folder or one above it) belongs to `owner`, `cannot` says what the game cannot do ("keep its saves
// there"). The command it gives takes back the game's other folders and files of another account too.
std::string otherAccountsFolderNotice(const std::string& head, const std::filesystem::path& folder,
                                      const std::filesystem::path& theirs, uid_t owner, const std::string& cannot);
// What the player does with a folder a variable names that another account owns: it is not the game's to
// give away, so the player names another. `head` names it ("The folder TK_CARD_DIR names for ..., X, "),
// `lost` says what the game cannot keep ("its saves there").
std::string otherAccountsNamedFolderNotice(const std::string& head, const char* variable, uid_t owner,
                                           const std::string& lost);
} // namespace detail

namespace testing {
// At most this many entries of the game's folders are looked at by the next notices (0 restores the bound).
void setOtherAccountsLookBound(size_t entries);
// Sees the path of every metadata call the look makes (stat, lstat, access); null: none.
void setOtherAccountsLookWatch(void (*watch)(const std::filesystem::path& path));
} // namespace testing

} // namespace port
