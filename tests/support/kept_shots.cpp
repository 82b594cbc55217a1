// Each test's screenshot folder, one per run of it: earlier runs' emptied at its start, its own removed at its end
// unless it failed.
#include "kept_shots.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A run's own folder is run-PID-N.
constexpr const char* kRunPrefix = "run-";

// Removes what earlier runs of a test left in its folder: every entry but the folders of runs still going,
// each of which holds a lock on its own.
void removeEarlierRuns(const fs::path& testFolder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(testFolder, ec)) {
        const std::string name = entry.path().filename().string();
        // A run's folder is made under a name of its own and renamed once locked.
        if (name.starts_with(".new-")) continue;
        if (name.starts_with(kRunPrefix)) {
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd); // a run still going: its own
                continue;
            }
            removeFolder(entry.path());
            if (fd >= 0) ::close(fd);
            continue;
        }
        removeFolder(entry.path());
    }
}

// The running test's own folder under root/SUITE.TEST, made at its first screenshot and locked while the test
// runs, so that a run of the same test started meanwhile (a test program run beside the suite) leaves it alone.
struct RunFolder {
    fs::path testFolder;
    fs::path path; // empty until made
    int fd = -1;
};

RunFolder& current() {
    static RunFolder folder;
    return folder;
}

// Ends the current test's hold on its folder, removing the folder unless it is kept, and the test's folder with it
// when nothing else is left there.
void letGo(bool keep) {
    RunFolder& run = current();
    if (!run.path.empty() && !keep) removeFolder(run.path);
    if (run.fd >= 0) ::close(run.fd);
    if (!run.testFolder.empty()) {
        std::error_code ec;
        fs::remove(run.testFolder, ec); // only when empty: another run's or a kept folder stays
    }
    run = {};
}

fs::path makeRunFolder(RunFolder& run) {
    static int made = 0;
    const std::string name = std::to_string(getpid()) + "-" + std::to_string(++made);
    const fs::path fresh = run.testFolder / (".new-" + name), path = run.testFolder / (kRunPrefix + name);
    // Another run that passes removes the test's folder once it is empty: it is made again.
    for (int attempt = 0;; attempt++) {
        std::error_code ec;
        fs::create_directories(run.testFolder, ec);
        if (fs::create_directory(fresh, ec) || !ec) break;
        if (attempt == 10 || (ec && ec != std::errc::no_such_file_or_directory)) {
            std::fprintf(stderr, "screenshot folder %s not made: %s\n", fresh.c_str(), ec.message().c_str());
            std::abort();
        }
    }
    run.fd = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run.fd < 0 || ::flock(run.fd, LOCK_EX) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "screenshot folder %s not made: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
    run.path = path;
    return path;
}

class KeptShots : public ::testing::EmptyTestEventListener {
public:
    explicit KeptShots(fs::path root) : root_(std::move(root)) {}
    void OnTestStart(const ::testing::TestInfo& test) override {
        letGo(true);
        current().testFolder = root_ / folderOf(test);
        removeEarlierRuns(current().testFolder);
    }
    void OnTestEnd(const ::testing::TestInfo& test) override { letGo(test.result()->Failed()); }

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
    RunFolder& run = current();
    if (run.testFolder != root / folderOf(*test)) {
        std::fprintf(stderr, "testShotsDir(%s) under %s, which keepShotsOfFailingTests was not given\n", name.c_str(),
                     root.c_str());
        std::abort();
    }
    const fs::path dir = (run.path.empty() ? makeRunFolder(run) : run.path) / name;
    fs::create_directories(dir);
    return dir;
}

} // namespace tktest
