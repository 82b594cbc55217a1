// Unpacking a downloaded package with bsdtar: listing checks, top-folder stripping, the staged root.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace port::update {

// One entry of the archive's typed listing.
struct ArchiveEntry {
    std::string name; // as the archive stores it ("/" separators; folders may end in "/")
    char type = '?';  // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c'/'b' device, 'p' fifo, 's' socket
};

// Lists, checks and extracts the package (a file in the work folder) into the work folder; the error text
// is empty on success, kUnpackCancelled when the cancel flag stopped it.
void unpackPackage(std::string& error, const std::filesystem::path& package, const std::filesystem::path& workFolder,
                   const std::atomic<bool>* cancel = nullptr);
inline constexpr const char* kUnpackCancelled = "cancelled";

// The one top-level folder holding every entry of a listing (one name per line), or empty.
std::string commonTopFolder(const std::string& listing);
// Pairs the name listing with the verbose listing (type in the first column); false when they disagree.
bool readTypedListing(const std::string& names, const std::string& verbose, std::vector<ArchiveEntry>& out);
// The first entry that must not be extracted (absolute, "..", or not a plain file or folder), as an error text.
std::string refusedEntry(const std::vector<ArchiveEntry>& entries);
// Reads a whole file; false when it cannot be opened or read.
bool readFileText(const std::filesystem::path& path, std::string& out);
// The folder of the unpacked tree that holds the program; empty when none or several do.
std::filesystem::path findStagedRoot(const std::filesystem::path& workFolder);
// The bsdtar program found on this system, or empty.
std::filesystem::path tarProgram();

} // namespace port::update
