// The appearance settings in force and their environment overlay.
#include "recomp/patches/tamro_looks.h"

#include "port/settings/settings.h"
#include "recomp/patches/patch_env.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace recomp {

namespace {

// One overridden field: whether it is set and its value, each read and written whole.
template <class T> class Overlaid {
public:
    // The value goes in before the flag, so a reader that sees the flag set also sees the new
    // value. In the other order it could pick up the previous one, or zero.
    void put(T v) {
        value_.store(v);
        set_.store(true);
    }
    // Only the flag drops; the old value stays behind, unread until the next put.
    void clear() { set_.store(false); }
    T orElse(T stored) const { return set_.load() ? value_.load() : stored; }

private:
    std::atomic<bool> set_{false};
    std::atomic<T> value_{};
};

// Each field has its own flag, so one setting can be overridden while its neighbours still follow
// the settings record.
struct Overlay {
    Overlaid<float> headScale, bodyScale, wobbleStrength;
    Overlaid<bool> wobble, paper;
    Overlaid<bool> partOn[kOutfitParts];
    Overlaid<u32> colour[kOutfitParts];
};
Overlay gOverlay;
std::mutex gInitMu;
std::atomic<bool> gInitDone{false};

port::SillyTamroSettings& st() { return port::settings().silly_tamro; }

// Returns the record's own field, so assigning to the result changes the setting. The table must
// follow the order of OutfitPart, and the index is not checked here: callers pass 0 to
// kOutfitParts - 1.
port::Relaxed<bool>& storedOn(int part) {
    port::SillyTamroSettings& s = st();
    port::Relaxed<bool>* on[] = {&s.hat_color_on, &s.shirt_color_on, &s.overalls_color_on, &s.shoes_color_on,
                                 &s.draftmaw_color_on};
    return *on[part];
}
port::Relaxed<uint32_t>& storedColour(int part) {
    port::SillyTamroSettings& s = st();
    port::Relaxed<uint32_t>* c[] = {&s.hat_color, &s.shirt_color, &s.overalls_color, &s.shoes_color, &s.draftmaw_color};
    return *c[part];
}

// The finite test comes first because clamping a NaN would return the NaN. Examples: 0.1 gives
// 0.25, 5 gives 3, infinity gives 1.
float clampScale(float v) { return std::isfinite(v) ? std::clamp(v, 0.25f, 3.0f) : 1.0f; }

// A decimal number at the start of the text, or 0.
float leadingNumber(const char* v) {
    // Trailing text is ignored, so "1.5x" gives 1.5. An overflowing number such as "1e99" comes
    // back as infinity and becomes 0.
    const float f = std::strtof(v, nullptr);
    return std::isfinite(f) ? f : 0.0f;
}

// A variable set to nothing counts the same as one that is not set.
bool nonEmpty(const char* v) { return v && *v; }

bool startsWithNoCase(const char* name, const char* prefix) {
    for (; *prefix; ++name, ++prefix) {
        // A name that ends before the prefix does not match. The casts keep negative char values
        // away from tolower, which is undefined for them.
        if (!*name || std::tolower(static_cast<unsigned char>(*name)) != std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    }
    return true;
}

// Covers the four clothing parts, indices 0 to 3; the Draftmaw is left alone. "Classic" forces the
// switches off but puts no colours, so the stored ones still show through.
void overlayPreset(const OutfitPreset& p) {
    for (int i = 0; i < 4; i++) {
        gOverlay.partOn[i].put(p.clothesOn);
        if (p.clothesOn) gOverlay.colour[i].put(p.colour[i]);
    }
}

// Order matters: the outfit comes before the single colours, so TK_OUTFIT=Dorvo with
// TK_HAT_COLOR=202020 gives Dorvo's clothes with a dark cap.
void readEnvironment() {
    if (const char* v = env::get("TK_HEAD_SCALE"); nonEmpty(v)) gOverlay.headScale.put(clampScale(leadingNumber(v)));
    if (const char* v = env::get("TK_BODY_SCALE"); nonEmpty(v)) gOverlay.bodyScale.put(clampScale(leadingNumber(v)));
    if (const char* v = env::get("TK_WOBBLE"); nonEmpty(v)) {
        const float w = leadingNumber(v);
        // One variable carries both switch and strength: "0" forces the wobble off and leaves the
        // strength to the settings, "2" turns it on at 2, and "0.1" turns it on at the lower limit
        // of 0.25.
        gOverlay.wobble.put(w > 0);
        if (w > 0) gOverlay.wobbleStrength.put(clampScale(w));
    }
    // Only the first character counts: "0" is off, "1" or "yes" is on.
    if (const char* v = env::get("TK_PAPER"); nonEmpty(v)) gOverlay.paper.put(v[0] != '0');
    if (const char* v = env::get("TK_OUTFIT"); nonEmpty(v)) {
        // The text may be a shortened name, in either case. There is no break, so the last match
        // wins: "f" applies Fexel and then Fire Tamro over it.
        for (const OutfitPreset& p : kOutfitPresets)
            if (startsWithNoCase(p.name, v)) overlayPreset(p);
    }
    // Must stay in the order of OutfitPart, as the position selects the overlay entry.
    const char* names[] = {"TK_HAT_COLOR", "TK_SHIRT_COLOR", "TK_OVERALLS_COLOR", "TK_SHOES_COLOR", "TK_DRAFTMAW_COLOR"};
    for (int part = 0; part < kOutfitParts; part++) {
        const char* v = env::get(names[part]);
        if (!nonEmpty(v)) continue;
        const char* d = (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) ? v + 2 : v;
        u32 n = 0;
        int digits = 0;
        for (; std::isxdigit(static_cast<unsigned char>(*d)); ++d, ++digits) {
            const int c = std::tolower(static_cast<unsigned char>(*d));
            // Each digit shifts the earlier ones up by four bits: "1A" gives 1, then 16 + 10 = 26.
            n = n << 4 | static_cast<u32>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        // Text with no leading hex digit, such as "#FF0000", is ignored and leaves any preset
        // colour in place.
        if (digits == 0) continue;
        // Keeps the last six digits of a longer number. Short forms are not expanded: "F00" is
        // 0x000F00, a dark green.
        gOverlay.colour[part].put(n & 0xFFFFFF);
        // Naming a colour also switches its part on, even after TK_OUTFIT=Classic.
        gOverlay.partOn[part].put(true);
    }
}

void ensureEnvironment() {
    // The fast path once the variables are read. The acquire pairs with the release below, so a
    // thread that sees the flag also sees the filled overlay.
    if (gInitDone.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(gInitMu);
    // Another thread may have done the reading while this one waited for the lock.
    if (gInitDone.load(std::memory_order_relaxed)) return;
    readEnvironment();
    gInitDone.store(true, std::memory_order_release);
}

} // namespace

TamroLooks tamroLooks() {
    ensureEnvironment();
    const port::SillyTamroSettings& s = st();
    TamroLooks l;
    // Clamped after the choice, so an out-of-range value in the settings record is held to the
    // limits too.
    l.headScale = clampScale(gOverlay.headScale.orElse(s.head_scale));
    l.bodyScale = clampScale(gOverlay.bodyScale.orElse(s.body_scale));
    l.wobble = gOverlay.wobble.orElse(s.wobble);
    l.wobbleStrength = clampScale(gOverlay.wobbleStrength.orElse(s.wobble_strength));
    l.paper = gOverlay.paper.orElse(s.paper);
    for (int i = 0; i < kOutfitParts; i++) {
        l.partOn[i] = gOverlay.partOn[i].orElse(storedOn(i));
        l.colour[i] = gOverlay.colour[i].orElse(storedColour(i)) & 0xFFFFFF;
    }
    return l;
}

bool jointOptionsActive() {
    // Asked for every skinned model drawn: only the four fields it needs.
    ensureEnvironment();
    const port::SillyTamroSettings& s = st();
    return clampScale(gOverlay.headScale.orElse(s.head_scale)) != 1.0f ||
           clampScale(gOverlay.bodyScale.orElse(s.body_scale)) != 1.0f || gOverlay.wobble.orElse(s.wobble) ||
           gOverlay.paper.orElse(s.paper);
}

bool outfitColoursActive() {
    const TamroLooks l = tamroLooks();
    return std::any_of(std::begin(l.partOn), std::end(l.partOn), [](bool on) { return on; });
}

void setHeadScale(float v) {
    // The record is written before the override is dropped; the other way round, a reader in
    // between would briefly get the old stored value. The value is stored unclamped, since readers
    // clamp it.
    st().head_scale = v;
    gOverlay.headScale.clear();
}
void setBodyScale(float v) {
    st().body_scale = v;
    gOverlay.bodyScale.clear();
}
void setWobble(bool on) {
    st().wobble = on;
    gOverlay.wobble.clear();
}
void setWobbleStrength(float v) {
    st().wobble_strength = v;
    gOverlay.wobbleStrength.clear();
}
void setPaper(bool on) {
    st().paper = on;
    gOverlay.paper.clear();
}
void setPartOn(int part, bool on) {
    // The check protects the table lookup in storedOn, which has none.
    if (part < 0 || part >= kOutfitParts) return;
    storedOn(part) = on;
    gOverlay.partOn[part].clear();
}
void setPartColour(int part, u32 rgb) {
    if (part < 0 || part >= kOutfitParts) return;
    // Changes the colour only; whether the part is recoloured stays with its switch.
    storedColour(part) = rgb & 0xFFFFFF;
    gOverlay.colour[part].clear();
}

void applyOutfitPreset(const OutfitPreset& p) {
    for (int i = 0; i < 4; i++) {
        // Going through the setters also drops the overrides of the fields written, so a preset
        // picked in the menu wins over TK_OUTFIT.
        setPartOn(i, p.clothesOn);
        if (p.clothesOn) setPartColour(i, p.colour[i]);
    }
}

namespace testing {
void resetTamroLooks() {
    // Held so that the clearing cannot overlap a first reading of the environment in another
    // thread.
    std::lock_guard<std::mutex> g(gInitMu);
    gOverlay.headScale.clear();
    gOverlay.bodyScale.clear();
    gOverlay.wobbleStrength.clear();
    gOverlay.wobble.clear();
    gOverlay.paper.clear();
    for (int i = 0; i < kOutfitParts; i++) {
        gOverlay.partOn[i].clear();
        gOverlay.colour[i].clear();
    }
    gInitDone.store(false);
}
} // namespace testing

} // namespace recomp
