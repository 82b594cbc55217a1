// The game's folders and files that another account owns (a start with sudo leaves them root's), and the
// one command that gives them all back to the player.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace port {

// Says every folder and file of the game's that another account owns and the account running cannot
// change: the settings, data, card and cache folders (the ones the variables name included), the folders
// above them that were made for them, and what the game keeps in them (imgui.ini, the databases, the
// crash journal, settings.ini, install.ini, the logs, the saves). Names what the game cannot keep there
// and gives one command that gives all of it back; empty when there is none.
std::string otherAccountsNotice();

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
} // namespace detail

namespace testing {
// At most this many entries of the game's folders are looked at by the next notices (0 restores the bound).
void setOtherAccountsLookBound(size_t entries);
} // namespace testing

} // namespace port
