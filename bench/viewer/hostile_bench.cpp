// Hostile archives and tables against the model viewer and the archive readers. Each case runs in a
// process of its own and prints the time it held the calling (main) thread and the memory its peak
// added to what the setup left. The cases: a disc whose archives decode to gigabytes (40 members over
// one Yaz0 blob of 16 MiB, three nested archives of six such members, folders sharing one entry
// list, archives of many files sharing one long name, flat or under 16 folders of it, and a file whose
// table entry claims 0x7FFFFFC0 bytes), catalogued step by step (also under an address-space limit, where
// an allocation that fails throws on the scanner's thread), and each of those files read whole; furniture tables with a row
// size of 0 and of 4 bytes; a room load whose table places one 1 MiB model 200 times; a RARC parse
// of folders sharing one entry list (1.3 MB) and a JMP table of 8 MiB of 1-byte rows. Then the whole-disc
// catalogue: a 2 MiB disc whose file table points 100, then 400, entries at one 417 KB archive of
// 20,000 models named by one 16 KiB name, beside its goals.
#include "easel/dvd/dvd.h"
#include "recomp/archives/rarc.h"
#include "recomp/core/guest_memory.h"
#include "recomp/unused2/jmp_table.h"
#include "recomp/viewer/viewer.h"
#include "support/gcm_writer.h"
#include "support/hostile_rarc.h"
#include "support/shared_entries_disc.h"
#include "support/temp_dir.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace v = recomp::viewer;
using Clock = std::chrono::steady_clock;

void put32(Bytes& b, size_t at, uint32_t x) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
void put16(Bytes& b, size_t at, uint32_t x) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<uint8_t>(x >> 8);
    b[at + 1] = static_cast<uint8_t>(x);
}

// A Yaz0 stream that repeats one byte to `size` bytes: 3 input bytes for every 273 output bytes.
Bytes runBlob(uint32_t size) {
    Bytes b(16, 0);
    std::memcpy(b.data(), "Yaz0", 4);
    put32(b, 4, size);
    uint32_t produced = 0;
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

Bytes archive(const std::vector<std::pair<std::string, Bytes>>& files) {
    recomp::rarc::Archive a;
    for (const auto& [path, bytes] : files) recomp::rarc::addFile(a, path, bytes);
    return recomp::rarc::write(a);
}

// An archive of `count` files whose entries all point at one stored copy of the bytes.
Bytes sharedBlob(int count, const Bytes& bytes) {
    std::vector<std::pair<std::string, Bytes>> files{{"m0.bin", bytes}};
    for (int i = 1; i < count; ++i) files.push_back({"m" + std::to_string(i) + ".bin", Bytes{}});
    Bytes a = archive(files);
    auto rd32 = [&](size_t at) { return uint32_t(a[at]) << 24 | uint32_t(a[at + 1]) << 16 | uint32_t(a[at + 2]) << 8 | a[at + 3]; };
    const uint32_t entryTable = rd32(44) + 32, entries = rd32(40);
    for (uint32_t e = 0; e < entries; ++e) {
        const size_t at = entryTable + 20 * e;
        if (a[at + 4] & 0x02) continue;
        put32(a, at + 8, 0);
        put32(a, at + 12, static_cast<uint32_t>(bytes.size()));
    }
    return a;
}

uint32_t jmpHash(std::string_view n) {
    uint32_t h = 0;
    for (unsigned char c : n) h = ((h << 8) | c) % 33554393u;
    return h;
}

// A furniture table: `rows` claimed rows of `rowSize` bytes, the data holding `dataRows` of them,
// each naming `name` in room 0.
Bytes furniture(uint32_t rows, uint32_t rowSize, uint32_t dataRows, const char* name) {
    Bytes t(40, 0);
    put32(t, 0, rows);
    put32(t, 4, 2);
    put32(t, 8, 40);
    put32(t, 12, rowSize);
    put32(t, 16, jmpHash("dmd_name"));
    put32(t, 28, jmpHash("room_no"));
    put16(t, 36, rowSize >= 36 ? 32 : 0);
    const size_t stride = std::max<uint32_t>(rowSize, 1);
    t.resize(40 + stride * dataRows, 0);
    for (uint32_t r = 0; r < dataRows; ++r) {
        std::memcpy(t.data() + 40 + stride * r, name, std::min(stride, std::strlen(name)));
        if (rowSize >= 36) put32(t, 40 + stride * r + 32, 0);
    }
    return t;
}

long rssKiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Case {
    std::string name;
    std::function<double()> run; // the milliseconds its calls held this thread
};

// The peak resident size since the last reset, in KiB.
long peakKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Prints the case's time on this thread and the memory its peak added to what setup left.
void report(const Case& c) {
    const long before = rssKiB();
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    const double ms = c.run();
    const double mb = double(peakKiB() - before) / 1024.0;
    std::printf("%-62s main thread %8.1f ms, peak +%6.1f MB (goal < 100 MB: %s)\n", c.name.c_str(), ms, mb,
                mb < 100 ? "met" : "NOT met");
    std::fflush(stdout);
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The viewer window's catalogue steps (12 ms each) until the catalogue is complete: their sum, the
// longest, how many there were and how many ran past the budget.
struct Steps {
    double held = 0, longest = 0;
    int steps = 0, over = 0;
};
Steps catalogueSteps() {
    Steps st;
    while (!v::state().catalogueDone) {
        const auto t0 = Clock::now();
        v::buildCatalogue(12.0);
        const double ms = msSince(t0);
        st.held += ms;
        st.longest = std::max(st.longest, ms);
        st.over += ms > 12.0;
        ++st.steps;
    }
    return st;
}

} // namespace

int main(int argc, char** argv) {
    // Without an argument: each case in a process of its own (its own peak), this program again.
    if (argc < 2) {
        std::printf("viewer: one decode budget of %zu MiB per disc file; archive readers: one work budget that "
                    "follows the file's size\n", v::kFileDecodeBudget >> 20);
        for (int i = 0;; ++i) {
            std::fflush(stdout);
            const std::string index = std::to_string(i);
            const pid_t child = fork();
            if (child == 0) {
                execl("/proc/self/exe", argv[0], index.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(child, &status, 0);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return 0; // past the last case
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("case %d did not finish (status %d)\n", i, status);
        }
    }
    const int which = std::atoi(argv[1]);
    recomp::g_mem = recomp::allocGuestMemory();
    tktest::TempDir dir("viewer-hostile-bench");
    tktest::GcmOptions o;
    const Bytes blob = runBlob(16u << 20); // 192 KB that decode to 16 MiB
    const Bytes nested = recomp::rarc::encodeYaz0(sharedBlob(6, blob));
    Bytes big(1u << 20, 0); // a room model padded to 1 MiB
    big[0] = 2;
    for (size_t at = 12; at <= 68; at += 4) put32(big, at, 300);
    put32(big, 20, 128);
    put32(big, 60, 140);
    o.files = {
        {"/Objects/forty.arc", sharedBlob(40, blob)}, // 640 MiB decoded
        {"/Objects/nested.arc", archive({{"a.arc", nested}, {"b.arc", nested}, {"c.arc", nested}})},
        {"/Objects/shared.arc", tktest::rarcSharedLists(4000, 300)},
        {"/Map/map2.szp", recomp::rarc::encodeYaz0(archive({{"jmp/furnitureinfo", furniture(3000000, 0, 1, "lamp")}}))},
        {"/Map/map3.szp", recomp::rarc::encodeYaz0(archive({{"jmp/furnitureinfo", furniture(1u << 20, 4, 1u << 20, "lamp")}}))},
        {"/Map/map4.szp", recomp::rarc::encodeYaz0(archive({{"jmp/furnitureinfo", furniture(200, 48, 200, "big")}}))},
        {"/Map/map4/room0.arc", archive({{"big.bin", big}})},
    };
    // Member names charged to no budget: many files sharing one long name, flat or under folders of it.
    struct NameShape {
        const char* path;
        uint32_t count, nameBytes, folders;
    };
    const NameShape names[] = {{"/Names/flat2000.arc", 2000, 16u << 10, 0},
                               {"/Names/flat20000.arc", 20000, 32u << 10, 0},
                               {"/Names/folders4000.arc", 4000, 16u << 10, 16},
                               {"/Names/flat40000.arc", 40000, 256u << 10, 0}};
    for (const NameShape& n : names) o.files.push_back({n.path, tktest::rarcSharedNames(n.count, n.nameBytes, n.folders, 0)});
    // A file whose table entry claims 0x7FFFFFC0 bytes (patched in below).
    o.files.push_back({"/Objects/claims.arc", archive({{"a.bin", Bytes(64, 1)}})});
    const std::string path = (dir / "disc.iso").string();
    tktest::GcmLayout layout;
    Bytes image = tktest::buildGcm(o, &layout);
    tktest::setFileEntry(image, layout, o.files.size() - 1, layout.fileOffsets.back(), 0x7FFFFFC0u);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out.good() || !easel_dvd_open_image(path.c_str())) {
            std::fprintf(stderr, "cannot build the disc\n");
            return 1;
        }
    }
    image = {};
    for (const NameShape& n : names)
        if (which == 0) std::printf("  %s: %u files named by one %u KiB name%s, %.0f KB\n", n.path, n.count, n.nameBytes >> 10,
                    n.folders ? " under 16 folders of it" : "", double(recomp::rarc::readDiscFile(n.path).size()) / 1000.0);
    o.files.clear();
    // The per-map room table: map 4 has one room.
    recomp::wr32(0x802FF218 + 4 * 4, 0x80500000);
    recomp::wr8(0x80500000, 1);
    recomp::wr32(0x80500004, 0x80500010);
    recomp::wr32(0x80500010, 0x80500020);
    const char* room = "/Map/map4/room0.arc";
    for (size_t i = 0; i <= std::strlen(room); ++i) recomp::wr8(0x80500020 + static_cast<uint32_t>(i), room[i]);
    Bytes shared = tktest::rarcSharedLists(60000, 16000);
    Bytes jmp(16 + (8u << 20), 0);
    put32(jmp, 0, 8u << 20);
    put32(jmp, 8, 16);
    put32(jmp, 12, 1);

    std::vector<Case> cases;
    cases.push_back({"viewer catalogue of the disc (12 ms steps, all summed)", [] {
                         const Steps st = catalogueSteps();
                         std::printf("  catalogue: %d steps, longest %.1f ms\n", st.steps, st.longest);
                         return st.held;
                     }});
    cases.push_back({"viewer catalogue of the disc under an address space of +1 GiB", [] {
                         // What the process holds now and 1 GiB more: an allocation past that throws, as it
                         // would on a machine out of memory.
                         std::ifstream statm("/proc/self/statm");
                         long pages = 0;
                         statm >> pages;
                         const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
                         const rlimit r{limit, limit};
                         setrlimit(RLIMIT_AS, &r);
                         v::ViewerState& s = v::state();
                         const auto t0 = Clock::now();
                         while (!s.catalogueDone) v::buildCatalogue(12.0);
                         std::printf("  catalogue: %d models in %zu files; no thread ended the program\n",
                                     static_cast<int>(s.modelCount), s.archives.size());
                         return msSince(t0);
                     }});
    for (const NameShape& n : names)
        cases.push_back({std::string("viewer reading ") + n.path, [path = std::string(n.path)] {
                             const auto t0 = Clock::now();
                             const auto members = v::readMembers(v::readDiscFile(path), path);
                             return msSince(t0);
                         }});
    cases.push_back({"archive reader, a file claiming 0x7FFFFFC0 bytes", [] {
                         const auto t0 = Clock::now();
                         const Bytes b = recomp::rarc::readDiscFile("/Objects/claims.arc");
                         std::printf("  %zu bytes read\n", b.size());
                         return msSince(t0);
                     }});
    for (const char* file : {"/Objects/forty.arc", "/Objects/nested.arc", "/Objects/shared.arc"})
        cases.push_back({std::string("viewer reading ") + file, [file] {
                             const auto t0 = Clock::now();
                             const auto members = v::readMembers(v::readDiscFile(file), file);
                             return msSince(t0);
                         }});
    cases.push_back({"viewer furniture, row size 0 and 3,000,000 rows", [] {
                         const auto t0 = Clock::now();
                         v::readFurniture(2);
                         return msSince(t0);
                     }});
    cases.push_back({"viewer furniture, 4 MiB of 4-byte rows", [] {
                         const auto t0 = Clock::now();
                         v::readFurniture(3);
                         return msSince(t0);
                     }});
    cases.push_back({"viewer room load placing one 1 MiB model 200 times", [] {
                         const auto t0 = Clock::now();
                         v::loadRooms(4, -1);
                         return msSince(t0);
                     }});
    cases.push_back({"RARC parse, folders sharing one entry list (" + std::to_string(shared.size() / 1000) + " KB)",
                     [&shared] {
                         const auto t0 = Clock::now();
                         recomp::rarc::Archive a;
                         recomp::rarc::parse(a, shared);
                         return msSince(t0);
                     }});
    cases.push_back({"JMP table of 8 MiB of 1-byte rows", [&jmp] {
                         const auto t0 = Clock::now();
                         recomp::unused2::Jmp t;
                         recomp::unused2::readJmp(jmp, t);
                         return msSince(t0);
                     }});
    // The whole-disc catalogue: each file keeps some 11 MB of names within its own decode budget; the
    // catalogue's budget for the disc bounds them all. Goals: peak < 100 MB, < 1 s per file scanned,
    // every main-thread step within the window's 12 ms.
    for (const int copies : {100, 400})
        cases.push_back({"viewer catalogue, " + std::to_string(copies) + " table entries at one 417 KB archive",
                         [copies, &dir] {
                             Bytes shared = tktest::rarcSharedNames(20000, 16u << 10, 0, 128);
                             put32(shared, shared.size() - 128, 0x04B40000); // an "mdl" model's magic
                             put32(shared, shared.size() - 128 + 72, 128);
                             const std::string image = (dir / "shared.iso").string();
                             std::string error;
                             if (!tktest::writeSharedEntriesDisc(image, shared, copies, error) ||
                                 !easel_dvd_open_image(image.c_str())) {
                                 std::printf("  cannot build the disc: %s\n", error.c_str());
                                 return 0.0;
                             }
                             v::testing::reset();
                             v::ViewerState& s = v::state();
                             const auto t0 = Clock::now();
                             const Steps st = catalogueSteps();
                             const double wall = msSince(t0);
                             const double perFile = s.scanPos ? wall / static_cast<double>(s.scanPos) : wall;
                             std::printf("  %u models in %zu of %zu files, %zu files scanned; %.0f ms, %.0f ms per file "
                                         "scanned (goal < 1000: %s)\n",
                                         s.modelCount, s.archives.size(), s.discFiles.size(), s.scanPos, wall, perFile,
                                         perFile < 1000 ? "met" : "NOT met");
                             // A step waits for a file until its deadline at most: what it overshoots is the
                             // scheduler waking it late, which the load of the machine decides.
                             std::printf("  %d steps, longest %.2f ms, %d past the 12 ms budget (goal: none past it: %s",
                                         st.steps, st.longest, st.over, st.over == 0 ? "met" : "NOT met");
                             if (st.over > 0) std::printf(", by up to %.2f ms", st.longest - 12.0);
                             std::printf(")\n");
                             return st.held;
                         }});
    if (which < 0 || static_cast<size_t>(which) >= cases.size()) return 3;
    report(cases[static_cast<size_t>(which)]);
    v::stopCatalogueScan();
    return 0;
}
