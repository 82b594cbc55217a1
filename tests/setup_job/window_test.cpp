// The setup window's pieces that need no window: typed paths, the release choice and the file
// dialog's answers.
#include <gtest/gtest.h>

#include <SDL3/SDL_error.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>

#include "menu/menu_imgui.h"
#include "nod/image_kinds.h"
#include "port/data_dirs.h"
#include "port/install_state.h"
#include "setup/setup_slots.h"
#include "setup/setup_window.h"
#include "setup/typed_path.h"
#include "setup_fixtures.h"
#include "support/captured_output.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace {

using namespace sjtest;

TEST(TypedPath, BlanksAndOnePairOfQuotesGo) {
    struct Case {
        const char* typed;
        const char* path;
    };
    const Case cases[] = {
        {"/games/tk.iso", "/games/tk.iso"},
        {"  /games/tk.iso\n", "/games/tk.iso"},
        {"'/games/my game.iso'", "/games/my game.iso"},
        {"\"/games/my game.rvz\" ", "/games/my game.rvz"},
        {"\"/games/odd'", "\"/games/odd'"},   // quotes that do not pair stay
        {"   ", ""},
        {"\"\"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(setup::cleanTypedPath(c.typed), c.path) << c.typed;
}

// The home folder's "~" and the file addresses a file manager copies are read as the paths they mean;
// other text is the path as typed (a "%" in a plain path is a "%").
TEST(TypedPath, TheHomeFolderAndFileAddressesAreTheirPaths) {
    const std::string home = std::getenv("HOME");
    struct Case {
        std::string typed, path;
    };
    const Case cases[] = {
        {"~/Games/tk.iso", home + "/Games/tk.iso"},
        {"~", home},
        {" '~/My Games/tk.iso'\n", home + "/My Games/tk.iso"},
        {"~player/tk.iso", "~player/tk.iso"},  // another account's home: not this program's to guess
        {"/games/~/tk.iso", "/games/~/tk.iso"},
        {"/games/100%20.iso", "/games/100%20.iso"},
        {"file:///home/p/My%20Games/tk%25%2B.iso", "/home/p/My Games/tk%+.iso"},
        {"file://localhost/games/a.iso", "/games/a.iso"},
        {"FILE://LocalHost/games/a.iso", "/games/a.iso"},
        {"file:/games/a.iso", "/games/a.iso"},
        {"file:///games/caf%C3%a9%20#1.iso", "/games/caf\xC3\xA9 #1.iso"},
        {"\"file:///games/a%20b.iso\"\r\n", "/games/a b.iso"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string path = "junk", error;
        EXPECT_TRUE(setup::typedDiscPath(c.typed, path, error)) << c.typed << ": " << error;
        EXPECT_EQ(path, c.path) << c.typed;
        EXPECT_EQ(error, "") << c.typed;
    }
}

// An address of another computer, or one that does not decode cleanly, is refused with a sentence that says
// why, and none of it is taken as a path; so is a "~" without a home folder.
TEST(TypedPath, AddressesThatNameNoFileHereAreRefusedWithASentence) {
    const std::string badEscape = " cannot be read: a % in it is not followed by two hexadecimal digits, as a file "
                                  "manager writes it.";
    struct Case {
        std::string typed, error;
    };
    const Case cases[] = {
        {"file://nas/games/a.iso", "The address file://nas/games/a.iso names a file on the computer nas, not on this "
                                   "one: give the path of a disc image on this computer."},
        {"file://localhost.lan/a.iso", "The address file://localhost.lan/a.iso names a file on the computer "
                                       "localhost.lan, not on this one: give the path of a disc image on this computer."},
        {"file:///games/a%2.iso", "The address file:///games/a%2.iso" + badEscape},
        {"file:///games/a%", "The address file:///games/a%" + badEscape},
        {"file:///games/a%4", "The address file:///games/a%4" + badEscape},
        {"file:///games/%zz.iso", "The address file:///games/%zz.iso" + badEscape},
        {"file:///games/%+1.iso", "The address file:///games/%+1.iso" + badEscape},
        {"file:///games/a%00.iso", "The address file:///games/a%00.iso cannot be read: it holds a zero byte (%00), "
                                   "which no file name has."},
        {"file:///games/%E9t%E9.iso", "The address file:///games/%E9t%E9.iso cannot be read: it decodes to a name "
                                      "that is not UTF-8 text."},
        {"file://localhost", "The address file://localhost names no file: a file address goes on as file:/// and the "
                             "whole path."},
        {"file:games/a.iso", "The address file:games/a.iso names no file: a file address goes on as file:/// and the "
                             "whole path."},
    };
    for (const Case& c : cases) {
        std::string path = "untouched", error;
        EXPECT_FALSE(setup::typedDiscPath(c.typed, path, error)) << c.typed;
        EXPECT_EQ(error, c.error) << c.typed;
        EXPECT_EQ(path, "untouched") << c.typed;
    }
    const std::string home = std::getenv("HOME");
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        if (value) setenv("HOME", value, 1);
        else unsetenv("HOME");
        std::string path = "untouched", error;
        EXPECT_FALSE(setup::typedDiscPath("~/Games/tk.iso", path, error)) << (value ? value : "unset");
        EXPECT_EQ(error, "The path ~/Games/tk.iso starts with ~, but no home folder is known (HOME names none): type "
                         "the whole path.");
        EXPECT_EQ(path, "untouched");
    }
    setenv("HOME", home.c_str(), 1);
}

// A disc image typed as ~/... or pasted as a file address is opened and identified where it was refused as
// "No such file or directory"; an address that is refused leaves the slot unidentified with the sentence as its
// label, in the log as other refusals are, and takes nothing from the address as a path.
TEST_F(SetupTest, ATypedHomeFolderPathOrFileAddressIsIdentified) {
    const fs::path home = std::getenv("HOME");
    const fs::path image = home / "My Games" / "Tamro's Korvath (USA) 100%.iso";
    fs::create_directories(image.parent_path());
    const std::string written = writeDisc(0);
    fs::copy_file(written, image);
    fs::remove(written);
    // As a file manager escapes it: all but letters, digits and "/-._~".
    std::string escaped;
    for (const unsigned char ch : image.string()) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", ch);
        escaped += std::isalnum(ch) || std::strchr("/-._~", ch) ? std::string(1, char(ch)) : std::string(hex);
    }
    ASSERT_NE(escaped.find("%20"), std::string::npos) << escaped;
    for (const std::string& typed : {std::string("~/My Games/Tamro's Korvath (USA) 100%.iso"), "file://" + escaped,
                                     "file://localhost" + escaped, "  \"file://" + escaped + "\"\n"}) {
        SCOPED_TRACE(typed);
        setup::WindowState st;
        st.chosen = 2;
        tktest::captureStdout();
        EXPECT_TRUE(setup::useTypedPath(st, 0, typed));
        const std::string said = tktest::capturedStdout();
        EXPECT_TRUE(st.slots[0].identified) << st.slots[0].label;
        EXPECT_EQ(st.slots[0].path, image.string());
        EXPECT_EQ(st.slots[0].label, setup::kSlotLabels[0]);
        EXPECT_EQ(st.chosen, 0);
        EXPECT_EQ(said.find("refused"), std::string::npos) << said;
    }

    setup::WindowState st;
    st.slots[0] = slot(image.string(), 0);
    tktest::captureStdout();
    EXPECT_TRUE(setup::useTypedPath(st, 0, " file://nas" + escaped + " "));
    const std::string said = tktest::capturedStdout();
    const std::string why = "The address file://nas" + escaped +
                            " names a file on the computer nas, not on this one: give the path of a disc image on "
                            "this computer.";
    EXPECT_FALSE(st.slots[0].identified);
    EXPECT_FALSE(st.slots[0].check.has_value());
    EXPECT_EQ(st.slots[0].path, "file://nas" + escaped);
    EXPECT_EQ(st.slots[0].label, why);
    EXPECT_EQ(said, "[disc] USA slot: file://nas" + escaped + " refused: " + why + "\n");
    // An empty field changes nothing.
    EXPECT_FALSE(setup::useTypedPath(st, 0, "  "));
    EXPECT_EQ(st.slots[0].label, why);
}

// A path typed into a slot is identified on the window's own thread: a named pipe, a socket or a
// device there is refused by what it is, at once, and the window goes on drawing.
TEST(TypedPath, APipeASocketOrADeviceIsRefusedAtOnce) {
    tktest::TempDir dir{"tk-typed-path"};
    const std::vector<tktest::SpecialFile> files = tktest::makeSpecialFiles(dir.path());
    for (const tktest::SpecialFile& f : files) {
        SCOPED_TRACE(f.path);
        setup::Slot slot;
        slot.path = f.path;
        tktest::captureStdout();
        const auto took = tktest::timeUnblocked([&] { setup::describeDisc(slot, 0); }, files[0].path,
                                                std::chrono::seconds(5));
        const std::string said = tktest::capturedStdout();
        ASSERT_TRUE(took.has_value()) << "the window waited for a writer of the pipe";
        EXPECT_LT(took->count(), 1.0);
        EXPECT_FALSE(slot.identified);
        const std::string label = "Could not read the disc image: " + f.path + " is " + f.kind + ", not a disc image file";
        EXPECT_EQ(slot.label, label);
        EXPECT_EQ(said, "[disc] USA slot: " + f.path + " refused: " + label + "\n");
    }
}

// Identified slots without any disc: only their flags matter to the rule.
setup::WindowState withIdentified(std::initializer_list<int> identified, int chosen) {
    setup::WindowState st;
    for (int i : identified) {
        st.slots[size_t(i)].identified = true;
        st.slots[size_t(i)].path = "disc" + std::to_string(i);
    }
    st.chosen = chosen;
    return st;
}

TEST(ChoiceRule, FirstDiscIsChosenLaterOnesKeepTheChoice) {
    // The only identified disc becomes the one to play.
    setup::WindowState st = withIdentified({2}, 0);
    setup::applyChoiceRule(st, 2);
    EXPECT_EQ(st.chosen, 2);
    // A second disc keeps the earlier choice.
    st.slots[0].identified = true;
    setup::applyChoiceRule(st, 0);
    EXPECT_EQ(st.chosen, 2);
    // The chosen slot losing its disc hands the choice to the first identified slot.
    st.slots[2] = setup::Slot{};
    setup::applyChoiceRule(st, 2);
    EXPECT_EQ(st.chosen, 0);
    // Nothing identified: the choice stays as it is.
    st.slots[0] = setup::Slot{};
    setup::applyChoiceRule(st, 0);
    EXPECT_EQ(st.chosen, 0);
}

TEST(FileDialog, AnswersReachTheMailbox) {
    setup::DialogMailbox& box = setup::dialogMailbox();
    const char* chosen[] = {"/discs/europe.rvz", nullptr};
    setup::dialogCallback(reinterpret_cast<void*>(intptr_t(1)), chosen, 0);
    const char* cancelled[] = {nullptr};
    setup::dialogCallback(reinterpret_cast<void*>(intptr_t(2)), cancelled, 0);
    {
        std::lock_guard lock(box.mutex);
        ASSERT_TRUE(box.pending[1].has_value());
        EXPECT_EQ(*box.pending[1], "/discs/europe.rvz");
        EXPECT_FALSE(box.pending[2].has_value()) << "cancelling leaves the slot alone";
        EXPECT_EQ(box.error, "");
        box.pending[1].reset();
    }
    // No dialog at all (no desktop portal): the text asks for a typed path.
    SDL_SetError("no portal");
    setup::dialogCallback(reinterpret_cast<void*>(intptr_t(0)), nullptr, -1);
    {
        std::lock_guard lock(box.mutex);
        EXPECT_EQ(box.error,
                  "The file dialog could not be opened: no portal. Type or paste the path of the disc image instead.");
    }
    // Neither a portal nor zenity: SDL's text names its own hint, the player reads what is missing.
    SDL_SetError("File dialog driver unsupported (supported values for SDL_HINT_FILE_DIALOG_DRIVER are 'zenity' "
                 "and 'portal')");
    setup::dialogCallback(reinterpret_cast<void*>(intptr_t(0)), nullptr, -1);
    const std::string said = "The file dialog could not be opened: this desktop has no file dialog to offer (neither a "
                             "file-chooser portal nor zenity is there). Type or paste the path of the disc image instead.";
    {
        std::lock_guard lock(box.mutex);
        EXPECT_EQ(box.error, said);
        EXPECT_EQ(box.errorSlot, 0);
    }
    // The main thread logs it once, naming the slot, as it logs a refused image.
    setup::WindowState st;
    tktest::captureStdout();
    setup::collectDialogResults(st);
    setup::collectDialogResults(st);
    EXPECT_EQ(tktest::capturedStdout(), "[disc] USA slot: " + said + "\n");
    std::lock_guard lock(box.mutex);
    box.error.clear();
    box.errorSlot = -1;
}

// "Cancel" does not wait for the job: the window goes on drawing while the thread winds down, and
// the job is destroyed (and its end logged) once its thread has ended.
TEST(CancelButton, TheWindowDoesNotWaitForTheJob) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    setup::WindowState st;
    st.screen = setup::Screen::Prepare;
    st.job = std::make_unique<setup::Job>();
    setup::Job* job = st.job.get();
    // A job that only ends when the test lets it (or after a minute, should the window wait for it).
    job->thread = std::thread([&, job] {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        std::lock_guard jl(job->mutex);
        job->error = job->cancel ? "Cancelled." : "not cancelled";
        job->done = true;
    });
    const auto start = std::chrono::steady_clock::now();
    setup::cancelJob(st);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(st.screen, setup::Screen::Choose);
    EXPECT_FALSE(st.job);
    ASSERT_EQ(st.stopping.size(), 1u);
    EXPECT_TRUE(job->cancel);
    setup::reapStoppedJobs(st);
    EXPECT_EQ(st.stopping.size(), 1u) << "still running";

    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    while (true) {
        std::lock_guard jl(job->mutex);
        if (job->done) break;
    }
    tktest::captureStdout();
    setup::reapStoppedJobs(st);
    const std::string out = tktest::capturedStdout();
    EXPECT_TRUE(st.stopping.empty());
    EXPECT_EQ(out, "[setup] setup job ended: Cancelled.\n");
}

} // namespace

namespace {

// The Choose screen on a Dear ImGui context without a window, 640 points wide (the smallest window).
class ChooseScreen : public menutest::ImGuiTest {
protected:
    // One frame; the rightmost point any item reached, and the window's right content edge.
    std::pair<float, float> extent(setup::WindowState& st, const setup::Options& options) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(640, 2000));
        ImGui::Begin("##setup", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoScrollbar);
        setup::testing::drawChooseScreen(st, options);
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        const std::pair<float, float> result{w->DC.CursorMaxPos.x, w->WorkRect.Max.x};
        ImGui::End();
        ImGui::Render();
        return result;
    }
};

// Slot messages, notes, paths and notices far wider than the window wrap inside it.
TEST_F(ChooseScreen, LongTextsWrapInsideTheWindow) {
    setup::WindowState st;
    const std::string deep = "/home/player/games/" + std::string(12, 'x') + "/a folder with a long name/" +
                             "another folder with an even longer name/Tamro's Korvath (USA) [first dump].iso";
    st.slots[0].path = deep;
    st.slots[0].label = "Could not read the disc image: No such file or directory (" + deep + ")";
    st.slots[1].path = "/discs/europe.iso";
    st.slots[1].label = "This Tamro's Korvath disc (GTKX52) is not a supported release. Supported: USA (GTKE52), "
                        "Europe (GTKP52) and Japan (GTKJ52), first printing.";
    st.slots[2].path = "/discs/japan.rvz";
    st.slots[2].label = "The disc image is damaged: the file-system table claims 4294967295 bytes, "
                        "more than the 1459978240 bytes of the disc";
    st.folderNotice = "The game's data folder " + deep + " cannot be written, so the game cannot be installed.";
    setup::Options options;
    options.notice = "The game module does not match the digest its build stored. It was not loaded.";
    const auto [right, edge] = extent(st, options);
    EXPECT_LE(right, edge + 0.5f);
}

namespace fs = std::filesystem;

// The notices the player has to act on are drawn where the discs are chosen, not only logged: an
// install.ini that cannot be read, and a data folder that cannot be written.
TEST_F(ChooseScreen, TheInstallRecordAndFolderNoticesAreDrawn) {
    mbtest::Sandbox box; // a data folder of the test's own
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string savedConfig = oldConfig ? oldConfig : "";
    setenv("XDG_CONFIG_HOME", (box.root() / "config").c_str(), 1);
    port::testing::resetDataLayout();
    // A folder where a file should be, and a file where a folder should be: unreadable and unwritable for
    // root as well.
    fs::create_directories(port::configDir() / "install.ini" / "inside");
    const fs::path data = port::dataDir();
    fs::remove_all(data);
    tktest::writeFile(data, "a file where the data folder should be");
    port::readInstallIni();
    setup::WindowState st;
    st.folderNotice = port::unwritableFolderNotice(); // as the window's start takes it
    const std::string iniNotice = port::installIniNotice();
    EXPECT_NE(iniNotice.find("could not be read (Is a directory)"), std::string::npos) << iniNotice;
    EXPECT_NE(st.folderNotice.find("cannot be written"), std::string::npos) << st.folderNotice;

    const std::string drawn = frameText([&] { setup::testing::drawChooseScreen(st, setup::Options{}); });
    EXPECT_NE(drawn.find(iniNotice), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(st.folderNotice), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("Browse..."), std::string::npos) << "the screen itself was drawn: " << drawn;

    fs::remove_all(port::configDir() / "install.ini");
    fs::remove(data);
    port::readInstallIni(); // no notice left for later tests
    if (oldConfig) setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    port::testing::resetDataLayout();
}

// The screen's first line names every kind of image the reader opens (those the file picker offers), not
// only some of them, each as a word of its own: "ISO" inside "CISO" names no ISO.
TEST_F(ChooseScreen, TheFirstLineNamesEveryKindOfImageThatOpens) {
    setup::WindowState st;
    const std::string drawn = frameText([&] { setup::testing::drawChooseScreen(st, setup::Options{}); });
    const std::string first = drawn.substr(0, drawn.find("The game is translated"));
    ASSERT_NE(first.find("Choose your disc image"), std::string::npos) << drawn;
    std::set<std::string> words;
    std::string word;
    for (const char ch : first + ' ') {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            word += ch;
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    std::stringstream kinds(nod::kImageExtensions);
    for (std::string kind; std::getline(kinds, kind, ';');) {
        for (char& ch : kind) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(words.count(kind)) << kind << " is not named: " << first;
    }
}

// The dialog's failure shows under the slot whose "Browse..." asked for it, not under all three.
TEST_F(ChooseScreen, TheDialogFailureShowsByItsSlot) {
    setup::DialogMailbox& box = setup::dialogMailbox();
    SDL_SetError("no portal");
    setup::dialogCallback(reinterpret_cast<void*>(intptr_t(1)), nullptr, -1);
    std::string error;
    {
        std::lock_guard lock(box.mutex);
        error = box.error;
        box.errorLogged = true;
    }
    setup::WindowState st;
    const std::string drawn = frameText([&] { setup::testing::drawChooseScreen(st, setup::Options{}); });
    const size_t europe = drawn.find("Europe disc (GTKP52)"), japan = drawn.find("Japan disc (GTKJ52)");
    const size_t at = drawn.find(error);
    ASSERT_NE(at, std::string::npos) << drawn;
    EXPECT_GT(at, europe) << drawn;
    EXPECT_LT(at, japan) << drawn;
    EXPECT_EQ(drawn.find(error, at + 1), std::string::npos) << "said once";
    std::lock_guard lock(box.mutex);
    box.error.clear();
    box.errorSlot = -1;
}

} // namespace
