// Each test's screenshot folder, emptied at its start and removed at its end unless it failed.
#include "kept_shots.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tktest {

namespace {

namespace fs = std::filesystem;

// SUITE.TEST, with the slashes of parameterised names turned into dashes: one folder, not a tree.
std::string folderOf(const ::testing::TestInfo& test) {
    std::string name = std::string(test.test_suite_name()) + "." + test.name();
    for (char& c : name)
        if (c == '/') c = '-';
    return name;
}

void removeFolder(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    // A folder left behind only costs room: the test's verdict stands, and the reason is said.
    if (ec) std::fprintf(stderr, "[test] screenshots in %s not removed: %s\n", dir.c_str(), ec.message().c_str());
}

class KeptShots : public ::testing::EmptyTestEventListener {
public:
    explicit KeptShots(fs::path root) : root_(std::move(root)) {}
    void OnTestStart(const ::testing::TestInfo& test) override { removeFolder(root_ / folderOf(test)); }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (!test.result()->Failed()) removeFolder(root_ / folderOf(test));
    }

private:
    fs::path root_;
};

} // namespace

void keepShotsOfFailingTests(const fs::path& root) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new KeptShots(root));
}

fs::path testShotsDir(const fs::path& root, const std::string& name) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test) {
        std::fprintf(stderr, "testShotsDir(%s) outside a test: no test to keep the screenshots of\n", name.c_str());
        std::abort();
    }
    const fs::path dir = root / folderOf(*test) / name;
    fs::create_directories(dir);
    return dir;
}

} // namespace tktest
