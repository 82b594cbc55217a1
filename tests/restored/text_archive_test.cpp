// The text archive: which messages a script uses, which lines are notes, blank messages, event
// archives read from a synthetic disc (folder cycles included), and the window's tabs.
#include "restored_fixtures.h"

#include "menu_imgui.h"
#include "patches/patch_guest.h"
#include "recomp/unused2/game_font.h"
#include "recomp/unused2/restored.h"
#include "recomp/unused2/text_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace recomp::unused2;
using namespace restoredtest;

// Gives the indices that a script marks as used, in rising order and without repeats, since each
// message has just one flag. The used list must be as long as the message list. The last argument
// selects the choice rule, where one tag can name several messages.
std::vector<size_t> usedOf(const std::string& script, size_t messages) {
    EventFile e;
    e.script = script;
    e.messages.assign(messages, "m");
    e.used.assign(messages, false);
    markUsedMessages(e, "<SPEAK>", false);
    markUsedMessages(e, "<CHOICE>", true);
    std::vector<size_t> out;
    for (size_t i = 0; i < messages; i++)
        if (e.used[i]) out.push_back(i);
    return out;
}

TEST(EventScript, SpeakAndChoiceMarkTheMessagesTheyName) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<size_t> used;
    };
    // There are ten messages, so 99 and -1 are ignored rather than written outside the list.
    // Numbers follow atoi: leading blanks and a plus sign are accepted, and "(x)" yields 0, which
    // marks message 0. The parenthesis has to follow <SPEAK> directly, but a choice skips other
    // text between its groups until <LISTEND> or the end of the script.
    const Case cases[] = {
        {"speak", "<SPEAK>(3)", {3}},
        {"a blank before the parenthesis", "<SPEAK> (3)", {}},
        {"atoi's blanks inside", "<SPEAK>( 2)<SPEAK>(+4)", {2, 4}},
        {"out of range", "<SPEAK>(99)<SPEAK>(-1)", {}},
        {"every occurrence", "<SPEAK>(1)x<SPEAK>(7)", {1, 7}},
        {"choice up to LISTEND", "<CHOICE>(4)(5)<LISTEND>(6)", {4, 5}},
        {"choice without LISTEND", "<CHOICE>\"a\"(4)\n(5) text (6)", {4, 5, 6}},
        {"two choices", "<CHOICE>(1)<LISTEND><CHOICE>(2)<LISTEND>(3)", {1, 2}},
        {"no digits give 0", "<SPEAK>(x)", {0}},
    };
    for (const Case& k : cases) EXPECT_EQ(usedOf(k.script, 10), k.used) << k.name;
}

TEST(EventScript, NotesAreNonDialogueLinesWithJapaneseTextOutsideTheirTags) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> notes;
    };
    const std::string jp = "\x82\xA0\x82\xA2"; // two hiragana
    // Text is Shift-JIS, where a lead byte such as 0x82 takes the next byte with it even if that
    // is '<' or '>', so "\x82<" opens no tag. An unclosed tag or group swallows the rest: "a<b"
    // plus Japanese leaves only "a", which is no note, while Japanese standing before an unclosed
    // group is kept.
    const Case cases[] = {
        {"a plain note", jp + "\r\n", {jp}},
        {"dialogue lines are not notes", "<SPEAK>(1)" + jp + "\n<WINDOW>" + jp, {}},
        {"Japanese only inside tags and groups", "<TAG>(" + jp + ")<X>\"" + jp + "\"ok", {}},
        {"tags removed around a note", "<WAIT>(30)" + jp + "<END>", {jp}},
        {"a lead byte keeps its second byte", "\x82<\x82>", {"\x82<\x82>"}},
        {"an unclosed tag ends the text", "a<b" + jp, {}},
        {"an unclosed group ends the text", jp + "<T>(" + jp, {jp}},
        {"ASCII only", "hello <T>(1)", {}},
    };
    for (const Case& k : cases) EXPECT_EQ(collectNotes(k.script), k.notes) << k.name;
}

TEST(EventScript, BlankMessages) {
    struct Case {
        std::string message;
        bool blank;
    };
    // 0x81 0x40 is the full-width space in Shift-JIS. Once blanks and carriage returns around the
    // text are gone, nothing, "msg" or "dummy" counts as blank, but "msgs" does not. The last
    // literal is split because the 'd' of "dummy" would otherwise be read as another hex digit of
    // \x40.
    const Case cases[] = {
        {"", true},           {"\x81\x40\x81\x40", true}, {"  msg \r", true}, {"dummy", true},
        {"msgs", false},      {"\x82\xA0", false},        {" a ", false},     {"\x81\x40" "dummy\x81\x40", true},
    };
    for (const Case& k : cases) EXPECT_EQ(isBlankMessage(k.message), k.blank) << k.message;
}

TEST(EventArchive, MessagesCountAcrossFilesTheLastScriptWinsAndFolderCyclesEnd) {
    recomp::rarc::Archive a;
    a.nodes.push_back({"ev", {}});
    recomp::rarc::addFile(a, "a.txt", Bytes{'<', 'S', 'P', 'E', 'A', 'K', '>', '(', '0', ')'});
    recomp::rarc::addFile(a, "m1.csv", Bytes{'o', 'n', 'e', '\r', '\n', 't', 'w', 'o', '\r', '\n'});
    recomp::rarc::addFile(a, "sub/b.txt", Bytes{'<', 'S', 'P', 'E', 'A', 'K', '>', '(', '3', ')'});
    recomp::rarc::addFile(a, "sub/m2.csv", Bytes{'x'});
    // Were this taken as a script, its text could replace the one from b.txt, and the check for
    // "<SPEAK>(3)" below would fail.
    recomp::rarc::addFile(a, "sub/.txt", Bytes{'n', 'o'}); // a name of 4 bytes is not a script
    // A folder entry that leads back to the root.
    a.nodes[1].entries.push_back({"loop", true, 0xFFFF, 0x02, {}, 0});
    EventFile e;
    readEventTree(e, a);
    EXPECT_EQ(e.script, "<SPEAK>(3)");
    // The newline that ends m1.csv leaves an empty third message, which keeps its index, so "x"
    // from the second file is message 3. The script that remains names 3, and message 0 stays
    // unused although the replaced a.txt named it.
    EXPECT_EQ(e.messages, (std::vector<std::string>{"one", "two", "", "x"}));
    EXPECT_EQ(e.used, (std::vector<bool>{false, false, false, true}));
}

// ---- Reading from the disc and the window ----

Bytes eventArchive(const std::string& script, const std::string& csv) {
    // The archive is compressed as Yay0. Event 100 below uses Yaz0 instead, so both formats go
    // through the reader.
    return recomp::rarc::encodeYay0(
        archiveOf({{"ev.txt", Bytes(script.begin(), script.end())}, {"msg.csv", Bytes(csv.begin(), csv.end())}}));
}

recomp::u64 fakeTexture(int, int, const uint8_t*) { return 0; } // no font in these tests: never called

class TextArchive : public menutest::ImGuiTest {
protected:
    // The disc image is built and opened once and shared by the suite's tests, which only read
    // from it. Deleting it at the end closes the image.
    static void SetUpTestSuite() {
        disc_ = new Disc({
            {"/Event/event03.szp", eventArchive("<SPEAK>(0)", "used\r\nunused line\r\n")},
            {"/Event/event26.szp", eventArchive("<SPEAK>(1)\n\x82\xA0 note\n", "first\r\nsecond")},
            {"/Event/event100.szp", recomp::rarc::encodeYaz0(archiveOf({{"x.csv", Bytes{'h', 'i'}}}))},
            {"/Event/event101.szp", Bytes{'n', 'o', 't'}},
        });
    }
    static void TearDownTestSuite() { delete disc_; }
    void SetUp() override {
        ImGuiTest::SetUp();
        ASSERT_TRUE(disc_->opened());
        // With no font to be found, the window draws its lines as ordinary ImGui text, which is
        // what lets frameText() find them.
        patchtest::reset(patchtest::guest()); // no font in guest memory
        unsetenv("TK_TEXT_ARCHIVE");
        recomp::unused2::testing::resetTextArchive();
        recomp::unused2::testing::resetGameFont();
        recomp::unused2::testing::setTextureMaker(&fakeTexture);
    }
    void TearDown() override {
        unsetenv("TK_TEXT_ARCHIVE");
        recomp::unused2::testing::resetTextArchive();
        recomp::unused2::testing::setTextureMaker(nullptr);
        ImGuiTest::TearDown();
    }
    static inline Disc* disc_ = nullptr;
};

TEST_F(TextArchive, ReadsSixArchivesAFrameUpToEvent130KeepingThoseWithText) {
    int calls = 0;
    // Sixteen batches of six cover 96 event numbers, so event 100 falls in the seventeenth. The
    // limit of 30 keeps the test from hanging if the third file never appears.
    while (calls < 30) {
        readEventArchive();
        calls++;
        if (eventFiles().size() == 3) break;
    }
    EXPECT_EQ(calls, 17); // event 100 is in the 17th batch of six
    std::vector<int> numbers;
    for (const EventFile& e : eventFiles()) numbers.push_back(e.number);
    EXPECT_EQ(numbers, (std::vector<int>{3, 26, 100}));
    EXPECT_EQ(eventFiles()[1].notes, std::vector<std::string>{"\x82\xA0 note"});
    // Ten more calls make 27 batches, or 162 numbers, enough to go past the end at 130. The file
    // list must not grow, restart or gain duplicates.
    for (int i = 0; i < 10; i++) readEventArchive();
    EXPECT_EQ(eventFiles().size(), 3u); // 101 is not an archive; nothing after 130
}

TEST_F(TextArchive, TheEnvironmentOpensTheWindowOnceOnTheChosenTab) {
    setenv("TK_TEXT_ARCHIVE", "lines", 1);
    std::string text;
    // Reading 130 events at six a frame takes 22 frames, so after 25 the progress line is gone and
    // the last frame shows the finished list.
    for (int i = 0; i < 25; i++) text = frameText([] { textArchiveWindow(); });
    EXPECT_TRUE(textArchiveOpen());
    // Event 3 has three messages: 0 is named by its script, 1 is unused, and 2 is the empty text
    // after the last newline. Only message 1 may be listed.
    EXPECT_NE(text.find("event03  message 1"), std::string::npos) << text;
    EXPECT_NE(text.find("unused line"), std::string::npos) << text; // plain text without the game font
    EXPECT_EQ(text.find("event03  message 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("message 2"), std::string::npos) << text; // the empty last message is blank
    EXPECT_EQ(text.find("Reading event archives"), std::string::npos) << text;

    setenv("TK_TEXT_ARCHIVE", "notes", 1);
    text = frameText([] { textArchiveWindow(); });
    EXPECT_NE(text.find("event26"), std::string::npos) << text;

    std::string button = frameText([] { textArchiveButton(); });
    EXPECT_NE(button.find("Close text archive"), std::string::npos) << button;
}

TEST_F(TextArchive, ClosedUntilItsButtonIsPressed) {
    // Window and button are drawn in the same frame with the variable unset. The window call must
    // then neither open itself nor start reading the disc.
    const std::string text = frameText([] {
        textArchiveWindow();
        textArchiveButton();
    });
    EXPECT_FALSE(textArchiveOpen());
    EXPECT_NE(text.find("Text archive (unused lines)"), std::string::npos) << text;
    EXPECT_TRUE(eventFiles().empty()); // nothing read while closed
}

} // namespace
