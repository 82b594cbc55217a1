// Host file providers and the leftover room visits: the providers' order and ranges and their
// reading rule, the room provider serving archives rebuilt from a real disc image, the RARC entry
// replacement, and a visit from its warp to each of its ends.
#include <gtest/gtest.h>

#include "easel/dvd/dvd.h"
#include "patch_guest.h"
#include "recomp/archives/rarc.h"
#include "recomp/core/file_providers.h"
#include "recomp/hle/hle_dvd.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/room_swap.h"
#include "recomp/patches/warp_seam.h"
#include "support/captured_output.h"
#include "support/gcm_writer.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace recomp;
using Bytes = std::vector<u8>;

// Each byte is 7 more than the one before, modulo 256, so pattern(3, 1) is 1, 8, 15. As 7 is odd,
// values repeat only after 256 bytes, and a copy from a slightly wrong offset does not match.
Bytes pattern(size_t n, u8 seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<u8>(seed + i * 7);
    return b;
}

// Puts the files, in the order given, into the single root node and returns the archive's written
// bytes, ready for rarc_entry or a disc image.
Bytes archive(std::initializer_list<std::pair<const char*, Bytes>> files) {
    rarc::Archive a;
    a.nodes.push_back({"root", {}});
    for (const auto& [name, data] : files) rarc::addFile(a, name, data);
    return rarc::write(a);
}

// Reads a big-endian word. The bytes are widened to u32 before the shift so that a top byte of
// 0x80 or more does not shift into an int's sign bit; off + 3 must lie inside b.
u32 be32(const Bytes& b, size_t off) { return u32(b[off]) << 24 | u32(b[off + 1]) << 16 | u32(b[off + 2]) << 8 | b[off + 3]; }

// ---- The reading rule and the dispatch ----

TEST(Providers, TheReadingRule) {
    const Bytes data = pattern(10, 1);
    struct Case {
        s32 length, offset, result;
        size_t copied;
    };
    // Each row gives length, offset, result and bytes copied, against ten bytes of data. Length 8
    // at offset 6 finds 4 bytes left: it returns 4, copies those and zeroes the other 4. Offset 10
    // is still a valid place to read from and gives 0, while 11 is an error.
    const Case cases[] = {
        {4, 2, 4, 4},    {10, 0, 10, 10}, {8, 6, 4, 4}, // across the end: the rest zero
        {5, 10, 0, 0},   // at the end: nothing copied, all zero
        {5, 11, -1, 0},  {-1, 0, -1, 0}, {3, -1, -1, 0},
        {0, 3, 0, 0},    // nothing asked: nothing written
    };
    for (const Case& k : cases) {
        // The filler differs from zero, so a byte that was zeroed can be told from one that was
        // not written.
        Bytes dst(16, 0xEE);
        EXPECT_EQ(readServedBytes(data.data(), data.size(), dst.data(), k.length, k.offset), k.result)
            << k.length << "@" << k.offset;
        for (size_t i = 0; i < dst.size(); i++) {
            u8 want = 0xEE;
            // On success the whole requested length is written, data first and zeros after; on -1
            // nothing is. Bytes beyond the length keep the filler in both cases.
            if (k.result >= 0 && i < static_cast<size_t>(k.length)) want = i < k.copied ? data[k.offset + i] : 0;
            ASSERT_EQ(dst[i], want) << k.length << "@" << k.offset << " byte " << i;
        }
    }
}

// How often each provider was asked to open a path. A provider that was not asked has no key at
// all, so comparing whole maps also proves who was left out.
std::map<std::string, int> gAsked;

// Counts the question before looking at the path, so a refusal is counted as well. A path outside
// the served list gives -1, which sends the search on to the next provider.
s32 openFrom(const char* who, s32 handle, const char* path, std::initializer_list<const char*> served) {
    gAsked[who]++;
    for (const char* s : served)
        if (std::strcmp(path, s) == 0) return handle;
    return -1;
}

TEST(Providers, AskedInOrderUpToTheFirstThatServesAndReadByRange) {
    // Room visits answer findServedFile too, so one left over from another test could take part in
    // the search.
    recomp::testing::resetRoomVisits();
    setHostFileProvider(ProviderKind::RebuiltFiles,
                        {[](const char* p) { return openFrom("rebuilt", 0x50000000, p, {"/both", "/rebuilt"}); },
                         nullptr, [](s32) { return 11u; },
                         [](s32, void* dst, s32, s32) {
                             std::memcpy(dst, "R", 1);
                             return s32{1};
                         }});
    setHostFileProvider(ProviderKind::ConvertedMaps,
                        {[](const char* p) { return openFrom("converted", 0x4C000001, p, {"/both", "/map"}); },
                         nullptr, [](s32) { return 12u; },
                         [](s32, void* dst, s32, s32) {
                             std::memcpy(dst, "C", 1);
                             return s32{1};
                         }});
    // The overlay brings a handle test, which here claims just the one handle that its open
    // returns.
    setHostFileProvider(ProviderKind::OverlayFiles,
                        {[](const char* p) { return openFrom("overlay", 0x40000000, p, {"/both", "/overlay"}); },
                         [](s32 h) { return h == 0x40000000; }, [](s32) { return 13u; },
                         [](s32, void* dst, s32, s32) {
                             std::memcpy(dst, "O", 1);
                             return s32{1};
                         }});
    gAsked.clear();
    // All three providers serve this path, so the single count shows that the search stops at the
    // first answer.
    EXPECT_EQ(findServedFile("/both"), 0x50000000);
    EXPECT_EQ(gAsked, (std::map<std::string, int>{{"rebuilt", 1}}));
    gAsked.clear();
    EXPECT_EQ(findServedFile("/map"), 0x4C000001);
    EXPECT_EQ(gAsked, (std::map<std::string, int>{{"rebuilt", 1}, {"converted", 1}}));
    gAsked.clear();
    EXPECT_EQ(findServedFile("/nowhere"), -1);
    EXPECT_EQ(gAsked, (std::map<std::string, int>{{"rebuilt", 1}, {"converted", 1}, {"overlay", 1}}));

    char c = 0;
    // This handle was not returned by any open above: reads are routed by the handle's range, not
    // by remembering what was opened.
    EXPECT_EQ(readServedFile(0x50000001, &c, 1, 0), 1);
    EXPECT_EQ(c, 'R');
    EXPECT_EQ(readServedFile(0x4C000000, &c, 1, 0), 1);
    EXPECT_EQ(c, 'C');
    EXPECT_EQ(readServedFile(0x40000000, &c, 1, 0), 1);
    EXPECT_EQ(c, 'O');
    // Disc entry numbers and room handles of no built row are nobody's.
    EXPECT_EQ(readServedFile(5, &c, 1, 0), -1);
    EXPECT_EQ(readServedFile(0x48000003, &c, 1, 0), -1);
    EXPECT_FALSE(isRoomSourceHandle(5));
    // A room handle is 0x48000000 plus the row number, and the rows run from 0 to 5, so 0x48000006
    // is outside the range.
    EXPECT_TRUE(isRoomSourceHandle(0x48000005));
    EXPECT_FALSE(isRoomSourceHandle(0x48000006));
    // Providers outlive the test that sets them, so they are emptied here; otherwise the lookups
    // of later tests would still reach these lambdas.
    for (ProviderKind k : {ProviderKind::RebuiltFiles, ProviderKind::ConvertedMaps, ProviderKind::OverlayFiles})
        setHostFileProvider(k, {});
}

// ---- RARC entries ----

TEST(RarcEntries, ReplacedInPlaceOrAppendedAtAThirtyTwoByteMultiple) {
    // The old entry holds 40 bytes: the 8-byte replacement fits in its place, the 100-byte one
    // does not and has to be appended.
    const Bytes small = pattern(8, 3), big = pattern(100, 5), old = pattern(40, 9);
    const Bytes arc = archive({{"room.bin", old}, {"other.bin", pattern(12, 1)}});
    const auto entry = rarc_entry::find(arc, "room.bin");
    ASSERT_TRUE(entry);
    // The name must match in full; neither a shorter prefix nor a longer name finds the entry.
    EXPECT_FALSE(rarc_entry::find(arc, "room"));
    EXPECT_FALSE(rarc_entry::find(arc, "room.bin2"));
    EXPECT_EQ(rarc_entry::extract(arc, *entry), old);

    const Bytes inPlace = rarc_entry::replace(arc, *entry, small);
    // The archive keeps its length, yet extract returns just 8 bytes, so the size stored in the
    // entry has to shrink with the data.
    ASSERT_EQ(inPlace.size(), arc.size());
    EXPECT_EQ(rarc_entry::extract(inPlace, *entry), small);
    rarc::Archive parsed;
    ASSERT_TRUE(rarc::parse(parsed, inPlace));
    EXPECT_EQ(rarc::find(parsed, "room.bin")->data, small);
    EXPECT_EQ(rarc::find(parsed, "other.bin")->data, pattern(12, 1));

    const Bytes grown = rarc_entry::replace(arc, *entry, big);
    ASSERT_EQ(grown.size() % 32, 0u);
    // The word at 0x0C counts from the end of the 0x20-byte header, so base is where file data
    // starts. The lengths at 0x10 and 0x14 and the entry's own data offset are measured from there
    // and must follow the growth.
    const u32 base = 0x20 + be32(arc, 0x0C);
    EXPECT_EQ(be32(grown, 0x04), grown.size());
    EXPECT_EQ(be32(grown, 0x10), grown.size() - base);
    EXPECT_EQ(be32(grown, 0x14), grown.size() - base);
    // The new data starts at the old archive's size rounded up to 32: a 300-byte archive would
    // place it at 320. The other entries' data does not move.
    EXPECT_EQ(be32(grown, *entry + 8) + base, ((arc.size() + 31) / 32) * 32);
    ASSERT_TRUE(rarc::parse(parsed, grown));
    EXPECT_EQ(rarc::find(parsed, "room.bin")->data, big);
    EXPECT_EQ(rarc::find(parsed, "other.bin")->data, pattern(12, 1));
}

TEST(RarcEntries, DamagedArchivesGiveNothing) {
    const Bytes arc = archive({{"room.bin", pattern(40, 9)}});
    const u32 entry = *rarc_entry::find(arc, "room.bin");
    // Returns a copy of the archive with one big-endian word overwritten, so each check below
    // damages a single field of an otherwise sound archive.
    auto with = [&](size_t off, u32 v) {
        Bytes b = arc;
        b[off] = static_cast<u8>(v >> 24);
        b[off + 1] = static_cast<u8>(v >> 16);
        b[off + 2] = static_cast<u8>(v >> 8);
        b[off + 3] = static_cast<u8>(v);
        return b;
    };
    EXPECT_FALSE(rarc_entry::find(with(0x2C, 0xFFFFFFF0), "room.bin")) << "entry table past the end";
    EXPECT_FALSE(rarc_entry::find(with(0x34, 0xFFFFFFF0), "room.bin")) << "string table past the end";
    // A data offset and size whose sum wraps in 32 bits.
    EXPECT_FALSE(rarc_entry::extract(with(entry + 8, 0xFFFFFFF0), entry));
    EXPECT_FALSE(rarc_entry::extract(with(entry + 12, 0xFFFFFFFF), entry));
    // The data base would be 0xFFFFFF20, far past the end. The 200 bytes do not fit over the old
    // 40, so this takes the appending path; an empty result is how replace reports failure.
    EXPECT_TRUE(rarc_entry::replace(with(0x0C, 0xFFFFFF00), entry, pattern(200, 1)).empty());
    // One byte short of the 32-byte header and the 32-byte info block that follows it.
    EXPECT_FALSE(rarc_entry::find(Bytes(63, 0), "room.bin"));
    // An entry offset equal to the archive's size leaves no bytes for the entry's fields.
    EXPECT_TRUE(rarc_entry::replace(arc, static_cast<u32>(arc.size()), pattern(1, 1)).empty());
}

// ---- Room visits on a disc image ----

const Bytes kRetailRoom = pattern(48, 1), kOlderRoom = pattern(300, 2), kLeftover = pattern(40, 3),
            kRetailGildframer = pattern(64, 4);

// The disc image is built and opened once for the suite, while visits, the warp queue and the fake
// guest are reset before each test. Bytes of a served row therefore do not carry over from one
// test to the next.
class Rooms : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tktest::TempDir("tk-rooms");
        tktest::GcmOptions opt;
        opt.junk = false;
        // The replacements differ in size from what they replace: the older room has 300 bytes
        // against 48, so its archive must grow, and the leftover has 40 against 64. The second
        // archive lacks the model that row 3 looks for.
        opt.files = {
            {"/Ulbrand/map2/room_67.arc", archive({{"room.bin", kRetailRoom}, {"b1_c_67.bin", kOlderRoom}})},
            {"/Ulbrand/map2/room_07.arc", archive({{"room.bin", kRetailRoom}})}, // no "room..bin"
            {"/Ulbrand/map4/h_02.bin", kRetailGildframer},
            {"/Ulbrand/map1/h_02.bin", kLeftover},
        };
        const std::string path = (dir_->path() / "disc.iso").string();
        const Bytes image = tktest::buildGcm(opt);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
        opened_ = easel_dvd_open_image(path.c_str());
    }
    static void TearDownTestSuite() {
        // The image is closed before its folder is deleted, as the open file lies inside it.
        easel_dvd_close_image();
        delete dir_;
    }
    void SetUp() override {
        // The suite setup only stores the outcome of opening, so a failure is reported here,
        // before a test uses the disc.
        ASSERT_TRUE(opened_);
        g = &patchtest::guest();
        patchtest::reset(*g);
        // A value inherited from the shell would put the tests into retail mode, where
        // openRoomSource serves nothing.
        unsetenv("TK_DEV_ROOM_RETAIL");
        recomp::testing::resetRoomVisits();
        setWarpQueue(nullptr);
    }
    void TearDown() override { recomp::testing::resetRoomVisits(); }

    // Reads a built row whole, from offset 0. The handle must belong to the row built last, since
    // roomSourceSize gives 0 for a row that has been replaced.
    static Bytes served(s32 handle) {
        Bytes b(roomSourceSize(handle));
        EXPECT_EQ(readRoomSource(handle, b.data(), static_cast<s32>(b.size()), 0), static_cast<s32>(b.size()));
        return b;
    }
    // Returns what f printed to standard output; the tests count builds and check the reasons for
    // ending from these messages.
    static std::string logOf(const std::function<void()>& f) {
        tktest::captureStdout();
        f();
        return tktest::capturedStdout();
    }
    static inline tktest::TempDir* dir_ = nullptr;
    static inline bool opened_ = false;
    tktest::FakeGuest* g = nullptr;
};

TEST_F(Rooms, AVisitServesTheRoomArchiveWithTheOlderModel) {
    visitRoom(2);
    EXPECT_EQ(currentRoomVisit(), 2);
    const s32 h = findServedFile("/Ulbrand/map2/room_67.arc");
    ASSERT_EQ(h, 0x48000002);
    rarc::Archive parsed;
    const Bytes bytes = served(h);
    EXPECT_EQ(bytes.size() % 32, 0u);
    ASSERT_TRUE(rarc::parse(parsed, bytes));
    // The archive keeps the name room.bin, but the entry now holds the bytes of b1_c_67.bin from
    // the same archive.
    EXPECT_EQ(rarc::find(parsed, "room.bin")->data, kOlderRoom);
    // Byte-exact paths only, and only the visited row's.
    EXPECT_EQ(openRoomSource("/ulbrand/map2/room_67.arc"), -1);
    EXPECT_EQ(openRoomSource("/Ulbrand/map4/h_02.bin"), -1);
}

TEST_F(Rooms, ARowIsBuiltOnceAndItsHandleLastsUntilAnotherRowIsBuilt) {
    visitRoom(1);
    std::string out = logOf([] {
        EXPECT_EQ(openRoomSource("/Ulbrand/map4/h_02.bin"), 0x48000001);
        EXPECT_EQ(openRoomSource("/Ulbrand/map4/h_02.bin"), 0x48000001);
    });
    EXPECT_EQ(served(0x48000001), kLeftover);
    // Starting the same visit again keeps the bytes already built, so the open below must add no
    // second build message.
    visitRoom(1);
    out += logOf([] { EXPECT_EQ(openRoomSource("/Ulbrand/map4/h_02.bin"), 0x48000001); });
    size_t builds = 0;
    for (size_t at = out.find("served with the leftover model"); at != std::string::npos;
         at = out.find("served with the leftover model", at + 1))
        builds++;
    EXPECT_EQ(builds, 1u) << out;

    visitRoom(2);
    ASSERT_EQ(openRoomSource("/Ulbrand/map2/room_67.arc"), 0x48000002);
    // One built row is held at a time: building row 2 drops row 1's bytes, and its old handle then
    // has size 0 and fails to read.
    EXPECT_EQ(roomSourceSize(0x48000001), 0u);
    char c;
    EXPECT_EQ(readRoomSource(0x48000001, &c, 1, 0), -1);
}

TEST_F(Rooms, AMissingSourceServesNothingAndIsTriedAgain) {
    visitRoom(3);
    const std::string out = logOf([] {
        EXPECT_EQ(findServedFile("/Ulbrand/map2/room_07.arc"), -1);
        // The failure is not remembered; the second lookup searches the disc again and logs a
        // second message.
        EXPECT_EQ(findServedFile("/Ulbrand/map2/room_07.arc"), -1);
    });
    size_t tries = 0;
    const std::string line = "source /Ulbrand/map2/room_07.arc/room..bin not found";
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) tries++;
    EXPECT_EQ(tries, 2u) << out;
}

TEST_F(Rooms, RetailModeAndTheAlternateModelRowServeNothing) {
    setenv("TK_DEV_ROOM_RETAIL", "1", 1);
    recomp::testing::resetRoomVisits();
    visitRoom(2);
    EXPECT_EQ(openRoomSource("/Ulbrand/map2/room_67.arc"), -1);
    unsetenv("TK_DEV_ROOM_RETAIL");
    recomp::testing::resetRoomVisits();
    // Row 5 replaces no file, so the visit is active although nothing is served; its model is
    // chosen by a call into the game instead.
    visitRoom(5);
    EXPECT_EQ(openRoomSource("/Ulbrand/map2/room_67.arc"), -1);
    EXPECT_EQ(currentRoomVisit(), 5);
}

TEST_F(Rooms, AVisitEndsForEachOfItsReasons) {
    Ctx c;
    // Runs f and checks both the logged reason and the visit left afterwards, where -1 means none.
    // Only a warp to another row leaves a new visit behind.
    auto ended = [](const char* reason, const std::function<void()>& f, s32 after = -1) {
        const std::string out = logOf(f);
        EXPECT_NE(out.find(std::string("back to the retail model (") + reason + ")"), std::string::npos) << out;
        EXPECT_EQ(currentRoomVisit(), after);
    };
    visitRoom(2);
    ended("another warp", [] { visitRoom(3); }, 3);
    roomVisitMapChanged(); // the warp's own load
    EXPECT_EQ(currentRoomVisit(), 3);
    // The first map change after visitRoom is used up by the warp, so this second one is what ends
    // the visit.
    ended("map changed", [] { roomVisitMapChanged(); });

    visitRoom(2);
    roomVisitMapChanged();
    // The arguments after the context are whether the game is in play, whether the hero exists,
    // the map and the room. Row 2 is map 2, room 67, so these frames change nothing and room 66
    // ends the visit.
    roomVisitFrame(c, true, true, 2, 67);
    roomVisitFrame(c, true, true, 2, 67);
    EXPECT_EQ(currentRoomVisit(), 2);
    ended("left the room", [&] { roomVisitFrame(c, true, true, 2, 66); });

    visitRoom(0); // a whole map: rooms do not end it
    roomVisitMapChanged();
    roomVisitFrame(c, true, true, 1, 3);
    roomVisitFrame(c, true, true, 1, 4);
    EXPECT_EQ(currentRoomVisit(), 0);
    // Map 9 would end the visit if this frame counted; the same map does so below once the game is
    // in play.
    roomVisitFrame(c, false, true, 9, 4); // not in game: nothing
    EXPECT_EQ(currentRoomVisit(), 0);
    ended("left the map", [&] { roomVisitFrame(c, true, true, 9, 4); });
}

TEST_F(Rooms, TheAlternateModelIsSelectedWhileTheHeroIsInTheRoom) {
    Ctx c;
    visitRoom(5);
    roomVisitMapChanged();
    roomVisitFrame(c, true, false, 2, 1); // no hero yet
    EXPECT_TRUE(g->calls.empty());
    roomVisitFrame(c, true, true, 2, 1);
    // A second frame in the room must not repeat the call: the model is selected on entering, not
    // on each frame.
    roomVisitFrame(c, true, true, 2, 1);
    ASSERT_EQ(g->calls.size(), 1u);
    EXPECT_EQ(g->calls[0].name, "fn_800129FC");
    EXPECT_EQ(g->calls[0].ctx.r[3], 1u);
    EXPECT_EQ(g->calls[0].ctx.r[4], 1u);
    // Leaving room 1 first selects the normal model with 0 in r4 and then ends the visit, so the
    // alternate model does not outlast it.
    roomVisitFrame(c, true, true, 2, 2);
    ASSERT_EQ(g->calls.size(), 2u);
    EXPECT_EQ(g->calls[1].ctx.r[4], 0u) << "the normal model again";
    EXPECT_EQ(currentRoomVisit(), -1);
}

TEST_F(Rooms, TheHeroStartsAtTheRowsPositionOnce) {
    constexpr u32 kTable = 0x80410000, kName = 0x80410100, kResult = 0x80410200;
    g->setBody("findTamroAppearIndex__Q24Mirl9EnManagerFPQ24Mirl8ToolDataUl", [](Ctx& c) { c.r[3] = 7; });
    // Looks up one field of one row through the hook. The name is copied with its terminating
    // zero, and the result starts at 42, so 42 coming back means the hook put no position of its
    // own there.
    auto value = [&](const char* field, u32 row) {
        for (size_t i = 0; i <= std::strlen(field); i++) wr8(kName + static_cast<u32>(i), static_cast<u8>(field[i]));
        wrf(kResult, 42);
        Ctx c;
        c.r[3] = kTable;
        c.r[4] = row;
        c.r[5] = kName;
        c.r[6] = kResult;
        hookToolDataValue(c);
        return rdf(kResult);
    };
    visitRoom(2);
    roomVisitMapChanged();
    Ctx c;
    c.r[4] = kTable;
    // This call ties the visit's position to a table and row: the game's answer, 7, passes through
    // unchanged, and the lookups below are replaced for row 7 alone.
    hookAppearIndex(c);
    EXPECT_EQ(c.r[3], 7u);
    EXPECT_EQ(value("pos_x", 7), 3350.0f);
    EXPECT_EQ(value("pos_y", 7), -550.0f);
    EXPECT_EQ(value("pos_z", 7), -1810.0f);
    EXPECT_EQ(value("pos_w", 7), 42.0f);
    EXPECT_EQ(value("pos_y", 6), 42.0f) << "another row of the table";
    roomVisitFrame(c, true, true, 2, 67); // the hero has been placed
    // The visit is still in its room, but the start position has been used up, so the lookup is
    // left alone.
    EXPECT_EQ(value("pos_y", 7), 42.0f);
}

TEST_F(Rooms, TheWarpQueueOfTheDeveloperToolsIsAsked) {
    static u32 warped[2];
    setWarpQueue([](u32 map, u32 point) {
        warped[0] = map;
        // The added 100 tells a queued point of 0 from the array's initial zero, which would mean
        // the queue was not called.
        warped[1] = point + 100;
        // The queue reports the warp's start while visitRoom is still running; the visit being
        // started must survive that report, as the check for row 1 below shows.
        roomVisitWarpStarted();
    });
    visitRoom(1);
    EXPECT_EQ(warped[0], 4u);
    EXPECT_EQ(warped[1], 100u);
    EXPECT_EQ(currentRoomVisit(), 1);
    // A row number out of range is ignored and leaves the running visit as it was.
    visitRoom(6);
    EXPECT_EQ(currentRoomVisit(), 1) << "no row 6";
    setWarpQueue(nullptr);
}

} // namespace
