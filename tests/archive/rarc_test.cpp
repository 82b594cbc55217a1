// The runtime's RARC tree: parse, write, lookup and editing.
#include <gtest/gtest.h>

#include <cstring>

#include "archive_fixtures.h"
#include "recomp/archives/rarc.h"

using namespace archive_test;
namespace rarc = recomp::rarc;

namespace {

uint32_t rd32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t rd16(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// Prints a whole tree, so a mismatch shows the complete state.
std::string dump(const rarc::Archive& a) {
    std::string s = "next=" + std::to_string(a.nextFileId) + "\n";
    for (size_t i = 0; i < a.nodes.size(); ++i) {
        s += "node " + std::to_string(i) + " " + a.nodes[i].name + "\n";
        for (const auto& e : a.nodes[i].entries) {
            s += "  " + e.name + (e.isDirectory ? " dir->" + std::to_string(e.node) : " file") + " id=" +
                 std::to_string(e.id) + " flags=" + std::to_string(e.flags) + " data=" + toString(e.data) + "\n";
        }
    }
    return s;
}

rarc::Archive sampleArchive() {
    rarc::Archive a;
    rarc::addFile(a, "jmp/generatorinfo", toBytes("generators"));
    rarc::addFile(a, "model/tamre.mdl", Bytes(100, 0x5A));
    rarc::addFile(a, "model/tex/skin.bti", toBytes("texture"));
    rarc::addFile(a, "ab/empty.bin", {});
    rarc::addFile(a, "top.txt", toBytes("hello"));
    rarc::find(a, "top.txt")->flags = 0x21;  // ARAM preload
    rarc::find(a, "model/tamre.mdl")->id = 77;
    a.nextFileId = 3;
    return a;
}

}  // namespace

TEST(Rarc, WriteThenParseKeepsEveryMemberFolderAndAttribute) {
    rarc::Archive a = sampleArchive();
    Bytes first = rarc::write(a);
    rarc::Archive b;
    ASSERT_TRUE(rarc::parse(b, first));
    // Ids of new files are assigned by the writer; the second write is then a fixed point.
    EXPECT_EQ(rarc::write(b), first) << dump(b);
    rarc::Archive c;
    ASSERT_TRUE(rarc::parse(c, rarc::write(b)));
    EXPECT_EQ(dump(c), dump(b));

    for (const char* path : {"jmp/generatorinfo", "model/tamre.mdl", "model/tex/skin.bti", "ab/empty.bin", "top.txt"}) {
        SCOPED_TRACE(path);
        const rarc::Entry* src = rarc::find(a, path);
        const rarc::Entry* got = rarc::find(b, path);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, src->data);
        EXPECT_EQ(got->flags, src->flags);
        EXPECT_FALSE(got->isDirectory);
    }
    EXPECT_EQ(rarc::find(b, "model/tamre.mdl")->id, 77);
    ASSERT_TRUE(rarc::find(b, "model/tex"));
    EXPECT_TRUE(rarc::find(b, "model/tex")->isDirectory);
    EXPECT_EQ(rarc::find(b, "model/tex")->flags, 0x02);
}

TEST(Rarc, WrittenLayout) {
    Bytes out = rarc::write(sampleArchive());
    ASSERT_GE(out.size(), 64u);
    EXPECT_EQ(std::memcmp(out.data(), "RARC", 4), 0);
    EXPECT_EQ(rd32(out, 0x04), out.size());
    const uint32_t nodes = rd32(out, 0x20);
    const size_t nodeTable = rd32(out, 0x24) + 0x20;
    const size_t entryTable = rd32(out, 0x2C) + 0x20;
    const size_t dataArea = rd32(out, 0x0C) + 0x20;
    EXPECT_EQ(nodeTable, 0x40u);
    EXPECT_EQ(entryTable % 32, 0u);
    EXPECT_EQ((rd32(out, 0x34) + 0x20) % 32, 0u);
    EXPECT_EQ(dataArea % 32, 0u);
    EXPECT_EQ(rd32(out, 0x10), rd32(out, 0x14));
    // Node types: ROOT, then the first four upper-cased name bytes padded with blanks, breadth first.
    std::vector<std::string> types;
    for (uint32_t i = 0; i < nodes; ++i) types.emplace_back(reinterpret_cast<const char*>(&out[nodeTable + 16 * i]), 4);
    EXPECT_EQ(types, (std::vector<std::string>{"ROOT", "JMP ", "MODE", "AB  ", "TEX "}));
    for (uint32_t e = 0; e < rd32(out, 0x28); ++e) {
        const size_t at = entryTable + 20 * e;
        if (!(out[at + 4] & 0x02)) EXPECT_EQ(rd32(out, at + 8) % 32, 0u) << "entry " << e;
    }
    // Five stored entries in the root and folders before them: next free id covers them all.
    EXPECT_GE(rd16(out, 0x38), 3);
}

TEST(Rarc, SingleFileArchive) {
    rarc::Archive a;
    a.nodes.push_back({"arc", {}});
    rarc::Entry f;
    f.name = "x.bin";
    f.flags = 0x11;
    f.data = {9};
    a.nodes[0].entries.push_back(f);
    Bytes out = rarc::write(a);
    EXPECT_EQ(rd32(out, 0x20), 1u);
    EXPECT_EQ(rd32(out, 0x28), 3u);
    const size_t strings = rd32(out, 0x34) + 0x20;
    EXPECT_EQ(std::memcmp(&out[strings], ".\0..\0arc\0x.bin\0", 15), 0);
    const size_t entries = rd32(out, 0x2C) + 0x20;
    EXPECT_EQ(rd16(out, entries), 0);                        // id assigned from the count of earlier entries
    EXPECT_EQ(rd32(out, entries + 40 + 8), 0xFFFFFFFFu);     // the root's ".."
    EXPECT_EQ(rd16(out, 0x38), 1);
    EXPECT_EQ(rarc::nameHash("ab"), 389u);
    EXPECT_EQ(rarc::nameHash(""), 0u);
}

TEST(Rarc, UnreachableNodeIsDropped) {
    rarc::Archive a = sampleArchive();
    a.nodes.push_back({"orphan", {}});
    rarc::addFile(a, "x", {1});
    a.nodes.back().entries.push_back(a.nodes[0].entries.back());
    rarc::Archive b;
    ASSERT_TRUE(rarc::parse(b, rarc::write(a)));
    EXPECT_EQ(b.nodes.size(), a.nodes.size() - 1);
}

TEST(Rarc, AddFindReplaceRemove) {
    rarc::Archive a;
    rarc::addFile(a, "a/b/c.bin", {1, 2});
    ASSERT_EQ(a.nodes.size(), 3u);
    EXPECT_EQ(a.nodes[0].name, "root");
    EXPECT_EQ(a.nodes[1].name, "a");
    EXPECT_EQ(a.nodes[2].name, "b");
    ASSERT_TRUE(rarc::find(a, "a/b/c.bin"));
    EXPECT_EQ(rarc::find(a, "a/b/c.bin")->data, (Bytes{1, 2}));
    rarc::addFile(a, "a/b/c.bin", {3});
    EXPECT_EQ(a.nodes[2].entries.size(), 1u);
    EXPECT_EQ(rarc::find(a, "a/b/c.bin")->data, Bytes{3});

    ASSERT_TRUE(rarc::find(a, "a"));
    EXPECT_TRUE(rarc::find(a, "a")->isDirectory);
    EXPECT_EQ(rarc::find(a, "a/b/c.bin/x"), nullptr);
    EXPECT_EQ(rarc::find(a, "a/zz"), nullptr);
    rarc::Archive empty;
    EXPECT_EQ(rarc::find(empty, "a"), nullptr);

    // A folder named like the file survives the removal of every file of that name.
    rarc::addFile(a, "a/b/c.bin/inner", {4});
    a.nodes[2].entries.push_back(a.nodes[2].entries[0]);
    rarc::removeFile(a, "a/b/c.bin");
    ASSERT_EQ(a.nodes[2].entries.size(), 1u);
    EXPECT_TRUE(a.nodes[2].entries[0].isDirectory);
    EXPECT_EQ(rarc::find(a, "a/b/c.bin/inner")->data, Bytes{4});

    rarc::removeFile(a, "missing/c.bin");  // no such folder: nothing happens
    rarc::removeFile(empty, "x");
    EXPECT_TRUE(empty.nodes.empty());
    rarc::Archive b;
    ASSERT_TRUE(rarc::parse(b, rarc::write(a)));
    EXPECT_EQ(rarc::find(b, "a/b/c.bin/inner")->data, Bytes{4});
}

TEST(Rarc, ParseReadsFlatTreesAndRefusesDamage) {
    // Root with ".", "..", a file and a folder that points back at the root.
    RawArchive raw;
    raw.nodes = {{"ROOT", "root", 0, 4}};
    raw.entries = {{".", 0xFFFF, 0x02, 0, 16},
                   {"..", 0xFFFF, 0x02, 0xFFFFFFFF, 16},
                   {"f", 5, 0x11, 0, 3},
                   {"self", 0xFFFF, 0x02, 0, 16}};
    raw.data = {'a', 'b', 'c'};
    raw.nextFileId = 9;
    Bytes good = buildRaw(raw);
    rarc::Archive a;
    ASSERT_TRUE(rarc::parse(a, good));
    ASSERT_EQ(a.nodes.size(), 1u);
    ASSERT_EQ(a.nodes[0].entries.size(), 2u);  // "." and ".." are not stored
    EXPECT_EQ(a.nodes[0].entries[0].data, toBytes("abc"));
    EXPECT_EQ(a.nodes[0].entries[0].id, 5);
    EXPECT_EQ(a.nodes[0].entries[1].node, 0);  // a loop is just a flat reference
    EXPECT_EQ(a.nextFileId, 9);

    struct Case {
        const char* name;
        void (*breakIt)(RawArchive&);
    };
    const Case bad[] = {
        {"no nodes", [](RawArchive& r) { r.nodes.clear(); }},
        {"folder names a node past the count", [](RawArchive& r) { r.entries[3].word8 = 1; }},
        {"file data past the end", [](RawArchive& r) { r.entries[2].word12 = 4000; }},
        {"file offset wraps in 32 bits", [](RawArchive& r) { r.entries[2].word8 = 0xFFFFFFF0u; r.entries[2].word12 = 0x20; }},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        RawArchive r = raw;
        c.breakIt(r);
        rarc::Archive out;
        EXPECT_FALSE(rarc::parse(out, buildRaw(r)));
    }
    // Header damage: short, wrong magic, tables beyond the input.
    EXPECT_FALSE(rarc::parse(a, Bytes(good.begin(), good.begin() + 63)));
    EXPECT_TRUE(a.nodes.empty());
    Bytes magic = good;
    magic[0] = 'X';
    EXPECT_FALSE(rarc::parse(a, magic));
    Bytes table = good;
    table[0x28] = 0x10;  // entry count far beyond the file
    EXPECT_FALSE(rarc::parse(a, table));
    Bytes wrap = good;
    wrap[0x2C] = wrap[0x2D] = wrap[0x2E] = wrap[0x2F] = 0xFF;  // entry table offset that wraps in 32 bits
    EXPECT_FALSE(rarc::parse(a, wrap));
}

TEST(Rarc, EntryRangeIsCutAtTheEntryCount) {
    RawArchive raw;
    raw.nodes = {{"ROOT", "root", 0, 50}};
    raw.entries = {{"f", 0xFFFF, 0x11, 0, 1}};
    raw.data = {7};
    rarc::Archive a;
    ASSERT_TRUE(rarc::parse(a, buildRaw(raw)));
    EXPECT_EQ(a.nodes[0].entries.size(), 1u);
}

TEST(Rarc, SharedEntryListsAndSharedDataAreChargedToTheWorkBudget) {
    // Twenty thousand folders over one list of 58 files (320 KB): 1.16 million entries to store.
    RawArchive lists;
    lists.entries = {{".", 0xFFFF, 0x02, 0, 16}, {"..", 0xFFFF, 0x02, 0xFFFFFFFF, 16}};
    for (int i = 0; i < 58; ++i) lists.entries.push_back({"f" + std::to_string(i), 0xFFFF, 0x11, 0, 16});
    lists.nodes.assign(20000, {"DIR ", "d", 0, 60});
    lists.nodes[0].type = "ROOT";
    lists.data = Bytes(16, 1);
    // A thousand files over one 64 KiB blob (84 KB): 64 MiB to copy.
    RawArchive blobs;
    blobs.nodes = {{"ROOT", "root", 0, 1000}};
    for (int i = 0; i < 1000; ++i) blobs.entries.push_back({"b" + std::to_string(i), 0xFFFF, 0x11, 0, 65536});
    blobs.data = Bytes(65536, 2);
    for (const RawArchive* raw : {&lists, &blobs}) {
        const Bytes file = buildRaw(*raw);
        EXPECT_LT(rarc::workBudget(file.size()), size_t(8) << 20) << file.size();
        rarc::Archive a;
        EXPECT_FALSE(rarc::parse(a, file)) << file.size();
        EXPECT_TRUE(a.nodes.empty()) << "nothing is kept";
    }
    // The same shapes at the scale of a real archive still open.
    lists.nodes.resize(20);
    blobs.entries.resize(8);
    blobs.nodes[0].entryCount = 8;
    for (const RawArchive* raw : {&lists, &blobs}) {
        rarc::Archive a;
        EXPECT_TRUE(rarc::parse(a, buildRaw(*raw)));
    }
}

// Folders that hold no entries but all name one long string: their names are charged like entries'.
// Two thousand folders of one 8 KiB name (42 KB) would keep 16 MiB of names; twenty of them fit.
TEST(Rarc, FolderNamesAreChargedToTheWorkBudget) {
    auto folders = [](size_t count) {
        RawArchive raw;
        raw.nodes.assign(count, {"DIR ", "", 0, 0});
        raw.nodes[0] = {"ROOT", std::string(8192, 'n'), 0, 0};
        Bytes file = buildRaw(raw);
        // Every node names the root's string (offset 0 of the string table).
        for (size_t i = 0; i < count; ++i) std::memset(file.data() + 64 + 16 * i + 4, 0, 4);
        return file;
    };
    const Bytes many = folders(2000);
    ASSERT_LT(many.size(), size_t(64) << 10);
    rarc::Archive a;
    EXPECT_FALSE(rarc::parse(a, many)) << "2000 folder names of 8 KiB (16 MiB) were kept from a file of "
                                       << many.size() << " bytes, whose budget is " << rarc::workBudget(many.size());
    EXPECT_TRUE(a.nodes.empty()) << "nothing is kept";
    ASSERT_TRUE(rarc::parse(a, folders(20)));
    ASSERT_EQ(a.nodes.size(), 20u);
    EXPECT_EQ(a.nodes[19].name.size(), 8192u);
}

TEST(Rarc, WriteRefusesWhatTheFormatCannotHold) {
    rarc::Archive a;
    a.nodes.push_back({"root", {}});
    rarc::Entry f;
    f.name = "f";
    a.nodes[0].entries.assign(65533, f);
    rarc::Archive b;
    ASSERT_TRUE(rarc::parse(b, rarc::write(a)));
    EXPECT_EQ(b.nodes[0].entries.size(), 65533u);
    a.nodes[0].entries.push_back(f);  // 65536 with "." and "..": the node's count no longer fits
    EXPECT_TRUE(rarc::write(a).empty());
}
