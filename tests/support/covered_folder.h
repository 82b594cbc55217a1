// A folder covered by a small tmpfs, full or read-only, in a mount namespace of a user namespace of
// the process's own: a disk that says ENOSPC or EROFS to every user, root included, without root.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tktest {

enum class Cover { Full, ReadOnly };

// What a covering child returns when the system grants no user namespace (ctest's skip code), and when
// a later step failed: the uid map, the tmpfs, filling it. Only the first lets a test skip.
constexpr int kNoNamespace = 77;
constexpr int kNotCovered = 78;

// Covers the folder for this process and the programs it starts, which keep its user and group ids.
// False with the failing step in `why`; the process may then have left its old namespaces.
bool coverFolder(const std::filesystem::path& folder, Cover cover, std::string& why);
// The exit code for a cover that failed with `why`: kNoNamespace only when no namespace was granted.
int coverFailureCode(const std::string& why);

// Runs fn in a forked child whose folder is covered; the child's exit code, or kNoNamespace or
// kNotCovered when the folder could not be covered, with the failing step in `why`.
int runWithCoveredFolder(const std::filesystem::path& folder, Cover cover, const std::function<int()>& fn,
                         std::string* why = nullptr);

} // namespace tktest
