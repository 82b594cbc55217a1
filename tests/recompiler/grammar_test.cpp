// The recompiler's text grammars: lines and numbers, the symbol map, the splits,
// the version map and the hook list with its release tags.
#include <gtest/gtest.h>

#include "ppc_builder.h"
#include "recompiler/release_texts.h"
#include "recompiler/symbol_map.h"
#include "recompiler/text.h"

namespace tkrc::detail {
namespace {

// Pins what ends a line. A trailing newline closes the last line and does not open an empty one,
// so "a\n" gives one line, while "\n" alone gives one empty line and empty text gives none. One
// carriage return is dropped per line, even on a last line without a newline, so "a\r\r\n" keeps
// one.
TEST(Text, SplitLinesKeepsEmptyLinesAndDropsOneCarriageReturn) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\r", {"a", "b"}},
        {"a\r\r\n", {"a\r"}},
        {"\n", {""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (auto v : splitLines(c.text)) got.emplace_back(v);
        EXPECT_EQ(got, c.lines) << "text: " << c.text;
    }
}

// The limit counts digits, so a nine-digit number is refused and not wrapped to 32 bits. A prefix,
// sign, leading blank or stray letter fails the whole string.
TEST(Text, ParseHexAcceptsOneToEightDigitsOnly) {
    struct Case {
        const char* s;
        bool ok;
        uint32_t v;
    } cases[] = {
        {"0", true, 0},          {"fF", true, 0xFF},  {"80003100", true, 0x80003100}, {"FFFFFFFF", true, 0xFFFFFFFF},
        {"", false, 7},          {"123456789", false, 7}, {"0x10", false, 7},         {"-1", false, 7},
        {"12g", false, 7},       {" 1", false, 7},
    };
    for (const auto& c : cases) {
        // The preset 7 shows that a failed parse leaves the output untouched, since the failing
        // rows expect 7 back.
        uint32_t v = 7;
        EXPECT_EQ(parseHex(c.s, v), c.ok) << c.s;
        EXPECT_EQ(v, c.v) << c.s;
    }
}

TEST(Text, TrimAndLongFormatting) {
    EXPECT_EQ(trim(" \t a b\t "), "a b");
    EXPECT_EQ(trim("\na\n"), "\na\n");  // only spaces and tabs
    // The result must come back at its full 702 characters; formatting that cut the text to a
    // shorter buffer would fail here.
    std::string big(700, 'x');
    EXPECT_EQ(fmt("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(chunkName(7), "funcs_007.cpp");
}

// Spacing is strict: a second blank after the name or after the semicolon, or a leading blank,
// rejects the line. A missing size or one of nine digits still yields a function, with size 0,
// whereas a nine-digit address drops the line. A function in .data does not enter the function
// table.
TEST(SymbolMap, LineGrammar) {
    struct Case {
        const char* line;
        bool isFunc;
        uint32_t size;
    } cases[] = {
        {"main = .text:0x80003100; // type:function size:0x40 scope:global align:4", true, 0x40},
        {"init_fn = .init:0x80003200; // type:function size:0x10", true, 0x10},
        {"nosize = .text:0x80003300; // type:function", true, 0},
        {"bigsize = .text:0x80003400; // type:function size:0x123456789", true, 0},
        {"two  = .text:0x80003500; // type:function size:0x10", false, 0},
        {"dash = .te-xt:0x80003600; // type:function size:0x10", false, 0},
        {"dot = .text.x:0x80003700; // type:function size:0x10", false, 0},
        {"far = .text:0x123456789; // type:function size:0x10", false, 0},
        {"data_fn = .data:0x80003800; // type:function size:0x10", false, 0},
        {" lead = .text:0x80003900; // type:function size:0x10", false, 0},
        {"nospace", false, 0},
        {"sp = .text:0x80003A00;  // type:function size:0x10", false, 0},
    };
    for (const auto& c : cases) {
        FuncTable funcs;
        ObjectTable objects;
        loadSymbols(c.line, funcs, objects);
        EXPECT_EQ(funcs.size(), c.isFunc ? 1u : 0u) << c.line;
        // EXPECT_EQ above does not stop the test, so the empty check keeps begin() from being
        // dereferenced on an empty table.
        if (c.isFunc && !funcs.empty()) EXPECT_EQ(funcs.begin()->second.size, c.size) << c.line;
    }
}

// Objects are keyed by name and functions by address, and in both the later line wins. The object
// in .text shares its address with f and g without disturbing the function table.
TEST(SymbolMap, ObjectsInAnySectionAndLaterLinesReplace) {
    FuncTable funcs;
    ObjectTable objects;
    loadSymbols(rctest::sym("jumptable_a", 0x80100000, 0x10, "object", "rodata") +
                    rctest::sym("jumptable_a", 0x80100020, 0x8, "object", "rodata") +
                    rctest::sym("in_code", 0x80003100, 4, "object", "text") +
                    rctest::sym("f", 0x80003100, 0x10) + rctest::sym("g", 0x80003100, 0x20),
                funcs, objects);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects["jumptable_a"].addr, 0x80100020u);
    EXPECT_EQ(objects["in_code"].size, 4u);
    ASSERT_EQ(funcs.size(), 1u);
    EXPECT_EQ(funcs[0x80003100].name, "g");
}

// A label strictly inside a function becomes an entry of its own; one on the start, on the end or
// before every function is dropped. The five entries are f, in1, in2, long and zero.
TEST(SymbolMap, LabelsInsideFunctionsBecomeEntries) {
    FuncTable funcs;
    ObjectTable objects;
    loadSymbols(rctest::sym("before", 0x80002000, 0, "label") +         // before every function
                    rctest::sym("f", 0x80003100, 0x40) +
                    rctest::sym("at_start", 0x80003100, 0, "label") +  // on the function's start
                    rctest::sym("in1", 0x80003110, 0, "label") + rctest::sym("in2", 0x80003120, 0, "label") +
                    rctest::sym("at_end", 0x80003140, 0, "label") +      // on its end
                    rctest::sym("long", 0x80004000, 0x100) + rctest::sym("zero", 0x80004010, 0) +
                    rctest::sym("shadowed", 0x80004020, 0, "label"),   // nearest function has size 0
                funcs, objects);
    ASSERT_EQ(funcs.size(), 5u);
    EXPECT_EQ(funcs[0x80003100].name, "f");
    EXPECT_EQ(funcs[0x80003110].name, "in1");
    // The size runs to the end of the enclosing function and is not cut at the next label:
    // 0x80003140 - 0x80003110 = 0x30.
    EXPECT_EQ(funcs[0x80003110].size, 0x30u);
    EXPECT_EQ(funcs[0x80003120].size, 0x20u);
    // long reaches up to 0x80004100 and so covers this label, but only the nearest function start
    // below it counts, and that is zero at 0x80004010.
    EXPECT_EQ(funcs.count(0x80004020), 0u);
    EXPECT_EQ(funcs[0x80004010].size, 0u);
}

// Only .text and .init ranges of units that isHleTu accepts are kept, so the .data line and the
// units os/OSAlloc.c and game/main.c add nothing. The double blank between start and end drops the
// 0x80007000 line.
TEST(Splits, HleRangesOfReplacedUnitsOnly) {
    const char* text =
        "Sections:\n"
        "\t.text       type:code align:4\n"
        "os/OSThread.c:\n"
        "\t.text       start:0x80005EB8 end:0x80006258\n"
        "\t.init       start:0x80003100 end:0x80003120\n"
        "\t.data       start:0x80200000 end:0x80200010\n"
        "\t.text       start:0x80007000  end:0x80007010\n"
        " game/indented.c:\n"
        "\t.text       start:0x80008000 end:0x80008010\n"
        "os/OSAlloc.c:\n"
        "\t.text       start:0x80009000 end:0x80009010\n"
        "game/main.c:\n"
        "\t.text       start:0x8000A000 end:0x8000A010\n"
        "gx/GXInit.c:\r\n"
        "    .text start:0x8000B000 end:0x8000B100 extra\r\n";
    auto r = loadHleRanges(text);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].lo, 0x80005EB8u);
    EXPECT_EQ(r[0].hi, 0x80006258u);
    // Ranges stay in text order and are not sorted: this one lies below r[0].
    EXPECT_EQ(r[1].lo, 0x80003100u);
    EXPECT_EQ(r[2].lo, 0x80008000u);  // an indented header is a body line of os/OSThread.c
    // Indenting with spaces, a trailing word and CRLF line ends do not stop a range from being
    // read.
    EXPECT_EQ(r[3].hi, 0x8000B100u);
}

// Matching is case-sensitive and by directory prefix including the slash, so "os/" matches and
// "os" does not. Some units under a matching directory, such as os/OSAlloc.c, are still refused.
// The version map's "-" and "hook" markers are not units.
TEST(Splits, IsHleTu) {
    struct Case {
        const char* unit;
        bool hle;
    } cases[] = {
        {"os/OSThread.c", true},        {"os/", true},     {"os", false},
        {"os/OSAlloc.c", false},        {"os/OSArena.c", false}, {"pad/Padclamp.c", false},
        {"pad/Pad.c", true},            {"TRK_MINNOW_DOLPHIN/any/thing.c", true},
        {"mtx/mtx.c", false},           {"OS/OSThread.c", false}, {"-", false}, {"hook", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isHleTu(c.unit), c.hle) << c.unit;
}

// The unit is the rest of the line after the name, so it may contain blanks, but outer blanks are
// trimmed. Lines without a third field or with a bad address are skipped, and a repeated address
// takes the last line.
TEST(VersionMap, FieldsAndSkippedLines) {
    auto m = parseVersionMap(
        "# generated\n"
        "# <European (GTKP52) address> <canonical name> <translation unit | - | hook>\n"
        "80003100 main -\n"
        "  80003200 OSInit os/OSInit.c  \n"
        "80003300 two_words game/a b.c\n"
        "80003400 noUnit\n"
        "zz003500 bad -\n"
        "80003600  empty_name\n"
        "80003100 main_again hook\n");
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0x80003100].first, "main_again");
    EXPECT_EQ(m[0x80003200].second, "os/OSInit.c");
    EXPECT_EQ(m[0x80003300].second, "game/a b.c");
    // Fields split at a single blank, so the second blank ends an empty name and the line still
    // counts. The size check above matters here, because [] on a missing key would also give an
    // empty name.
    EXPECT_EQ(m[0x80003600].first, "");
}

// With no tag, or only an unknown word such as "note", a line applies to the US release alone.
// Hook and patch lines must follow the same rule.
TEST(HookList, TagsSelectReleases) {
    struct Case {
        const char* tags;
        bool us, pal, jp;
    } cases[] = {
        {"", true, false, false},       {"us", true, false, false},     {"pal", false, true, false},
        {"jp", false, false, true},     {"us pal", true, true, false},  {"us jp", true, false, true},
        {"pal jp", false, true, true},  {"us pal jp", true, true, true}, {"note", true, false, false},
    };
    for (const auto& c : cases) {
        std::string text = std::string("  fn ") + c.tags + "\n# comment\n\npatch 3 80003100 60000000 " + c.tags + "\n";
        // An unknown version such as XXXX01 selects the same lines as GTKE52. The first element
        // spells out std::pair so that the rest can be plain brace lists.
        for (auto [version, want] : {std::pair{"GTKE52", c.us}, {"GTKP52", c.pal}, {"GTKJ52", c.jp}, {"XXXX01", c.us}}) {
            HookList l = parseHookList(text, version);
            EXPECT_EQ(l.hooks.count("fn"), want ? 1u : 0u) << c.tags << " " << version;
            EXPECT_EQ(l.patches.count(0x80003100), want ? 1u : 0u) << c.tags << " " << version;
        }
    }
}

// The patches carry no tags, so they apply to the GTKE52 release asked for here. A short line or a
// nine-digit address drops the patch, while a malformed id does not.
TEST(HookList, PatchLines) {
    HookList l = parseHookList(
        "patch 5 80003100 60000000\n"
        "patch 7 80003100 38600001\n"
        "patch 1 80003104\n"             // three words
        "patch 1 180003108 60000000\n"   // nine-digit address
        "patch x9 8000310C 4E800020\n"   // id without a leading digit
        "patch 12abc 80003110 4E800020\n"
        "fn\tfn\n",
        "GTKE52");
    ASSERT_EQ(l.patches.size(), 3u);
    const auto& two = l.patches.at(0x80003100);
    ASSERT_EQ(two.size(), 2u);
    // Patches at one address are all kept, in text order, each as its id and its instruction word.
    EXPECT_EQ(two[0], (std::pair<uint32_t, uint32_t>{5, 0x60000000}));
    EXPECT_EQ(two[1], (std::pair<uint32_t, uint32_t>{7, 0x38600001}));
    // An id that does not start with a digit reads as 0, and 12abc below reads as 12 because
    // reading stops at the first non-digit.
    EXPECT_EQ(l.patches.at(0x8000310C)[0].first, 0u);
    EXPECT_EQ(l.patches.at(0x80003110)[0].first, 12u);
    // Only the last line counts as a hook; the rejected patch lines must not fall through and
    // register a hook named "patch".
    EXPECT_EQ(l.hooks.size(), 1u);
}

}  // namespace
}  // namespace tkrc::detail
