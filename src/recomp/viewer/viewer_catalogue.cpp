// The disc's model catalogue, the selection of a file and model, map rooms with their furniture.
#include "recomp/viewer/viewer.h"

#include "recomp/archives/rarc.h"
#include "recomp/log.h"
#include "recomp/release.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

namespace recomp::viewer {
namespace {

// A pointer into MEM1 (0x80000000..0x817FFFFF); null and other low values are not.
bool inMem1(u32 v) { return v >= 0x80000000u && v <= 0x817FFFFFu; }

u32 be32(std::span<const u8> b, u64 at) {
    return at + 4 <= b.size() ? u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | b[at + 3] : 0;
}

// The JMP tables' column-name hash.
u32 jmpNameHash(std::string_view name) {
    u32 h = 0;
    for (unsigned char c : name) h = ((h << 8) | c) % 33554393u;
    return h;
}

std::string guestText(u32 addr, size_t max = 256) {
    std::string s;
    for (size_t i = 0; i < max; ++i) {
        const u8 ch = static_cast<u8>(rd8(addr + static_cast<u32>(i)));
        if (ch == 0) break;
        s.push_back(static_cast<char>(ch));
    }
    return s;
}

void widen(LoadRequest& r, const Bounds& b) {
    if (!b.valid()) return;
    const float mins[3] = {b.minX, b.minY, b.minZ}, maxs[3] = {b.maxX, b.maxY, b.maxZ};
    for (int a = 0; a < 3; ++a)
        for (float v : {mins[a], maxs[a]}) {
            if (!std::isfinite(v) || std::fabs(v) >= 10000000.0f) continue;
            r.boundsMin[a] = std::min(r.boundsMin[a], v);
            r.boundsMax[a] = std::max(r.boundsMax[a], v);
        }
}

// The member's name for kind detection: its path, or the disc file's for a file that is no archive.
std::string_view memberName(const ArchiveMember& m, const std::string& discPath) {
    return m.path.empty() ? std::string_view(discPath) : std::string_view(m.path);
}

} // namespace

void buildGhostSet() {
    ViewerState& s = state();
    if (!s.ghostPaths.empty()) return;
    const u32 types = usData(0x8033B590), paths = usData(0x8034E46C);
    if (types == 0 || paths == 0) return;
    std::vector<std::string> names;
    for (u32 i = 0; i < 400; ++i) {
        const u32 p = rd32(paths + 52 * i);
        if (!inMem1(p) || rd8(p) != '/') break;
        names.push_back(guestText(p));
    }
    std::set<std::string> a, b;
    for (u32 j = 0; j < 400; ++j) {
        const u32 rec = types + 28 * j;
        if (!inMem1(rd32(rec + 24))) break;
        const u32 index = rd32(rec);
        if (index >= names.size()) continue;
        (rd32(rec + 8) & 0x80000 ? b : a).insert(names[index]);
    }
    for (const std::string& p : b)
        if (!a.count(p)) s.ghostPaths.insert(p);
}

size_t catalogueCost(const CatalogueEntry& entry) { return sizeof(CatalogueEntry) + entry.path.size(); }

size_t catalogueCost(const std::string& filePath) { return sizeof(CatalogueArchive) + filePath.size(); }

namespace {

std::atomic<int> gHandOversBeforeFault{-1};

// Reads and decodes the disc's files for the catalogue on a thread of its own, a few files ahead of
// the window that takes them: a file that is slow to read or decode (up to its decode budget) then
// costs the window's frame nothing, and closing the viewer stops the scan once it is that far ahead.
// What it hands over is charged to the catalogue's budget for the whole disc (table entries may share
// one file's bytes, so each file's own decode budget does not bound it): the file whose models no
// longer fit keeps those that do, and the scan ends there.
class CatalogueScanner {
public:
    // What a step takes: nothing yet, the next file's models, or the end of the scan (every file
    // before it already taken).
    struct Taken {
        enum class Kind { Nothing, File, End } kind = Kind::Nothing;
        std::vector<CatalogueEntry> entries;
        std::string cut; // End: why the scan ended before the last file; empty when it did not
        size_t leftOut = 0; // File: its members left out past its decode budget
    };

    // The files still to scan, and what the catalogue already holds of its budget.
    CatalogueScanner(std::vector<std::string> files, size_t held)
        : files_(std::move(files)), left_(kCatalogueBudget - std::min(held, kCatalogueBudget)), thread_([this] { run(); }) {}
    ~CatalogueScanner() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The next file in list order, or the end; when neither is ready, waiting for one until the
    // deadline at most.
    Taken take(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, deadline, [&] { return !done_.empty() || ended_; })) return {};
        if (done_.empty()) return {Taken::Kind::End, {}, cut_};
        Taken taken{Taken::Kind::File, std::move(done_.front().entries), {}, done_.front().leftOut};
        done_.pop_front();
        cv_.notify_all();
        return taken;
    }

private:
    static constexpr size_t kAhead = 8;

    void run() {
        try {
            scan();
        } catch (const std::exception& e) {
            // Only the hand-over gets here: the files handed over stay listed.
            stopped(e.what());
        } catch (...) {
            stopped("unknown error");
        }
        // However the scan ended, the window learns that no more files come.
        {
            std::lock_guard lock(mu_);
            ended_ = true;
        }
        cv_.notify_all();
    }

    void stopped(const char* why) {
        if (next_ < files_.size())
            log("[viewer] catalogue scan stopped (%s): the %zu disc files from %s on are not scanned", why,
                files_.size() - next_, files_[next_].c_str());
        else
            log("[viewer] catalogue scan stopped (%s)", why);
        std::lock_guard lock(mu_);
        cut_ = std::string("The disc scan stopped (") + why + ")";
    }

    void scan() {
        for (next_ = 0; next_ < files_.size(); ++next_) {
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stop_ || done_.size() < kAhead; });
                if (stop_) return;
            }
            const std::string& path = files_[next_];
            std::vector<CatalogueEntry> entries;
            size_t leftOut = 0;
            // Nothing of one file may leave this thread: a file that cannot be scanned (no memory for
            // it, most likely) is logged and left out, and the scan goes on.
            try {
                std::vector<ArchiveMember> members = readMembers(readDiscFile(path), path, &leftOut);
                for (ArchiveMember& m : members)
                    if (auto kind = detectModelKind(memberName(m, path), m.bytes))
                        entries.push_back({std::move(m.path), *kind});
            } catch (const std::exception& e) {
                entries = {};
                log("[viewer] %s: not scanned: %s", path.c_str(), e.what());
            } catch (...) {
                entries = {};
                log("[viewer] %s: not scanned", path.c_str());
            }
            const bool fits = charge(path, entries);
            handOver({std::move(entries), leftOut});
            if (!fits) return;
        }
    }

    // Takes the file's models from the catalogue's budget, keeping those that fit; false (said once)
    // when some did not, and the scan ends.
    bool charge(const std::string& path, std::vector<CatalogueEntry>& entries) {
        if (entries.empty()) return true;
        size_t cost = catalogueCost(path), kept = 0;
        for (; kept < entries.size(); ++kept) {
            const size_t more = catalogueCost(entries[kept]);
            if (more > left_ || cost > left_ - more) break;
            cost += more;
        }
        const size_t found = entries.size();
        if (kept > 0) left_ -= cost;
        if (kept == found) return true;
        entries.resize(kept);
        log("[viewer] catalogue: the model list is full (%zu MiB): %s lists %zu of its %zu models, and the %zu disc "
            "files after it are not scanned",
            kCatalogueBudget >> 20, path.c_str(), kept, found, files_.size() - next_ - 1);
        std::lock_guard lock(mu_);
        cut_ = "The model list is full (" + std::to_string(kCatalogueBudget >> 20) + " MiB): " + path + " lists " +
               std::to_string(kept) + " of its " + std::to_string(found) + " models";
        return false;
    }

    // One scanned file's models and what its decode budget left out.
    struct Scanned {
        std::vector<CatalogueEntry> entries;
        size_t leftOut = 0;
    };

    void handOver(Scanned scanned) {
        if (const int before = gHandOversBeforeFault.load(); before == 0) throw std::bad_alloc();
        else if (before > 0) gHandOversBeforeFault.store(before - 1);
        {
            std::lock_guard lock(mu_);
            done_.push_back(std::move(scanned));
        }
        cv_.notify_all();
    }

    std::vector<std::string> files_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Scanned> done_;                     // under mu_
    bool stop_ = false;                            // under mu_
    bool ended_ = false;                           // under mu_: no file comes after those in done_
    std::string cut_;                              // under mu_: why the scan ended early
    // The scanner thread's own.
    size_t left_;     // of kCatalogueBudget
    size_t next_ = 0; // the file being scanned
    std::thread thread_;
};

std::unique_ptr<CatalogueScanner>& scanner() {
    static auto* s = new std::unique_ptr<CatalogueScanner>;
    return *s;
}

// `cut`: why the scan ended before the last file (empty when it did not); the window says it, after the
// files that decoded past their budget.
void finishCatalogue(ViewerState& s, const std::string& cut = {}) {
    s.catalogueDone = true;
    std::string said = s.firstFileCut;
    if (s.filesCut > 1)
        said += " " + std::to_string(s.filesCut - 1) + " more disc file" + (s.filesCut > 2 ? "s" : "") +
                " decoded past that and list only some of their members.";
    if (!cut.empty()) {
        const size_t left = s.discFiles.size() - std::min(s.scanPos, s.discFiles.size());
        said += (said.empty() ? "" : " ") + cut +
                (left > 0 ? ", and " + std::to_string(left) + " disc files were not scanned." : ".");
    }
    s.catalogueCut = said;
    stopCatalogueScan();
    log("[viewer] catalogue: %d models in %zu of %zu disc files", static_cast<int>(s.modelCount), s.archives.size(),
        s.discFiles.size());
}

} // namespace

void stopCatalogueScan() { scanner().reset(); }

void buildCatalogue(double budgetMs) {
    ViewerState& s = state();
    if (s.catalogueDone) return;
    if (!s.discListed) {
        s.discListed = true;
        walkDiscDir("/", 0, s.discFiles);
        std::sort(s.discFiles.begin(), s.discFiles.end());
        s.discFiles.erase(std::unique(s.discFiles.begin(), s.discFiles.end()), s.discFiles.end());
        scanner() = std::make_unique<CatalogueScanner>(s.discFiles, 0);
        return;
    }
    if (!scanner()) {
        size_t held = 0;
        for (const CatalogueArchive& a : s.archives) {
            held += catalogueCost(a.path);
            for (const CatalogueEntry& e : a.entries) held += catalogueCost(e);
        }
        scanner() = std::make_unique<CatalogueScanner>(
            std::vector<std::string>(s.discFiles.begin() + static_cast<std::ptrdiff_t>(s.scanPos), s.discFiles.end()),
            held);
    }
    // The scanner reads the files; a step takes what it has finished, waits (no longer than the
    // budget) only when that is nothing yet, and takes no more once the budget is spent.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(budgetMs));
    auto wait = end;
    while (true) {
        if (s.scanPos >= s.discFiles.size()) return finishCatalogue(s);
        CatalogueScanner::Taken taken = scanner()->take(wait);
        if (taken.kind == CatalogueScanner::Taken::Kind::Nothing) return;
        // The scanner ended early and said why; the files before it are listed.
        if (taken.kind == CatalogueScanner::Taken::Kind::End) return finishCatalogue(s, taken.cut);
        const std::string& path = s.discFiles[s.scanPos++];
        if (taken.leftOut > 0 && s.filesCut++ == 0)
            s.firstFileCut = path + " decodes to more than " + std::to_string(kFileDecodeBudget >> 20) + " MiB: " +
                             std::to_string(taken.leftOut) + (taken.leftOut == 1 ? " member is" : " members are") +
                             " left out.";
        CatalogueArchive file{path, std::move(taken.entries), s.ghostPaths.count(path) != 0};
        if (!file.entries.empty()) {
            s.modelCount += static_cast<u32>(file.entries.size());
            s.archives.push_back(std::move(file));
        }
        if (Clock::now() >= end) return;
        wait = Clock::time_point::min();
    }
}

namespace testing {
void failCatalogueHandOver(int after) { gHandOversBeforeFault.store(after); }
} // namespace testing

void selectArchive(s32 index) {
    ViewerState& s = state();
    s.archive = index;
    s.members.clear();
    s.modelMembers.clear();
    s.modelKinds.clear();
    s.animMembers.clear();
    s.animKinds.clear();
    s.choices = AnimationChoices{};
    s.model = -1;
    if (index < 0 || static_cast<size_t>(index) >= s.archives.size()) return;
    const std::string& path = s.archives[static_cast<size_t>(index)].path;
    s.members = readMembers(readDiscFile(path), path);
    for (size_t i = 0; i < s.members.size(); ++i) {
        const ArchiveMember& m = s.members[i];
        if (auto kind = detectModelKind(memberName(m, path), m.bytes)) {
            s.modelMembers.push_back(static_cast<s32>(i));
            s.modelKinds.push_back(*kind);
        } else if (AnimKind k = animKindOf(m); k != AnimKind::None) {
            s.animMembers.push_back(static_cast<s32>(i));
            s.animKinds.push_back(k);
        }
    }
    s.shownStatus = s.modelMembers.empty() ? "no models in this archive" : "";
    s.ghostEffects = s.ghostEffectsDefault;
}

std::string baseName(std::string_view path) {
    const size_t at = path.rfind('/');
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string memberLabel(s32 memberIndex) {
    const ViewerState& s = state();
    if (memberIndex < 0 || static_cast<size_t>(memberIndex) >= s.members.size()) return {};
    const std::string& p = s.members[static_cast<size_t>(memberIndex)].path;
    if (!p.empty()) return p;
    return s.archive >= 0 && static_cast<size_t>(s.archive) < s.archives.size()
               ? baseName(s.archives[static_cast<size_t>(s.archive)].path)
               : std::string{};
}

void selectModel(s32 archiveIndex, const std::optional<std::string>& anim, const std::optional<std::string>& name,
                 s32 k) {
    ViewerState& s = state();
    selectArchive(archiveIndex);
    if (s.modelMembers.empty()) return;
    s.model = k >= 0 && static_cast<size_t>(k) < s.modelMembers.size() ? k : 0;
    if (name)
        for (size_t i = 0; i < s.modelMembers.size(); ++i)
            if (memberLabel(s.modelMembers[i]).find(*name) != std::string::npos) {
                s.model = static_cast<s32>(i);
                break;
            }
    listAnimations();
    AnimationChoices& ch = s.choices;
    const ModelKind kind = s.modelKinds[static_cast<size_t>(s.model)];
    const bool dash = anim && *anim == "-";
    if (kind != ModelKind::Mdl) {
        if (dash) {
            std::fill(ch.ticked.begin(), ch.ticked.end(), false);
            ch.roomPick = -1;
        } else if (kind == ModelKind::Bin && anim) {
            for (size_t i = 0; i < ch.room.size(); ++i)
                if (s.members[static_cast<size_t>(ch.room[i])].path.find(*anim) != std::string::npos)
                    ch.roomPick = static_cast<s32>(i);
        }
        loadPickedModel();
        return;
    }
    if (dash) {
        ch.keyPick = -1;
    } else {
        const std::string& mp = s.members[static_cast<size_t>(s.modelMembers[static_cast<size_t>(s.model)])].path;
        const std::string P = nestedArchivePrefix(mp), S = fileStem(mp);
        s32 explicitPick = -1, same = -1, named = -1, wait = -1;
        size_t waitLen = 0;
        for (size_t i = 0; i < ch.key.size(); ++i) {
            const std::string& kp = s.members[static_cast<size_t>(ch.key[i])].path;
            const bool ownArchive = nestedArchivePrefix(kp) == P;
            const std::string stem = fileStem(kp);
            if (anim && explicitPick < 0 && kp.find(*anim) != std::string::npos) explicitPick = static_cast<s32>(i);
            if (!ownArchive) continue;
            if (same < 0) same = static_cast<s32>(i);
            if (!S.empty() && named < 0 && stem.compare(0, S.size(), S) == 0) named = static_cast<s32>(i);
            if (stem.size() > 3 && stem.find("wait") != std::string::npos && (wait < 0 || stem.size() < waitLen)) {
                wait = static_cast<s32>(i);
                waitLen = stem.size();
            }
        }
        ch.keyPick = explicitPick >= 0 ? explicitPick : named >= 0 ? named : wait >= 0 ? wait : same;
    }
    pickDefaultAnimations();
    loadPickedModel();
}

void buildRoomList(u32 map) {
    ViewerState& s = state();
    if (map == s.roomListMap) return;
    s.roomListMap = map;
    s.rooms.clear();
    const u32 table = usData(0x802FF218);
    if (table == 0 || map > 13) return; // the table has 14 maps; nothing beyond it is read
    const u32 record = rd32(table + 4 * map);
    if (!inMem1(record)) return;
    const u32 count = rd8(record);
    const u32 array = rd32(record + 4);
    if (!inMem1(array)) return;
    for (u32 i = 0; i < count; ++i) {
        const u32 p = rd32(array + 4 * i);
        if (inMem1(p)) s.rooms.push_back({static_cast<s32>(i), guestText(p)});
    }
}

std::vector<FurnitureEntry> parseFurnitureTable(std::span<const u8> t) {
    std::vector<FurnitureEntry> out;
    if (t.size() <= 15) return out;
    const u32 rows = be32(t, 0), fields = be32(t, 4), dataOffset = be32(t, 8), rowSize = be32(t, 12);
    // A row size of 0 would read the same bytes for every row the header claims (up to 4 billion).
    if (rowSize == 0 || dataOffset > t.size()) return out;
    // A field is read from its row only; one that does not fit there counts as missing.
    auto field = [&](std::string_view name, u32 width) -> std::optional<u32> {
        const u32 h = jmpNameHash(name);
        for (u64 i = 0; i < fields; ++i) {
            const u64 d = 16 + 12 * i;
            if (d + 12 > t.size()) return std::nullopt;
            if (be32(t, d) != h) continue;
            const u32 off = u32(t[d + 8]) << 8 | t[d + 9];
            return u64(off) + width <= rowSize ? std::optional<u32>(off) : std::nullopt;
        }
        return std::nullopt;
    };
    const auto nameOff = field("dmd_name", 1), roomOff = field("room_no", 4);
    if (!nameOff || !roomOff) return out;
    const char* const kVecs[3][3] = {{"pos_x", "pos_y", "pos_z"}, {"dir_x", "dir_y", "dir_z"},
                                     {"scale_x", "scale_y", "scale_z"}};
    std::optional<u32> vecOffs[3][3];
    for (int v = 0; v < 3; ++v)
        for (int a = 0; a < 3; ++a) vecOffs[v][a] = field(kVecs[v][a], 4);
    // Rows past the table are not read, and every row read is charged: a table of tiny rows cannot
    // make far more entries than its bytes.
    const u64 fit = (t.size() - dataOffset) / rowSize;
    const u64 count = std::min<u64>(rows, fit);
    const u64 budget = rarc::workBudget(t.size());
    u64 work = 0;
    for (u64 r = 0; r < count; ++r) {
        work += sizeof(FurnitureEntry);
        if (work > budget) {
            log("[viewer] furniture table: %llu rows ask for more than %llu KiB; %llu read",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(budget >> 10),
                static_cast<unsigned long long>(r));
            break;
        }
        const u64 row = dataOffset + r * u64(rowSize);
        FurnitureEntry e;
        for (u64 i = row + *nameOff; i < t.size() && i < row + *nameOff + 32 && t[i] != 0; ++i)
            e.name.push_back(static_cast<char>(t[i]));
        e.room = static_cast<s32>(be32(t, row + *roomOff));
        Vec3* vecs[3] = {&e.position, &e.direction, &e.scale};
        for (int v = 0; v < 3; ++v)
            for (int a = 0; a < 3; ++a)
                (*vecs[v])[a] = vecOffs[v][a] ? flt(be32(t, row + *vecOffs[v][a])) : (v == 2 ? 1.0f : 0.0f);
        if (e.name.empty() || e.name == "(null)") continue;
        if (e.name.size() > 15) work += e.name.capacity() + 1; // held apart from the entry
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<FurnitureEntry> readFurniture(s32 map) {
    const std::string path = "/Map/map" + std::to_string(map) + ".szp";
    const std::vector<ArchiveMember> members = readMembers(readDiscFile(path), path);
    const ArchiveMember* table = nullptr;
    for (const ArchiveMember& m : members)
        if (m.path == "jmp/furnitureinfo") table = &m;
    if (!table) return {};
    return parseFurnitureTable(table->bytes);
}

Mat34 furnitureMatrix(const Vec3& p, const Vec3& d, const Vec3& sc) {
    const float k = 0.017453292f;
    const float cx = std::cos(d[0] * k), sx = std::sin(d[0] * k);
    const float cy = std::cos(d[1] * k), sy = std::sin(d[1] * k);
    const float cz = std::cos(d[2] * k), sz = std::sin(d[2] * k);
    // Rz * Ry * Rx
    const float r[3][3] = {
        {cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
        {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
        {-sy, cy * sx, cy * cx},
    };
    Mat34 m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[4 * i + j] = r[i][j] * sc[j];
        m[4 * i + 3] = p[i];
    }
    return m;
}

void loadRooms(s32 map, s32 room) {
    ViewerState& s = state();
    buildRoomList(static_cast<u32>(map));
    LoadRequest& r = s.request;
    r = LoadRequest{};
    r.pending = true;
    r.roomLoad = true;
    const std::vector<FurnitureEntry> furniture = s.furniture ? readFurniture(map) : std::vector<FurnitureEntry>{};
    int missing = 0;
    // Every entry is copied into the viewer heap at the load: entries beyond what it holds could
    // never load, and a table naming one model many times must not multiply its bytes here.
    size_t held = 0, leftOut = 0;
    auto fits = [&](size_t bytes) {
        if (bytes > kHeapSize - held) {
            ++leftOut;
            return false;
        }
        held += bytes;
        return true;
    };
    for (const RoomEntry& re : s.rooms) {
        if (room >= 0 && re.index != room) continue;
        const std::vector<ArchiveMember> members = readMembers(readDiscFile(re.path), re.path);
        const ArchiveMember* chosen = nullptr;
        for (const ArchiveMember& m : members)
            if (m.path.empty() || m.path == "room.bin") chosen = &m;
        if (!chosen)
            for (const ArchiveMember& m : members)
                if (detectModelKind(memberName(m, re.path), m.bytes) == ModelKind::Bin) {
                    chosen = &m;
                    break;
                }
        if (chosen && isRoomModel(memberName(*chosen, re.path), chosen->bytes)) {
            LoadEntry e;
            e.kind = ModelKind::Bin;
            e.model = chosen->bytes;
            e.label = chosen->path.empty() ? re.path : re.path + ":" + chosen->path;
            if (fits(e.model.size())) {
                widen(r, roomModelBounds(e.model));
                r.entries.push_back(std::move(e));
            }
        }
        // Members by path, in member order: a long table looks each name up once.
        std::unordered_map<std::string_view, std::vector<const ArchiveMember*>> byPath;
        for (const ArchiveMember& m : members) byPath[m.path].push_back(&m);
        auto named = [&](const std::string& path) -> const std::vector<const ArchiveMember*>* {
            auto it = byPath.find(path);
            return it == byPath.end() ? nullptr : &it->second;
        };
        for (const FurnitureEntry& f : furniture) {
            if (f.room != re.index) continue;
            const auto* found = named(f.name + ".bin");
            const ArchiveMember* m = found ? found->front() : nullptr;
            if (!m || !isRoomModel(m->path, m->bytes)) {
                ++missing;
                continue;
            }
            std::vector<const ArchiveMember*> anims;
            if (s.furnitureAnims)
                if (const auto* list = named("anm/" + f.name + "_1.anm"))
                    for (const ArchiveMember* a : *list)
                        if (a->bytes.size() >= 24) anims.push_back(a);
            size_t bytes = m->bytes.size();
            for (const ArchiveMember* a : anims) bytes += a->bytes.size();
            if (!fits(bytes)) continue;
            LoadEntry e;
            e.kind = ModelKind::Bin;
            e.model = m->bytes;
            e.placed = true;
            e.placement = furnitureMatrix(f.position, f.direction, f.scale);
            e.label = re.path + ":" + m->path;
            for (const ArchiveMember* a : anims) e.attachments.push_back({AnimKind::Anm, a->path, a->bytes});
            r.entries.push_back(std::move(e));
        }
    }
    if (leftOut > 0) log("[viewer] map %d: %zu models left out: more than the viewer heap holds", map, leftOut);
    char label[96];
    char missingText[64] = "";
    if (missing > 0) std::snprintf(missingText, sizeof missingText, " (%d furniture models not found)", missing);
    std::snprintf(label, sizeof label, "map %d %s%s", map,
                  room >= 0 ? ("room " + std::to_string(room)).c_str() : "all rooms", missingText);
    r.label = label;
    s.ghostModel = false;
    s.detailText.clear();
    if (r.boundsMin[0] <= r.boundsMax[0]) {
        s.cameraMode = 1;
        s.spin = false;
        s.yaw = 0.0f;
        s.pitch = -0.45f;
        Vec3 c{};
        float R = 0;
        for (int a = 0; a < 3; ++a) {
            c[a] = (r.boundsMin[a] + r.boundsMax[a]) / 2;
            R = std::max(R, (r.boundsMax[a] - r.boundsMin[a]) / 2);
        }
        const float t = 2.4f * R + 200.0f;
        s.flyPos = {c[0], c[1] + 0.43496552f * t, c[2] + 0.90044713f * t};
        s.flySpeed = std::clamp(R / 60.0f, 5.0f, 300.0f);
    }
}

} // namespace recomp::viewer
