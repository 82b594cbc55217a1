// The init file's sequence list, the jukebox's rows and scripted clicks, and the bank-select repair
// on synthetic sequence bytes in guest memory.
#include "audio_env.h"

#include "recomp/audio/jukebox.h"
#include "recomp/patches/cutscene_skip.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>

namespace audiotest {
namespace {

// An init file: some leading bytes, then the list with its entries (name, offset, size).
struct Entry {
    const char* name;
    u32 offset, size;
};
std::vector<u8> initFile(const std::vector<Entry>& entries, size_t lead = 20, int declared = -1) {
    std::vector<u8> f(lead, 0x11);
    // A magic off the 4-byte grid is not the list.
    const char* magic = "BARC----";
    f.insert(f.begin() + 1, magic, magic + 8);
    f.resize(lead + 32 + 32 * entries.size(), 0);
    std::memcpy(&f[lead], magic, 8);
    const u32 count = declared == -1 ? static_cast<u32>(entries.size()) : static_cast<u32>(declared);
    auto be32 = [&](size_t at, u32 v) {
        f[at] = static_cast<u8>(v >> 24), f[at + 1] = static_cast<u8>(v >> 16);
        f[at + 2] = static_cast<u8>(v >> 8), f[at + 3] = static_cast<u8>(v);
    };
    be32(lead + 12, count);
    for (size_t k = 0; k < entries.size(); k++) {
        const size_t e = lead + 32 + 32 * k;
        std::strncpy(reinterpret_cast<char*>(&f[e]), entries[k].name, 16);
        be32(e + 24, entries[k].offset);
        be32(e + 28, entries[k].size);
    }
    return f;
}

TEST(SequenceList, EntriesSameAsAndTruncation) {
    const auto f = initFile({{"se", 0, 0x4000},
                             {"title", 0x4000, 0x800},
                             {"a-name-longer-than-14", 0x4800, 0x20},
                             {"title2", 0x4000, 0x800},
                             {"title3", 0x4000, 0x800}},
                            20);
    auto list = parseSequenceList(f);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].name, "se");
    EXPECT_EQ(list[0].size, 0x4000u);
    EXPECT_EQ(list[2].name, "a-name-longer-");
    EXPECT_EQ(list[1].sameAs, -1);
    EXPECT_EQ(list[3].sameAs, 1);
    EXPECT_EQ(list[4].sameAs, 1); // the first entry with that offset, not the nearest
    EXPECT_EQ(list[4].id, 4);

    // A count that reaches past the end reads only the entries that are whole.
    auto cut = initFile({{"a", 0, 1}, {"b", 4, 1}}, 20, 9);
    cut.resize(cut.size() - 1);
    list = parseSequenceList(cut);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "a");
    // A count near four thousand million (0xFFFFFFFE) reads the entries there are and reserves no more.
    list = parseSequenceList(initFile({{"a", 0, 1}, {"b", 0, 1}}, 20, -2));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].sameAs, 0);

    // No list, or a magic too near the end.
    EXPECT_TRUE(parseSequenceList(std::vector<u8>(100, 0)).empty());
    std::vector<u8> nearEnd(40, 0);
    std::memcpy(&nearEnd[12], "BARC----", 8);
    EXPECT_TRUE(parseSequenceList(nearEnd).empty());
}

TEST(SequenceList, MissingInitFileGivesAnEmptyList) {
    setUpAudio();
    EXPECT_TRUE(jukeboxLoadSequences().empty());
    EXPECT_EQ(firstSequenceSize(), 0u);
}

TEST(Jukebox, RowsNoteEmptySharedAndUnheardTracks) {
    setUpAudio();
    std::vector<JukeboxSequence> list = parseSequenceList(initFile({{"se", 0, 0x4000},
                                                                    {"one", 0x100, 0x800},
                                                                    {"shared", 0x100, 0x800},
                                                                    {"empty", 0x300, 0x20},
                                                                    {"four", 0x400, 0x800},
                                                                    {"five", 0x500, 0x800},
                                                                    {"six", 0x600, 0x800},
                                                                    {"seven", 0x700, 0x800},
                                                                    {"eight", 0x800, 0x800},
                                                                    {"nine", 0x100, 0x800}}));
    recomp::testing::setSequences(list);
    const std::vector<JukeboxRow> rows = jukeboxRows(false);
    ASSERT_EQ(rows.size(), 9u); // entry 0 is not a track
    EXPECT_EQ(rows[0].label, " 1  one");
    EXPECT_EQ(rows[0].note, "");
    EXPECT_EQ(rows[1].note, "same as 1");
    EXPECT_EQ(rows[2].note, "empty (no notes)");
    EXPECT_EQ(rows[3].note, "");
    EXPECT_EQ(rows[4].note, "not heard in retail"); // 5 and 6 are not in the retail list
    EXPECT_TRUE(rows[4].notHeard);
    EXPECT_EQ(rows[5].note, "not heard in retail");
    EXPECT_EQ(rows[8].note, "same as 1");

    // Heard: by its own id, or through an entry with the same data offset (9 plays 1's data).
    EXPECT_TRUE(sequenceHeardInRetail(9, 0x100));
    EXPECT_FALSE(sequenceHeardInRetail(6, 0x600));
    const std::vector<JukeboxRow> unheard = jukeboxRows(true);
    ASSERT_EQ(unheard.size(), 2u);
    EXPECT_EQ(unheard[0].id, 5);
    EXPECT_EQ(unheard[1].id, 6);

    jukeboxMenuPlay(5);
    EXPECT_TRUE(jukeboxRows(false)[4].playing);
    EXPECT_EQ(jukeboxPlayingId(), 5);
    // Until the frame service has started it, a click stays shown as playing.
    jukeboxSyncPlaying();
    EXPECT_EQ(jukeboxPlayingId(), 5);
    jukeboxMenuStop();
    EXPECT_EQ(jukeboxPlayingId(), -1);
}

TEST(Jukebox, RetailListHoldsTheSeventyFiveTracks) {
    int n = 0;
    for (int id = 0; id < 200; id++) n += inRetailSequenceList(id);
    EXPECT_EQ(n, 75);
    EXPECT_TRUE(inRetailSequenceList(86));
    EXPECT_FALSE(inRetailSequenceList(5));
}

TEST(Jukebox, ScriptedClicksScrollClickAndLogInTurn) {
    setUpAudio();
    recomp::testing::setJukeboxUiScript("12@100,stop@150");
    recomp::testing::setSkipFrameCounter(99);
    EXPECT_EQ(jukeboxScriptedWidget(12), ScriptedAction::None); // too early
    recomp::testing::setSkipFrameCounter(100);
    EXPECT_EQ(jukeboxScriptedWidget(0), ScriptedAction::None);  // not the widget of the first item
    tktest::captureStdout();
    std::vector<ScriptedAction> seen;
    for (int draw = 0; draw < 6; draw++) seen.push_back(jukeboxScriptedWidget(12));
    const std::string out = tktest::capturedStdout();
    const std::vector<ScriptedAction> expected = {ScriptedAction::ScrollHere, ScriptedAction::None,
                                                  ScriptedAction::None,       ScriptedAction::Click,
                                                  ScriptedAction::None,       ScriptedAction::None};
    EXPECT_EQ(seen, expected);
    EXPECT_NE(out.find("[jukebox-ui] click 12 frame 100"), std::string::npos) << out;
    // The next item: the stop button, from its frame on.
    EXPECT_EQ(jukeboxScriptedWidget(0), ScriptedAction::None);
    recomp::testing::setSkipFrameCounter(150);
    EXPECT_EQ(jukeboxScriptedWidget(0), ScriptedAction::ScrollHere);
}

// An ImGui context of its own, without a window, that the page is drawn in.
void createPageContext() {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
    ImGui::GetIO().Fonts->Build();
}

void drawPageFrame() {
    ImGui::NewFrame();
    ImGui::Begin("menu");
    drawJukeboxPage();
    ImGui::End();
    ImGui::Render();
}

// The page drawn in a context of its own, without a window: the scripted clicks press its buttons.
TEST(Jukebox, PageButtonsPostRequestsAndScriptedClicksPressThem) {
    setUpAudio();
    recomp::testing::setSequences(parseSequenceList(initFile({{"se", 0, 0x4000}, {"one", 0x100, 0x800},
                                                              {"two", 0x200, 0x800}, {"three", 0x300, 0x800}})));
    recomp::testing::setJukeboxUiScript("3@0,stop@0");
    createPageContext();
    tktest::captureStdout();
    for (int f = 0; f < 4; f++) drawPageFrame();
    EXPECT_EQ(jukeboxPlayingId(), 3); // pressed at its fourth drawing
    for (int f = 0; f < 6; f++) drawPageFrame();
    const std::string out = tktest::capturedStdout();
    EXPECT_EQ(jukeboxPlayingId(), -1); // then the stop button
    EXPECT_NE(out.find("[jukebox] menu: play 3"), std::string::npos) << out;
    EXPECT_NE(out.find("[jukebox-ui] click 3 frame 0"), std::string::npos) << out;
    EXPECT_NE(out.find("[jukebox] menu: stop"), std::string::npos) << out;
    ImGui::DestroyContext();

    // Without a list the page says so and draws nothing else.
    recomp::testing::setSequences({});
    createPageContext();
    drawPageFrame();
    ImGui::DestroyContext();
}

// A modded init file's long list: the page builds its rows when the list or the filter changes, never on a
// frame that changes neither (a new list or a flipped filter is one build more), a scripted click still
// reaches a row far out of view, and with "only unheard" on a track the retail game plays is not listed.
TEST(Jukebox, ThePageBuildsItsRowsOnlyWhenTheListOrTheFilterChanges) {
    setUpAudio();
    recomp::testing::setJukeboxOnlyUnheard(false);
    std::vector<Entry> entries;
    std::vector<std::string> names;
    for (int i = 0; i < 20000; i++) names.push_back("track" + std::to_string(i));
    for (int i = 0; i < 20000; i++) entries.push_back({names[static_cast<size_t>(i)].c_str(), u32(i) * 0x100, 0x800});
    recomp::testing::setSequences(parseSequenceList(initFile(entries)));
    recomp::testing::setJukeboxUiScript("15000@0");
    createPageContext();
    tktest::captureStdout();
    const u64 before = recomp::testing::jukeboxRowBuilds();
    for (int f = 0; f < 8; f++) drawPageFrame();
    const u64 afterFrames = recomp::testing::jukeboxRowBuilds();
    const int playing = jukeboxPlayingId();
    // The filter on: one build more, and track 86 (heard in retail) has no row its click could reach.
    ASSERT_TRUE(inRetailSequenceList(86));
    recomp::testing::setJukeboxOnlyUnheard(true);
    recomp::testing::setJukeboxUiScript("86@0");
    for (int f = 0; f < 8; f++) drawPageFrame();
    const u64 afterFilter = recomp::testing::jukeboxRowBuilds();
    const int playingFiltered = jukeboxPlayingId();
    // And off again: one build more, and track 86 is listed and clicked.
    recomp::testing::setJukeboxOnlyUnheard(false);
    for (int f = 0; f < 8; f++) drawPageFrame();
    const u64 afterUnfilter = recomp::testing::jukeboxRowBuilds();
    const int playingUnfiltered = jukeboxPlayingId();
    // A new list: one build more.
    recomp::testing::setSequences(parseSequenceList(initFile({{"se", 0, 0x4000}, {"one", 0x100, 0x800}})));
    for (int f = 0; f < 4; f++) drawPageFrame();
    const u64 afterNewList = recomp::testing::jukeboxRowBuilds();
    const std::string out = tktest::capturedStdout();
    EXPECT_EQ(afterFrames, before + 1);
    EXPECT_EQ(playing, 15000) << "the scripted click reached a row out of view";
    EXPECT_EQ(afterFilter, afterFrames + 1) << "turning \"only unheard\" on did not rebuild the rows";
    EXPECT_EQ(playingFiltered, 15000) << "with \"only unheard\" on, the page listed track 86, which retail plays";
    EXPECT_EQ(afterUnfilter, afterFilter + 1) << "turning \"only unheard\" off did not rebuild the rows";
    EXPECT_EQ(playingUnfiltered, 86) << "with the filter off again, track 86 is listed";
    EXPECT_EQ(afterNewList, afterUnfilter + 1);
    EXPECT_NE(out.find("[jukebox-ui] click 15000 frame 0"), std::string::npos) << out;
    ImGui::DestroyContext();
}

// Dorvo.com's first bytes and its seven patch points.
constexpr u8 kSignature[13] = {0x80, 0x06, 0x98, 0x00, 0x46, 0xC1, 0x00, 0x00, 0x06, 0x19, 0xFE, 0x00, 0x78};
constexpr u32 kBankPoints[6] = {1605, 1614, 1623, 8453, 8501, 8551};

void writeSequence(u32 a) {
    for (u32 i = 0; i < 9000; i++) wr8(a + i, 0x5A);
    for (u32 i = 0; i < 13; i++) wr8(a + i, kSignature[i]);
    for (u32 p : kBankPoints) wr8(a + p, 0xAC), wr8(a + p + 1, 0x06), wr8(a + p + 2, 0x00);
    wr8(a + 6077, 0xE7), wr8(a + 6078, 0x00), wr8(a + 6079, 0x00);
}

TEST(Jukebox, BankSelectRepairMovesTheSevenPointsOnce) {
    setUpAudio();
    const u32 a = 0x80200000;
    writeSequence(a);
    wr8(a + 8551 + 2, 0x03); // one point already differs: left alone
    tktest::captureStdout();
    EXPECT_EQ(patchSequenceBankSelects(a), 6);
    const std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[jukebox] Dorvo.com at 80200000: 6 bank selects moved to bank 1"), std::string::npos);
    for (u32 p : {1605u, 1614u, 1623u, 8453u, 8501u}) EXPECT_EQ(rd8(a + p + 2), 1u) << p;
    EXPECT_EQ(rd8(a + 8551 + 2), 3u);
    EXPECT_EQ(rd8(a + 6077), 0xA4u);
    EXPECT_EQ(rd8(a + 6078), 0x20u);
    EXPECT_EQ(rd8(a + 6079), 0x01u);
    EXPECT_EQ(rd8(a + 1604), 0x5Au);
    EXPECT_EQ(patchSequenceBankSelects(a), 0); // already moved
}

TEST(Jukebox, BankSelectRepairLeavesOtherBytesAndAddressesAlone) {
    setUpAudio();
    const u32 a = 0x80200000;
    writeSequence(a);
    wr8(a + 12, 0x79); // the thirteenth signature byte differs
    EXPECT_EQ(patchSequenceBankSelects(a), 0);
    EXPECT_EQ(rd8(a + 1605 + 2), 0u);
    EXPECT_EQ(rd8(a + 6077), 0xE7u);

    // A sequence so near the end of main memory that a patch point would lie outside it, and
    // addresses outside main memory, are never written.
    const u32 high = 0x817FDE24;
    writeSequence(high);
    EXPECT_EQ(patchSequenceBankSelects(high), 0);
    EXPECT_EQ(rd8(high + 1605 + 2), 0u);
    EXPECT_EQ(patchSequenceBankSelects(0x00200000), 0);
    EXPECT_EQ(patchSequenceBankSelects(0xCC000000), 0);
}

} // namespace
} // namespace audiotest
