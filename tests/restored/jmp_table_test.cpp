// JMP tables: the field-name hash, which tables open, how they are written back, and field writes
// that stay inside their field and their row.
#include "restored_fixtures.h"

#include "recomp/unused2/jmp_table.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace recomp::unused2;
using namespace restoredtest;

TEST(JmpTable, FieldNameHash) {
    struct Case {
        const char* name;
        uint32_t hash;
    };
    // Independent values: computed by hand for the short names and with Python for the long ones.
    const Case cases[] = {{"", 0}, {"abc", 0x616263}, {"name", 0x6175C6}, {"path_name", 0x12C83D4},
                          {"disappear_flag", 0x1B8D569}};
    for (const Case& k : cases) EXPECT_EQ(jmpFieldHash(k.name), k.hash) << k.name;
}

// A table of n integer columns (all at offset 0) with rows of rowSize bytes.
Bytes rawTable(uint32_t rows, uint32_t fields, uint32_t dataOffset, uint32_t rowSize, size_t size) {
    // Only the four header words are set. The size is given separately so that a file can be
    // shorter than its header claims.
    Bytes b(size, 0);
    put32(b, 0, rows);
    put32(b, 4, fields);
    put32(b, 8, dataOffset);
    put32(b, 12, rowSize);
    return b;
}

TEST(JmpTable, OnlyWellFormedTablesOpenAndTheOthersAreReportedMissing) {
    struct Case {
        const char* name;
        Bytes file;
        bool opens;
    };
    // The header takes 16 bytes and each descriptor 12, so with one descriptor the rows start at
    // 28 and three rows of 20 end at 88. The overflow case states 0x40000000 * 16 bytes, which is
    // 0 in 32 bits and would seem to fit if the product were not computed more widely.
    const Case cases[] = {
        {"256 descriptors that fit", rawTable(1, 256, 16 + 12 * 256, 4, 16 + 12 * 256 + 4), true},
        {"257 descriptors", rawTable(1, 257, 16 + 12 * 257, 4, 16 + 12 * 257 + 4), false},
        {"rows one byte past the end", rawTable(3, 1, 28, 20, 28 + 60 - 1), false},
        {"rows that end at the end", rawTable(3, 1, 28, 20, 28 + 60), true},
        {"data offset inside the descriptors", rawTable(1, 2, 28, 4, 64), false},
        {"row size 0", rawTable(5, 1, 28, 0, 64), false},
        {"descriptors past the end", rawTable(0, 4, 64, 4, 40), false},
        {"shorter than a header", Bytes(15, 0), false},
        {"a row count that overflows 32 bits", rawTable(0x40000000, 0, 16, 16, 64), false},
        // Each row is held on its own: 8 MiB of 1-byte rows would take about 500 MB.
        {"8 MiB of 1-byte rows", rawTable(8u << 20, 0, 16, 1, 16 + (8u << 20)), false},
        {"a thousand 4-byte rows", rawTable(1000, 0, 16, 4, 16 + 4000), true},
    };
    for (const Case& k : cases) {
        recomp::rarc::Archive a;
        a.nodes.push_back({"map", {}});
        recomp::rarc::addFile(a, "jmp/t", k.file);
        bool called = false;
        tktest::captureStdout();
        editJmpTable(a, "jmp/t", [&](Jmp&) { called = true; });
        const std::string out = tktest::capturedStdout();
        EXPECT_EQ(called, k.opens) << k.name;
        EXPECT_EQ(out.find("[placements] jmp/t: table missing") != std::string::npos, !k.opens) << k.name << ": " << out;
        // A refused table must stay in the archive byte for byte. Accepted ones are not compared,
        // because writing back may add padding.
        if (!k.opens) EXPECT_EQ(recomp::rarc::find(a, "jmp/t")->data, k.file) << k.name;
    }
}

TEST(JmpTable, WritingBackRewritesTheCountAndPadsWith0x40DroppingWhatFollowedTheRows) {
    // 3 rows of 20 bytes after a 64-byte header area (one descriptor and a 36-byte gap): 124 bytes.
    TableBuilder t({{"name", 1, 0}}, 20, 36);
    for (int i = 0; i < 3; i++) t.str(t.row(), "name", "r" + std::to_string(i));
    const Bytes file = t.bytes({0x11, 0x22, 0x33}); // trailing bytes that the rewrite drops
    recomp::rarc::Archive a;
    a.nodes.push_back({"map", {}});
    recomp::rarc::addFile(a, "jmp/t", file);

    tktest::captureStdout();
    // The callback changes nothing, yet the table is still written back, which is how the padding
    // and the dropped tail can be seen.
    editJmpTable(a, "jmp/t", [](Jmp& j) { EXPECT_EQ(j.rows.size(), 3u); });
    EXPECT_NE(tktest::capturedStdout().find("[placements] jmp/t: 3 -> 3 rows"), std::string::npos);
    const Bytes& same = recomp::rarc::find(a, "jmp/t")->data;
    // The 124 bytes of header and rows are filled up to the next multiple of 32, so four padding
    // bytes follow.
    ASSERT_EQ(same.size(), 128u);
    EXPECT_TRUE(std::equal(same.begin(), same.begin() + 124, file.begin())); // gap carried over
    EXPECT_EQ(Bytes(same.begin() + 124, same.end()), Bytes(4, 0x40));

    tktest::captureStdout();
    // The edit works on the table already rewritten above, so its old padding must not be taken
    // for a row.
    editJmpTable(a, "jmp/t", [](Jmp& j) { j.rows.push_back(j.rows[1]); });
    EXPECT_NE(tktest::capturedStdout().find("3 -> 4 rows"), std::string::npos);
    const Bytes& grown = recomp::rarc::find(a, "jmp/t")->data;
    EXPECT_EQ(get32(grown, 0), 4u);
    EXPECT_EQ(get32(grown, 12), 20u);
    ASSERT_EQ(grown.size(), 160u); // 144 bytes, padded
    // Row 1 began at 64 + 20 = 84 and its copy is the fourth row, at 64 + 60 = 124. Comparing with
    // the original file also shows that the copy went through both rewrites unchanged.
    EXPECT_TRUE(std::equal(grown.begin() + 124, grown.begin() + 144, file.begin() + 84));
}

TEST(JmpTable, NumberWritesConvertSaturateAndStayInTheirField) {
    // "lo" and "hi" share the word at offset 8 and are told apart by mask and shift. "tail" starts
    // inside the 16-byte row but its four bytes would end at 18.
    const std::vector<Column> cols = {{"i", 0, 0}, {"f", 2, 4}, {"lo", 0, 8, 0x0000FFFF, 0},
                                      {"hi", 0, 8, 0xFFFF0000, 16}, {"tail", 0, 14}};
    TableBuilder b(cols, 16);
    b.row();
    Jmp t;
    ASSERT_TRUE(readJmp(b.bytes(), t));
    struct Case {
        const char* column;
        float value;
        size_t at;
        uint32_t word;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Integer columns cut toward zero, so -3.9 becomes -3, stored as 0xFFFFFFFD. NaN becomes 0 and
    // values out of range stop at the 32-bit signed limits, because converting them directly is
    // undefined in C++. A float column keeps the exact bits.
    const Case cases[] = {
        {"i", 3.9f, 0, 3},
        {"i", -3.9f, 0, 0xFFFFFFFD},
        {"i", std::nanf(""), 0, 0},
        {"i", inf, 0, 0x7FFFFFFF},
        {"i", 1e20f, 0, 0x7FFFFFFF},
        {"i", -inf, 0, 0x80000000},
        {"f", 3.9f, 4, floatBits(3.9f)},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> row(16, 0);
        setJmpField(t.fields, row, k.column, k.value);
        EXPECT_EQ(get32(row, k.at), k.word) << k.column << " " << k.value;
    }
    // Two fields in one word keep each other's bits.
    std::vector<uint8_t> row(16, 0);
    setJmpInt(t.fields, row, "lo", 0x1234);
    setJmpInt(t.fields, row, "hi", 0xABCD);
    EXPECT_EQ(get32(row, 8), 0xABCD1234u);
    // 0x99999 is wider than the 16-bit field. The mask keeps 0x9999, and without it the extra
    // digit would spill into "hi".
    setJmpInt(t.fields, row, "lo", 0x99999);
    EXPECT_EQ(get32(row, 8), 0xABCD9999u);
    // Clearing zeroes only the bits under the field's mask, so "lo" keeps its 0x9999.
    clearJmpInt(t.fields, row, "hi");
    EXPECT_EQ(get32(row, 8), 0x00009999u);
    // A number field that does not fit the row (14 + 4 > 16) counts as missing.
    const std::vector<uint8_t> before = row;
    setJmpField(t.fields, row, "tail", 7.0f);
    setJmpInt(t.fields, row, "tail", 7);
    EXPECT_EQ(row, before);
}

TEST(JmpTable, StringWritesKeepATerminatorAndStopAtTheRowsEnd) {
    // "name" owns bytes 0 to 31 with "num" right behind it, and "short" starts at 40 in a 50-byte
    // row, which leaves it 10 bytes instead of 32.
    const std::vector<Column> cols = {{"name", 1, 0}, {"short", 1, 40}, {"num", 0, 32}};
    TableBuilder b(cols, 50);
    b.row();
    Jmp t;
    ASSERT_TRUE(readJmp(b.bytes(), t));
    // The row is filled with 0xEE instead of zeros so that a stray write shows, and so that the
    // terminator found below must have been written by the call.
    std::vector<uint8_t> row(50, 0xEE);
    const std::string forty(40, 'x');
    setJmpString(t.fields, row, "name", forty);
    // A string field holds 32 bytes, the last kept for the terminator, so 31 of the 40 characters
    // remain. Building the string from a bare pointer relies on that terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(row.data())), std::string(31, 'x'));
    EXPECT_EQ(row[32], 0xEE); // the next field is untouched
    setJmpString(t.fields, row, "short", forty);
    EXPECT_EQ(std::string(row.begin() + 40, row.end()), std::string(10, 'x')); // only the 10 bytes left
    // All 10 bytes are characters and no terminator fits, so reading must stop at the end of the
    // row.
    EXPECT_EQ(jmpString(t.fields, row, "short"), std::string(10, 'x'));
    setJmpString(t.fields, row, "num", "no"); // not a string column: left alone
    EXPECT_EQ(row[32], 0xEE);
}

TEST(JmpTable, RowsAreFoundByNameAndPathName) {
    TableBuilder with(placementColumns(), kPlacementRow);
    // row() appends a row and returns its index, which the first str() uses. The chained call
    // names the same row by number, so the numbers must follow the order of creation.
    with.str(with.row(), "name", "drom").str(0, "path_name", "drom_16_1");
    with.str(with.row(), "name", "drom").str(1, "path_name", "drom_23_1");
    Jmp t;
    ASSERT_TRUE(readJmp(with.bytes(), t));
    ASSERT_NE(findJmpRow(t, "drom", "drom_23_1"), nullptr);
    // The result points into the table's own rows. Adding or removing rows can leave such a
    // pointer dangling, so it must be looked up again after an edit.
    EXPECT_EQ(findJmpRow(t, "drom", "drom_23_1"), &t.rows[1]);
    EXPECT_EQ(findJmpRow(t, "drom", nullptr), &t.rows[0]);
    // Names are compared whole; a shared beginning is not a match.
    EXPECT_EQ(findJmpRow(t, "dro", nullptr), nullptr);

    TableBuilder without({{"name", 1, 0}}, 32); // no path_name column
    without.str(without.row(), "name", "carvish");
    Jmp u;
    ASSERT_TRUE(readJmp(without.bytes(), u));
    EXPECT_NE(findJmpRow(u, "carvish", nullptr), nullptr);
    // When a path name is asked for but the table has no such column, no row matches, even if the
    // name does. A null path name asks for the name alone.
    EXPECT_EQ(findJmpRow(u, "carvish", "carvish_01"), nullptr);
}

TEST(JmpTable, ThePathStartIsTheFirstPointsThreeWords) {
    recomp::rarc::Archive a;
    a.nodes.push_back({"map", {}});
    recomp::rarc::addFile(a, "path/p", pathTable(1.5f, -2.0f, 300.0f));
    recomp::rarc::addFile(a, "path/empty", TableBuilder({{"x", 2, 0}}, 12).bytes());
    // The row is 8 bytes but the start needs three words, 12 bytes. It has to be refused, or the
    // third word would be read past the row.
    recomp::rarc::addFile(a, "path/narrow", [] {
        TableBuilder t({{"x", 2, 0}}, 8);
        t.row();
        return t.bytes();
    }());
    std::array<uint32_t, 3> p{};
    ASSERT_TRUE(readPathStart(a, "p", p));
    // The coordinates are handed over as raw 32-bit words and not as numbers, so the comparison is
    // on float bit patterns and the order of the three words counts.
    EXPECT_EQ(p, (std::array<uint32_t, 3>{floatBits(1.5f), floatBits(-2.0f), floatBits(300.0f)}));
    EXPECT_FALSE(readPathStart(a, "empty", p));
    EXPECT_FALSE(readPathStart(a, "narrow", p));
    EXPECT_FALSE(readPathStart(a, "missing", p));
}

} // namespace
