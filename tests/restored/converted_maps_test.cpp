// Converted maps on a synthetic disc: maps 7 and 8 served through the host file provider chain with
// map 5's eyes model, map 8's tables rewritten in map 5's layout, the read rules, and a failed first
// rebuild that is never tried again.
#include "restored_fixtures.h"

#include "support/peak_memory.h"

#include "recomp/core/file_providers.h"
#include "recomp/unused2/converted_maps.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>

namespace {

using namespace recomp;
using namespace restoredtest;
namespace u2 = recomp::unused2;

// Both the synthetic archives and the lookups use this path, so a changed spelling stays
// consistent between them.
constexpr const char* kEyes = "qmd_effect/k03-elem1_eyes/k03-elem1_eyes.bmd";

std::string captured(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

// Map 5's layout of the tables the tests look at.
std::vector<Column> lightColumns() {
    // Each column gives name, type and offset in the row, then an optional mask and shift. Type 0
    // is an integer, 1 a string and 2 a float. Colour and flags share the word at 68, so writing
    // one must leave the other's bits alone.
    return {{"name", 1, 0}, {"create_name", 1, 32}, {"range", 2, 64}, {"colour", 0, 68, 0x00FF0000, 16},
            {"flags", 0, 68, 0x000000FF, 0}, {"count", 0, 72}};
}
std::vector<Column> soundColumns() { return {{"name", 1, 0}, {"create_name", 1, 32}, {"volume", 2, 64}}; }
std::vector<Column> plainColumns() { return {{"name", 1, 0}, {"room_no", 0, 32}}; }

// Map 5 is both the donor of the eyes model and the template for map 8's tables. Its sound tables
// have no rows, so whatever rows turn up in the rebuilt ones come from the conversion. It has no
// groupinfo and no onlyeight table.
Bytes map5() {
    TableBuilder light(lightColumns(), 76);
    light.str(light.row(), "name", "lamp5");
    // Offset 72 plus a four-byte count gives the row size of 76.
    TableBuilder same(plainColumns(), 36);
    same.str(same.row(), "name", "five");
    TableBuilder sound(soundColumns(), 68);
    TableBuilder polygons(plainColumns(), 36);
    return archiveOf({{kEyes, Bytes{'E', 'Y', 'E', '5'}},
                      {"jmp/lightinfo", light.bytes()},
                      {"jmp/sameinfo", same.bytes()},
                      {"jmp/soundgroupinfo", sound.bytes()},
                      {"jmp/soundpolygoninfo", sound.bytes()},
                      {"jmp/polygoninfo", polygons.bytes()},
                      {"room/room.bin", Bytes(40, 5)}});
}

// The old layout of lightinfo: other offsets, an integer range, a float colour, a shorter row.
std::vector<Column> oldLightColumns() {
    return {{"range", 0, 0, 0x000000FF, 0}, {"colour", 2, 4}, {"flags", 0, 8, 0xFFFFFFFF, 0},
            {"count", 2, 12},           {"name", 1, 16},  {"create_name", 0, 48}};
}

Bytes map8Light() {
    // The last column starts at 48 and takes four bytes, hence 52.
    TableBuilder t(oldLightColumns(), 52);
    // Adding a row hands back its index, which the first setter uses; the rest of each chain names
    // the row by number, 0 here and 1 below. The values are edge cases: 0xFF fills its mask, and
    // 2.9 and -2.9 show which way rounding goes.
    t.num(t.row(), "range", 0xFF).flt(0, "colour", 2.9f).num(0, "flags", 0x12).flt(0, "count", -2.9f).str(0, "name", "lamp8");
    // The second row tests the limits: the largest positive value under the range mask, a NaN,
    // flags wider than their target mask, and a float too large for 32 bits.
    t.num(t.row(), "range", 0x7F).flt(1, "colour", NAN).num(1, "flags", 0xFFFFFFFF).flt(1, "count", 1e20f);
    return t.bytes();
}

Bytes map8Same() {
    TableBuilder t(plainColumns(), 36);
    t.str(t.row(), "name", "eight").num(0, "room_no", 3);
    return t.bytes(Bytes{1, 2, 3}); // trailing bytes: kept as they are
}

Bytes map8() {
    TableBuilder group(plainColumns(), 36);
    // These four rows set the length of the added soundgroupinfo, as the two polygon rows below
    // set that of soundpolygoninfo.
    for (int i = 0; i < 4; i++) group.row();
    TableBuilder polygons(plainColumns(), 36);
    for (int i = 0; i < 2; i++) polygons.row();
    // Map 5 has no table of this name, so the rebuild must drop it.
    TableBuilder extra(plainColumns(), 36);
    extra.row();
    return archiveOf({{"jmp/lightinfo", map8Light()},
                      {"jmp/sameinfo", map8Same()},
                      {"jmp/groupinfo", group.bytes()},
                      {"jmp/polygoninfo", polygons.bytes()},
                      {"jmp/onlyeight", extra.bytes()},
                      {"room/room.bin", Bytes(40, 8)}});
}

Bytes map7() { return archiveOf({{"room/room.bin", Bytes(40, 7)}}); }

// The disc is built once and shared by the tests, while the converter's kept results are reset
// around each one. Without that, a map opened in one test would still be served from its earlier
// bytes, or its earlier failure, in the next.
class ConvertedMaps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The three maps are stored as Yaz0, uncompressed and Yay0, so the archive reader meets
        // each form.
        disc_ = new Disc({{"/Map/map5.szp", rarc::encodeYaz0(map5())},
                          {"/Map/map7.szp", map7()},
                          {"/Map/map8.szp", rarc::encodeYay0(map8())}});
    }
    static void TearDownTestSuite() {
        delete disc_;
        disc_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(disc_->opened());
        u2::testing::resetConvertedMaps(nullptr);
    }
    // Resetting here as well removes a reader that a test installed, so it does not outlive that
    // test.
    void TearDown() override { u2::testing::resetConvertedMaps(nullptr); }

    // The served archive, read through the provider chain's entry points and decoded.
    static rarc::Archive served(s32 handle) {
        // The buffer is sized from the reported size, and a single read at offset 0 must then
        // return that many bytes. The result has to be Yay0 whatever form the source map had.
        Bytes file(u2::convertedMapSize(handle));
        EXPECT_EQ(u2::readConvertedMap(handle, file.data(), static_cast<s32>(file.size()), 0), static_cast<s32>(file.size()));
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "Yay0");
        rarc::Archive a;
        EXPECT_TRUE(rarc::parse(a, rarc::decompress(file)));
        return a;
    }
    static inline Disc* disc_ = nullptr;
};

TEST_F(ConvertedMaps, OnlyTheTwoExactPathsAreServedAndReadsFollowTheProviderRules) {
    // The match is case-sensitive, and map 5 itself is a donor, not a served path.
    EXPECT_EQ(u2::openConvertedMap("/map/map7.szp"), -1);
    EXPECT_EQ(u2::openConvertedMap("/Map/map5.szp"), -1);
    std::string out;
    s32 h = -1;
    out = captured([&] { h = u2::openConvertedMap("/Map/map7.szp"); });
    // Map 7 has the handle 0x4C000000 and map 8 the next one; 0x4C000002, tried further down,
    // belongs to no map.
    ASSERT_EQ(h, 0x4C000000);
    EXPECT_NE(out.find("[maps] /Map/map7.szp served rebuilt (eyes model from map 5, "), std::string::npos) << out;
    EXPECT_EQ(u2::openConvertedMap("/Map/map7.szp"), h); // the bytes are kept

    const u32 size = u2::convertedMapSize(h);
    ASSERT_GT(size, 0u);
    Bytes buf(8, 0xAA);
    // A read that starts exactly at the end is valid: it returns 0 and clears the buffer. One byte
    // further is an error, as are a negative length and a negative offset.
    EXPECT_EQ(u2::readConvertedMap(h, buf.data(), 8, static_cast<s32>(size)), 0);
    EXPECT_EQ(buf, Bytes(8, 0));
    EXPECT_EQ(u2::readConvertedMap(h, buf.data(), 8, static_cast<s32>(size) + 1), -1);
    EXPECT_EQ(u2::readConvertedMap(h, buf.data(), -1, 0), -1);
    EXPECT_EQ(u2::readConvertedMap(h, buf.data(), 8, -1), -1);
    buf.assign(8, 0xAA);
    // Three bytes remain, so three are returned and the other five of the eight are zeroed rather
    // than left at 0xAA.
    EXPECT_EQ(u2::readConvertedMap(h, buf.data(), 8, static_cast<s32>(size) - 3), 3);
    EXPECT_EQ(Bytes(buf.begin() + 3, buf.end()), Bytes(5, 0));
    EXPECT_EQ(u2::readConvertedMap(0x4C000002, buf.data(), 8, 0), -1);
    EXPECT_EQ(u2::convertedMapSize(0x50000000), 0u);

    const rarc::Archive a = served(h);
    const rarc::Entry* eyes = rarc::find(a, kEyes);
    ASSERT_NE(eyes, nullptr);
    EXPECT_EQ(eyes->data, (Bytes{'E', 'Y', 'E', '5'}));
    ASSERT_NE(rarc::find(a, "room/room.bin"), nullptr);
    EXPECT_EQ(rarc::find(a, "room/room.bin")->data, Bytes(40, 7));
}

TEST_F(ConvertedMaps, ATargetThatHasTheEyesModelKeepsItsOwn) {
    rarc::Archive target, five;
    ASSERT_TRUE(rarc::parse(target, archiveOf({{kEyes, Bytes{'o', 'w', 'n'}}})));
    ASSERT_TRUE(rarc::parse(five, map5()));
    // Success means the target ends up with an eyes model, not that one was copied.
    EXPECT_TRUE(u2::graftEyesModel(target, five));
    EXPECT_EQ(rarc::find(target, kEyes)->data, (Bytes{'o', 'w', 'n'}));
    rarc::Archive none;
    ASSERT_TRUE(rarc::parse(none, archiveOf({{"room/room.bin", Bytes(4, 0)}})));
    // The target still has its own model here, yet the call fails: a map 5 archive without the
    // eyes model is refused regardless.
    EXPECT_FALSE(u2::graftEyesModel(target, none));
}

TEST_F(ConvertedMaps, MapEightTablesAreKeptConvertedAddedOrDropped) {
    std::string out;
    s32 h = -1;
    out = captured([&] { h = u2::openConvertedMap("/Map/map8.szp"); });
    ASSERT_EQ(h, 0x4C000001);
    EXPECT_NE(out.find("served rebuilt (eyes model from map 5, JMP tables converted, "), std::string::npos) << out;
    EXPECT_NE(out.find("[maps] map 8 jmp/lightinfo: converted to the retail layout (2 entries)"), std::string::npos) << out;
    EXPECT_NE(out.find("[maps] map 8 jmp/soundgroupinfo: added (4 entries)"), std::string::npos) << out;
    EXPECT_NE(out.find("[maps] map 8 jmp/soundpolygoninfo: added (2 entries)"), std::string::npos) << out;
    EXPECT_EQ(out.find("sameinfo"), std::string::npos) << "an identical table is not logged";

    const rarc::Archive a = served(h);
    ASSERT_NE(rarc::find(a, kEyes), nullptr);
    // Tables that the template lacks are dropped, while other files such as room.bin pass through.
    EXPECT_EQ(rarc::find(a, "jmp/onlyeight"), nullptr);
    ASSERT_NE(rarc::find(a, "jmp/sameinfo"), nullptr);
    EXPECT_EQ(rarc::find(a, "jmp/sameinfo")->data, map8Same()) << "kept byte for byte";
    EXPECT_EQ(rarc::find(a, "room/room.bin")->data, Bytes(40, 8));

    // The sound tables: map 8's group and polygon counts, every field at its default.
    u2::Jmp sound;
    ASSERT_TRUE(u2::readJmp(rarc::find(a, "jmp/soundgroupinfo")->data, sound));
    ASSERT_EQ(sound.rows.size(), 4u);
    for (const auto& row : sound.rows) {
        EXPECT_EQ(u2::jmpString(sound.fields, row, "name"), "(null)");
        EXPECT_EQ(u2::jmpString(sound.fields, row, "create_name"), "----");
        // Offset 64 is the volume column, whose default is zero.
        EXPECT_EQ(get32(row, 64), 0u);
    }

    // Converted: each value moved to the template's place and type.
    const Bytes& light = rarc::find(a, "jmp/lightinfo")->data;
    // A 16-byte header, six 12-byte field records and two 76-byte rows make 240 bytes; padding
    // with 0x40 brings that to 256.
    EXPECT_EQ(light.size() % 32, 0u);
    EXPECT_EQ(light.back(), 0x40);
    u2::Jmp t;
    ASSERT_TRUE(u2::readJmp(light, t));
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rowSize, 76u);
    EXPECT_EQ(u2::jmpString(t.fields, t.rows[0], "name"), "lamp8");
    EXPECT_EQ(u2::jmpString(t.fields, t.rows[0], "create_name"), "----") << "an old integer field is no text";
    EXPECT_EQ(std::bit_cast<float>(get32(t.rows[0], 64)), -1.0f) << "0xFF under mask 0xFF, sign-extended";
    EXPECT_EQ(std::bit_cast<float>(get32(t.rows[1], 64)), 127.0f);
    // colour (bits 16..23 of word 68) from a float, flags (bits 0..7) from a whole word: each keeps the other's bits.
    EXPECT_EQ(get32(t.rows[0], 68), 0x00020012u) << "2.9 truncates to 2";
    // The flags value 0xFFFFFFFF is cut to its mask 0xFF and must not spill into the colour bits,
    // which are 0 here.
    EXPECT_EQ(get32(t.rows[1], 68), 0x000000FFu) << "NaN gives 0";
    EXPECT_EQ(static_cast<s32>(get32(t.rows[0], 72)), -2) << "-2.9 truncates to -2";
    EXPECT_EQ(static_cast<s32>(get32(t.rows[1], 72)), 2147483647) << "1e20 saturates";
}

TEST_F(ConvertedMaps, RebuildFollowsTheTemplateAndLeavesOutFieldsThatDoNotFitTheRow) {
    // A whole-word integer feeding a float is a signed 32-bit value; a field past either row is missing.
    TableBuilder tmpl({{"a", 2, 0}, {"b", 0, 4}, {"text", 1, 8}, {"past", 0, 10}}, 12);
    // In the old row, b at 10 runs over the end and text at 12 starts right at it, so neither has
    // a value to carry over. The column order differs from the template, which shows that fields
    // are matched by name.
    TableBuilder old({{"a", 0, 0}, {"past", 0, 4}, {"b", 0, 10}, {"text", 1, 12}}, 12);
    old.num(old.row(), "a", 0xFFFFFFFE).num(0, "past", 0xAABBCCDD);
    u2::Jmp t, o;
    ASSERT_TRUE(u2::readJmp(tmpl.bytes(), t));
    ASSERT_TRUE(u2::readJmp(old.bytes(), o));
    const Bytes b = u2::rebuildJmpTable(t, &o, 1);
    // The rows follow a 16-byte header and four field records of 12 bytes, so the first starts at
    // 64. With its 12 bytes the table ends at 76 and is padded to 96.
    const size_t row = 16 + 12 * 4;
    ASSERT_EQ(b.size(), 96u);
    EXPECT_EQ(std::bit_cast<float>(get32(b, row)), -2.0f);
    EXPECT_EQ(get32(b, row + 4), 0u) << "the old b does not fit its row";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + row + 8), 4), "(nul")
        << "the old text lies past its row: the default, cut to the four bytes left; past (at 10) is not written";
    EXPECT_EQ(Bytes(b.begin() + row + 12, b.end()), Bytes(96 - row - 12, 0x40));
}

TEST_F(ConvertedMaps, AFailedFirstRebuildIsNeverRetried) {
    // The reader lambda captures nothing, so the state it shares with the test has to be static.
    static int reads = 0;
    static bool fail = true;
    // Statics keep their values when the test is repeated in one process, so the counter is
    // cleared here and the flag is set back at the end.
    reads = 0;
    u2::testing::resetConvertedMaps([](const char* path) {
        reads++;
        // An empty archive stands for a failed read.
        if (fail && std::string(path) == "/Map/map5.szp") return rarc::Archive{};
        return u2::readMapArchive(path);
    });
    std::string out = captured([&] { EXPECT_EQ(u2::openConvertedMap("/Map/map7.szp"), -1); });
    EXPECT_NE(out.find("[maps] /Map/map7.szp: could not read the archives; serving the disc file"), std::string::npos);
    // From here map 5 could be read, so the second refusal can come only from the remembered
    // failure.
    fail = false;
    EXPECT_EQ(u2::openConvertedMap("/Map/map7.szp"), -1);
    EXPECT_EQ(reads, 2) << "one rebuild: the target and map 5, once";
    EXPECT_NE(u2::openConvertedMap("/Map/map8.szp"), -1) << "the other record is its own";
    fail = true;
}

// A template whose rows are 16 MiB but that holds none is a few bytes on the disc; with map 8's four
// groupinfo rows it would make a 64 MiB table (and copies of it). The rebuild is refused instead.
TEST_F(ConvertedMaps, ATableThatWouldOutgrowTheArchivesIsRefused) {
    static Bytes hostileFive;
    // The row size is declared but no row is added, so the table's own bytes stay few.
    TableBuilder sound(soundColumns(), 16u << 20);
    hostileFive = archiveOf({{kEyes, Bytes{'E', 'Y', 'E', '5'}}, {"jmp/soundgroupinfo", sound.bytes()}});
    u2::testing::resetConvertedMaps([](const char* path) {
        if (std::string(path) != "/Map/map5.szp") return u2::readMapArchive(path);
        rarc::Archive a;
        rarc::parse(a, hostileFive);
        return a;
    });
    std::string out;
    // Starting at 0 makes sure the -1 checked below was set by the call.
    s32 h = 0;
    const uint64_t grew = tktest::peakGrowth([&] { out = captured([&] { h = u2::openConvertedMap("/Map/map8.szp"); }); });
    EXPECT_EQ(h, -1) << "the disc file is served";
    EXPECT_NE(out.find("[maps] map 8 jmp/soundgroupinfo: 4 rows of 16777216 bytes would outgrow the archives ("),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[maps] /Map/map8.szp: unexpected archive contents; serving the disc file"), std::string::npos);
    // The limit is the size of a single row, so even a table refused after its first row was
    // allocated would fail this check.
    EXPECT_LT(grew, 16u << 20) << "peak grew by " << grew << " bytes";
}

} // namespace
