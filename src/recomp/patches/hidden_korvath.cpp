// Which release's rules apply in the normal and the second quest, the second quest's overlay files
// served in place of the disc's, and the flag word, A-rank money, boss-distance switches and
// literals kept in line with those rules at every frame end.
#include "recomp/core/patch_seam.h"
#include "recomp/patches/hidden_korvath.h"

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/install_state.h"
#include "port/launch_options.h"
#include "port/settings/settings.h"
#include "recomp/core/file_providers.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/overlay_folders.h"
#include "recomp/log.h"
#include "recomp/patches/mirror_world.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

namespace recomp {

namespace {

// US addresses. Each use of the first four goes through VA first, and a result of 0 makes the code
// skip the access.
constexpr u32 kFlagWord = 0x804D80C0;
constexpr u32 kEventFlags = 0x803D2D40;
constexpr u32 kMapNo = 0x804D80C8;
constexpr u32 kARankMoney = 0x8020BE18;
constexpr u32 kPalDarkening = 0x804BD728;

int running() { return static_cast<int>(runningRelease()); }

// Ids outside 0..2 count as not installed: the last branch tests the id together with the Japanese
// disc.
bool discInstalled(int release) {
    const port::InstallState& st = port::installState();
    return release == 0 ? st.usInstalled : release == 1 ? st.palInstalled : release == 2 && st.jpnInstalled;
}

bool fileExists(const std::string& path) {
    // The error_code overload turns a failed lookup into false instead of an exception.
    std::error_code ec;
    return std::filesystem::is_regular_file(port::toLongPath(std::filesystem::path(path)), ec);
}

// Guest words may be read from the menu before guest memory exists.
u32 guestWord(u32 us) {
    if (!g_mem) return 0;
    const u32 a = VA(us);
    return a ? rd32(a) : 0;
}

// ---- Once-only answers (reset only by tests) ----

struct Once {
    // Guards every field below. The mutex is not recursive, so code that holds it must not call
    // another function that locks it.
    std::mutex mu;
    std::optional<bool> labAvailable;
    std::optional<std::string> hkFolder, versionsFolder;
    std::optional<s32> normal;
    bool normalForced = false;
};
Once gOnce;

// -1 means not chosen yet; defaultHiddenVariant fills it on first use.
std::atomic<s32> gDefaultHidden{-1};
// Set when the environment or the launch options name a variant. From then on hiddenRulesRelease
// ignores the lab choice.
std::atomic<bool> gHiddenForced{false};

// The hidden mark: set while a hook hides the flag word; other threads read both atomically.
std::atomic<bool> gMark{false};
// The flag word's real value, meaningful while gMark is set.
std::atomic<s32> gSaved{0};

// An empty path stays empty so that callers can test for a missing folder; "C:\data" becomes
// "C:/data/".
std::string folderString(const std::filesystem::path& p) {
    if (p.empty()) return {};
    std::string s = p.generic_string();
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

} // namespace

// ---- Rules ----

ReleaseRules rulesFor(s32 release, bool hidden) {
    // The values follow the field order of ReleaseRules. European rules give threshold 1000 and
    // distance 40 in the second quest, 200 and 20 in the normal one. Japanese rules ignore the
    // quest, and an unknown id yields all zeros.
    switch (release) {
    case 0: return {hidden ? 400 : 200, hidden, 100000000u, 15.0f, false};
    case 1: return {hidden ? 1000 : 200, hidden, 150000000u, hidden ? 40.0f : 20.0f, true};
    case 2: return {100, false, 100000000u, 10.0f, false};
    default: return {};
    }
}

const char* releaseName(int release) { return release == 1 ? "PAL" : release == 2 ? "Japan" : "USA"; }

std::optional<s32> parseReleaseName(const std::string& text) {
    std::string s = text;
    // The cast matters: tolower is undefined for negative char values other than EOF.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (s == "usa" || s == "us") return 0;
    if (s == "europe" || s == "pal" || s == "eur") return 1;
    if (s == "jp" || s == "jpn" || s == "japan") return 2;
    return std::nullopt;
}

bool guestFlagBit(u32 n) {
    if (!g_mem) return false;
    const u32 base = VA(kEventFlags);
    // Flag 60, for example, is bit 4 of the byte at base + 0x660, since 60 / 8 is 7 and 60 mod 8
    // is 4.
    return base && ((rd8(base + 0x659 + n / 8) >> (n % 8)) & 1) != 0;
}

void setGuestFlagBit(u32 n, bool on) {
    const u32 base = VA(kEventFlags);
    if (!g_mem || !base) return;
    const u32 a = base + 0x659 + n / 8;
    const u32 bit = 1u << (n % 8);
    // Reads the byte back first so that the seven neighbouring flags keep their state.
    wr8(a, on ? (rd8(a) | bit) : (rd8(a) & ~bit));
}

// The running release can always be picked; another one needs its disc. European rules are refused
// on the Japanese game and need the Hidden Korvath overlays on the US game. US rules on the
// European game accept either those overlays or the release's own data, and the remaining pairs
// need the release data.
bool rulesReleaseSelectable(int release) {
    const int run = running();
    if (release == run) return true;
    if (!discInstalled(release)) return false;
    const bool overlay = port::installState().hiddenKorvathOverlays;
    if (release == 1 && run == 2) return false;
    if (release == 1 && run == 0) return overlay;
    if (release == 0 && run == 1) return overlay || releaseDataInstalled(0);
    return releaseDataInstalled(release);
}

bool labVariantChoiceAvailable() {
    std::lock_guard lock(gOnce.mu);
    if (!gOnce.labAvailable) {
        const int discs = discInstalled(0) + discInstalled(1) + discInstalled(2);
        // Asks versionsOverlayFolder directly, because versionsOverlayDir would lock gOnce.mu a
        // second time and deadlock.
        const std::filesystem::path v = versionsOverlayFolder();
        gOnce.labAvailable = discs >= 2 && !v.empty() &&
                             fileExists(folderString(v) + "lab/" + port::gameIdName(running()) + "/Event/event08.szp");
    }
    return *gOnce.labAvailable;
}

bool hiddenVariantChoiceEnabled() {
    return labVariantChoiceAvailable() || (readOverlayManifest() && port::europeanHiddenKorvathAvailability() == 0 &&
                                           port::usaHiddenKorvathAvailability() == 0);
}

std::optional<s32> labChoice() {
    if (!labVariantChoiceAvailable()) return std::nullopt;
    // The two flags encode three answers: 60 alone is US, both are European, 76 alone is Japanese.
    // With neither set the player has chosen nothing.
    const bool a = guestFlagBit(60), b = guestFlagBit(76);
    if (a && !b) return 0;
    if (a && b) return 1;
    if (b) return 2;
    return std::nullopt;
}

std::optional<s32> labHiddenVariant() {
    if (!hiddenVariantChoiceEnabled()) return std::nullopt;
    if (auto c = labChoice()) return c;
    // Flag 8 alone can tell just European from not European. Without it the answer is the running
    // release where the full lab choice exists, and US otherwise.
    if (guestFlagBit(8)) return 1;
    return labVariantChoiceAvailable() ? running() : 0;
}

s32 chooseHiddenVariant() {
    std::string text;
    // The first non-empty source wins: the variant variable, the older-style variable, then the
    // launch option. A variable set to an empty string counts as unset.
    if (const char* v = std::getenv("TK_HIDDEN_KORVATH_VARIANT"); v && *v) text = v;
    else if (const char* h = std::getenv("TK_HIDDEN_KORVATH"); h && *h) text = h;
    else text = port::launchOptions().hiddenKorvath;
    const bool forced = !text.empty();
    if (forced) gHiddenForced.store(true);
    const auto& e = port::settings().enhancements;
    s32 variant = 0;
    // Text that names a release beats the settings, and the Japanese setting beats the European
    // one when both are on.
    if (auto r = parseReleaseName(text)) variant = *r;
    else if (e.hidden_korvath_jp != 0) variant = 2;
    else if (e.hidden_korvath_pal) variant = 1;
    // The fallback comes after every source, so a forced release is also replaced when its disc or
    // data is absent.
    if (!rulesReleaseSelectable(variant)) variant = running();

    const int run = running();
    std::string folder = hiddenKorvathOverlayFolder();
    const char* missing = "";
    const char* old = "";
    // This block affects just the log line, not the variant. The US game expects its manifest at
    // the overlay root and the European game under usa/, the same split as the overlay rows below.
    if (run != 2) {
        const std::string manifest = folder + (run == 0 ? "manifest.txt" : "usa/manifest.txt");
        if (folder.empty() || !fileExists(manifest)) {
            if (variant != run) missing = ": missing, run tools/hidden_korvath_data.py";
        } else if (!readOverlayManifest()) {
            old = "; old format without the lab menu choice, rebuild it";
        }
    }
    log("[hk] Hidden Korvath variant: %s on the %s game%s (overlay %s%s%s)", releaseName(variant), releaseName(run),
        forced ? ", forced" : "", folder.c_str(), missing, old);
    return variant;
}

s32 defaultHiddenVariant() {
    s32 d = gDefaultHidden.load();
    if (d >= 0) return d;
    const s32 chosen = chooseHiddenVariant();
    // Stores the choice only if the value is still -1, so a menu choice made meanwhile by
    // setDefaultHiddenVariant is kept. The reload then returns whichever value won.
    gDefaultHidden.compare_exchange_strong(d, chosen);
    return gDefaultHidden.load();
}

void setDefaultHiddenVariant(int release) {
    if (release < 0 || release > 2) return;
    // exchange returns the previous value, so picking the same variant again logs nothing.
    if (gDefaultHidden.exchange(release) != release) log("[hk] Hidden Korvath default variant -> %s", releaseName(release));
}

int hiddenRulesRelease() {
    // Must run before the forced test: the first call may enter chooseHiddenVariant, which is what
    // sets gHiddenForced.
    const s32 d = defaultHiddenVariant();
    if (gHiddenForced.load()) return d;
    const auto v = labHiddenVariant();
    if (!v) return d;
    return rulesReleaseSelectable(*v) ? *v : running();
}

int normalRulesRelease() {
    s32 n;
    bool forced;
    {
        std::lock_guard lock(gOnce.mu);
        if (!gOnce.normal) {
            const int run = running();
            s32 r = run;
            // The setting's numbers are not release ids: 2 selects Japanese (id 2) but 3 selects
            // European (id 1) and 1 selects US (id 0). Other values keep the running release.
            switch (port::settings().enhancements.korvath_version) {
            case 1: r = 0; break;
            case 2: r = 2; break;
            case 3: r = 1; break;
            default: break;
            }
            if (const char* v = std::getenv("TK_KORVATH_VARIANT"); v && *v) {
                if (auto p = parseReleaseName(v)) {
                    r = *p;
                    gOnce.normalForced = true;
                }
            }
            // Rules of a release without installed data cannot be played, so even a forced choice
            // falls back to the running one.
            if (!releaseDataInstalled(r)) r = run;
            if (r != run)
                log("[rules] korvath: %s rules on the %s game%s", releaseName(r), releaseName(run),
                    gOnce.normalForced ? " (forced)" : "");
            gOnce.normal = r;
        }
        n = *gOnce.normal;
        forced = gOnce.normalForced;
    }
    // Reached after the block above has released gOnce.mu, which labVariantChoiceAvailable locks
    // itself. Where the lab choice exists and nothing is forced, the lab flags decide on every
    // call and the cached setting is not used.
    if (forced || !labVariantChoiceAvailable()) return n;
    if (auto c = labChoice(); c && releaseDataInstalled(*c)) return *c;
    return running();
}

int activeRulesRelease() { return hiddenKorvathFlag() ? hiddenRulesRelease() : normalRulesRelease(); }

bool hiddenKorvathFlag() {
    // While a hook has replaced the word, guest memory holds the hook's value, so the answer comes
    // from the saved one.
    if (gMark.load()) return gSaved.load() != 0;
    return guestWord(kFlagWord) != 0;
}

// ---- Data overlays ----

std::string hiddenKorvathOverlayFolder() {
    std::lock_guard lock(gOnce.mu);
    // An empty result is cached as well, so a folder that appears later is not noticed.
    if (!gOnce.hkFolder) gOnce.hkFolder = folderString(setupOverlayFolders());
    return *gOnce.hkFolder;
}

std::string versionsOverlayDir() {
    std::lock_guard lock(gOnce.mu);
    if (!gOnce.versionsFolder) gOnce.versionsFolder = folderString(versionsOverlayFolder());
    return *gOnce.versionsFolder;
}

bool sameDiscPath(const char* a, const char* b) {
    if (!a || !b) return false;
    if (*a == '/') a++;
    if (*b == '/') b++;
    for (; *a && *b; a++, b++)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    // Equal only when both strings ended together; "map2" and "map2.szp" stop here with different
    // characters.
    return *a == *b;
}

namespace {

// secondQuestMap2Only limits a row to the second quest while the current map is 2.
// alwaysWithChoice serves the row in either quest and under every variant as long as the hidden
// variant choice is enabled.
struct SecondQuestOverlayRow {
    const char* discPath;
    const char* overlayFile;
    bool secondQuestMap2Only;
    bool alwaysWithChoice;
};

// Must keep as many rows as kUsRows: overlayPathFor binds one reference to either table, which
// needs both arrays to have the same type.
constexpr SecondQuestOverlayRow kEuropeanRows[] = {
    {"/Map/map2u.szp", "usa/Map/map2.szp", true, false},
    {"/Event/event08.szp", "usa/Event/event08.szp", false, true},
    {"/Event/event16.szp", "usa/Event/event16.szp", false, false},
    {"/Event/event73.szp", "usa/Event/event73.szp", false, false},
};
constexpr SecondQuestOverlayRow kUsRows[] = {
    {"/Map/map2.szp", "Map/map2u.szp", true, false},
    {"/Event/event08.szp", "Event/event08.szp", false, true},
    {"/Event/event16.szp", "Event/event16.szp", false, false},
    {"/Event/event73.szp", "Event/event73.szp", false, false},
};

// Paths as the disc names them, also used unchanged below a release's folder in the versions
// overlay.
constexpr const char* kReleaseFiles[] = {"/Map/map2.szp", "/Map/map4.szp", "/Ulbrand/map2/room_70.arc",
                                          "/Ulbrand/map2/room_08.arc", "/model/grakbody.szp"};

} // namespace

// Tries the lab script first, then another release's files, then the second-quest rows; the first
// match wins. It returns a path without checking that the file exists, which openOverlay finds out
// when it reads.
std::optional<std::string> overlayPathFor(const char* p) {
    if (!p) return std::nullopt;
    const int run = running();
    if (labVariantChoiceAvailable() && sameDiscPath(p, "/Event/event08.szp")) {
        const std::string v = versionsOverlayDir();
        if (!v.empty()) return v + "lab/" + port::gameIdName(run) + "/Event/event08.szp";
    }
    const int m = activeRulesRelease();
    const bool h = hiddenKorvathFlag();
    // The running release's own rules need no foreign files, and European second-quest rules are
    // left to the rows further down. Other rules take the release's files from the versions
    // overlay.
    if (!(m == run || (m == 1 && h)) && releaseDataInstalled(m)) {
        const std::string v = versionsOverlayDir();
        for (const char* c : kReleaseFiles) {
            const bool map2 = std::strcmp(c, "/Map/map2.szp") == 0;
            // In the second quest the European game asks for map2u.szp, so that request is the one
            // answered with the other release's map2.szp.
            const char* asked = map2 && run == 1 && h ? "/Map/map2u.szp" : c;
            if (!v.empty() && sameDiscPath(p, asked)) return v + port::gameIdName(m) + c;
        }
    }
    if (run == 2) return std::nullopt;
    const int hv = hiddenRulesRelease();
    // On the US game the rows serve European second-quest rules alone; on the European game they
    // serve both US and Japanese ones.
    const bool skipped = run == 0 ? (hv == 0 || hv == 2) : hv == 1;
    const auto& rows = run == 0 ? kUsRows : kEuropeanRows;
    for (const SecondQuestOverlayRow& row : rows) {
        if (!sameDiscPath(p, row.discPath)) continue;
        const std::string folder = hiddenKorvathOverlayFolder();
        if (folder.empty()) return std::nullopt;
        // Stands before the skipped test because the script that offers the choice has to be there
        // whichever variant is in force.
        if (row.alwaysWithChoice && hiddenVariantChoiceEnabled()) return folder + row.overlayFile;
        if (skipped) return std::nullopt;
        if (row.secondQuestMap2Only && !(h && guestWord(kMapNo) == 2)) return std::nullopt;
        return folder + row.overlayFile;
    }
    return std::nullopt;
}

namespace {

struct OverlayFile {
    std::string path;
    std::vector<u8> bytes;
    bool loaded = false;
};

std::mutex gFilesMu;
std::vector<OverlayFile> gFiles; // handle 0x40000000 + index; entries stay for the process
constexpr s32 kOverlayBase = 0x40000000;

const OverlayFile* fileOf(s32 h) {
    // Unsigned subtraction turns a handle into an index, so 0x40000002 is entry 2. The pointer is
    // good only while gFilesMu is held, since a later open may move the vector's elements.
    const u32 i = static_cast<u32>(h) - static_cast<u32>(kOverlayBase);
    return h >= kOverlayBase && i < gFiles.size() ? &gFiles[i] : nullptr;
}

s32 openOverlay(const char* discPath) {
    // Resolved before gFilesMu is taken. Since the table is keyed by overlay path, a repeated open
    // returns the same handle and the bytes already in memory, even if the file has changed.
    const auto mapped = overlayPathFor(discPath);
    if (!mapped) return -1;
    std::lock_guard lock(gFilesMu);
    for (size_t i = 0; i < gFiles.size(); i++)
        if (gFiles[i].path == *mapped) return kOverlayBase + static_cast<s32>(i);
    OverlayFile& f = gFiles.emplace_back();
    f.path = *mapped;
    // No file of the disc is larger than the disc.
    constexpr uint64_t kLargestDiscFile = 1459978240;
    std::string text;
    std::error_code ec;
    if (port::detail::readWholeFile(port::toLongPath(std::filesystem::path(f.path)), text, ec, kLargestDiscFile))
        f.bytes.assign(text.begin(), text.end());
    else if (ec == std::errc::no_such_file_or_directory)
        log("[hk] overlay file missing: %s (run tools/hidden_korvath_data.py)", f.path.c_str());
    else
        log("[hk] overlay file %s not read: %s", f.path.c_str(), ec.message().c_str());
    f.loaded = true;
    // An unread file and a file of zero length are treated alike. The failed entry is still the
    // last one because the lock has been held since it was added, so no other handle shifts.
    if (f.bytes.empty()) {
        gFiles.pop_back(); // looked for again at the next open
        return -1;
    }
    log("[hk] %s -> %s", discPath, f.path.c_str());
    return kOverlayBase + static_cast<s32>(gFiles.size() - 1);
}

bool ownsOverlay(s32 h) {
    std::lock_guard lock(gFilesMu);
    return fileOf(h) != nullptr;
}

u32 overlaySize(s32 h) {
    std::lock_guard lock(gFilesMu);
    const OverlayFile* f = fileOf(h);
    return f ? static_cast<u32>(f->bytes.size()) : 0;
}

s32 readOverlay(s32 h, void* dst, s32 length, s32 offset) {
    // Held through the copy so that another thread's open cannot move the entry meanwhile.
    std::lock_guard lock(gFilesMu);
    const OverlayFile* f = fileOf(h);
    if (!f) return -1;
    return readServedBytes(f->bytes.data(), f->bytes.size(), dst, length, offset);
}

// Runs during static initialisation; the variable exists just to trigger the call.
[[maybe_unused]] const bool gProviderInstalled = [] {
    installOverlayProvider();
    return true;
}();

} // namespace

void installOverlayProvider() {
    setHostFileProvider(ProviderKind::OverlayFiles, {&openOverlay, &ownsOverlay, &overlaySize, &readOverlay});
}

// ---- Second-quest flag and per-release constants ----

bool usaRulesOnEuropeanGame() { return isEuropean() && hiddenRulesRelease() != 1 && hiddenKorvathFlag(); }
bool europeanRulesOnUsGame() { return isUsa() && hiddenRulesRelease() == 1 && hiddenKorvathFlag(); }
// True on both the US and the European game, unlike the two tests above, which ask for rules
// foreign to the running game.
bool europeanHiddenRulesInForce() { return !isJapanese() && hiddenRulesRelease() == 1 && hiddenKorvathFlag(); }

namespace {

struct ConstantPatch {
    u32 address;
    float normal;
    float europeanHidden;
    const char* name;
};
// US addresses used without VA; syncConstants returns before reaching them on the other two games.
constexpr ConstantPatch kConstants[] = {
    {0x804DB278, 1.8f, 3.6f, "rocking horse scale"},
    {0x804DB2B0, 50.0f, 100.0f, "rocking horse (2) fn_8008907C argument"},
};

// What the previous frame left behind. lastKey starts at -1, which no real key equals, so the
// first frame logs its rules. appliedColumn tells whether the European values are the ones now in
// guest memory.
struct FrameState {
    bool lastFlag = false;
    s32 lastKey = -1;
    bool literalsVerified = false;
    bool constantsDisabled = false;
    bool appliedColumn = false;
};
FrameState gFrame;

int gForce = -1; // TK_HK_FORCE, read once

bool forceOn() {
    // -1 stands for not read yet, and any value beginning with 1 turns the force on.
    if (gForce < 0) {
        const char* v = env::get("TK_HK_FORCE");
        gForce = v && v[0] == '1' ? 1 : 0;
    }
    return gForce == 1;
}

} // namespace

void syncConstants() {
    const bool flag = hiddenKorvathFlag();
    const int active = activeRulesRelease();
    const ReleaseRules r = rulesFor(active, flag);
    static const u32 aRank = VA(kARankMoney);
    if (aRank) {
        const u32 w = rd32(aRank);
        // Replaces the amount only when one of the two known values is there, so unexpected memory
        // content is left alone.
        if (w != r.aRankMoney && (w == 150000000u || w == 100000000u)) {
            wr32(aRank, r.aRankMoney);
            log("[rules] A rank needs %u G", r.aRankMoney);
        }
    }
    const bool us = isUsa(), jp = isJapanese();
    // The switches cover distances foreign to the running game. On the US game European normal
    // rules ask for 20, which turns 62 on and 61 and 63 off; at 15, its own distance, all three
    // are off. The distances come straight from rulesFor, so exact comparison works.
    setPatch(61, us && r.bibwickDistance == 10.0f);
    setPatch(62, (us || jp) && r.bibwickDistance == 20.0f);
    setPatch(63, jp && r.bibwickDistance == 15.0f);
    if (jp) return;
    if (isEuropean()) {
        const u32 a = kPalDarkening; // the European game's own address
        const float v = hiddenRulesRelease() == 1 ? 0.2f : 1.0f;
        const float now = rdf(a);
        // Writes only over 1.0 or 0.2, the two values this step itself uses, and only on a change.
        if (now != v && (now == 1.0f || now == 0.2f)) wrf(a, v);
        return;
    }
    // Checked once, before the first write. One mismatch disables the whole table, because the
    // addresses then cannot be relied on.
    if (!gFrame.literalsVerified) {
        gFrame.literalsVerified = true;
        for (const ConstantPatch& p : kConstants) {
            if (rdf(p.address) != p.normal) {
                log("[hk] unexpected literal at %08X (%s); constant patches disabled", p.address, p.name);
                gFrame.constantsDisabled = true;
            }
        }
    }
    if (gFrame.constantsDisabled) return;
    const bool c = europeanRulesOnUsGame();
    // Writes on a change of rules alone, not on each frame.
    if (c == gFrame.appliedColumn) return;
    for (const ConstantPatch& p : kConstants) wrf(p.address, c ? p.europeanHidden : p.normal);
    gFrame.appliedColumn = c;
}

void hiddenFlagFrame() {
    const u32 flagWord = VA(kFlagWord);
    // Tested at each frame end, so a flag that the game clears is set again.
    if (forceOn() && flagWord && !hiddenKorvathFlag()) {
        log("[hk] TK_HK_FORCE: setting the hidden-korvath flag");
        wr32(flagWord, 1);
        const s32 d = defaultHiddenVariant();
        if (hiddenVariantChoiceEnabled()) setGuestFlagBit(8, d == 1);
        if (labVariantChoiceAvailable()) {
            // Flags 60 and 76 are set only for a variant other than the running release. On the US
            // game a European default sets both, which labChoice reads as 1. On the European game
            // both stay clear and flag 8 gives the same answer.
            const bool e = d != running();
            setGuestFlagBit(60, (d == 0 || d == 1) && e);
            setGuestFlagBit(76, (d == 1 || d == 2) && e);
        }
    }
    const bool flag = hiddenKorvathFlag();
    if (flag != gFrame.lastFlag) {
        gFrame.lastFlag = flag;
        const char* how = gHiddenForced.load() ? ", forced" : labHiddenVariant() ? ", chosen in the lab" : "";
        log("[hk] hidden-korvath flag %s (%s variant%s)", flag ? "set" : "cleared", releaseName(hiddenRulesRelease()), how);
    }
    const int active = activeRulesRelease();
    // One number for release and quest, so a change of either is logged: European rules give 2 in
    // the normal quest and 3 in the second.
    const s32 key = active * 2 + (flag ? 1 : 0);
    if (key != gFrame.lastKey) {
        gFrame.lastKey = key;
        const ReleaseRules r = rulesFor(active, flag);
        log("[rules] %s %s rules on the %s game: heart threshold %d, damage x%d, A rank %u, Bibwick %.0f, Grakon bombs %s",
            flag ? "Hidden Korvath" : "Korvath", releaseName(active), releaseName(running()), r.heartThreshold,
            r.doubleDamage ? 2 : 1, r.aRankMoney, static_cast<double>(r.bibwickDistance),
            r.grakonFastBombs ? "90" : "retail");
    }
    syncConstants();
    mirrorFrame();
}

namespace {
[[maybe_unused]] const bool kHiddenFlagStepInstalled = [] {
    installHiddenFlagStep(&hiddenFlagFrame);
    return true;
}();
} // namespace

// ---- Scoped flag overrides ----

void runWithFlagHidden(Ctx& c, const char* symbol) {
    const u32 a = VA(kFlagWord);
    if (!a || gMark.load() || !usaRulesOnEuropeanGame()) {
        callOriginal(c, symbol);
        return;
    }
    gSaved.store(static_cast<s32>(rd32(a)));
    wr32(a, 0);
    gMark.store(true);
    OnExit back([a] {
        // Restores only if the word is still 0; a value the game wrote during the call is kept
        // instead.
        if (!gMark.load()) return;
        if (rd32(a) == 0) wr32(a, static_cast<u32>(gSaved.load()));
        gMark.store(false);
    });
    callOriginal(c, symbol);
}

void runWithRealFlag(Ctx& c, const char* symbol) {
    const u32 a = VA(kFlagWord);
    if (!a || !gMark.load()) {
        callOriginal(c, symbol);
        return;
    }
    // Undoes the hiding for one call inside a hiding hook. Clearing the mark makes
    // hiddenKorvathFlag read the word itself again.
    wr32(a, static_cast<u32>(gSaved.load()));
    gMark.store(false);
    OnExit again([a] {
        // Takes the word as the call left it, so a change made by the game reaches the outer
        // hook's restore.
        gSaved.store(static_cast<s32>(rd32(a)));
        wr32(a, 0);
        gMark.store(true);
    });
    callOriginal(c, symbol);
}

void runWithFlagValue(Ctx& c, const char* symbol, u32 v) {
    const u32 a = VA(kFlagWord);
    // Without an address the word counts as already equal, so the original runs and no memory is
    // touched. This variant leaves the mark alone: outside a hiding hook, hiddenKorvathFlag sees
    // the given value.
    const u32 w = a ? rd32(a) : v;
    if (w == v) {
        callOriginal(c, symbol);
        return;
    }
    wr32(a, v);
    OnExit back([a, v, w] {
        // Puts the old value back only if the game has not written another one meanwhile.
        if (rd32(a) == v) wr32(a, w);
    });
    callOriginal(c, symbol);
}

void runWithFlagMirror(Ctx& c, const char* symbol) {
    const u32 a = VA(kFlagWord);
    const u32 v = mirrorNeeded() ? 1 : 0;
    const u32 w = a ? rd32(a) : v;
    if (w == v) {
        callOriginal(c, symbol);
        return;
    }
    // gSaved already holds the real value here, so the nested case swaps and restores the word
    // alone and leaves the mark to the outer hook.
    if (gMark.load()) {
        runWithFlagValue(c, symbol, v);
        return;
    }
    gSaved.store(static_cast<s32>(w));
    // Marked before the word changes, so that other threads asking hiddenKorvathFlag keep getting
    // the real state.
    gMark.store(true);
    wr32(a, v);
    OnExit back([a, v] {
        if (gMark.load() && rd32(a) == v) wr32(a, static_cast<u32>(gSaved.load()));
        gMark.store(false);
    });
    callOriginal(c, symbol);
}

namespace testing {
void resetHiddenKorvath() {
    {
        std::lock_guard lock(gOnce.mu);
        gOnce.labAvailable.reset();
        gOnce.hkFolder.reset();
        gOnce.versionsFolder.reset();
        gOnce.normal.reset();
        gOnce.normalForced = false;
    }
    gDefaultHidden.store(-1);
    gHiddenForced.store(false);
    gMark.store(false);
    gSaved.store(0);
    // Also makes the next syncConstants on the US game check the literals again.
    gFrame = FrameState{};
    gForce = -1;
    std::lock_guard lock(gFilesMu);
    // Handles given out earlier become invalid, as they are indexes into this table.
    gFiles.clear();
    resetOverlayChecks();
}
} // namespace testing

} // namespace recomp
