// The rules of the three releases in the normal and the second quest, the second quest's data
// overlays served to the disc layer, and the second-quest flag word kept in line with the rules at
// every frame end, with the scoped flag overrides that hooks run the game's own code under.
#pragma once

#include "recomp/ctx.h"

#include <optional>
#include <string>

namespace recomp {

// ---- Rules releases (0 US, 1 European, 2 Japanese) ----

struct ReleaseRules {
    s32 heartThreshold = 0;
    bool doubleDamage = false;
    u32 aRankMoney = 0;
    float bibwickDistance = 0.0f;
    bool grakonFastBombs = false;
};
ReleaseRules rulesFor(s32 release, bool hidden);

// "USA", "PAL", "Japan" (any other id "USA").
const char* releaseName(int release);
// "usa"/"us", "europe"/"pal"/"eur", "jp"/"jpn"/"japan", any letter case.
std::optional<s32> parseReleaseName(const std::string& text);

// Game event flag n (bit n mod 8 of the byte at 0x803D2D40 + 0x659 + n / 8).
bool guestFlagBit(u32 n);
void setGuestFlagBit(u32 n, bool on);

bool rulesReleaseSelectable(int release);
// At least two discs and the versions overlay's lab script for the running release (once).
bool labVariantChoiceAvailable();
// The lab choice, or the Hidden Korvath overlay's lab line while both availability codes are 0.
bool hiddenVariantChoiceEnabled();
// Flags 60 and 76 decoded, while the lab choice is available.
std::optional<s32> labChoice();
std::optional<s32> labHiddenVariant();
s32 defaultHiddenVariant();
// The menu's choice of the hidden variant; ids other than 0..2 change nothing.
void setDefaultHiddenVariant(int release);
s32 chooseHiddenVariant();
int hiddenRulesRelease();
int normalRulesRelease();
int activeRulesRelease();
// The second quest: the saved real value while a hook hides the flag word, else the word.
bool hiddenKorvathFlag();

// ---- Data overlays ----

// Both folders with "/" separators and one "/" at the end, fixed at first use.
std::string hiddenKorvathOverlayFolder();
std::string versionsOverlayDir();
// One leading "/" ignored on each side, ASCII letters without case.
bool sameDiscPath(const char* a, const char* b);
// The overlay file that replaces a disc path under the rules in force, if any.
std::optional<std::string> overlayPathFor(const char* discPath);
// Installs the overlay as the last host file provider (done at start-up).
void installOverlayProvider();

// ---- Second-quest flag ----

bool usaRulesOnEuropeanGame();
bool europeanRulesOnUsGame();
bool europeanHiddenRulesInForce();
// The frame-end step: TK_HK_FORCE, the flag and rules logs, the constants, the mirror step.
void hiddenFlagFrame();
void syncConstants();
// The hooked function's own body with the flag word hidden (only while US rules play on the
// European game), real, a given value, or the mirror state.
void runWithFlagHidden(Ctx& c, const char* symbol);
void runWithRealFlag(Ctx& c, const char* symbol);
void runWithFlagValue(Ctx& c, const char* symbol, u32 value);
void runWithFlagMirror(Ctx& c, const char* symbol);

// Log-once helper of the hooks: true the first time for that flag.
inline bool firstTime(bool& done) {
    if (done) return false;
    done = true;
    return true;
}

namespace testing {
// Forgets every once-only answer, the default variant, the overlay table and the per-frame state.
void resetHiddenKorvath();
} // namespace testing

} // namespace recomp
