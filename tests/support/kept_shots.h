// Screenshot folders of a test program's tests, each run of a test its own, kept only when the test fails.
#pragma once

#include <filesystem>
#include <string>

namespace tktest {

// From now on each run of each test of this program has a folder of its own under root
// (root/SUITE.TEST/run-PID-N, made by testShotsDir): at the test's start, what earlier runs of it that have
// ended left in root/SUITE.TEST is removed, while a run of it going on beside this one (the same test program
// run twice in one build folder) keeps its own; the folder is removed at its end unless the test failed, so the
// screenshots left are those of failing tests. Once per program (before its tests run); root's other entries
// are left as they are.
void keepShotsOfFailingTests(const std::filesystem::path& root);

// The folder `name` in the running test's own folder under root (the root keepShotsOfFailingTests was given),
// made (with the folders above it).
std::filesystem::path testShotsDir(const std::filesystem::path& root, const std::string& name);

} // namespace tktest
