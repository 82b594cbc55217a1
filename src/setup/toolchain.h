// Finding clang++ and ld.lld for the module build, and the deep-folder workaround.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace setup {

namespace fs = std::filesystem;

// Tools of the LLVM that the system's package manager installs, tried after
// TK_LLVM_DIR and before PATH.
inline constexpr const char* kSystemLlvmBin = "/usr/lib/llvm-19/bin";
// Longest tool path that is run where it lies.
inline constexpr size_t kMaxToolPath = 250;

// The system LLVM folder searched: kSystemLlvmBin unless a test chose another.
fs::path systemLlvmBin();

namespace testing {
// Makes the search use `folder` as the system LLVM folder (empty restores kSystemLlvmBin).
void setSystemLlvmBin(const fs::path& folder);
} // namespace testing

// The first folder, in order, that holds both clang++ and ld.lld: llvm/bin
// beside the program, TK_LLVM_DIR, the system LLVM folder, then the absolute
// entries of PATH. False with a sentence for the player when none does.
bool findLlvmBin(fs::path& clang, fs::path& lld, std::string& error);
// The folders findLlvmBin looks in, in order.
std::vector<fs::path> llvmCandidateFolders();
// A tool path longer than kMaxToolPath is replaced by a hard link or copy in
// dataDir / "llvm" (reused while it matches the tool's size and time).
bool shortenCompilerPath(fs::path& tool, std::string& error);
// Folder of the running program.
fs::path programFolder();

// What identifies the toolchain found now for the module key: the tools'
// resolved paths, sizes and times; "none" when there is no toolchain.
std::string toolchainIdentity();

} // namespace setup
