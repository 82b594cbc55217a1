/*
 * Gives each setup test a private environment and the inputs a setup job reads. SetUp points the
 * settings folder into the sandbox, swaps in small embedded texts and starts recording job
 * statuses; TearDown takes these overrides back. Discs come from writeDisc, which also registers
 * the digest of their main.dol, so it has to run before an image is identified or given a current
 * module.
 */
#include "setup_fixtures.h"

#include <cstdlib>
#include <sstream>

#include "setup/disc_image.h"
#include "setup/main_dol.h"
#include "setup/module_key.h"
#include "setup/setup_job.h"
#include "support/temp_dir.h"

namespace sjtest {

const std::map<std::string, std::string>& labTables() {
    static const std::map<std::string, std::string> tables = {
        {"message/english/lab.txt", tktest::messages(39, "en")},
        {"message/japanese/lab.txt", tktest::messages(41, "ja")},
        {"message/french/lab.txt", tktest::messages(40, "fr")},
    };
    return tables;
}

void SetupTest::SetUp() {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) hadConfig_ = true, oldConfig_ = v;
    setenv("XDG_CONFIG_HOME", (box.root() / "config").c_str(), 1);
    unsetenv("TK_DISC_CHECK");
    unsetenv("TK_PORTABLE");
    texts.symbolMap = mbtest::smallSymbolMap();
    texts.hooks = "";
    setup::testing::overrideEmbeddedTexts(&texts);
    setup::testing::setJobStatusObserver([this](const std::string& step, float f) {
        if (step.find("Compiling the game (") != std::string::npos) return;
        // The job can report from its own thread while the test reads the list through statuses().
        std::lock_guard lock(mutex_);
        seen_.emplace_back(step, f);
    });
}

void SetupTest::TearDown() {
    // The observer captures this fixture and the overrides point at its members, so they are
    // withdrawn before it is destroyed.
    setup::testing::setJobStatusObserver(nullptr);
    setup::testing::overrideEmbeddedTexts(nullptr);
    setup::overrideRetailDolDigests(nullptr);
    if (hadConfig_) setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
}

std::string SetupTest::writeDisc(int release, tktest::OverlayDiscSpec spec) {
    static const char* kTags[] = {"US", "EU", "JP"};
    spec.release = release;
    if (spec.tag.empty()) spec.tag = kTags[release];
    if (spec.labTables.empty()) spec.labTables = labTables();
    if (spec.dol.empty()) spec.dol = mbtest::smallDol(uint32_t(release));
    std::array<uint8_t, 20> sha{};
    setup::sha1Digest(sha.data(), spec.dol.data(), spec.dol.size());
    // Digests add up over calls: after writeDisc(0) and writeDisc(2), entries 0 and 2 are set and
    // entry 1 stays empty.
    digests[size_t(release)] = sha;
    setup::overrideRetailDolDigests(&digests);

    // The tag names the file, so release 0 gives US.iso by default and two discs with one tag
    // share a path.
    const fs::path path = box.root() / (spec.tag + ".iso");
    std::string error;
    EXPECT_TRUE(tktest::writeGcm(path.string(), tktest::overlayDiscOptions(spec), &error)) << error;
    return path.string();
}

// Nothing is opened here, so a test can pass off a junk file as identified.
setup::Slot SetupTest::slot(const std::string& path, int release) {
    setup::Slot s;
    s.path = path;
    s.identified = true;
    s.release = release;
    s.label = setup::kSlotLabels[size_t(release)];
    // An engaged default result counts as checked; an empty optional would mean the check is still
    // due.
    s.check = setup::DiscCheck{};
    return s;
}

void SetupTest::installCurrentModule(const std::string& path) {
    setup::DiscImage image;
    std::string error;
    ASSERT_TRUE(setup::identifyDiscImage(image, path, error)) << error;
    const fs::path dir = setup::moduleDir(image.release);
    fs::create_directories(dir);
    tktest::writeFile(dir / "module.so", "module bytes");
    // Hashes the file just written, so module.so has to come first.
    tktest::writeFile(dir / "module.sha256", setup::fileSha256(dir / "module.so"));
    tktest::writeFile(dir / "module.key", setup::computeModuleKey(image));
    EXPECT_TRUE(setup::isModuleCurrent(image));
    setup::freeNodResult(image);
}

void SetupTest::fakeTools(const std::string& clangExtra) {
    mbtest::fakeToolchain(box.root() / "llvm", clangExtra);
    setenv("TK_LLVM_DIR", (box.root() / "llvm").c_str(), 1);
}

std::vector<std::pair<std::string, float>> SetupTest::statuses() {
    std::lock_guard lock(mutex_);
    return seen_;
}

void expectStatuses(const std::vector<std::pair<std::string, float>>& actual,
                    const std::vector<std::pair<std::string, float>>& expected) {
    std::ostringstream all;
    for (const auto& [step, f] : actual) all << "  " << step << " @ " << f << "\n";
    // A length mismatch returns here, which keeps the shared index below within both lists.
    ASSERT_EQ(actual.size(), expected.size()) << all.str();
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].first, expected[i].first) << "status " << i << "\n" << all.str();
        EXPECT_NEAR(actual[i].second, expected[i].second, 1e-5) << actual[i].first << "\n" << all.str();
    }
}

} // namespace sjtest
