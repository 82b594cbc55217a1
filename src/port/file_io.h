// File access of the shell: only regular files are opened, never waiting on a pipe or a device; every
// descriptor is close-on-exec, so a restart or a spawned tool inherits none of them; whole-file reads and
// replacements report what went wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace port::detail {

// fopen of a regular file (easel::fs::fopen_regular), close-on-exec; null with errno set otherwise.
FILE* openFile(const std::filesystem::path& path, const char* mode);
// Reads a whole regular file. Fails with no_such_file_or_directory when it is missing, is_a_directory for a
// folder, an error naming the kind for any other file that is no regular file (easel::fs::open_error),
// file_too_large when it holds more than `limit` bytes (nothing beyond the limit is read), or the error of
// the failed call.
bool readWholeFile(const std::filesystem::path& path, std::string& out, std::error_code& ec,
                   uint64_t limit = UINT64_MAX);
// readWholeFile for the program's own small files (keys, stamps, manifests, caches), which a player may
// find damaged: one over `limit` is not read and is said once in the log (per path and run), with its size
// and the limit.
bool readSmallFile(const std::filesystem::path& path, std::string& out, std::error_code& ec, uint64_t limit);
// Writes the file in place (created or truncated); only a regular file is written.
bool writeWholeFile(const std::filesystem::path& path, std::string_view content, std::error_code& ec);
// Creates the file new and writes it (readable by its owner only): never one that is there, nor through
// a link put at its name (std::errc::file_exists then). One created but not written whole is removed.
bool writeNewFile(const std::filesystem::path& path, std::string_view content, std::error_code& ec);

// The text without line breaks and other control characters, for a value on one line of a text file.
std::string singleLine(const std::string& text);

// What a failed replaceFile did not manage: "could not create", "could not write" or "could not replace",
// the path it concerns, and the error.
struct ReplaceFailure {
    const char* what = nullptr;
    std::filesystem::path path;
    std::error_code ec;
};
// Moves `from` to the first of `to`, `to` + ".2", `to` + ".3" ... up to ".99" that does not exist, never
// replacing a file; `moved` receives the name taken. Fails with the move's error, or file_exists when every
// name is taken.
bool moveAsideUnique(const std::filesystem::path& from, const std::filesystem::path& to, std::filesystem::path& moved,
                     std::error_code& ec);

// Replaces path's content through path + ".tmp", created new (whatever had that name is removed, never
// written through): written, synced, renamed over the file, and the folder synced. The new file keeps the
// permission bits of the regular file it replaces. A pipe or a device at the path is not replaced
// ("could not replace"). On failure the old file is untouched and the temporary file removed. A link at
// the path is replaced by the file: replace what linkedFile finds to write through it. Without `durable`
// nothing is synced: for output that must be whole or absent but need not outlive a power cut (a sync per
// file would cost more than the write).
bool replaceFile(const std::filesystem::path& path, std::string_view content, ReplaceFailure& failure,
                 bool durable = true);

// The file a link at the path leads to, followed link by link to its end (a player's dotfiles keep the
// file elsewhere and link it into place), so that replacing it keeps the link: the path itself when it
// is no link or is not there. False, with `why` in the player's words ("is a link to a place that is not
// there, TARGET"), for links that lead nowhere, go round in a loop or end at something that is no file.
bool linkedFile(const std::filesystem::path& path, std::filesystem::path& target, std::string& why);

} // namespace port::detail

namespace port::testing {

// Steps of a file replacement at which a test can make it fail.
enum class SaveFault { None, OpenTemp, Write, Sync, Rename };
void injectSaveFault(SaveFault fault);

} // namespace port::testing
