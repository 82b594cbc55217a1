// The viewer's decoders, archive walk, kind detection and static bounds on synthetic data.
#include "support/captured_output.h"
#include "viewer_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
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

// A Yaz0 stream of a few KB that repeats one byte to `size` bytes (references of 273 bytes at
// distance 1), as a hostile member would.
Bytes runBlob(u32 size) {
    Bytes b = yaz0Header(size);
    u32 produced = 0;
    for (bool first = true; produced < size; first = false) {
        b.push_back(first ? 0x80 : 0x00);
        for (int item = 0; item < 8 && produced < size; ++item) {
            if (first && item == 0) {
                b.push_back('z');
                produced += 1;
                continue;
            }
            b.insert(b.end(), {0x00, 0x00, 0xFF});
            produced += 273;
        }
    }
    return b;
}

std::string logOf(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

TEST(ViewerArchive, AWholeFileDecodesWithinOneBudgetNestingIncluded) {
    constexpr u32 kBlob = 4u << 20;
    const Bytes blob = runBlob(kBlob);
    std::vector<std::pair<std::string, Bytes>> flat, inner;
    for (int i = 0; i < 40; ++i) flat.push_back({"m" + std::to_string(i) + ".bin", blob});
    for (int i = 0; i < 6; ++i) inner.push_back({"i" + std::to_string(i) + ".bin", blob});
    const Bytes nested = recomp::rarc::encodeYaz0(archive(inner));
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        // Forty members of one blob: each decodes to 4 MiB, together to 160 MiB.
        {"forty members", archive(flat)},
        // Two nested archives of six each: 48 MiB, though each level alone stays under the budget.
        {"nested", archive({{"a.arc", nested}, {"b.arc", nested}})},
    };
    for (const Case& k : cases) {
        std::vector<v::ArchiveMember> members;
        const std::string out = logOf([&] { members = v::readMembers(k.file, "/Objects/hostile.arc"); });
        size_t held = k.file.size();
        for (const auto& m : members) held += m.bytes.size();
        EXPECT_LE(held, v::kFileDecodeBudget) << k.name;
        EXPECT_GE(members.size(), 5u) << k.name << ": what fits is kept";
        for (const auto& m : members) EXPECT_EQ(m.bytes.size(), kBlob) << k.name << " " << m.path;
        EXPECT_NE(out.find("[viewer] /Objects/hostile.arc: decodes to more than 32 MiB; members left out: "), std::string::npos)
            << k.name << "\n" << out;
    }
}

TEST(ViewerArchive, NodesSharingOneEntryListAreWalkedNoFurtherThanTheRecords) {
    // Every node lists the same entries: ".", "..", a folder entry per node and one file.
    constexpr u32 kNodes = 2000;
    const u32 entries = kNodes + 3;
    const u32 nodeTable = 0x40, entryTable = nodeTable + 16 * (kNodes + 1);
    const u32 strings = entryTable + 20 * entries;
    const char names[] = ".\0..\0d\0f.bin\0";
    const u32 data = strings + 32;
    Bytes a(data + 16, 0x5A);
    std::memcpy(a.data(), "RARC", 4);
    for (u32 at = 4; at < 0x40; ++at) a[at] = 0;
    put32(a, 12, data - 32);
    put32(a, 32, kNodes + 1);
    put32(a, 36, nodeTable - 32);
    put32(a, 40, entries);
    put32(a, 44, entryTable - 32);
    put32(a, 52, strings - 32);
    for (u32 n = 0; n <= kNodes; ++n) {
        std::memcpy(a.data() + nodeTable + 16 * n, "NODE", 4);
        put32(a, nodeTable + 16 * n + 4, 0);
        put16(a, nodeTable + 16 * n + 10, entries);
        put32(a, nodeTable + 16 * n + 12, 0);
    }
    auto entry = [&](u32 i, u32 flagsName, u32 word8, u32 size) {
        const u32 at = entryTable + 20 * i;
        put32(a, at, 0xFFFF0000);
        put32(a, at + 4, flagsName);
        put32(a, at + 8, word8);
        put32(a, at + 12, size);
        put32(a, at + 16, 0);
    };
    entry(0, 0x02000000, 0, 16);
    entry(1, 0x02000002, 0xFFFFFFFF, 16);
    for (u32 n = 1; n <= kNodes; ++n) entry(n + 1, 0x02000005, n, 16);
    entry(kNodes + 2, 0x11000007, 0, 16);
    std::memcpy(a.data() + strings, names, sizeof names);
    std::memset(a.data() + strings + sizeof names, 0, 32 - sizeof names);
    const auto members = v::readMembers(a);
    // A walk of every node would list the file once per node.
    EXPECT_LT(members.size(), 10u);
}

// The material test's texture indices checked the plain way: every value of every entry's table.
bool framesNameTextures(const Bytes& anim, u32 textures) {
    const u32 entries = u32(anim[4]) << 8 | anim[5], frames = u32(anim[6]) << 8 | anim[7];
    for (u32 i = 0; i < entries; ++i) {
        const size_t e = 12 + 12 * i;
        const size_t ft = size_t(anim[e + 8]) << 24 | size_t(anim[e + 9]) << 16 | size_t(anim[e + 10]) << 8 | anim[e + 11];
        for (u32 f = 0; f < frames; ++f)
            if ((u32(anim[ft + 2 * f]) << 8 | anim[ft + 2 * f + 1]) >= textures) return false;
    }
    return true;
}

// A "txp" of `entries` entries naming material 0, slot 0, each with its own frame table at the
// given offsets into a shared region of 16-bit texture indices.
Bytes txpTables(u32 frames, const std::vector<u32>& tableOffsets, const std::vector<u16>& region) {
    const u32 entries = static_cast<u32>(tableOffsets.size());
    Bytes b(12 + 12 * entries, 0);
    put16(b, 4, entries);
    put16(b, 6, frames);
    const u32 base = static_cast<u32>(b.size());
    for (u32 i = 0; i < entries; ++i) put32(b, 12 + 12 * i + 8, base + tableOffsets[i]);
    for (u16 v : region) put16(b, b.size(), v);
    b.push_back(0); // odd tails exist too
    return b;
}

TEST(ViewerAnims, TheMaterialTestReadsEachFrameTableOnce) {
    // One material whose slot bound is 2, and 5 textures.
    Bytes model = mdlModel(1, {{0, 0, 0}});
    put16(model, 36, 5);
    put16(model, 40, 1);
    const u32 table = static_cast<u32>(model.size());
    put32(model, 104, table);
    model.resize(table + 288, 0);
    model[table + 7] = 2;

    // Small tables at even and odd, overlapping offsets, checked against every value read plainly.
    u32 seed = 7;
    auto next = [&](u32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 300; ++round) {
        const u32 frames = 1 + next(12);
        std::vector<u16> region(40 + frames);
        for (u16& v : region) v = static_cast<u16>(next(6) == 0 ? 5 + next(3) : next(5));
        std::vector<u32> offsets(1 + next(6));
        for (u32& o : offsets) o = next(static_cast<u32>(2 * (region.size() - frames)) + 1);
        const Bytes anim = txpTables(frames, offsets, region);
        EXPECT_EQ(v::fitsMaterials(v::AnimKind::Txp, anim, model), framesNameTextures(anim, 5)) << round;
    }

    // 65535 entries, each with its own table of 65535 frames (a file of 1 MB): read plainly, that is
    // 4 billion values a call, and the picker runs the test for every candidate at every selection.
    std::vector<u32> offsets(65535);
    for (u32 i = 0; i < offsets.size(); ++i) offsets[i] = 2 * i;
    Bytes anim = txpTables(65535, offsets, std::vector<u16>(2 * 65535, 1));
    const size_t lastValue = anim.size() - 5; // near the end: only the last entries' tables reach it
    // One call reads each value about once: some 10 ms of CPU. Reading every table whole takes seconds,
    // and the calls below would then run into the test's time limit, which says nothing of why. The
    // thread's own CPU time does not grow with the machine's load.
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    const bool fits = v::fitsMaterials(v::AnimKind::Txp, anim, model);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_TRUE(fits);
    ASSERT_LT(cpuMs, 500.0) << "one material test of a 1 MB file took " << static_cast<long>(cpuMs)
                            << " ms of CPU: the frame tables are read once per entry, not once in all";
    for (int call = 0; call < 200; ++call) {
        const bool bad = call % 2 == 1;
        const size_t at = lastValue - 2 * static_cast<size_t>(call / 2);
        anim[at + 1] = bad ? 5 : 1;
        EXPECT_EQ(v::fitsMaterials(v::AnimKind::Txp, anim, model), !bad) << call;
        anim[at + 1] = 1;
    }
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
