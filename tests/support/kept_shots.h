// Screenshot folders of a test program's tests, each test's own, kept only when the test fails.
#pragma once

#include <filesystem>
#include <string>

namespace tktest {

// From now on each test of this program has a folder of its own under root (root/SUITE.TEST, made by
// testShotsDir): emptied at the test's start of what an earlier run left there, and removed at its end unless
// the test failed, so a run's screenshots are those of its failing tests. Once per program (before its tests
// run); root's other entries are left as they are.
void keepShotsOfFailingTests(const std::filesystem::path& root);

// The folder `name` in the running test's folder under root, made (with the folders above it).
std::filesystem::path testShotsDir(const std::filesystem::path& root, const std::string& name);

} // namespace tktest
