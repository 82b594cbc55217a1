// The texture-pack front end: the [texture_packs] section, environment switches laid over it (never saved),
// start-up, pack layouts, one scan, the scanner's requests and the timed commands.
#include "pack_fixture.h"
#include "port/opener.h"
#include "port/port_fixture.h"
#include "port/texture_packs/texture_packs.h"
#include "port/texture_packs/texture_packs_state.h"
#include "support/captured_output.h"
#include "support/tree_state.h"

#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>

using namespace port;

namespace {

namespace fs = std::filesystem;
using packtest::touch;

std::string written() {
    std::ostringstream out;
    writeTexturePackSettings(out);
    return out.str();
}

void readLines(const std::string& section, const std::vector<std::pair<std::string, std::string>>& lines) {
    for (const auto& [key, value] : lines) readTexturePackSetting(section, key, value);
}

class FrontEnd : public porttest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        for (const char* v : {"TK_TEXPACKS", "TK_TEXDUMP", "TK_TEXPACK_DIR", "TK_TEXPACK_LOG", "TK_TEXPACK_AT"})
            unsetenv(v);
        reset();
    }
    void TearDown() override {
        shutdownTexturePacks();
        reset();
        easel::texture::shutdown();
        easel::texture::set_budget(easel::texture::kDefaultBudget);
        ShellTest::TearDown();
    }
    static void reset() {
        resetTexturePackSettings();
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        s.packs.clear();
        s.status = "Not loaded yet.";
        s.gameId = "GTKE52";
        s.groups.clear();
    }
    // Asks for a rescan and waits until it has run and the scanner is idle.
    static void rescan() {
        const uint64_t scans = detail::completedTexturePackScans();
        requestTexturePackRescan();
        ASSERT_TRUE(tktest::waitUntil([&] { return detail::completedTexturePackScans() > scans; }));
        ASSERT_TRUE(tktest::waitUntil([] { return !detail::texturePackBusy(); }));
    }
    // Starts the front end on a packs folder of the test and waits for its first scan.
    void start(const char* gameId = "GTKE52") {
        setenv("TK_TEXPACK_DIR", packs().c_str(), 1);
        const uint64_t scans = detail::completedTexturePackScans();
        initTexturePacks(gameId);
        ASSERT_TRUE(tktest::waitUntil([&] { return detail::completedTexturePackScans() > scans; }));
        ASSERT_TRUE(tktest::waitUntil([] { return !detail::texturePackBusy(); }));
    }
    // start() with the scan's log lines captured.
    std::string startLogged() {
        tktest::captureStdout();
        start();
        return tktest::capturedStdout();
    }
    fs::path packs() const { return tmp / "packs"; }
};

TEST_F(FrontEnd, SectionRoundTrip) {
    readLines("texture_packs", {{"enabled", "1"}, {"budget_mb", "4096"}, {"dump_mips", "1"},
                                {"pack0", "1,Hi-res pack"}, {"pack1", "0,Fonts, large"}});
    EXPECT_EQ(written(), "\n[texture_packs]\nenabled=1\nbudget_mb=4096\ndump_mips=1\npack0=1,Hi-res pack\n"
                         "pack1=0,Fonts, large\n");
    const TexturePackSettings t = texturePackSettings();
    ASSERT_EQ(t.packs.size(), 2u);
    EXPECT_EQ(t.packs[1].name, "Fonts, large");
    EXPECT_FALSE(t.packs[1].enabled);
}

TEST_F(FrontEnd, SectionReadingRules) {
    struct Case {
        const char* key;
        const char* value;
        const char* expect; // a line of the written section
    };
    const Case cases[] = {
        {"budget_mb", "100", "budget_mb=256"},   {"budget_mb", "100000", "budget_mb=65536"},
        {"budget_mb", "lots", "budget_mb=256"},  {"budget_mb", "257", "budget_mb=257"},
        {"budget_mb", "65535", "budget_mb=65535"}, {"enabled", "false", "enabled=1"},
        {"enabled", "", "enabled=1"},            {"enabled", "0", "enabled=0"},
        {"dump_mips", "no", "dump_mips=1"},      {"dump_mips", "0", "dump_mips=0"},
    };
    for (const Case& c : cases) {
        resetTexturePackSettings();
        readTexturePackSetting("texture_packs", c.key, c.value);
        EXPECT_NE(written().find(std::string("\n") + c.expect + "\n"), std::string::npos) << c.key << "=" << c.value;
    }
    resetTexturePackSettings();
    readLines("texture_packs", {{"pack0", "1,A"},
                                {"pack1", "0,B"},
                                {"pack2", "1,"},       // nothing after the comma
                                {"pack3", "1"},        // no comma
                                {"pack4", "0,A"},      // a name seen already: the first line wins
                                {"packing", "1,C"},    // whatever follows "pack"
                                {"pk", "1,D"},         // too short
                                {"other", "1,E"}});
    readLines("Texture_packs", {{"pack9", "1,F"}, {"enabled", "1"}}); // another section
    const TexturePackSettings t = texturePackSettings();
    ASSERT_EQ(t.packs.size(), 3u);
    EXPECT_EQ(t.packs[0], (PackSetting{"A", true}));
    EXPECT_EQ(t.packs[1], (PackSetting{"B", false}));
    EXPECT_EQ(t.packs[2], (PackSetting{"C", true}));
    EXPECT_FALSE(t.enabled);
}

// TK_TEXPACKS (and the timed commands) change the run, never settings.ini; the player's own change ends the
// overlay and is saved.
TEST_F(FrontEnd, EnvironmentSwitchesAreNotSaved) {
    readLines("texture_packs", {{"enabled", "1"}, {"budget_mb", "1024"}, {"pack0", "1,A"}, {"pack1", "1,B"}});
    setenv("TK_TEXPACKS", "0", 1);
    start();
    EXPECT_FALSE(texturePackSettings().enabled) << "off for this run";
    EXPECT_EQ(detail::texturePackStatus(), "Texture packs are off.");
    EXPECT_FALSE(detail::runTexturePackCommand("budget=512"));
    EXPECT_TRUE(detail::runTexturePackCommand("top=B"));
    EXPECT_EQ(texturePackSettings().packs[0].name, "B");
    EXPECT_EQ(texturePackSettings().budget_mb, 512);
    EXPECT_EQ(written(), "\n[texture_packs]\nenabled=1\nbudget_mb=1024\ndump_mips=1\npack0=1,A\npack1=1,B\n");
    {
        // The player switches packs off and on again in the menu: the choice is saved from now on.
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        s.settings.enabled = true;
        s.enabledOverlay.clear();
    }
    EXPECT_NE(written().find("enabled=1\n"), std::string::npos);
}

TEST_F(FrontEnd, StartUpSettlesGameIdAndFolders) {
    const fs::path data = home / ".local" / "share" / porttest::kFolderName;
    // A relative TK_TEXDUMP folder is used as it stands: here, inside the test's folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    const std::string absolute = (tmp / "d").string();
    struct Case {
        const char* id;
        const char* texdump; // null: unset
        std::string game;
        bool dumping;
        fs::path dump;
    };
    const Case cases[] = {
        {"unknown", nullptr, "GTKE52", false, data / "texture_dump" / "GTKE52"},
        {nullptr, "0", "GTKE52", false, data / "texture_dump" / "GTKE52"},
        {"gtkp52", "1", "GTKP52", true, data / "texture_dump" / "GTKP52"},
        {"GTKJ52", "0dumps", "GTKJ52", true, "0dumps"},
        {"GTKJ5", absolute.c_str(), "GTKE52", true, tmp / "d"},
    };
    for (const Case& c : cases) {
        if (c.texdump) setenv("TK_TEXDUMP", c.texdump, 1);
        else unsetenv("TK_TEXDUMP");
        start(c.id);
        EXPECT_EQ(detail::texturePackGameId(), c.game) << (c.id ? c.id : "null");
        EXPECT_EQ(detail::textureDumpOn(), c.dumping) << (c.texdump ? c.texdump : "unset");
        EXPECT_EQ(easel::texture::dump_enabled(), c.dumping);
        EXPECT_EQ(detail::textureDumpFolder(), c.dump);
        EXPECT_EQ(detail::texturePacksFolder(), packs());
        shutdownTexturePacks();
        EXPECT_FALSE(easel::texture::dump_enabled()) << "shutdown switches dumping off";
    }
    EXPECT_FALSE(fs::exists(packs())) << "start-up creates no packs folder";
    shutdownTexturePacks(); // a second shutdown does nothing
    fs::current_path(cwd);
}

// A relative TK_TEXPACK_DIR (a ~ that no shell turned into the home folder, as a desktop file gives it) names
// no folder: the packs are looked for in the usual folder, and the start has the words for it; nothing in
// the folder the game was started from is read or made.
TEST_F(FrontEnd, ARelativePacksFolderLeavesThePacksInTheUsualFolder) {
    const fs::path usual = home / ".local" / "share" / porttest::kFolderName / "texture_packs";
    touch(usual / "Hi-res" / "tex1_4x4_aaaa_5.png");
    const fs::path started = tmp / "started here";
    touch(started / "~" / "packs" / "Elsewhere" / "tex1_4x4_bbbb_5.png");
    const auto before = tktest::treeState(started);
    const fs::path cwd = fs::current_path();
    fs::current_path(started);
    for (const char* value : {"~/packs", "~", "packs"}) {
        SCOPED_TRACE(value);
        setenv("TK_TEXPACK_DIR", value, 1);
        const uint64_t scans = detail::completedTexturePackScans();
        initTexturePacks("GTKE52");
        ASSERT_TRUE(tktest::waitUntil([&] { return detail::completedTexturePackScans() > scans; }));
        ASSERT_TRUE(tktest::waitUntil([] { return !detail::texturePackBusy(); }));
        EXPECT_EQ(detail::texturePacksFolder(), usual);
        EXPECT_EQ(detail::texturePackState().packsFolderNotice, texturePacksDirNotice());
        EXPECT_NE(texturePacksDirNotice().find(std::string(", ") + value + ", cannot be used"), std::string::npos)
            << texturePacksDirNotice();
        std::vector<std::string> names;
        for (const TexturePack& p : detail::publishedTexturePacks()) names.push_back(p.name);
        EXPECT_EQ(names, std::vector<std::string>{"Hi-res"});
        shutdownTexturePacks();
    }
    fs::current_path(cwd);
    EXPECT_EQ(tktest::treeState(started), before) << "the folder the game was started from is not the packs folder";
}

struct LayoutCase {
    const char* name;
    std::vector<std::string> tree; // folders end with '/', other entries are files
    const char* game;
    std::string root; // relative to the pack; "-" for none
    std::string layout;
    std::vector<std::string> regions;
};

TEST_F(FrontEnd, PackLayouts) {
    const LayoutCase cases[] = {
        {"gtke52", {"x.txt"}, "GTKE52", "", "folder named after the game ID", {"GTKE52"}},
        {"GtkE52", {}, "GTKP52", "-", "", {"GTKE52"}},
        {"gtk", {}, "GTKJ52", "", "folder named GTK (every region)", {}},
        {"both", {"GTKE52/", "gtkp52/"}, "GTKP52", "gtkp52", "GTKP52", {"GTKE52", "GTKP52"}},
        {"us", {"GTKE52/"}, "GTKE52", "GTKE52", "GTKE52", {"GTKE52"}},
        {"load", {"load/", "load/TEXTURES/", "load/TEXTURES/GTKE52/"}, "GTKE52", "load/TEXTURES/GTKE52",
         "Load/Textures/GTKE52", {"GTKE52"}},
        // The first candidate with an ID folder decides: Textures/GTKE52 is not looked at.
        {"blocked", {"Load/", "Load/Textures/", "Load/Textures/GTKJ52/", "Textures/", "Textures/GTKE52/"}, "GTKE52",
         "-", "", {"GTKJ52"}},
        {"user", {"User/", "User/Load/", "User/Load/Textures/", "User/Load/Textures/GTK/"}, "GTKP52",
         "User/Load/Textures/GTK", "User/Load/Textures/GTK (every region)", {}},
        {"textures", {"Textures/", "Textures/GTKP52/"}, "GTKE52", "-", "", {"GTKP52"}},
        {"marker", {"GTK.txt", "tex1_4x4_1_5.png"}, "GTKE52", "", "marker file GTK.txt (every region)", {}},
        {"plain", {"tex1_4x4_1_5.png"}, "GTKE52", "", "whole folder (every region)", {}},
        {"pal marker", {"gtkp52.TXT"}, "GTKE52", "-", "", {"GTKP52"}},
        {"two markers", {"GTKE52.txt", "GTKP52.txt"}, "GTKE52", "", "marker file GTKE52.txt", {"GTKE52", "GTKP52"}},
        {"marker folder", {"GTKE52.txt/"}, "GTKE52", "", "whole folder (every region)", {}},
    };
    for (const LayoutCase& c : cases) {
        const fs::path folder = tmp / "layouts" / c.name;
        fs::create_directories(folder);
        for (const std::string& e : c.tree) {
            if (e.back() == '/') fs::create_directories(folder / e);
            else touch(folder / e);
        }
        detail::texturePackState().gameId = c.game;
        TexturePack pack;
        pack.name = c.name;
        pack.folder = folder;
        detectPackLayout(pack);
        const fs::path root = c.root == "-" ? fs::path() : c.root.empty() ? folder : folder / c.root;
        EXPECT_EQ(pack.root, root) << c.name;
        EXPECT_EQ(pack.layout, c.layout) << c.name;
        EXPECT_EQ(pack.regions, c.regions) << c.name;
    }
}

TEST_F(FrontEnd, PackFileNamesAndCounts) {
    const std::pair<const char*, bool> cases[] = {
        {"tex1_4x4_1_5.png", true},      {"tex1_4x4_1_5.DDS", true},  {"tex1_4x4_1_5_mip1.png", false},
        {"TEX1_4x4_1_5.png", false},     {"tex1_.png", true},         {"tex1.png", false},
        {"tex1_4x4_1_5.jpg", false},     {"tex1_4x4_1_5_MIP1.png", true},
    };
    for (const auto& [name, counts] : cases) {
        EXPECT_EQ(parsePackTextureName(name), counts) << name;
        touch(tmp / "count" / "deep" / name);
    }
    EXPECT_EQ(countPackTextures(tmp / "count"), 4u);
    EXPECT_EQ(countPackTextures(tmp / "missing"), 0u);
}

// One scan: the player's order first, new packs after them by name; priorities n - i over every listed pack;
// packs off and of another release keep their log lines.
TEST_F(FrontEnd, ScanOrderPrioritiesAndNewPacks) {
    for (const char* p : {"Zeta", "Alpha", "Mid", "Beta", "Gamma"}) touch(packs() / p / "tex1_4x4_aaaa_5.png");
    fs::create_directories(packs() / "Other" / "GTKP52");
    touch(packs() / "not a folder");
    readLines("texture_packs", {{"enabled", "1"}, {"pack0", "1,Mid"}, {"pack1", "0,Zeta"}, {"pack2", "1,Gone"}});
    setenv("TK_TEXPACK_DIR", packs().c_str(), 1);
    const std::string log = startLogged();
    const std::vector<TexturePack> list = detail::publishedTexturePacks();
    std::vector<std::string> names;
    for (const TexturePack& p : list) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Mid", "Zeta", "Alpha", "Beta", "Gamma", "Other"}));
    const TexturePackSettings t = texturePackSettings();
    std::vector<std::string> order;
    for (const PackSetting& p : t.packs) order.push_back(p.name + (p.enabled ? "" : " off"));
    EXPECT_EQ(order, (std::vector<std::string>{"Mid", "Zeta off", "Gone", "Alpha", "Beta", "Gamma", "Other"}));
    // Priorities: Mid 6, Alpha 4, Beta 3, Gamma 2 (Zeta is off; Other is not for this release).
    {
        using namespace easel::texture;
        std::lock_guard lock(registry().mutex);
        const Registration* w = winning_registration(ReplacementKey::content(0xaaaa, 0, 4, 4, 5, false));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->path, packs() / "Mid" / "tex1_4x4_aaaa_5.png");
        EXPECT_EQ(w->priority, 6);
        std::vector<int32_t> priorities;
        for (const auto& r : registry().map.begin()->second) priorities.push_back(r->priority);
        std::sort(priorities.begin(), priorities.end());
        EXPECT_EQ(priorities, (std::vector<int32_t>{2, 3, 4, 6}));
    }
    EXPECT_EQ(list[0].registered, 1u);
    EXPECT_TRUE(list[0].loaded);
    EXPECT_FALSE(list[1].loaded);
    EXPECT_EQ(list[1].files, 1u);
    EXPECT_NE(detail::texturePackStatus().find("4 replacement textures from 4 packs (scanned in "), std::string::npos)
        << detail::texturePackStatus();
    EXPECT_NE(log.find("[texpacks]   Zeta: off, 1 files, 0 registered (whole folder (every region))"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[texpacks]   Other: not for GTKE52, 0 files, 0 registered ()"), std::string::npos) << log;
    // The scanner thread's end removes every registration.
    shutdownTexturePacks();
    EXPECT_EQ(easel::texture::get_stats().registered, 0u);
}

// Links in the packs folder: one to the folder itself, one to the folder above it and two to a pack. Each
// real folder is one pack, listed under its own name, and its textures are counted once.
TEST_F(FrontEnd, LinksToThePacksFolderOrToAPackListNoPackTwice) {
    touch(packs() / "Real" / "tex1_4x4_aaaa_5.png");
    touch(packs() / "Real" / "tex1_4x4_bbbb_5.png");
    fs::create_directory_symlink(".", packs() / "Here");
    fs::create_directory_symlink("..", packs() / "Up");
    fs::create_directory_symlink("Real", packs() / "Again");
    fs::create_directory_symlink(packs() / "Real", packs() / "Another");
    readLines("texture_packs", {{"enabled", "1"}});
    const std::string log = startLogged();
    const std::vector<TexturePack> list = detail::publishedTexturePacks();
    ASSERT_EQ(list.size(), 1u) << log;
    EXPECT_EQ(list[0].name, "Real");
    EXPECT_EQ(list[0].files, 2u);
    EXPECT_EQ(list[0].registered, 2u);
    EXPECT_NE(detail::texturePackStatus().find("2 replacement textures from 1 pack (scanned in "), std::string::npos)
        << detail::texturePackStatus();
    EXPECT_EQ(easel::texture::get_stats().registered, 2u);
}

// Links inside a pack: one to another pack (turned off), one to a file of it, one to the packs folder, one
// to the folder above it (which holds textures of its own) are not followed, and said in one line for the
// pack; links inside the pack are followed, each folder entered once. A pack whose folder is a link to a subfolder of another pack takes that subfolder from
// it: a folder belongs to one pack at most, and no texture counts twice.
TEST_F(FrontEnd, LinksInsideAPackStayInsideIt) {
    touch(packs() / "A" / "tex1_4x4_a1_5.png");
    touch(packs() / "A" / "deep" / "tex1_4x4_a2_5.png");
    touch(packs() / "A" / "shared" / "tex1_4x4_a3_5.png");
    touch(packs() / "B" / "tex1_4x4_b1_5.png");
    touch(packs() / "B" / "tex1_4x4_b2_5.png");
    touch(tmp / "elsewhere" / "tex1_4x4_e1_5.png");
    touch(tmp / "elsewhere" / "tex1_4x4_e2_5.png");
    fs::create_directory_symlink("../B", packs() / "A" / "toB");
    fs::create_directory_symlink("../..", packs() / "A" / "deep" / "packs");
    fs::create_directory_symlink("../../..", packs() / "A" / "deep" / "above");
    fs::create_directory_symlink("../deep", packs() / "A" / "again");
    fs::create_directory_symlink("..", packs() / "A" / "deep" / "up");
    fs::create_symlink("../B/tex1_4x4_b1_5.png", packs() / "A" / "tex1_4x4_b9_5.png");
    fs::create_directory_symlink("A/shared", packs() / "S");
    readLines("texture_packs", {{"enabled", "1"}, {"pack0", "1,A"}, {"pack1", "0,B"}, {"pack2", "1,S"}});
    const std::string log = startLogged();
    const std::vector<TexturePack> list = detail::publishedTexturePacks();
    ASSERT_EQ(list.size(), 3u) << log;
    EXPECT_EQ(list[0].name, "A");
    EXPECT_EQ(list[0].files, 2u) << "a1 and a2; a3 is S's";
    EXPECT_EQ(list[0].registered, 2u);
    EXPECT_EQ(list[0].outsideLinks, 4u);
    EXPECT_EQ(list[1].files, 2u);
    EXPECT_FALSE(list[1].loaded);
    EXPECT_EQ(list[2].name, "S");
    EXPECT_EQ(list[2].registered, 1u);
    EXPECT_NE(detail::texturePackStatus().find("3 replacement textures from 2 packs (scanned in "), std::string::npos)
        << detail::texturePackStatus();
    EXPECT_EQ(easel::texture::get_stats().registered, 3u);
    const size_t said = log.find("[texpacks]   A: 4 links leading outside the pack not followed (the first: ");
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("leading outside", log.find('\n', said)), std::string::npos) << "said once\n" << log;
    // Turned on, B's textures come from B alone.
    {
        detail::TexturePackState& st = detail::texturePackState();
        std::lock_guard lock(st.settingsMutex);
        ASSERT_EQ(st.settings.packs[1].name, "B");
        st.settings.packs[1].enabled = true;
    }
    ASSERT_NO_FATAL_FAILURE(rescan());
    EXPECT_NE(detail::texturePackStatus().find("5 replacement textures from 3 packs (scanned in "), std::string::npos)
        << detail::texturePackStatus();
    EXPECT_EQ(easel::texture::get_stats().registered, 5u);
}

// Entries named as textures that are no files (a pipe, a folder, a link to a device) are passed by and each
// is said once in the scan's log, under its pack; an entry of another name is nobody's texture and is not
// said. Past the first 32 of a pack the rest are counted.
TEST_F(FrontEnd, TextureNamesOnPipesFoldersOrDevicesAreSaidOnce) {
    const fs::path pack = packs() / "P";
    touch(pack / "tex1_4x4_0001_5.png");
    ASSERT_EQ(mkfifo((pack / "tex1_4x4_0002_5.png").c_str(), 0600), 0);
    fs::create_directories(pack / "tex1_4x4_0003_5.dds");
    fs::create_symlink("/dev/null", pack / "tex1_4x4_0004_5_mip1.png");
    ASSERT_EQ(mkfifo((pack / "readme.txt").c_str(), 0600), 0);
    const fs::path many = packs() / "Many";
    touch(many / "tex1_4x4_0001_5.png");
    for (int i = 0; i < 34; ++i) ASSERT_EQ(mkfifo((many / fmt::format("tex1_4x4_{:x}_5.png", 0x100 + i)).c_str(), 0600), 0);
    readLines("texture_packs", {{"enabled", "1"}});
    const std::string log = startLogged();
    const std::vector<TexturePack> list = detail::publishedTexturePacks();
    ASSERT_EQ(list.size(), 2u) << log;
    EXPECT_EQ(list[1].name, "P");
    EXPECT_EQ(list[1].files, 1u);
    EXPECT_EQ(list[1].registered, 1u);
    for (const std::string& said : {(pack / "tex1_4x4_0002_5.png").string() + " is a named pipe",
                                    (pack / "tex1_4x4_0003_5.dds").string() + " is a folder",
                                    (pack / "tex1_4x4_0004_5_mip1.png").string() + " is a character device"}) {
        const std::string line = "[texpacks]   P: " + said + ", not a file: skipped\n";
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said once\n" << log;
    }
    EXPECT_EQ(log.find("readme"), std::string::npos) << log;
    size_t notes = 0;
    const std::string note = "[texpacks]   Many: " + many.string() + "/";
    for (size_t at = log.find(note); at != std::string::npos; at = log.find(note, at + 1)) ++notes;
    EXPECT_EQ(notes, kMaxNotFileNotes) << log;
    EXPECT_NE(log.find("[texpacks]   Many: 2 more entries named as textures are no files: skipped\n"), std::string::npos)
        << log;
}

// A link inside a pack that changes while rescans run is followed only to where it was judged to lead:
// four links flipped every 0.5 ms between a folder of the pack and a folder outside the packs, through 150
// rescans. No file from outside is registered, none of the pack's own is lost, and every registration's
// file lies inside the pack.
TEST_F(FrontEnd, LinksFlippedDuringRescansNeverLeadOutside) {
    constexpr int kOwn = 40, kOutside = 30, kScans = 150;
    const fs::path pack = packs() / "A", inner = pack / "inner", outside = tmp / "outside", work = tmp / "work";
    for (int i = 0; i < kOwn; ++i)
        touch(pack / (i % 2 ? "own" : "inner") / fmt::format("tex1_4x4_{:x}_5.png", 0x1000 + i));
    for (int i = 0; i < kOutside; ++i) touch(outside / fmt::format("tex1_4x4_{:x}_5.png", 0x2000 + i));
    fs::create_directories(work);
    const std::vector<fs::path> links = {pack / "l0", pack / "l1", pack / "own" / "l2", pack / "own" / "l3"};
    for (const fs::path& link : links) fs::create_directory_symlink(inner, link);
    readLines("texture_packs", {{"enabled", "1"}});
    start();

    // Each flip is one rename of a new link over the old: a link is always there, leading one way or the other.
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (uint64_t n = 0; !stop.load(); ++n) {
            for (size_t i = 0; i < links.size(); ++i) {
                const fs::path next = work / std::to_string(i);
                std::error_code ec;
                fs::remove(next, ec);
                fs::create_directory_symlink(n % 2 ? outside : inner, next, ec);
                fs::rename(next, links[i], ec);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const std::string root = fs::canonical(pack).string() + "/";
    int bad = 0;
    std::string first;
    for (int scan = 0; scan < kScans; ++scan) {
        ASSERT_NO_FATAL_FAILURE(rescan());
        int own = 0, foreign = 0, elsewhere = 0;
        {
            std::lock_guard lock(easel::texture::registry().mutex);
            for (const auto& [key, list] : easel::texture::registry().map) {
                for (const auto& r : list) {
                    (key.texture_hash < 0x2000 ? own : foreign)++;
                    if (fs::weakly_canonical(r->path).string().rfind(root, 0) != 0) elsewhere++;
                }
            }
        }
        const uint64_t files = detail::publishedTexturePacks().at(0).files;
        if (own != kOwn || foreign != 0 || elsewhere != 0 || files != uint64_t(kOwn)) {
            if (bad++ == 0)
                first = fmt::format("scan {}: {} of the pack's own, {} from outside, {} files elsewhere, {} counted",
                                    scan, own, foreign, elsewhere, files);
        }
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(bad, 0) << "the first: " << first;
}

// A folder of a pack swapped, while rescans run, for a link to a folder outside the packs that holds
// folders of the same names: what was listed as the pack's folder is entered only while it is still that
// folder, never through the link put in its place. No file from outside is registered, and none of the
// pack's files outside the swapped folder is lost.
TEST_F(FrontEnd, AFolderSwappedForALinkDuringRescansNeverLeadsOutside) {
    constexpr int kOwn = 20, kSubs = 16, kEach = 4, kScans = 150;
    const fs::path pack = packs() / "A", mid = pack / "mid", outside = tmp / "outside", work = tmp / "work";
    for (int i = 0; i < kOwn; ++i) touch(pack / fmt::format("tex1_4x4_{:x}_5.png", 0x1000 + i));
    for (int sub = 0; sub < kSubs; ++sub) {
        for (int i = 0; i < kEach; ++i) {
            const std::string folder = fmt::format("s{}", sub);
            touch(mid / folder / fmt::format("tex1_4x4_{:x}_5.png", 0x3000 + sub * kEach + i));
            touch(outside / folder / fmt::format("tex1_4x4_{:x}_5.png", 0x2000 + sub * kEach + i));
        }
    }
    fs::create_directories(work);
    fs::create_directory_symlink(outside, work / "link");
    readLines("texture_packs", {{"enabled", "1"}});
    start();

    // The folder moved aside and the link renamed into its place, then back, every 0.5 ms.
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (uint64_t n = 0; !stop.load(); ++n) {
            std::error_code ec;
            fs::rename(mid, work / (n % 2 ? "link" : "mid"), ec);
            fs::rename(work / (n % 2 ? "mid" : "link"), mid, ec);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    int bad = 0;
    std::string first;
    for (int scan = 0; scan < kScans; ++scan) {
        ASSERT_NO_FATAL_FAILURE(rescan());
        int own = 0, foreign = 0, swapped = 0;
        {
            std::lock_guard lock(easel::texture::registry().mutex);
            for (const auto& [key, list] : easel::texture::registry().map)
                (key.texture_hash < 0x2000 ? own : key.texture_hash < 0x3000 ? foreign : swapped) += int(list.size());
        }
        if (own != kOwn || foreign != 0 || swapped > kSubs * kEach) {
            if (bad++ == 0)
                first = fmt::format("scan {}: {} of the pack's own, {} from outside, {} of the swapped folder", scan,
                                    own, foreign, swapped);
        }
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(bad, 0) << "the first: " << first;
}

TEST_F(FrontEnd, EmptyOrMissingPacksFolder) {
    readLines("texture_packs", {{"enabled", "1"}});
    start();
    EXPECT_EQ(detail::texturePackStatus(), "No texture packs installed.");
    EXPECT_TRUE(detail::publishedTexturePacks().empty());
}

// Requests do not queue: any number during a scan give exactly one more scan, and the busy flag stays set
// until no request is left.
TEST_F(FrontEnd, RequestsDuringAScan) {
    detail::TexturePackState& s = detail::texturePackState();
    // The scanner's steps driven by hand (no thread).
    requestTexturePackRescan();
    EXPECT_TRUE(detail::takeTexturePackRescan());
    for (int i = 0; i < 3; i++) requestTexturePackRescan();
    detail::finishTexturePackScan();
    EXPECT_TRUE(detail::texturePackBusy()) << "a request came during the scan";
    EXPECT_TRUE(detail::takeTexturePackRescan());
    detail::finishTexturePackScan();
    EXPECT_FALSE(detail::texturePackBusy());
    EXPECT_FALSE(detail::takeTexturePackRescan());
    detail::finishTexturePackScan();

    // The thread: a scan held at its copy of the section while three requests come.
    start();
    const uint64_t scans = detail::completedTexturePackScans();
    {
        std::unique_lock hold(s.settingsMutex);
        requestTexturePackRescan();
        ASSERT_TRUE(tktest::waitUntil([&] {
            std::lock_guard lock(s.scannerMutex);
            return !s.rescan; // taken: the scan runs and waits for the section
        }));
        for (int i = 0; i < 3; i++) requestTexturePackRescan();
    }
    ASSERT_TRUE(tktest::waitUntil([&] { return !detail::texturePackBusy(); }));
    EXPECT_EQ(detail::completedTexturePackScans() - scans, 2u);
}

TEST_F(FrontEnd, TimedCommandsParse) {
    const std::vector<TexturePackCommand> c = parseTexturePackCommands("0:budget=64|600:off,dump;1200:on,top=Hi-res pack");
    ASSERT_EQ(c.size(), 5u);
    const std::pair<uint32_t, const char*> expected[] = {
        {0, "budget=64"}, {600, "off"}, {600, "dump"}, {1200, "on"}, {1200, "top=Hi-res pack"}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(c[i].frame, expected[i].first);
        EXPECT_EQ(c[i].command, expected[i].second);
    }
    const std::vector<TexturePackCommand> odd = parseTexturePackCommands("nocolon;;5:a:b,;x7:y;99999999999:z");
    ASSERT_EQ(odd.size(), 4u);
    EXPECT_EQ(odd[0].command, "a:b") << "only the first ':' ends the frame";
    EXPECT_EQ(odd[1].command, "") << "empty items count";
    EXPECT_EQ(odd[2].frame, 0u) << "no digits";
    EXPECT_EQ(odd[3].frame, 4294967295u);
    EXPECT_TRUE(parseTexturePackCommands(nullptr).empty());
    EXPECT_EQ(texturePackLogInterval(nullptr), 0);
    EXPECT_EQ(texturePackLogInterval(""), 0);
    EXPECT_EQ(texturePackLogInterval("0"), 5);
    EXPECT_EQ(texturePackLogInterval("1"), 5);
    EXPECT_EQ(texturePackLogInterval("soon"), 5);
    EXPECT_EQ(texturePackLogInterval("30"), 30);
}

TEST_F(FrontEnd, TimedCommandsRun) {
    readLines("texture_packs", {{"pack0", "0,A"}, {"pack1", "1,B"}, {"pack2", "1,C"}});
    struct Case {
        const char* command;
        bool rescan;
        int32_t budget;         // after the command
        const char* order;      // names and switches after the command
    };
    const Case cases[] = {
        {"budget=10", false, 64, "A- B C"},
        {"budget=99999", false, 65536, "A- B C"},
        {"budget=", false, 64, "A- B C"},
        {"budget=300", false, 300, "A- B C"},
        {"pack=A:", true, 300, "A B C"},
        {"pack=B:0", true, 300, "A B- C"},
        {"pack=:0", false, 300, "A B- C"},
        {"pack=X", false, 300, "A B- C"},
        {"pack=Nobody:1", true, 300, "A B- C"},
        {"top=C", true, 300, "C A B-"},
        {"top=Nobody", true, 300, "C A B-"},
        {"reload", true, 300, "C A B-"},
        {"Reload", false, 300, "C A B-"},
        {"nodump", false, 300, "C A B-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::runTexturePackCommand(c.command), c.rescan) << c.command;
        const TexturePackSettings t = texturePackSettings();
        EXPECT_EQ(t.budget_mb, c.budget) << c.command;
        std::string order;
        for (const PackSetting& p : t.packs) order += (order.empty() ? "" : " ") + p.name + (p.enabled ? "" : "-");
        EXPECT_EQ(order, c.order) << c.command;
    }
    EXPECT_EQ(easel::texture::get_stats().budget, uint64_t{300} << 20) << "budgets reach the engine at once";
    EXPECT_TRUE(detail::runTexturePackCommand("on"));
    EXPECT_TRUE(texturePackSettings().enabled);
    EXPECT_EQ(written(), "\n[texture_packs]\nenabled=0\nbudget_mb=2048\ndump_mips=1\npack0=0,A\npack1=1,B\npack2=1,C\n")
        << "commands are not saved";
}

// The folder opens with the path as one argument of the opener (no shell), created first.
TEST_F(FrontEnd, OpenFolder) {
    const fs::path out = tmp / "args.txt";
    const fs::path opener = tmp / "opener";
    tktest::writeFile(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n");
    fs::permissions(opener, fs::perms::owner_all);
    detail::setOpenerProgram(opener.string());
    const fs::path folder = tmp / "a folder; $(rm -rf x)" / "dump";
    Opener("the dump folder").openFolder(folder);
    detail::setOpenerProgram("xdg-open");
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_TRUE(tktest::waitUntil([&] { return fs::exists(out) && !tktest::readFile(out).empty(); }));
    EXPECT_EQ(tktest::readFile(out), "[" + folder.string() + "]");
}

} // namespace
