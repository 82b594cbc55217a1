// The lab event script and message table rewrites.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "archive_fixtures.h"
#include "setup/lab_patches.h"

using namespace archive_test;
using setup::ChoiceEntry;

namespace {

// Lines joined with CR LF, each line ended by one.
std::string crlf(std::initializer_list<std::string> lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    return s;
}

// Flag 8 is set before the first case and cleared inside the second, with a flag 80 line between
// them, so a rewrite has to remove the one number without touching the other. Both cases have
// lines on either side of their marker, <OMOTETAMRO> or <VESTAMRO>, which shows where new lines
// are put.
const std::string kScript = crlf({
    "<FLAGON>(8)",
    "<MSG>(1)",
    "<CASE>\"back\"",
    "<WAIT>",
    "<OMOTETAMRO>",
    "<END>",
    "<FLAGON>(80)",
    "<CASE>\"zelvaroth\"",
    "<FLAGOFF>(8)",
    "<MSG>(2)",
    "<VESTAMRO>",
    "<FADE>",
    "<END>",
});

// Runs the rewrite on text. own is the release the script belongs to, and the two lists give the
// entries of the "back" and "zelvaroth" cases as release and message index. Exceptions pass
// through to the caller.
std::string versions(const std::string& script, int own, std::vector<ChoiceEntry> back,
                     std::vector<ChoiceEntry> zel) {
    return toString(setup::patchVersionsEvent08Script(toBytes(script), own, back, zel));
}

// 39 or more messages; message 3 and 38 are the label bases.
std::string table(size_t count, const std::string& m3 = "Go back...", const std::string& m38 = "Enter. ") {
    std::string s;
    // The other messages carry their own index, such as "m7", so a shifted or lost message shows
    // up in a comparison. A count of 39 makes message 38, the second label base, the last one.
    for (size_t i = 0; i < count; ++i) s += (i == 3 ? m3 : i == 38 ? m38 : "m" + std::to_string(i)) + "\r\n";
    return s;
}

}  // namespace

TEST(LabPatches, VersionsScriptForTwoReleases) {
    const std::string out = versions(kScript, 0, {{0, 39}, {1, 40}}, {{0, 41}, {1, 42}});
    // With two entries a case becomes a choice, and its body is written once for each release
    // under a suffixed label. Flag lines go directly before the marker, while <WAIT>, <MSG>(2) and
    // <FADE> keep their places. The script's own flag 8 lines are dropped, both at the head and
    // inside the second case, and new ones are written instead.
    EXPECT_EQ(out, crlf({
                       "<FLAGOFF>(8)", "<FLAGOFF>(60)", "<FLAGOFF>(76)",
                       "<MSG>(1)",
                       "<CASE>\"back\"",
                       "<CHOICE>\"back_GTKE52\"(39)\"back_GTKP52\"(40)<LISTEND>",
                       "<ANYKEY>",
                       "<CASE>\"back_GTKE52\"", "<WAIT>", "<FLAGOFF>(60)", "<FLAGOFF>(76)", "<OMOTETAMRO>", "<END>",
                       "<CASE>\"back_GTKP52\"", "<WAIT>", "<FLAGON>(60)", "<FLAGON>(76)", "<OMOTETAMRO>", "<END>",
                       "<FLAGON>(80)",
                       "<CASE>\"zelvaroth\"",
                       "<CHOICE>\"zelvaroth_GTKE52\"(41)\"zelvaroth_GTKP52\"(42)<LISTEND>",
                       "<ANYKEY>",
                       "<CASE>\"zelvaroth_GTKE52\"", "<MSG>(2)", "<FLAGOFF>(60)", "<FLAGOFF>(76)", "<FLAGOFF>(8)",
                       "<VESTAMRO>", "<FADE>", "<END>",
                       "<CASE>\"zelvaroth_GTKP52\"", "<MSG>(2)", "<FLAGON>(60)", "<FLAGON>(76)", "<FLAGON>(8)",
                       "<VESTAMRO>", "<FADE>", "<END>",
                   }));
}

TEST(LabPatches, FlagLinesFollowTheOwnRelease) {
    struct Case {
        int release, own;
        bool variant;
        std::vector<std::string> lines;
    };
    // The own release clears 60 and 76. For another release the direction matters: 2 on 0 sets
    // just 76, 0 on 2 sets just 60, and 1 on 0 sets both. The variant form adds a flag 8 line that
    // is ON for release 1 whatever the own release is, as the row for 1 on 1 shows.
    const Case cases[] = {
        {0, 0, false, {"<FLAGOFF>(60)", "<FLAGOFF>(76)"}},
        {2, 0, false, {"<FLAGOFF>(60)", "<FLAGON>(76)"}},
        {1, 0, true, {"<FLAGON>(60)", "<FLAGON>(76)", "<FLAGON>(8)"}},
        {2, 0, true, {"<FLAGOFF>(60)", "<FLAGON>(76)", "<FLAGOFF>(8)"}},
        {0, 2, true, {"<FLAGON>(60)", "<FLAGOFF>(76)", "<FLAGOFF>(8)"}},
        {1, 1, true, {"<FLAGOFF>(60)", "<FLAGOFF>(76)", "<FLAGON>(8)"}},
        {2, 2, false, {"<FLAGOFF>(60)", "<FLAGOFF>(76)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.release) + " on " + std::to_string(c.own));
        std::vector<std::string> got;
        for (const auto& l : setup::choiceFlagLines(c.release, c.own, c.variant)) got.push_back(toString(l));
        EXPECT_EQ(got, c.lines);
    }
}

TEST(LabPatches, SingleEntryOnlyGainsFlagLines) {
    const std::string out = versions(kScript, 2, {{2, 39}}, {{2, 40}});
    // One entry leaves nothing to choose, so the case keeps its plain label and the message
    // indexes 39 and 40 do not appear in the script.
    EXPECT_EQ(out.find("<CHOICE>"), std::string::npos);
    EXPECT_EQ(out.find("<ANYKEY>"), std::string::npos);
    EXPECT_EQ(out.find("_GTKJ52"), std::string::npos);
    EXPECT_NE(out.find(crlf({"<CASE>\"back\"", "<WAIT>", "<FLAGOFF>(60)", "<FLAGOFF>(76)", "<OMOTETAMRO>"})),
              std::string::npos);
    // The variant's flag 8 line comes back as the last of the three, in place of the <FLAGOFF>(8)
    // that stood before <MSG>(2).
    EXPECT_NE(out.find(crlf({"<MSG>(2)", "<FLAGOFF>(60)", "<FLAGOFF>(76)", "<FLAGOFF>(8)", "<VESTAMRO>"})),
              std::string::npos);
}

TEST(LabPatches, FlagEightLinesAreMatchedByPrefix) {
    // The prefix includes the closing parenthesis: "<FLAGON>(8) trailing" is matched,
    // "<FLAGON>(80)" is not.
    const std::string script = crlf({"<FLAGON>(80)", "<FLAGON>(8) trailing", "<FLAGOFF>(8)", "<CASE>\"back\"",
                                     "<OMOTETAMRO>", "<END>", "<CASE>\"zelvaroth\"", "<VESTAMRO>", "<END>"});
    const std::string out = versions(script, 0, {{0, 1}}, {{0, 2}});
    // The three clearing lines come first, ON 80 stays, both flag-8 lines of the script are gone.
    EXPECT_EQ(out.substr(0, out.find("<CASE>")),
              crlf({"<FLAGOFF>(8)", "<FLAGOFF>(60)", "<FLAGOFF>(76)", "<FLAGON>(80)"}));
    // An unchanged tail keeps its final CR LF.
    EXPECT_EQ(out.substr(out.size() - 7), "<END>\r\n");
}

TEST(LabPatches, ScriptFailures) {
    struct Case {
        const char* name;
        std::string script;
        const char* error;
    };
    // A head must match its whole line, so one trailing blank hides the case. The marker is looked
    // for between the head and the end, so one that follows <END> does not count. The "back" case
    // is handled first, which is why the rows about "zelvaroth" need a "back" case that passes.
    const Case cases[] = {
        {"head with a trailing blank", crlf({"<CASE>\"back\" ", "<OMOTETAMRO>", "<END>"}), "event08 has no \"back\" case"},
        {"no end", crlf({"<CASE>\"back\"", "<OMOTETAMRO>"}), "event08 \"back\" case has no end"},
        {"marker after the end", crlf({"<CASE>\"back\"", "<END>", "<OMOTETAMRO>"}),
         "event08 \"back\" case has no <OMOTETAMRO>"},
        {"no second-quest case", crlf({"<CASE>\"back\"", "<OMOTETAMRO>", "<END>"}), "event08 has no \"zelvaroth\" case"},
        {"second-quest marker missing", crlf({"<CASE>\"back\"", "<OMOTETAMRO>", "<ENDX>", "<CASE>\"zelvaroth\"", "<END>"}),
         "event08 \"zelvaroth\" case has no <VESTAMRO>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { versions(c.script, 0, {{0, 1}}, {{0, 2}}); }), c.error);
    }
    // This rewrite has error texts of its own and works on the "zelvaroth" case alone, so the
    // complete "back" case in the first row does not help.
    const Case hk[] = {
        {"no case", crlf({"<CASE>\"back\"", "<END>"}), "event08 has no Hidden Korvath case"},
        {"no end", crlf({"<CASE>\"zelvaroth\"", "<VESTAMRO>"}), "event08 Hidden Korvath case has no end"},
        {"no marker", crlf({"<CASE>\"zelvaroth\"", "<END>", "<VESTAMRO>"}), "event08 Hidden Korvath case has no VESTAMRO"},
    };
    for (const Case& c : hk) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { setup::patchHiddenKorvathCase(toBytes(c.script), 40); }), c.error);
    }
}

TEST(LabPatches, HiddenKorvathScript) {
    // The index passed in is that of the first label, and the second takes the next one, 45 and 46
    // here. The two bodies differ in flag 8 alone, and no lines for 60 or 76 are added.
    const std::string out = toString(setup::patchHiddenKorvathCase(toBytes(kScript), 45));
    EXPECT_EQ(out, crlf({
                       "<FLAGON>(8)",  // outside the case: untouched
                       "<MSG>(1)", "<CASE>\"back\"", "<WAIT>", "<OMOTETAMRO>", "<END>", "<FLAGON>(80)",
                       "<CASE>\"zelvaroth\"",
                       "<CHOICE>\"ves_us\"(45)\"ves_pal\"(46)<LISTEND>",
                       "<ANYKEY>",
                       "<CASE>\"ves_us\"", "<MSG>(2)", "<FLAGOFF>(8)", "<VESTAMRO>", "<FADE>", "<END>",
                       "<CASE>\"ves_pal\"", "<MSG>(2)", "<FLAGON>(8)", "<VESTAMRO>", "<FADE>", "<END>",
                   }));
}

TEST(LabPatches, ReleaseSuffixes) {
    const Bytes usa{0x81, 0x69, 0x82, 0x74, 0x82, 0x72, 0x82, 0x60, 0x81, 0x6A};
    const Bytes pal{0x81, 0x69, 0x82, 0x6F, 0x82, 0x60, 0x82, 0x6B, 0x81, 0x6A};
    const Bytes japan{0x81, 0x69, 0x93, 0xFA, 0x96, 0x7B, 0x81, 0x6A};
    struct Case {
        int release;
        bool japanese, english;
        Bytes suffix;
    };
    // For a table that is not Japanese, the english flag picks between the two names of release 2,
    // "(Japan)" and "(JPN)".
    const Case cases[] = {
        {0, true, true, usa},              {1, true, false, pal},           {2, true, true, japan},
        {0, false, true, toBytes(" (USA)")}, {1, false, false, toBytes(" (PAL)")},
        {2, false, true, toBytes(" (Japan)")}, {2, false, false, toBytes(" (JPN)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.release) + (c.japanese ? " ja" : "") + (c.english ? " en" : ""));
        EXPECT_EQ(setup::releaseSuffix(c.release, c.japanese, c.english), c.suffix);
    }
}

TEST(LabPatches, VersionsMessageTable) {
    // 39 messages, common count 45: six empty messages, then the labels from 45 on.
    const Bytes out = setup::patchLabMessages(toBytes(table(39)), 45, false, true, {{0, 45}, {2, 46}},
                                              {{0, 47}, {2, 48}});
    std::string expected = table(39);
    for (int i = 0; i < 6; ++i) expected += "\r\n";
    // Trailing dots and blanks are cut from the base before the suffix is added: "Go back..."
    // becomes "Go back" and "Enter. " becomes "Enter". Labels for the first list come before those
    // of the second, and an empty line closes the table.
    expected += "Go back (USA)\r\nGo back (Japan)\r\nEnter (USA)\r\nEnter (Japan)\r\n\r\n";
    EXPECT_EQ(toString(out), expected);

    // A Japanese table gets the full-width suffixes; an exclamation mark stays.
    const Bytes ja = setup::patchLabMessages(toBytes(table(39, "Back!")), 39, true, false, {{1, 39}}, {});
    // The table already has the common count of 39 messages, so no padding comes before the label,
    // and the empty second list adds no label after it.
    Bytes tail = toBytes("Back!");
    tail.insert(tail.end(), {0x81, 0x69, 0x82, 0x6F, 0x82, 0x60, 0x82, 0x6B, 0x81, 0x6A, '\r', '\n', '\r', '\n'});
    // A result shorter than the tail would put the iterator below before the start of the buffer.
    ASSERT_GE(ja.size(), tail.size());
    EXPECT_EQ(Bytes(ja.end() - static_cast<std::ptrdiff_t>(tail.size()), ja.end()), tail);

    struct Case {
        const char* name;
        std::string table;
        uint64_t common;
        std::vector<ChoiceEntry> back;
        const char* error;
    };
    // 38 messages lack the second label base, index 38. 46 messages would run into the labels that
    // start at 45. In the last row padding ends at 45, so the first label would land there while
    // its entry says 46.
    const Case bad[] = {
        {"too short", table(38), 45, {{0, 45}}, "unexpected lab message table"},
        {"longer than the common count", table(46), 45, {{0, 45}}, "unexpected lab message table"},
        {"gap in the numbering", table(39), 45, {{0, 46}}, "lab message index mismatch"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { setup::patchLabMessages(toBytes(c.table), c.common, false, false, c.back, {}); }),
                  c.error);
    }
}

TEST(LabPatches, HiddenKorvathMessageTable) {
    // No final CR LF in the input: the output still ends with an empty line.
    std::string in = table(40, "x", "Hidden Korvath...");
    // Takes off the last CR LF, leaving the final message without a line end.
    in.resize(in.size() - 2);
    // 40 messages are padded to 41 with one empty line, then both labels are made from message 38
    // with its dots cut, at indexes 41 and 42.
    EXPECT_EQ(toString(setup::patchHiddenKorvathLabMessages(toBytes(in), 41, false)),
              table(40, "x", "Hidden Korvath...") + "\r\nHidden Korvath (USA)\r\nHidden Korvath (PAL)\r\n\r\n");
    const Bytes ja = setup::patchHiddenKorvathLabMessages(toBytes(table(39, "x", "HK")), 39, true);
    Bytes tail = toBytes("HK");
    // No padding is needed at 39 of 39, so the two labels directly follow message 38, which is
    // their base.
    tail.insert(tail.end(), {0x81, 0x69, 0x82, 0x74, 0x82, 0x72, 0x82, 0x60, 0x81, 0x6A, '\r', '\n', 'H', 'K',
                             0x81, 0x69, 0x82, 0x6F, 0x82, 0x60, 0x82, 0x6B, 0x81, 0x6A, '\r', '\n', '\r', '\n'});
    EXPECT_EQ(Bytes(ja.end() - static_cast<std::ptrdiff_t>(tail.size()), ja.end()), tail);
    // A table of 39 messages is longer than the common count of 38 and is refused, since its last
    // message would take the first label's index.
    EXPECT_EQ(errorOf([] { setup::patchHiddenKorvathLabMessages(toBytes(table(39)), 38, false); }),
              "unexpected lab message table");
}
