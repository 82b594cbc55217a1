// settings.ini: codecs, clamping, damaged files, interrupted saves and registered sections.
#include "port/settings/settings.h"
#include "port/settings/settings_internal.h"
#include "port_fixture.h"
#include "support/captured_output.h"
#include "support/special_files.h"
#include "support/tree_state.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace porttest {
namespace {

using port::settings;
using tktest::readFile;
using tktest::writeFile;

// A section owned by "another subsystem": it records what it was offered.
struct FakeSection {
    // Both section recorders keep static state because the registered callbacks capture nothing
    // and stay registered for the whole process. SetUp puts the state back, so a test sees only
    // what its own loads and saves did.
    static inline int resets = 0;
    static inline std::map<std::string, std::string> values;
    // Holds "section.key" in the order offered, without the value. It covers keys of foreign
    // sections too, so a test can compare the exact list.
    static inline std::vector<std::string> offered;
};
// Takes no key for itself. Its list matching FakeSection's shows that a key is offered to each
// registered section, even when an earlier one has already stored it.
struct OtherSection {
    static inline std::vector<std::string> offered;
};
// Lets each saving thread write a file of its own length, so interleaved saves would show.
thread_local std::string t_threadTail;

// Registration runs once, when this constant is initialised. Doing it in SetUp would add both
// sections again for each test. The order counts: the tests expect [fake] to be written before
// [other].
const bool kRegistered = [] {
    port::registerSettingsSection({
        [] {
            ++FakeSection::resets;
            FakeSection::values = {{"speed", "1"}};
        },
        [](const std::string& section, const std::string& key, const std::string& value) {
            // Recorded before the section name is checked, so "video.unknown" shows up in the list
            // although only keys of [fake] are stored.
            FakeSection::offered.push_back(section + "." + key);
            if (section == "fake")
                FakeSection::values[key] = value;
        },
        [](std::ostream& out) {
            // The leading line feed makes the blank line between the last built-in section and
            // [fake]. The byte comparisons below depend on it.
            out << "\n[fake]\n";
            // A std::map iterates in key order, so the file gets colour before speed whatever
            // order they were read in.
            for (auto& [k, v] : FakeSection::values)
                out << k << '=' << v << '\n';
        },
    });
    port::registerSettingsSection({
        [] {},
        [](const std::string& section, const std::string& key, const std::string&) {
            OtherSection::offered.push_back(section + "." + key);
        },
        [](std::ostream& out) { out << "[other]\n" << t_threadTail; },
    });
    // The value itself means nothing; returning one lets the registration run as an initialiser.
    return true;
}();

// The settings record, the registered sections, the overrides and the injected save fault all
// outlive a single test, so the fixture puts each back before the test body runs.
class SettingsTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Assigns into the one shared record rather than making another, so a reference taken from
        // settings() stays good across a reset like this one.
        settings() = port::Settings{};
        FakeSection::resets = 0;
        FakeSection::values = {{"speed", "1"}};
        FakeSection::offered.clear();
        OtherSection::offered.clear();
        port::testing::injectSaveFault(port::testing::SaveFault::None);
        // A settings file that was refused at load stays marked as kept, and saves are then
        // refused. That mark must not reach the next test.
        port::testing::forgetSettingsFile();
        port::clearSettingOverrides();
    }
    void TearDown() override {
        // Disarmed here as well, so a test that ends early cannot leave a fault behind for
        // whatever saves next in this process.
        port::testing::injectSaveFault(port::testing::SaveFault::None);
        ShellTest::TearDown();
    }
    fs::path iniPath() const { return configFolder() / "settings.ini"; }
    void writeIni(const std::string& text) { writeFile(iniPath(), text); }
    // The text a save would produce, without touching the disk. It includes the registered
    // sections, and for [other] the tail of the calling thread, which is empty on the main thread.
    std::string written() const {
        std::ostringstream out;
        port::writeSettings(out);
        return out.str();
    }
};

// The text value of one field ("section.key").
std::string value(const std::string& name) {
    // Builds the field table anew on each call and compares names one by one. get() gives the
    // value in its file spelling, so tests can compare plain text for each kind of field.
    for (const auto& f : port::buildSettingsFields())
        if (name == std::string(f.section) + "." + f.key)
            return f.get();
    // An unknown name fails the test but does not stop it; the empty string returned may cause a
    // second mismatch at the caller.
    ADD_FAILURE() << "no field " << name;
    return {};
}

// Overrides (environment switches) run but are never saved: the file keeps the player's values
// beneath them, and a field the player sets afterwards is saved as set.
TEST_F(SettingsTest, OverridesRunButTheSaveKeepsThePlayersValues) {
    // Only two fields are in the file. The others touched below have their defaults as the
    // player's values, which is why crt.enabled is expected to be saved as false and crt.signal as
    // 0.
    writeIni("[video]\ntarget_fps=60\n[crt]\nbrightness=1.5\n");
    port::loadSettings();
    // A preset-like override of several fields, and one of a single key.
    port::overrideSettings([](port::Settings& s) {
        s.crt.enabled = true;
        s.crt.brightness = 2.0f;
        s.crt.signal = port::CrtSignal::Rf;
    });
    EXPECT_TRUE(port::overrideSetting("video", "target_fps", "144"));
    EXPECT_FALSE(port::overrideSetting("video", "nosuchkey", "1"));
    // The player changes a field nobody overrode and an overridden one.
    port::setSetting("video", "vsync", "false");
    // Setting an overridden field ends the difference between running and saved: brightness was
    // 1.5 in the file and 2.0 by override, and is now 1.7 in both.
    port::setSetting("crt", "brightness", "1.7");
    // A second override of a field keeps the player's value beneath it.
    EXPECT_TRUE(port::overrideSetting("video", "target_fps", "240"));
    struct Case {
        const char* field;
        const char* running;
        const char* saved;
    };
    // For target_fps the file gives 60, the first override 144 and the second 240. The run uses
    // 240, while the save must write 60 and not the 144 that was running when the second override
    // came.
    const Case cases[] = {
        {"crt.enabled", "true", "false"},    {"crt.signal", "3", "0"},
        {"crt.brightness", "1.7", "1.7"},    {"video.target_fps", "240", "60"},
        {"video.vsync", "false", "false"},
    };
    for (const Case& c : cases) EXPECT_EQ(value(c.field), c.running) << "running with " << c.field;
    ASSERT_TRUE(port::saveSettings());
    // Back to defaults first, so that the values compared after the load can only come from the
    // file and not from the run before it.
    settings() = port::Settings{};
    port::loadSettings();
    for (const Case& c : cases) EXPECT_EQ(value(c.field), c.saved) << "saved " << c.field;
}

// Saving writes the fields in table order, so this pins the layout of the file as well as the set
// of keys. Adding, removing or moving a field means changing the numbers and names here.
TEST_F(SettingsTest, FieldTableHasEveryKeyOnceInFileOrder) {
    auto fields = port::buildSettingsFields();
    ASSERT_EQ(fields.size(), 224u);
    std::set<std::string> seen;
    std::vector<std::string> sectionOrder;
    for (const auto& f : fields) {
        // insert() reports false in its second member when the name was already in the set, which
        // is how a duplicate key is found.
        EXPECT_TRUE(seen.insert(std::string(f.section) + "." + f.key).second) << f.section << "." << f.key;
        // A section is noted whenever it differs from the one before it. If the fields of a
        // section were split into two places, its name would appear twice and the comparison below
        // would fail.
        if (sectionOrder.empty() || sectionOrder.back() != f.section)
            sectionOrder.push_back(f.section);
    }
    std::vector<std::string> expected = {"interface", "video", "rendering", "ghost_lights", "world_lights",
                                         "enhanced_lighting", "crt", "audio", "enhancements", "gameplay",
                                         "debug", "unused2", "silly_world", "silly_tamro", "updates"};
    EXPECT_EQ(sectionOrder, expected);
    EXPECT_EQ(std::string(fields.front().key), "menu_scale");
    EXPECT_EQ(std::string(fields.back().key), "skip_version");
}

TEST_F(SettingsTest, DefaultsAreInRangeAndRoundTripToIdenticalBytes) {
    std::string before = written();
    // Clamping the defaults must change nothing. Otherwise a first load of an unedited file would
    // already differ from the record that wrote it.
    port::clampSettings();
    EXPECT_EQ(written(), before) << "a default lies outside its range";

    ASSERT_TRUE(port::saveSettings());
    std::string bytes = readFile(iniPath());
    EXPECT_EQ(bytes, before);
    EXPECT_NE(bytes.find("[video]\ntarget_fps=30\n"), std::string::npos);
    EXPECT_NE(bytes.find("[silly_tamro]\nhead_scale=1\n"), std::string::npos);
    EXPECT_NE(bytes.find("hat_color=3CA03C\n"), std::string::npos);
    EXPECT_NE(bytes.find("flashlight_softness=0.6\n"), std::string::npos);
    // Pins the seam between the built-in fields and the registered sections: an empty
    // skip_version, the blank line that [fake] writes itself, then [other] with nothing after its
    // header.
    EXPECT_NE(bytes.find("[updates]\ncheck_at_startup=true\nskip_version=\n\n[fake]\nspeed=1\n[other]\n"),
              std::string::npos);

    // Scramble the record, reload: every field comes back and the bytes are identical.
    for (const auto& f : port::buildSettingsFields())
        f.set("7");
    // The file holds an empty value for this field, so the reload must let empty text replace
    // "junk". Numbers behave differently: an empty float in the file keeps the old value.
    settings().updates.skip_version = "junk";
    port::loadSettings();
    EXPECT_EQ(written(), before);
    ASSERT_TRUE(port::saveSettings());
    EXPECT_EQ(readFile(iniPath()), bytes);
}

TEST_F(SettingsTest, ChangedValuesRoundTrip) {
    // The reference stays bound to the shared record through the reset and reload below, so the
    // later checks on s read the loaded values.
    auto& s = settings();
    s.video.target_fps = 144;
    // Floats are written with six significant digits. 1.2345 needs five, so it survives the trip
    // through text without loss.
    s.video.fov_scale = 1.2345f;
    s.crt.gamma_in = 2.75f;
    s.silly_tamro.hat_color = 0x0000FF;
    s.world_lights.kind_on[port::kLamps] = false;
    s.world_lights.intensity() = 2.5f;
    s.updates.skip_version = "v1.2.3";
    s.audio.output = port::AudioOutput::Surround51;
    ASSERT_TRUE(port::saveSettings());
    // Taken before the record is reset. Comparing whole texts covers each field at once, including
    // those that should not have changed.
    std::string text = written();
    settings() = port::Settings{};
    port::loadSettings();
    EXPECT_EQ(written(), text);
    EXPECT_EQ(s.world_lights.kind_on[port::kLamps], false);
    EXPECT_FLOAT_EQ(s.world_lights.intensity(), 2.5f);
    EXPECT_EQ(s.silly_tamro.hat_color, 0x0000FFu);
    // Colours are written as six upper-case hex digits, so the leading zeros must be kept:
    // 0x0000FF becomes 0000FF and not FF.
    EXPECT_EQ(value("silly_tamro.hat_color"), "0000FF");
}

// The second member is the complete content of a settings.ini. Fields that a case does not list
// are not checked.
struct CodecCase {
    const char* name;
    const char* file;
    std::vector<std::pair<const char*, const char*>> expect; // field -> text value after the load
};

// A number that can be read but is out of range is clamped, 1000 to 320, while 99999999999 does
// not fit an int and leaves the default 30. Enums differ: 7 and -1 both end at 1, so they are not
// pulled to the nearer end, and unreadable text gives 0. Colours keep their low 24 bits, so
// 1FF0000 becomes FF0000.
TEST_F(SettingsTest, FileGrammarAndCodecs) {
    // Lines apply in file order, and the old frame_rate key writes two fields at its place in that
    // order. Value 1 gives 60 fps with display matching off; 2 turns matching on and leaves 30.
    // Unreadable text still turns matching off, even when an earlier line had turned it on. A
    // target_fps line after it wins.
    const CodecCase cases[] = {
        {"bool 1", "[video]\nfullscreen=1\n", {{"video.fullscreen", "true"}, {"video.vsync", "true"}}},
        {"bool yes is false", "[video]\nvsync=yes\n", {{"video.vsync", "false"}}},
        {"bool TRUE is false", "[video]\nvsync=TRUE\n", {{"video.vsync", "false"}}},
        {"bool with CR LF", "[video]\r\nfullscreen=true\r\n", {{"video.fullscreen", "true"}}},
        {"int after blank", "[video]\ntarget_fps= 45\n", {{"video.target_fps", "45"}}},
        {"blank before = matches nothing", "[video]\ntarget_fps =45\n", {{"video.target_fps", "30"}}},
        {"int unreadable keeps", "[video]\ntarget_fps=abc\n", {{"video.target_fps", "30"}}},
        {"int trailing junk", "[video]\ntarget_fps=90fps\n", {{"video.target_fps", "90"}}},
        {"int clamped", "[video]\ntarget_fps=1000\n", {{"video.target_fps", "320"}}},
        {"int overflow keeps", "[video]\ntarget_fps=99999999999\n", {{"video.target_fps", "30"}}},
        {"enum out of range", "[video]\naspect=7\n", {{"video.aspect", "1"}}},
        {"enum negative", "[video]\naspect=-1\n", {{"video.aspect", "1"}}},
        {"enum unreadable is 0", "[video]\naspect=x\n", {{"video.aspect", "0"}}},
        {"rgb lower case", "[silly_tamro]\nhat_color=ff0000\n", {{"silly_tamro.hat_color", "FF0000"}}},
        {"rgb keeps low 24 bits", "[silly_tamro]\nhat_color=1FF0000\n", {{"silly_tamro.hat_color", "FF0000"}}},
        {"rgb 0x prefix", "[silly_tamro]\nhat_color=0x00ff00\n", {{"silly_tamro.hat_color", "00FF00"}}},
        {"rgb hash keeps", "[silly_tamro]\nhat_color=#00FF00\n", {{"silly_tamro.hat_color", "3CA03C"}}},
        {"float", "[video]\nfov_scale=1.25\n", {{"video.fov_scale", "1.25"}}},
        {"float exponent", "[video]\nfov_scale=125e-2\n", {{"video.fov_scale", "1.25"}}},
        {"float nan refused", "[video]\nfov_scale=nan\n", {{"video.fov_scale", "1"}}},
        {"float inf refused", "[video]\nfov_scale=inf\n", {{"video.fov_scale", "1"}}},
        {"float overflow refused", "[video]\nfov_scale=1e999\n", {{"video.fov_scale", "1"}}},
        {"float empty keeps", "[video]\nfov_scale=\n", {{"video.fov_scale", "1"}}},
        {"float comma is not a point", "[video]\nfov_scale=1,4\n", {{"video.fov_scale", "1"}}},
        {"legacy 60", "[video]\nframe_rate=1\n", {{"video.target_fps", "60"}, {"video.match_display_refresh", "false"}}},
        {"legacy display", "[video]\nframe_rate=2\n", {{"video.target_fps", "30"}, {"video.match_display_refresh", "true"}}},
        {"legacy junk", "[video]\nmatch_display_refresh=true\nframe_rate=abc\n",
         {{"video.target_fps", "30"}, {"video.match_display_refresh", "false"}}},
        {"later line wins over legacy", "[video]\nframe_rate=1\ntarget_fps=90\n", {{"video.target_fps", "90"}}},
        {"last occurrence wins", "[video]\ntarget_fps=60\ntarget_fps=120\n", {{"video.target_fps", "120"}}},
        {"byte order marks", "\xEF\xBB\xBF[video]\n\xEF\xBB\xBFtarget_fps=60\n", {{"video.target_fps", "60"}}},
        {"header without bracket", "[video\ntarget_fps=60\n", {{"video.target_fps", "60"}}},
        {"header with trailing text", "[video] old\ntarget_fps=60\n", {{"video.target_fps", "60"}}},
        {"comments", "[video]\n#target_fps=60\n;target_fps=61\n", {{"video.target_fps", "30"}}},
        {"key before any header", "target_fps=60\n", {{"video.target_fps", "30"}}},
        {"names are case-sensitive", "[Video]\ntarget_fps=60\n[video]\nTarget_fps=61\n", {{"video.target_fps", "30"}}},
        {"value keeps later =", "[updates]\nskip_version=a=b\n", {{"updates.skip_version", "a=b"}}},
        {"world light kind", "[world_lights]\nlamps=false\nlamps_intensity=2\nintensity=0.5\n",
         {{"world_lights.lamps", "false"}, {"world_lights.lamps_intensity", "2"}, {"world_lights.intensity", "0.5"}}},
        {"menu range", "[crt]\ncurvature=2.5\nconvergence_red_x=-9\n",
         {{"crt.curvature", "0.3"}, {"crt.convergence_red_x", "-2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case: the ones that expect a value to be kept compare with the
        // default, and a value left from the case before would spoil them.
        settings() = port::Settings{};
        writeIni(c.file);
        port::loadSettings();
        for (const auto& [field, expected] : c.expect)
            EXPECT_EQ(value(field), expected) << field;
    }
}

TEST_F(SettingsTest, ClampRules) {
    struct Case {
        const char* field;
        const char* stored;
        const char* clamped;
    };
    // Not every rule moves a value to the nearer bound. The msaa count drops to a power of two
    // from 1 to 8, so 3 gives 2 and 6 gives 4. A menu_scale of 0 is let through although 50 is
    // raised to 75. An unknown crt.mask or korvath_version falls back to 0.
    const Case cases[] = {
        {"interface.menu_scale", "0", "0"},       {"interface.menu_scale", "50", "75"},
        {"interface.menu_scale", "400", "300"},   {"video.msaa", "3", "2"},
        {"video.msaa", "6", "4"},                 {"video.msaa", "16", "8"},
        {"video.msaa", "0", "1"},                 {"video.msaa", "-5", "1"},
        {"video.target_fps", "10", "30"},         {"video.target_fps", "500", "320"},
        {"ghost_lights.max_lights_64", "0", "1"}, {"enhanced_lighting.preset", "7", "2"},
        {"crt.mask", "9", "0"},                   {"audio.output", "-3", "0"},
        {"video.vrr", "5", "2"},                  {"video.vrr", "1", "1"},
        {"enhancements.korvath_version", "9", "0"}, {"enhancements.korvath_version", "3", "3"},
        {"enhancements.hidden_korvath_jp", "7", "1"}, {"enhancements.pal_language", "0", "1"},
        {"crt.gamma_in", "0.5", "1.8"},           {"audio.master_volume", "-0.5", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.stored);
        settings() = port::Settings{};
        // Splits at the dot: "video.msaa" gives the section "video" here and the key "msaa" in the
        // call below. Each name in the table must contain a dot, since strchr gives null without
        // one.
        std::string section(c.field, std::strchr(c.field, '.'));
        // True means that the field exists, not that the value was taken unchanged. The clamp is
        // part of setSetting, so this loop needs no clampSettings call.
        ASSERT_TRUE(port::setSetting(section, std::strchr(c.field, '.') + 1, c.stored));
        EXPECT_EQ(value(c.field), c.clamped);
    }
    // Values the text codec cannot produce: not-a-number and infinities set in memory.
    settings().video.fov_scale = std::numeric_limits<float>::quiet_NaN();
    settings().crt.curvature = std::numeric_limits<float>::infinity();
    settings().crt.brightness = -std::numeric_limits<float>::infinity();
    port::clampSettings();
    // NaN compares false with any bound, so simple less-than and greater-than checks would let it
    // pass. It must end at 0.75, which is not the default of 1. The infinities go to the bound on
    // their side.
    EXPECT_EQ(settings().video.fov_scale, 0.75f);
    EXPECT_FLOAT_EQ(settings().crt.curvature, 0.3f);
    EXPECT_FLOAT_EQ(settings().crt.brightness, 0.5f);
}

// setSetting reaches only fields of the built-in table. A registered section is neither changed
// nor offered the key, and the caller learns this from the false result.
TEST_F(SettingsTest, SetSettingIgnoresRegisteredSections) {
    EXPECT_TRUE(port::setSetting("video", "vsync", "false"));
    EXPECT_FALSE(settings().video.vsync);
    EXPECT_FALSE(port::setSetting("fake", "speed", "9"));
    EXPECT_TRUE(FakeSection::offered.empty());
    EXPECT_FALSE(fs::exists(iniPath())) << "setSetting must not save";
}

TEST_F(SettingsTest, RegisteredSectionsAreResetOfferedAndWritten) {
    writeIni("[video]\ntarget_fps=60\nunknown=1\n[fake]\nspeed=3\ncolour=red\n");
    port::loadSettings();
    EXPECT_EQ(FakeSection::resets, 1);
    EXPECT_EQ(settings().video.target_fps, 60);
    // Keys no field claims go to every section; claimed keys to none.
    std::vector<std::string> expected = {"video.unknown", "fake.speed", "fake.colour"};
    // In file order, and without video.target_fps, because a built-in field claimed that key. Both
    // lists are equal although FakeSection stored two of the keys.
    EXPECT_EQ(FakeSection::offered, expected);
    EXPECT_EQ(OtherSection::offered, expected);
    EXPECT_EQ(FakeSection::values["speed"], "3");

    ASSERT_TRUE(port::saveSettings());
    std::string text = readFile(iniPath());
    // The file had speed before colour; the save writes them sorted. A key that a section accepts
    // is kept through a save even though the built-in table does not know it.
    EXPECT_NE(text.find("\n[fake]\ncolour=red\nspeed=3\n[other]\n"), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos) << "unclaimed keys are dropped";

    // A load with no file still resets the sections.
    fs::remove(iniPath());
    port::loadSettings();
    EXPECT_EQ(FakeSection::resets, 2);
    // The colour read from the earlier file is gone, so values from one load do not linger when
    // the next one finds no file.
    EXPECT_EQ(FakeSection::values.count("colour"), 0u);
}

TEST_F(SettingsTest, MissingAndEmptyFiles) {
    settings().video.target_fps = 9999; // out of range, to see whether the clamp pass runs
    port::loadSettings();
    EXPECT_EQ(settings().video.target_fps, 9999) << "no file: nothing read, no clamp";
    writeIni("");
    port::loadSettings();
    // The result is 320 and not the default 30: a load changes only the fields the file names and
    // then clamps, it does not reset the record first.
    EXPECT_EQ(settings().video.target_fps, 320) << "an empty file is not damaged; the clamp pass runs";
    EXPECT_FALSE(fs::exists(iniPath().string() + ".corrupt"));
}

// Each damaged file gets a set-aside name of its own: an earlier copy is never written over.
TEST_F(SettingsTest, FileWithNulIsSetAsideWithoutApplyingAnyLine) {
    // The run log must be open before the load, since the message is expected in last_run.log as
    // well as on standard error.
    port::setupRunLogs();
    // The NUL is added as a character, because a string literal converted to std::string would end
    // at it. The valid line before it is there to show that nothing is applied ahead of finding
    // the damage.
    const std::string damaged = std::string("[video]\ntarget_fps=60\n") + '\0' + "junk\n";
    const std::string first = iniPath().string() + ".corrupt";
    // With the plain name already taken, the two rounds below must move their files to .corrupt.2
    // and .corrupt.3.
    writeFile(first, "older damaged file");
    settings().video.fullscreen = true;
    for (const char* suffix : {".2", ".3"}) {
        SCOPED_TRACE(suffix);
        // The suffix goes into the content too, which makes the two damaged files differ and shows
        // which one landed under which name.
        writeIni(damaged + suffix);
        tktest::captureStderr();
        port::loadSettings();
        std::string err = tktest::capturedStderr();

        const std::string aside = first + suffix;
        std::string message = "[settings] settings.ini is damaged (binary data); moved to " + aside + ", using the defaults";
        EXPECT_EQ(err, message + "\n");
        EXPECT_EQ(settings().video.target_fps, 30);
        EXPECT_TRUE(settings().video.fullscreen) << "the record keeps its values";
        EXPECT_FALSE(fs::exists(iniPath()));
        EXPECT_EQ(readFile(aside), damaged + suffix);
        EXPECT_NE(readFile(configFolder() / "last_run.log").find(message + "\n"), std::string::npos);
    }
    EXPECT_EQ(readFile(first), "older damaged file");
    EXPECT_EQ(readFile(first + ".2"), damaged + ".2");

    // Moving the damaged file away leaves its name free, so saving is allowed again in the same
    // run.
    ASSERT_TRUE(port::saveSettings());
    EXPECT_TRUE(fs::exists(iniPath()));
}

TEST_F(SettingsTest, DamagedFileThatCannotBeSetAsideIsKeptAndNotWrittenOver) {
    std::string damaged = std::string("[video]\ntarget_fps=60\n") + '\0';
    writeIni(damaged);
    // Every set-aside name taken, the first by a folder.
    writeFile(iniPath().string() + ".corrupt/older", "x");
    // Together with the folder made above, this fills .corrupt and .corrupt.2 to .corrupt.99,
    // which leaves no name to move the file to. The message then gives the first name and the
    // reason it failed.
    for (int n = 2; n <= 99; ++n) writeFile(iniPath().string() + ".corrupt." + std::to_string(n), "older");
    tktest::captureStderr();
    port::loadSettings();
    std::string err = tktest::capturedStderr();
    EXPECT_EQ(err, "[settings] settings.ini is damaged (binary data) and could not be moved to " + iniPath().string() +
                       ".corrupt (File exists); using the defaults for this run, the file is left as it is\n");
    EXPECT_TRUE(port::settingsFileKept());
    EXPECT_EQ(settings().video.target_fps, 30);

    tktest::captureStderr();
    EXPECT_FALSE(port::saveSettings());
    // A reset saves as well, so it is a second way by which the damaged file might be overwritten
    // and must be refused too.
    port::resetSettings();
    err = tktest::capturedStderr();
    EXPECT_NE(err.find("[settings] settings not saved: " + iniPath().string() +
                       " could not be read at start and is left as it is\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(readFile(iniPath()), damaged);
    EXPECT_EQ(readFile(iniPath().string() + ".corrupt.99"), "older");
}

TEST_F(SettingsTest, OversizedFileIsSetAsideUnread) {
    // Exactly the limit is still a settings file; one byte more is not.
    std::string padding = "# " + std::string(1024 * 1024 - 2 - 23, 'x') + "\n";
    // The 23 subtracted above is this 22-byte text plus the line feed that ends the padding. With
    // the two bytes of "# " that comes to exactly 1048576.
    std::string limit = padding + "[video]\ntarget_fps=60\n";
    ASSERT_EQ(limit.size(), 1024u * 1024u);
    writeIni(limit);
    port::loadSettings();
    EXPECT_EQ(settings().video.target_fps, 60);

    // One more # leaves the first line a comment, so the content is as valid as before and only
    // the size can be the reason for refusing it.
    std::string over = "#" + limit;
    writeIni(over);
    // The load before left 60 in the record. Without this reset, the check for 30 could not tell
    // whether the oversized file had been applied.
    settings() = port::Settings{};
    tktest::captureStderr();
    port::loadSettings();
    std::string err = tktest::capturedStderr();
    EXPECT_EQ(err, "[settings] settings.ini is damaged (larger than 1 MiB); moved to " + iniPath().string() +
                       ".corrupt, using the defaults\n");
    EXPECT_EQ(settings().video.target_fps, 30);
    EXPECT_EQ(readFile(iniPath().string() + ".corrupt"), over);
    EXPECT_FALSE(port::settingsFileKept());
    EXPECT_TRUE(port::saveSettings());
}

TEST_F(SettingsTest, UnreadableFileIsReportedKeptAndNeverWrittenOver) {
    // A folder of that name: unreadable for everyone.
    fs::create_directories(iniPath() / "inside");
    // Neither the default nor a value from any file here, so it shows that the failed load left
    // the record alone. The second half of the test relies on it too.
    settings().video.target_fps = 90;
    tktest::captureStderr();
    port::loadSettings();
    port::loadSettings(); // the menu's start reads it again: said once a start
    EXPECT_FALSE(port::saveSettings());
    std::string err = tktest::capturedStderr();
    // Compared whole, so it also proves that two loads give one message, followed by the refused
    // save.
    EXPECT_EQ(err, "[settings] " + iniPath().string() +
                       " could not be read (Is a directory); using the defaults for this run, the file is left as it "
                       "is\n[settings] settings not saved: " +
                       iniPath().string() + " could not be read at start and is left as it is\n");
    EXPECT_EQ(settings().video.target_fps, 90) << "nothing read, the record keeps its values";
    EXPECT_TRUE(fs::is_directory(iniPath() / "inside"));
    EXPECT_FALSE(fs::exists(iniPath().string() + ".corrupt"));
    fs::remove_all(iniPath());

    // A file the player's account may not read (root reads anything, so the check runs as an ordinary user).
    const std::string mine = "[video]\ntarget_fps=120\n";
    writeIni(mine);
    // Write-only for its owner, so reading is what gets refused.
    chmod(iniPath().c_str(), 0200);
    // The other account must be able to pass through the test folder. Otherwise the load would not
    // get as far as the file's own permissions.
    chmod(tmp.path().c_str(), 0755);
    // The result is passed back as a code: 1 when the message is missing, 2 when the save went
    // through or the record changed, 0 when all is well.
    int rc = runAsOrdinaryUser([&] {
        tktest::captureStderr();
        port::loadSettings();
        bool saved = port::saveSettings();
        std::string text = tktest::capturedStderr();
        if (text.find(" could not be read (Permission denied); using the defaults") == std::string::npos)
            return 1;
        // The conditional operator binds more loosely than ||, so either failure gives 2.
        return saved || settings().video.target_fps != 90 ? 2 : 0;
    });
    // Readable again before the outcome is examined, so that the content can be compared and the
    // skip leaves nothing odd behind.
    chmod(iniPath().c_str(), 0644);
    if (rc == kNoUserSwitch)
        GTEST_SKIP() << "running as root, which could not become an ordinary user to be refused";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(iniPath()), mine);
}

TEST_F(SettingsTest, InterruptedSaveKeepsTheCompleteOldFile) {
    using port::testing::SaveFault;
    settings().video.target_fps = 60;
    ASSERT_TRUE(port::saveSettings());
    const std::string good = readFile(iniPath());

    // One fault for each step of a save: making the temporary file, writing it, syncing it and
    // renaming it over settings.ini. As the rename comes last, a stop anywhere must leave the old
    // bytes and no temporary file.
    for (SaveFault fault : {SaveFault::OpenTemp, SaveFault::Write, SaveFault::Sync, SaveFault::Rename}) {
        SCOPED_TRACE(int(fault));
        settings().video.target_fps = 120;
        port::testing::injectSaveFault(fault);
        tktest::captureStderr();
        bool saved = port::saveSettings();
        std::string err = tktest::capturedStderr();
        // Disarmed before the checks, so a failed one cannot leave the fault set for later saves.
        port::testing::injectSaveFault(SaveFault::None);
        EXPECT_FALSE(saved);
        EXPECT_NE(err.find("settings not saved, the previous settings.ini is kept"), std::string::npos) << err;
        EXPECT_EQ(readFile(iniPath()), good);
        EXPECT_FALSE(fs::exists(iniPath().string() + ".tmp"));
    }
    // A deliberate check that the comparison can fail: the next good save changes the file.
    ASSERT_TRUE(port::saveSettings());
    EXPECT_NE(readFile(iniPath()), good);

    // Without an earlier file the message claims none is kept.
    fs::remove(iniPath());
    // The injected write fault reports itself as a full disk, which is where "No space left on
    // device" in the expected message comes from.
    port::testing::injectSaveFault(SaveFault::Write);
    tktest::captureStderr();
    EXPECT_FALSE(port::saveSettings());
    std::string err = tktest::capturedStderr();
    port::testing::injectSaveFault(SaveFault::None);
    EXPECT_EQ(err, "[settings] could not write " + iniPath().string() + ".tmp (No space left on device); settings not saved\n");
    EXPECT_FALSE(fs::exists(iniPath()));
}

TEST_F(SettingsTest, RealFailureToCreateTheTemporaryFile) {
    ASSERT_TRUE(port::saveSettings());
    const std::string good = readFile(iniPath());
    // A real obstacle instead of an injected one: a folder with something in it cannot be opened
    // for writing, nor removed by a plain unlink or rmdir.
    fs::create_directories(iniPath().string() + ".tmp/blocker");
    settings().video.target_fps = 90;
    tktest::captureStderr();
    EXPECT_FALSE(port::saveSettings());
    // Called only to end the capture; the wording depends on how the system refuses, so it is not
    // compared.
    tktest::capturedStderr();
    EXPECT_EQ(readFile(iniPath()), good);
}

// A named pipe at settings.ini or at its temporary name holds neither the start nor a save: the pipe at the
// file is refused by its kind (left as it is, nothing saved over it); one at the temporary name, like a
// link there to a file of the player's, is removed and the temporary file made new, never written through.
TEST_F(SettingsTest, PipesAndLinksAtTheFileOrItsTemporaryNameHoldNothing) {
    const std::string tmpName = iniPath().string() + ".tmp";
    fs::create_directories(configFolder());
    ASSERT_EQ(mkfifo(iniPath().c_str(), 0600), 0);
    std::string err;
    bool saved = true;
    // Opening a pipe that nobody else has open can block for good, so the work runs under a
    // five-second limit. An empty result means that it was held.
    auto took = tktest::timeUnblocked(
        [&] {
            tktest::captureStderr();
            port::loadSettings();
            saved = port::saveSettings();
            err = tktest::capturedStderr();
        },
        iniPath().string(), std::chrono::seconds(5));
    ASSERT_TRUE(took.has_value()) << "the pipe at settings.ini held the start";
    EXPECT_FALSE(saved);
    EXPECT_NE(err.find("[settings] " + iniPath().string() +
                       " could not be read (it is a named pipe, not a regular file); using the defaults for this "
                       "run, the file is left as it is"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_fifo(iniPath()));
    fs::remove(iniPath());
    port::loadSettings(); // no file now: the next save makes it

    const fs::path victim = tmp.path() / "victim.txt";
    writeFile(victim, "keep");
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "a pipe at the temporary name" : "a link at the temporary name");
        if (pipe)
            ASSERT_EQ(mkfifo(tmpName.c_str(), 0600), 0);
        else
            fs::create_symlink(victim, tmpName);
        // A different value in each round, so finding it in the file proves that this round's save
        // got through and not the one before.
        settings().video.target_fps = pipe ? 60 : 90;
        took = tktest::timeUnblocked([&] { saved = port::saveSettings(); }, tmpName, std::chrono::seconds(5));
        ASSERT_TRUE(took.has_value()) << "the save waited on the pipe";
        EXPECT_TRUE(saved);
        EXPECT_NE(readFile(iniPath()).find(pipe ? "target_fps=60" : "target_fps=90"), std::string::npos);
        // symlink_status examines the name itself. A plain exists() would follow a link and answer
        // for its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmpName)));
    }
    EXPECT_EQ(readFile(victim), "keep") << "written through the link";
}

// A settings.ini that is a link (a dotfiles folder keeps the player's file elsewhere) is replaced where the
// link leads, as atomically as a plain file: the links stay, the file keeps its permission bits, the
// temporary file is made beside it, and a failed save leaves it whole.
TEST_F(SettingsTest, ALinkedSettingsFileIsReplacedWhereTheLinkLeads) {
    using port::testing::SaveFault;
    const fs::path dotfiles = tmp / "dotfiles" / "tk";
    const fs::path mine = dotfiles / "settings.ini";
    const fs::path hop = tmp / "links" / "current.ini";
    fs::create_directories(configFolder());
    fs::create_directories(hop.parent_path());
    struct Case {
        const char* name;
        fs::path link;   // what settings.ini names
        fs::path second; // a link of the chain at `hop`, when not empty
    };
    // The relative link is computed from the config folder, because a link's text is resolved from
    // the folder that holds the link. In the chain, settings.ini leads to hop and hop leads to the
    // real file.
    const Case cases[] = {
        {"an absolute link", mine, {}},
        {"a relative link", fs::relative(mine, configFolder()), {}},
        {"a chain of two links", hop, mine},
    };
    const std::string old = "[video]\ntarget_fps=90\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "dotfiles");
        fs::remove(hop);
        fs::remove(iniPath());
        fs::create_directories(dotfiles);
        writeFile(mine, old);
        // Narrower than the usual mode of a new file, so a save that made the replacement without
        // copying the permission bits would be noticed further down.
        ASSERT_EQ(chmod(mine.c_str(), 0600), 0);
        fs::create_symlink(c.link, iniPath());
        if (!c.second.empty()) fs::create_symlink(c.second, hop);
        port::loadSettings();
        ASSERT_EQ(settings().video.target_fps, 90) << "read through the link";

        // A save that fails at any step leaves the player's file whole and the links as they were.
        for (SaveFault fault : {SaveFault::OpenTemp, SaveFault::Write, SaveFault::Sync, SaveFault::Rename}) {
            SCOPED_TRACE(int(fault));
            settings().video.target_fps = 60;
            port::testing::injectSaveFault(fault);
            tktest::captureStderr();
            EXPECT_FALSE(port::saveSettings());
            tktest::capturedStderr();
            port::testing::injectSaveFault(SaveFault::None);
            EXPECT_EQ(readFile(mine), old);
            EXPECT_TRUE(fs::is_symlink(iniPath()));
            // The folder holds nothing but the player's file, so the first entry found must be
            // that file.
            EXPECT_EQ(fs::directory_iterator(dotfiles)->path(), mine) << "the temporary file is removed";
        }

        settings().video.target_fps = 120;
        ASSERT_TRUE(port::saveSettings());
        ASSERT_TRUE(fs::is_symlink(iniPath())) << "the link was replaced by a file";
        // Compares the text stored in the link, so a relative link must stay relative and not
        // merely lead to the same place.
        EXPECT_EQ(fs::read_symlink(iniPath()), c.link);
        if (!c.second.empty()) EXPECT_EQ(fs::read_symlink(hop), c.second);
        EXPECT_NE(readFile(mine).find("target_fps=120"), std::string::npos) << readFile(mine);
        struct stat st{};
        ASSERT_EQ(::stat(mine.c_str(), &st), 0);
        // The mask drops the file-type bits of st_mode and keeps the permissions with the set-id
        // and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the player's private file is kept private";
        // Looks in each folder the chain passes through, since a temporary file could be left
        // beside a link as well as beside the real file.
        for (const fs::path& folder : {dotfiles, configFolder(), hop.parent_path()})
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
        port::loadSettings();
        EXPECT_EQ(settings().video.target_fps, 120);
    }
}

// A link that leads nowhere (a dotfiles folder not there yet, a drive not mounted), round in a loop or to
// something that is no file is refused with the reason, beside the menu's message and in the log, and
// nothing is made or changed: neither the link nor the place it names. The menu's notice says it from the
// start.
TEST_F(SettingsTest, ALinkedSettingsFileThatLeadsToNoFileIsLeftAlone) {
    port::settingsPath(); // the system folders, made as at any start
    const fs::path nowhere = tmp / "unmounted" / "settings.ini";
    const fs::path folder = tmp / "a folder";
    const fs::path pipe = tmp / "a pipe";
    const fs::path other = configFolder() / "other.ini";
    fs::create_directories(folder);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path link;
        // The shared middle of three messages: the line on standard error puts the path before it,
        // the reason given to the caller puts "it", and the menu's notice builds a longer sentence
        // around it.
        std::string why;
    };
    const Case cases[] = {
        {"a link to a place that is not there", nowhere, "is a link to a place that is not there, " + nowhere.string()},
        {"a loop", other, "is a link that leads round in a loop"},
        {"a link to a folder", folder, "is a link to " + folder.string() + ", which is a folder, not a file"},
        {"a link to a pipe", pipe, "is a link to " + pipe.string() + ", which is a named pipe, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(iniPath());
        fs::remove(other);
        fs::create_symlink(c.link, iniPath());
        fs::create_symlink(iniPath(), other); // the loop's other half; a plain link elsewhere
        // Taken after the links are in place, so any difference found later comes from the save or
        // the notice.
        const auto before = tktest::treeState(tmp.path());
        settings().video.target_fps = 120;
        std::string reason;
        tktest::captureStderr();
        // No load comes first, so the refusal is found by the save itself and does not rest on a
        // mark left by reading the file.
        EXPECT_FALSE(port::saveSettings(&reason));
        const std::string err = tktest::capturedStderr();
        EXPECT_EQ(err, "[settings] settings not saved: " + iniPath().string() + " " + c.why + "; it is left as it is\n");
        EXPECT_EQ(reason, "it " + c.why);
        // What the menu says from the start, so that no change of the run is lost unawares.
        EXPECT_EQ(port::settingsFileNotice(),
                  "The game's settings file " + iniPath().string() + " " + c.why +
                      ", so the game cannot keep its settings: what you change in the menu lasts until the game ends. "
                      "Make the link lead to a file, or remove it, and start the game again.");
        EXPECT_EQ(tktest::treeState(tmp.path()), before) << "nothing made or changed";
    }
    // A file, a link to one and no file at all are saved to: nothing to say.
    fs::remove(iniPath());
    EXPECT_EQ(port::settingsFileNotice(), "");
    writeFile(tmp / "elsewhere.ini", "");
    fs::create_symlink(tmp / "elsewhere.ini", iniPath());
    EXPECT_EQ(port::settingsFileNotice(), "");
    fs::remove(iniPath());
    writeFile(iniPath(), "");
    EXPECT_EQ(port::settingsFileNotice(), "");
    EXPECT_FALSE(fs::exists(nowhere.parent_path())) << "a link is never followed to make its place";
}

TEST_F(SettingsTest, ConcurrentSavesLeaveOneCompleteFile) {
    // Taken on the main thread, whose tail is empty. The text therefore ends right after the
    // [other] header, and base plus a tail is exactly what that thread's save should write.
    std::string base = written();
    std::set<std::string> complete;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The tails carry 0, 20000, 40000 and 60000 filler characters. A short save landing on top
        // of a longer one would leave a remainder that matches none of the four texts.
        std::string tail = "# thread " + std::to_string(t) + " " + std::string(size_t(t) * 20000, 'x') + "\n";
        complete.insert(base + tail);
        threads.emplace_back([tail, &failures] {
            // The variable is thread-local, so it has to be set inside the thread; setting it in
            // the loop outside would change only the main thread's copy.
            t_threadTail = tail;
            for (int i = 0; i < 40; ++i)
                failures += port::saveSettings() ? 0 : 1;
        });
    }
    // All threads must end before failures and the file are read, and before failures, which they
    // hold by reference, goes out of scope.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::string text = readFile(iniPath());
    // Which thread saves last is left open, so any one of the four complete texts is accepted.
    EXPECT_TRUE(complete.count(text)) << "settings.ini is a mix of saves, " << text.size() << " bytes";
}

TEST_F(SettingsTest, TextValuesCannotInjectLines) {
    // Written as it stands, this value would become three lines and set target_fps to 320 at the
    // next load. The line feeds, the carriage return and the \x01 are dropped on saving, which
    // leaves one line.
    settings().updates.skip_version = "v2.0\n[video]\ntarget_fps=320\r\x01";
    ASSERT_TRUE(port::saveSettings());
    std::string text = readFile(iniPath());
    EXPECT_NE(text.find("skip_version=v2.0[video]target_fps=320\n"), std::string::npos);
    settings() = port::Settings{};
    port::loadSettings();
    EXPECT_EQ(settings().video.target_fps, 30);
    // The value now holds an = of its own, but a line is split at the first one only, so the rest
    // comes back whole.
    EXPECT_EQ(settings().updates.skip_version, "v2.0[video]target_fps=320");
}

TEST_F(SettingsTest, ResetRestoresDefaultsAndSaves) {
    settings().video.target_fps = 144;
    settings().updates.skip_version = "v9";
    FakeSection::values["speed"] = "5";
    port::resetSettings();
    EXPECT_EQ(settings().video.target_fps, 30);
    EXPECT_TRUE(settings().updates.skip_version.empty());
    std::string text = readFile(iniPath());
    // The reset has saved by itself, with no saveSettings call here, and the file matches the
    // record byte for byte.
    EXPECT_EQ(text, written());
    EXPECT_NE(text.find("\nskip_version=\n"), std::string::npos);
    // The registered sections are reset along with the built-in fields, so the 5 set above is back
    // to 1 in the file.
    EXPECT_NE(text.find("[fake]\nspeed=1\n"), std::string::npos);
}

TEST(SettingsCodec, FloatFormatMatchesGeneralSixDigits) {
    // Six significant digits with trailing zeros dropped: 60 has no point, and 1234567 is rounded
    // to 1.23457e+06. Exponent form is used for very small values too, as for 0.000012. The files
    // players already have use this spelling, so a change here would alter their bytes on the next
    // save.
    const std::pair<float, const char*> cases[] = {
        {0.6f, "0.6"}, {0.12f, "0.12"}, {60.0f, "60"}, {0.000012f, "1.2e-05"}, {-2.0f, "-2"}, {1234567.0f, "1.23457e+06"}};
    for (auto [v, text] : cases)
        EXPECT_EQ(port::detail::formatFloat(v), text);
}

} // namespace
} // namespace porttest
