// The viewer's decoders, archive walk, kind detection and static bounds on synthetic data.
#include "viewer_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using namespace viewertest;
namespace v = recomp::viewer;

Bytes yaz0Header(u32 size) {
    Bytes b(16, 0);
    std::memcpy(b.data(), "Yaz0", 4);
    put32(b, 4, size);
    return b;
}

Bytes yay0(u32 size, u32 flags, const Bytes& links, const Bytes& stream) {
    Bytes b(16, 0);
    std::memcpy(b.data(), "Yay0", 4);
    put32(b, 4, size);
    put32(b, 16, flags);
    put32(b, 8, 20);
    put32(b, 12, static_cast<u32>(20 + links.size()));
    b.insert(b.end(), links.begin(), links.end());
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

TEST(ViewerDecode, DamagedStreamsFollowTheViewersRules) {
    const Bytes data = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    const Bytes yaz = recomp::rarc::encodeYaz0(data);
    const Bytes yay = recomp::rarc::encodeYay0(data);

    // A back-reference at the very start points before the output.
    Bytes badYaz = yaz0Header(8);
    badYaz.insert(badYaz.end(), {0x00, 0x10, 0x00});
    const Bytes badYay = yay0(8, 0x00000000, {0x10, 0x00}, {});

    Bytes cutYaz(yaz.begin(), yaz.begin() + 26); // the first group whole: a b c, abcabc, d e f g
    Bytes cutYay(yay.begin(), yay.begin() + 20);
    Bytes fifteen = yaz0Header(4);
    fifteen.resize(15);

    struct Case {
        const char* name;
        Bytes in;
        size_t size;          // expected output size
        const Bytes* prefix;  // expected leading bytes, or null
    } cases[] = {
        {"whole Yaz0", yaz, data.size(), &data},
        {"whole Yay0", yay, data.size(), &data},
        {"Yaz0 bad reference", badYaz, 0, nullptr},
        {"Yay0 bad reference", badYay, 0, nullptr},
        {"Yaz0 cut short stops at the next group byte", cutYaz, 13, &data},
        {"Yay0 cut short runs on to the declared size", cutYay, data.size(), nullptr},
        {"15 bytes are no stream", fifteen, 15, &fifteen},
        {"a 4 GiB declaration from 16 bytes", yaz0Header(0xFFFFFFF0u), 0, nullptr},
        // One literal, then flags and links read as 0: references that would repeat it to 200 MiB.
        {"a Yay0 that would zero-fill to a hostile length", yay0(200u << 20, 0x80000000u, {}, {}), 0, nullptr},
    };
    for (const Case& k : cases) {
        const Bytes out = v::decompressArchive(k.in);
        EXPECT_EQ(out.size(), k.size) << k.name;
        if (k.prefix) EXPECT_TRUE(std::equal(k.prefix->begin(), k.prefix->begin() + std::min(k.prefix->size(), out.size()), out.begin())) << k.name;
    }
}

TEST(ViewerArchive, NestedArchivesOpenToDepthThreeAndDamageIsSkipped) {
    // model.arc holds a chain of archives, each inside the one before.
    Bytes inner = archive({{"leaf.bin", Bytes(8, 7)}});
    for (int depth = 4; depth >= 1; --depth)
        inner = archive({{"n" + std::to_string(depth) + ".arc", recomp::rarc::encodeYaz0(inner)}});
    const Bytes outer = archive({{"model/mdl.mdl", mdlModel(1, {{1, 2, 3}})}, {"deep/a.arc", inner}});
    const auto members = v::readMembers(recomp::rarc::encodeYaz0(outer));
    std::map<std::string, Bytes> found;
    for (const auto& m : members) found[m.path] = m.bytes;
    // The outer file is depth 0; a.arc (1), n1 (2), n2 (3) are opened; n3 would be depth 4: listed.
    ASSERT_EQ(found.size(), 2u);
    ASSERT_TRUE(found.count("model/mdl.mdl"));
    ASSERT_TRUE(found.count("deep/a.arc/n1.arc/n2.arc/n3.arc"));
    EXPECT_TRUE(v::isRarc(found["deep/a.arc/n1.arc/n2.arc/n3.arc"])) << "listed with its decoded bytes";
    EXPECT_EQ(v::nestedArchivePrefix("deep/a.arc/n1.arc/x.key"), "deep/a.arc/");
}

// The file entry named `name` of an uncompressed archive: its record's offset.
size_t entryOf(const Bytes& a, const std::string& name) {
    const size_t entries = (size_t(a[44]) << 24 | size_t(a[45]) << 16 | size_t(a[46]) << 8 | a[47]) + 32;
    const size_t strings = (size_t(a[52]) << 24 | size_t(a[53]) << 16 | size_t(a[54]) << 8 | a[55]) + 32;
    for (size_t e = entries; e + 20 <= strings; e += 20) {
        const size_t off = (size_t(a[e + 5]) << 16 | size_t(a[e + 6]) << 8 | a[e + 7]);
        if (std::string(reinterpret_cast<const char*>(a.data() + strings + off)) == name) return e;
    }
    return 0;
}

TEST(ViewerArchive, EntriesPastTheEndAndLoopingFoldersAreWalkedSafely) {
    Bytes a = archive({{"d/a.bin", Bytes(16, 1)}, {"d/b.bin", Bytes(16, 2)}, {"c.bin", Bytes(16, 3)}});
    const size_t ea = entryOf(a, "a.bin");
    ASSERT_NE(ea, 0u);
    put32(a, ea + 12, 0x7FFFFFFF);
    Bytes looped = a;
    const size_t eb = entryOf(looped, "b.bin");
    looped[eb + 4] |= 0x02; // b.bin becomes a folder...
    put32(looped, eb + 8, 0); // ...whose node is the root
    std::vector<std::string> paths;
    for (const auto& m : v::readMembers(a)) paths.push_back(m.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"c.bin", "d/b.bin"}));
    paths.clear();
    for (const auto& m : v::readMembers(looped)) paths.push_back(m.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"c.bin"})) << "each folder is walked once";
}

TEST(ViewerKinds, DetectionFollowsSizeMagicAndExactEnding) {
    Bytes mdl = mdlModel(1, {{0, 0, 0}});
    Bytes short127(mdl.begin(), mdl.begin() + 127);
    Bytes room = roomModel({{1, 2, 3}}, true);
    Bytes bmd = bmdModel(1, 4, 0, Bytes(12, 0));
    Bytes bdl = bmd;
    std::memcpy(bdl.data() + 4, "bdl", 3);
    Bytes noZero = room;
    put32(noZero, 60, 0);
    struct Case {
        const char* name;
        const Bytes* bytes;
        std::optional<v::ModelKind> kind;
    } cases[] = {
        {"a.mdl", &mdl, v::ModelKind::Mdl},   {"a.mdl", &short127, std::nullopt}, {"room.bin", &room, v::ModelKind::Bin},
        {"ROOM.BIN", &room, std::nullopt},    {"a.bmd", &bmd, v::ModelKind::Bmd},  {"a.bdl", &bdl, v::ModelKind::Bmd},
        {"room.bin", &noZero, std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(v::detectModelKind(k.name, *k.bytes), k.kind) << k.name << " " << k.bytes->size();
}

TEST(ViewerBounds, EachKindsPositionsGiveTheBox) {
    struct Case {
        const char* name;
        Bytes bytes;
        v::ModelKind kind;
        std::array<float, 6> box; // min x y z, max x y z
    };
    Bytes s16;
    for (int x : {256, -512, 128}) put16(s16, s16.size(), static_cast<u32>(x) & 0xFFFF);
    for (int x : {0, 0, 1024}) put16(s16, s16.size(), static_cast<u32>(x) & 0xFFFF);
    Bytes xy;
    for (float x : {1.5f, -2.0f, 3.0f, 4.0f}) putf(xy, xy.size(), x);
    Bytes nan;
    for (float x : {NAN, 5.0f, 1e8f}) putf(nan, nan.size(), x);
    const Case cases[] = {
        {"mdl stops at the next section", mdlModel(1, {{1, 2, 3}, {-1, 5, 0}, {100, 100, 100}}, 152), v::ModelKind::Mdl,
         {-1, 2, 0, 1, 5, 3}},
        {"mdl with no other section reads to the end", mdlModel(1, {{1, 2, 3}, {-1, 5, 0}}), v::ModelKind::Mdl,
         {-1, 2, 0, 1, 5, 3}},
        {"bin with 16-bit positions, 0xFFFF is -1", roomModel({{-1, 2, 3}, {4, -5, 6}}, false), v::ModelKind::Bin,
         {-1, -5, 3, 4, 2, 6}},
        {"bin grows by the record margin", roomModel({{0, 0, 0}, {10, 10, 10}}, true, -250.0f), v::ModelKind::Bin,
         {-250, -250, -250, 260, 260, 260}},
        {"bmd s16 with 8 fraction bits is v/256", bmdModel(1, 3, 8, s16), v::ModelKind::Bmd, {0, -2, 0.5f, 1, 0, 4}},
        {"bmd with x and y only has z 0", bmdModel(0, 4, 0, xy), v::ModelKind::Bmd, {1.5f, -2, 0, 3, 4, 0}},
        {"bmd skips NaN and huge but keeps the rest", bmdModel(1, 4, 0, nan), v::ModelKind::Bmd, {1e30f, 5, 1e30f, -1e30f, 5, -1e30f}},
    };
    for (const Case& k : cases) {
        const v::Bounds b = v::modelBounds(k.kind, k.bytes);
        const std::array<float, 6> got{b.minX, b.minY, b.minZ, b.maxX, b.maxY, b.maxZ};
        EXPECT_EQ(got, k.box) << k.name;
    }
    EXPECT_FALSE(v::bmdBounds(bmdModel(1, 4, 0, Bytes(12, 0), false)).valid()) << "no position entry";
    EXPECT_FALSE(v::mdlBounds(Bytes(64, 0)).valid()) << "shorter than the first position";
}

} // namespace
