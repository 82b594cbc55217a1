// Setup's checked codec: its failures, where it differs from the runtime's
// helpers, member indexing and member replacement.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "archive_fixtures.h"
#include "recomp/archives/rarc.h"
#include "setup/archive_codec.h"

using namespace archive_test;
namespace rarc = recomp::rarc;

namespace {

uint32_t rd32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Bytes yaz0(uint32_t declared, Bytes body) {
    Bytes out{'Y', 'a', 'z', '0', uint8_t(declared >> 24), uint8_t(declared >> 16), uint8_t(declared >> 8),
              uint8_t(declared), 0, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Yay0 with explicit flag words, links and chunks.
Bytes yay0(uint32_t declared, std::vector<uint32_t> flags, Bytes links, Bytes chunks) {
    Bytes out{'Y', 'a', 'y', '0'};
    auto push = [&](uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(x >> s));
    };
    push(declared);
    push(static_cast<uint32_t>(16 + 4 * flags.size()));
    push(static_cast<uint32_t>(16 + 4 * flags.size() + links.size()));
    for (uint32_t f : flags) push(f);
    out.insert(out.end(), links.begin(), links.end());
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

// The error text of f, run in a child process given `seconds` of wall time: a walk that the
// budget fails to stop would go on for minutes, so a late refusal counts as none.
std::string errorWithin(int seconds, const std::function<void()>& f) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string e = errorOf(f);
        const ssize_t n = write(fds[1], e.data(), e.size());
        _exit(n == ssize_t(e.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) == 0) {
            kill(pid, SIGKILL);
            text = "still walking after " + std::to_string(seconds) + " s";
            break;
        }
        char buf[256];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

RawArchive twoFileArchive() {
    RawArchive raw;
    raw.nodes = {{"ROOT", "root", 0, 4}, {"TEXT", "text", 4, 3}};
    raw.entries = {{".", 0xFFFF, 0x02, 0, 16},           {"..", 0xFFFF, 0x02, 0xFFFFFFFF, 16},
                   {"a.bin", 0, 0x11, 0, 5},              {"text", 0xFFFF, 0x02, 1, 16},
                   {"event08.txt", 1, 0x21, 32, 7},       {".", 0xFFFF, 0x02, 1, 16},
                   {"..", 0xFFFF, 0x02, 0, 16}};
    raw.data = toBytes("hello");
    raw.data.resize(32, 0);
    Bytes script = toBytes("<END>\r\n");
    raw.data.insert(raw.data.end(), script.begin(), script.end());
    raw.data.resize(64, 0);
    raw.mramPreload = 32;
    raw.aramPreload = 32;
    return raw;
}

}  // namespace

TEST(ArchiveCodec, DecoderFailures) {
    struct Case {
        const char* name;
        Bytes file;
        bool yay0;
        const char* error;
    };
    const Case cases[] = {
        {"yaz0 header cut", Bytes{'Y', 'a', 'z', '0', 0}, false, "truncated archive"},
        {"yaz0 data ends before the declared size", yaz0(100, {0xFF, 'a', 'b'}), false, "bad Yaz0 data"},
        {"yaz0 no code byte", yaz0(1, {}), false, "bad Yaz0 data"},
        {"yaz0 second reference byte missing", yaz0(10, {0x80, 'a', 0x10}), false, "bad Yaz0 data"},
        {"yaz0 count byte missing", yaz0(100, {0x80, 'a', 0x00, 0x00}), false, "bad Yaz0 data"},
        {"yaz0 reference before the start", yaz0(10, {0x80, 'a', 0x10, 0x01}), false, "bad Yaz0 back-reference"},
        {"yay0 header cut", Bytes{'Y', 'a', 'y', '0', 0, 0, 0, 9, 0, 0, 0}, true, "truncated archive"},
        {"yay0 literal beyond the input", yay0(4, {0xFFFFFFFF}, {}, {'a', 'b'}), true, "bad Yay0 data"},
        {"yay0 link word beyond the input", yay0(10, {0x80000000}, {}, {'a'}), true, "truncated archive"},
        {"yay0 count byte beyond the input", yay0(40, {0x80000000}, {0x00, 0x00}, {'a'}), true, "bad Yay0 data"},
        {"yay0 reference before the start", yay0(10, {0x80000000}, {0x10, 0x05}, {'a'}), true, "bad Yay0 back-reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { c.yay0 ? setup::decodeYay0(c.file) : setup::decodeYaz0(c.file); }), c.error);
    }
    // The deliberate wrong expectation proves the checker can fail.
    EXPECT_NE(errorOf([] { setup::decodeYaz0(yaz0(100, {0xFF, 'a'})); }), "no error");
}

TEST(ArchiveCodec, OutputLongerThanDeclared) {
    // 'a' then a reference of 5 bytes: declared 3, so 3 bytes too many.
    Bytes z = yaz0(3, {0x80, 'a', 0x30, 0x00});
    EXPECT_EQ(setup::decodeYaz0(z), Bytes(6, 'a'));   // Yaz0 keeps the overrun
    EXPECT_EQ(rarc::decodeYaz0(z), Bytes(6, 'a'));
    Bytes y = yay0(3, {0x80000000}, {0x30, 0x00}, {'a'});
    EXPECT_EQ(setup::decodeYay0(y), Bytes(3, 'a'));   // Yay0 is cut to the declaration
    EXPECT_EQ(rarc::decodeYay0(y), Bytes(6, 'a'));    // the runtime keeps it
}

TEST(ArchiveCodec, IndexesMembersAndReadsThem) {
    Bytes archive = buildRaw(twoFileArchive());
    setup::RarcMemberMap map = setup::parseRarc(archive);
    ASSERT_EQ(map.size(), 2u);
    ASSERT_TRUE(map.count("a.bin"));
    ASSERT_TRUE(map.count("text/event08.txt"));
    EXPECT_EQ(setup::rarcMember(archive, map["a.bin"]), toBytes("hello"));
    EXPECT_EQ(setup::rarcMember(archive, map["text/event08.txt"]), toBytes("<END>\r\n"));
    EXPECT_EQ(map["text/event08.txt"].flags, 0x21);

    // The same tree written by the runtime writer indexes to the same contents.
    rarc::Archive tree;
    ASSERT_TRUE(rarc::parse(tree, archive));
    Bytes rewritten = rarc::write(tree);
    auto again = setup::parseRarc(rewritten);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(setup::rarcMember(rewritten, again["text/event08.txt"]), toBytes("<END>\r\n"));

    // Size 0 at the very end of the archive is an empty member, one byte further is not.
    setup::RarcMember empty{0, 0x11, static_cast<uint32_t>(archive.size() - rd32(archive, 0x0C) - 0x20), 0};
    EXPECT_TRUE(setup::rarcMember(archive, empty).empty());
    empty.dataOffset += 1;
    EXPECT_EQ(errorOf([&] { setup::rarcMember(archive, empty); }), "RARC member out of range");
}

TEST(ArchiveCodec, DiffersFromTheRuntimeOnDamagedArchives) {
    struct Case {
        const char* name;
        std::function<void(RawArchive&)> breakIt;
        bool runtimeParses;
        const char* setupError;  // "" when setup indexes it
    };
    const Case cases[] = {
        // Node 1 holds entries 4..6; a header count of 5 hides event08.txt from the runtime only.
        {"entry range beyond the entry count",
         [](RawArchive& r) {
             r.headerEntryCount = 5;
             std::swap(r.entries[4], r.entries[6]);
         },
         true, ""},
        {"entry range beyond the input", [](RawArchive& r) { r.nodes[1].entryCount = 0xFFFF; }, true,
         "truncated archive"},
        {"folder names a node beyond the count", [](RawArchive& r) { r.headerNodeCount = 1; }, false, ""},
        {"file data outside the input", [](RawArchive& r) { r.entries[2].word12 = 5000; }, false, ""},
        {"folder contains itself", [](RawArchive& r) { r.entries[3].word8 = 0; }, true, "RARC directory loop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawArchive raw = twoFileArchive();
        c.breakIt(raw);
        Bytes archive = buildRaw(raw);
        rarc::Archive tree;
        EXPECT_EQ(rarc::parse(tree, archive), c.runtimeParses);
        std::string err = errorOf([&] { setup::parseRarc(archive); });
        EXPECT_EQ(err, *c.setupError ? c.setupError : "no error");
        if (!*c.setupError) EXPECT_TRUE(setup::parseRarc(archive).count("text/event08.txt"));
        if (c.runtimeParses && !*c.setupError) EXPECT_EQ(rarc::find(tree, "text/event08.txt"), nullptr);
    }
    // Data outside the input is indexed, and only reading it fails.
    RawArchive raw = twoFileArchive();
    raw.entries[2].word12 = 5000;
    Bytes outside = buildRaw(raw);
    EXPECT_EQ(errorOf([&] { setup::rarcMember(outside, setup::parseRarc(outside)["a.bin"]); }),
              "RARC member out of range");

    EXPECT_EQ(errorOf([] { setup::parseRarc(Bytes(63, 0)); }), "not a RARC archive");
    Bytes magic = buildRaw(twoFileArchive());
    magic[1] = 'X';
    EXPECT_EQ(errorOf([&] { setup::parseRarc(magic); }), "not a RARC archive");
}

TEST(ArchiveCodec, DirectoryDepthLimit) {
    EXPECT_TRUE(setup::parseRarc(nestedArchive(63)).size() == 1u);
    EXPECT_EQ(errorOf([] { setup::parseRarc(nestedArchive(64)); }), "RARC directory loop");
    rarc::Archive tree;
    EXPECT_TRUE(rarc::parse(tree, nestedArchive(64)));
}

TEST(ArchiveCodec, LaterDuplicatePathWins) {
    RawArchive raw = twoFileArchive();
    raw.nodes[0].entryCount = 5;
    raw.nodes[1].firstEntry = 5;
    raw.entries.insert(raw.entries.begin() + 4, {"a.bin", 3, 0x11, 32, 2});
    auto map = setup::parseRarc(buildRaw(raw));
    EXPECT_EQ(map["a.bin"].size, 2u);
    EXPECT_EQ(map["a.bin"].dataOffset, 32u);
}

TEST(ArchiveCodec, SharedFoldersCannotBlowUpTheWalk) {
    // 63 nodes, each with 200 folder entries all naming the next node: 200^63 paths.
    RawArchive raw;
    for (uint32_t i = 0; i < 63; ++i) {
        raw.nodes.push_back({"D", "d", i == 0 ? 0 : 200 * i, 200});
        for (int k = 0; k < 200; ++k) raw.entries.push_back({"x", 0xFFFF, 0x02, i + 1, 16});
    }
    raw.nodes.push_back({"D", "leaf", 0, 0});
    const Bytes archive = buildRaw(raw);
    EXPECT_EQ(errorWithin(20, [&] { setup::parseRarc(archive); }), "RARC directory loop");
}

// Refused within a fraction of a second; charging only the named entries would also end in a
// refusal, but after minutes.
TEST(ArchiveCodec, SkippedEntriesAreChargedToTheWalk) {
    // Twelve nodes whose entry ranges all end in one shared run of 65,535 "." entries; each
    // range starts at its node's three folder entries, which name the next node.
    constexpr uint32_t kLevels = 12;
    RawArchive raw;
    for (uint32_t i = 0; i < kLevels; ++i) {
        raw.nodes.push_back({"D", "d", 3 * i, 0xFFFF});
        for (int k = 0; k < 3; ++k) raw.entries.push_back({"x", 0xFFFF, 0x02, i + 1, 16});
    }
    raw.nodes.push_back({"D", "leaf", 0, 0});
    for (uint32_t k = 0; k < 0xFFFF; ++k) raw.entries.push_back({".", 0xFFFF, 0x02, 0, 16});
    const Bytes archive = buildRaw(raw);
    EXPECT_EQ(errorWithin(20, [&] { setup::parseRarc(archive); }), "RARC directory loop");
}

TEST(ArchiveCodec, ReplaceMember) {
    Bytes archive = buildRaw(twoFileArchive());
    auto map = setup::parseRarc(archive);
    const uint32_t oldLength = rd32(archive, 0x10);

    // a.bin has 0x11 flags: main-memory preload grows, ARAM preload stays.
    Bytes bigger = setup::replaceRarcMember(archive, map["a.bin"], toBytes("a new and longer member"));
    auto m2 = setup::parseRarc(bigger);
    EXPECT_EQ(setup::rarcMember(bigger, m2["a.bin"]), toBytes("a new and longer member"));
    EXPECT_EQ(setup::rarcMember(bigger, m2["text/event08.txt"]), toBytes("<END>\r\n"));
    EXPECT_EQ(m2["a.bin"].dataOffset % 32, 0u);
    EXPECT_EQ(rd32(bigger, 0x04), bigger.size());
    EXPECT_EQ(bigger.size() % 32, 0u);
    const uint32_t growth = static_cast<uint32_t>(bigger.size() - archive.size());
    EXPECT_EQ(rd32(bigger, 0x10), oldLength + growth);
    EXPECT_EQ(rd32(bigger, 0x14), 32 + growth);
    EXPECT_EQ(rd32(bigger, 0x18), 32u);

    // Chained replacement through the first map's entry offsets; 0x21 flags move the ARAM size.
    Bytes twice = setup::replaceRarcMember(bigger, map["text/event08.txt"], {});
    auto m3 = setup::parseRarc(twice);
    EXPECT_TRUE(setup::rarcMember(twice, m3["text/event08.txt"]).empty());
    EXPECT_EQ(m3["text/event08.txt"].dataOffset % 32, 0u);
    EXPECT_EQ(twice.size(), bigger.size());  // empty bytes: only padding, already aligned
    EXPECT_EQ(rd32(twice, 0x18), 32u + static_cast<uint32_t>(twice.size() - bigger.size()));
    EXPECT_EQ(setup::rarcMember(twice, m3["a.bin"]), toBytes("a new and longer member"));

    // An archive shorter than its header's data area is refused, not over-read.
    Bytes cut(archive.begin(), archive.end() - 40);
    EXPECT_EQ(errorOf([&] { setup::replaceRarcMember(cut, map["a.bin"], Bytes{1}); }), "truncated archive");
}

TEST(ArchiveCodec, Splitting) {
    const Bytes text = toBytes("a\r\n\r\n");
    EXPECT_EQ(setup::splitCrlfLines(text), (std::vector<Bytes>{toBytes("a")}));
    EXPECT_EQ(setup::splitBytes(text, "\r\n"), (std::vector<Bytes>{toBytes("a"), {}, {}}));
    EXPECT_EQ(setup::splitBytes({}, "\r\n"), (std::vector<Bytes>{{}}));
    EXPECT_TRUE(setup::splitCrlfLines({}).empty());
    EXPECT_EQ(setup::splitBytes(toBytes("x"), "\r\n"), (std::vector<Bytes>{toBytes("x")}));
    EXPECT_EQ(setup::splitCrlfLines(toBytes("a\r\n\r\nb")), (std::vector<Bytes>{toBytes("a"), {}, toBytes("b")}));
}
