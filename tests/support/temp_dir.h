// Unique temporary folders and whole-file helpers for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tktest {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the
// object goes away unless TK_KEEP_TEST_TMP is set.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "tk-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Writes text (creating parent folders); throws std::runtime_error on failure.
void writeFile(const std::filesystem::path& path, std::string_view text);
// The whole file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace tktest
