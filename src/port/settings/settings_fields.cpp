// The settings record, its field table with text codecs, and the clamp rules.
#include "port/settings/settings.h"
#include "port/settings/settings_internal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace port {

namespace detail {

namespace {

// The test covers the same six characters as the C library's isspace in the "C" locale. It does
// not depend on the current locale, and a char with a negative value can be passed without a cast.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Returns 0 to 15 for a hexadecimal digit of either case and -1 for everything else, so callers
// use ">= 0" as the test for "is a digit", which also ends the digit loop in parseRgb.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Leading white space, an optional sign and decimal digits, as a 64-bit value saturated at its ends.
bool scanInteger(const std::string& text, int64_t& out) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t start = i;
    // The value is gathered without its sign and negated at the end. The saturated value is
    // INT64_MAX, whose negation still fits, so the negation cannot overflow; the lowest result is
    // therefore -INT64_MAX, not INT64_MIN.
    int64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        // The limit leaves room for one more digit of up to 9, so value * 10 + digit cannot
        // overflow. Once the limit is passed, value stops growing and every further digit lands in
        // this branch too: twenty nines are all consumed and give INT64_MAX, which parseInt then
        // refuses and parseEnum turns into INT32_MAX.
        if (value > (INT64_MAX - 9) / 10)
            saturated = true;
        else
            value = value * 10 + (text[i] - '0');
    }
    // Without a single digit ("", "-", "abc") the scan fails and out is not touched. Text after
    // the digits does not matter: "60fps" gives 60 and "1.9" gives 1.
    if (i == start)
        return false;
    if (saturated)
        value = INT64_MAX;
    out = negative ? -value : value;
    return true;
}

} // namespace

// A number that does not fit 32 bits is refused, not cut to the nearest end as in parseEnum. Since
// out is written only on success, a caller can keep the old value of a field when the text is bad.
// The order of the tests matters: v has no value until scanInteger has returned true.
bool parseInt(const std::string& text, int32_t& out) {
    int64_t v;
    if (!scanInteger(text, v) || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = int32_t(v);
    return true;
}

// Copies the usable part of the text into a cleaned string and converts that, because
// std::from_chars accepts neither leading white space nor a leading plus sign. "  +1.5x" is
// converted as "1.5". The decimal separator is a point whatever the locale, which matches what
// formatFloat writes. On failure out is left alone.
bool parseFloat(const std::string& text, float& out) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    std::string number;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-')
            number += '-';
        ++i;
    }
    // Digits on both sides of the point are counted together, so ".5" and "5." are numbers while
    // "." and "-" are refused.
    size_t digits = 0;
    for (; i < text.size() && isDigit(text[i]); ++i, ++digits)
        number += text[i];
    if (i < text.size() && text[i] == '.') {
        number += text[i++];
        for (; i < text.size() && isDigit(text[i]); ++i, ++digits)
            number += text[i];
    }
    if (digits == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // The exponent is read with its own index and joined to the number only when at least one
        // digit follows the "e". "2e+3" gives 2000, while "1.5e" and "1.5e+" are read as 1.5 with
        // the rest ignored.
        size_t j = i + 1;
        std::string exponent = "e";
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            exponent += text[j++];
        size_t expStart = j;
        for (; j < text.size() && isDigit(text[j]); ++j)
            exponent += text[j];
        if (j > expStart)
            number += exponent;
    }
    float v = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // Values too large for a float would become infinite: they are refused like "inf".
    if (ec != std::errc() || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// The comparison is exact: "TRUE", " true", "yes" and an empty text are all false. There is no
// failure result, so a Bool field set from unknown text becomes false and does not keep its value.
bool parseFlag(const std::string& text) { return text == "1" || text == "true"; }

// Text without a number gives 0 and no error. As 0 lies inside each Choice rule of the table, the
// clamp pass leaves it there: a word given for video.aspect stores 0, not that rule's fallback of
// 1.
int32_t parseEnum(const std::string& text) {
    int64_t v;
    if (!scanInteger(text, v))
        return 0;
    // Out-of-range numbers become out-of-range enumeration values, which the clamp pass replaces.
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// Reads hexadecimal digits with an optional sign and an optional "0x" prefix and keeps the low 24
// bits. "FF8000" and "0xff8000" give the same colour, and text after the last hexadecimal digit is
// ignored. When there is no digit at all, out is left as it was.
bool parseRgb(const std::string& text, uint32_t& out) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // The prefix is skipped only when a hexadecimal digit follows it. For "0x" alone or "0xg" the
    // loop below starts at the 0 and stops at the x, so the result is 0 and not a failure.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && i + 2 < text.size() &&
        hexValue(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    bool any = false, saturated = false;
    for (; i < text.size() && hexValue(text[i]) >= 0; ++i) {
        any = true;
        // Above this limit the top four bits are in use and the shift would push them out. Leading
        // zeros do not count towards it. After sixteen F digits a seventeenth saturates the value,
        // and the mask at the end then gives FFFFFF.
        if (value > (UINT64_MAX >> 4))
            saturated = true;
        else
            value = (value << 4) | uint64_t(hexValue(text[i]));
    }
    if (!any)
        return false;
    if (saturated)
        value = UINT64_MAX;
    // Unsigned subtraction wraps around, which is well defined: "-1" ends as FFFFFF and "-FF" as
    // FFFF01 once the mask below is applied.
    if (negative)
        value = uint64_t(0) - value;
    // Higher digits are dropped, not refused: "FF112233" gives 112233. The result therefore fits
    // the six digits formatRgb writes, and colour fields need no clamp rule.
    out = uint32_t(value) & 0xFFFFFFu;
    return true;
}

// Writes at most six significant digits in the manner of "%g", so the float nearest to 0.1 appears
// as "0.1" and not with its binary rounding tail. The price is that a value with more digits
// changes slightly over a save and a load: 0.1234567 is written as 0.123457.
std::string formatFloat(float v) {
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    // std::to_chars puts no terminating zero in the buffer, so the string has to be built from the
    // range that ends at ptr.
    return ec == std::errc() ? std::string(buf, ptr) : std::string("0");
}

std::string formatRgb(uint32_t v) {
    static const char* digits = "0123456789ABCDEF";
    std::string out(6, '0');
    v &= 0xFFFFFFu;
    // The lowest four bits belong to the last character, so the string is filled from its end.
    // There are always six digits, with leading zeros kept: 0x00FF80 becomes "00FF80", which
    // parseRgb reads back unchanged.
    for (int i = 5; i >= 0; --i, v >>= 4)
        out[size_t(i)] = digits[v & 0xF];
    return out;
}


// [SECTION] The field table, in file order.

namespace {

// Numbers of all field types pass through the table as double, which represents every 32-bit
// integer and every float exactly. Reading a field this way loses nothing.
template <class T> double numberOf(const Relaxed<T>& field) {
    if constexpr (std::is_enum_v<T>)
        return double(static_cast<std::underlying_type_t<T>>(field.load()));
    else
        return double(field.load());
}
// The string overloads of numberOf and setNumber do nothing useful on purpose of a value: they let
// the table macro build the same three functions for a text member. The text itself is reached
// through textOf.
double numberOf(const std::string&) { return 0; }

// The double is converted to the field's own type: for a bool any nonzero value is true, and for
// an integer a fraction is cut off. No limits are applied here; clampField does that afterwards.
template <class T> void setNumber(Relaxed<T>& field, double v) {
    if constexpr (std::is_enum_v<T>)
        field.store(static_cast<T>(static_cast<std::underlying_type_t<T>>(v)));
    else
        field.store(static_cast<T>(v));
}
void setNumber(std::string&, double) {}

// Numeric members give a null pointer. buildSettingsFields dereferences the result for
// FieldType::Str without a test, so a table row of type Str must name a std::string member.
template <class T> std::string* textOf(Relaxed<T>&) { return nullptr; }
std::string* textOf(std::string& text) { return &text; }

// sec serves both as the section name in the file and as the member of Settings. The key is
// separate from the member, so that "candles" can stand for kind_on[kCandles]. The initialiser is
// positional and must follow the member order of FieldDesc. A rule written with braces needs its
// own parentheses in the table, since the preprocessor would split it at its commas.
#define TK_FIELD_AT(sec, key, member, type, rule)                                                            \
    {#sec, #key, FieldType::type, [](const Settings& s) { return numberOf(s.sec.member); },                   \
     [](Settings& s, double v) { setNumber(s.sec.member, v); }, [](Settings& s) { return textOf(s.sec.member); }, \
     rule}
// The arguments are macro-expanded here before TK_FIELD_AT turns them into strings. A macro
// visible at this point with the name of a section or key would therefore change the text of the
// key as well as the member name.
#define TK_FIELD(sec, key, type, rule) TK_FIELD_AT(sec, key, key, type, rule)

constexpr ClampRule none() { return {ClampKind::None, 0, 0, 0}; }
constexpr ClampRule range(double lo, double hi) { return {ClampKind::Range, lo, hi, 0}; }
// Valid values are 0 to count - 1, and anything else is replaced by the fallback, not moved to the
// nearest end. choice(6, 1) accepts 0 to 5 and turns 6 or -1 into 1.
constexpr ClampRule choice(int count, int fallback) { return {ClampKind::Choice, 0, double(count - 1), fallback}; }

// writeSettings follows this order and starts a new header whenever the section changes, so rows
// of one section must stay together or its header is written twice. Section and key are the names
// found in players' files: after a rename, an old line no longer matches its field and the value
// is lost to it. The Field closures keep pointers to these rows, which live as long as the
// program.
const FieldDesc kFields[] = {
    TK_FIELD(interface, menu_scale, Int, (ClampRule{ClampKind::MenuScale, 75, 300, 0})),
    TK_FIELD(interface, start_hint, Bool, none()),
    TK_FIELD(video, target_fps, Int, range(30, 320)),
    TK_FIELD(video, unlimited_fps, Bool, none()),
    TK_FIELD(video, match_display_refresh, Bool, none()),
    TK_FIELD(video, aspect, Enum, choice(6, 1)),
    TK_FIELD(video, resolution_scale, Int, range(0, 8)),
    TK_FIELD(video, fov_scale, Float, range(0.75, 1.5)),
    TK_FIELD(video, fullscreen, Bool, none()),
    TK_FIELD(video, vsync, Bool, none()),
    TK_FIELD(video, msaa, Int, (ClampRule{ClampKind::Msaa, 1, 8, 0})),
    TK_FIELD(video, hud_keep_4x3, Bool, none()),
    TK_FIELD(video, pal60, Bool, none()),
    // Any value other than 0 and 1 means off: the menu's "Off" keeps that meaning.
    TK_FIELD(video, vrr, Int, choice(3, 2)),
    TK_FIELD(rendering, integer_tev, Bool, none()),
    TK_FIELD(rendering, efb_color_depth, Bool, none()),
    TK_FIELD(rendering, efb_blend_6bit, Bool, none()),
    TK_FIELD(rendering, smooth_banding, Bool, none()),
    TK_FIELD(rendering, early_z_alpha_depth, Bool, none()),
    TK_FIELD(rendering, display_copy_filter, Bool, none()),
    TK_FIELD(rendering, texture_copy_filter, Bool, none()),
    TK_FIELD(rendering, efb_copy_to_ram, Bool, none()),
    TK_FIELD(rendering, vertex_snapshot, Bool, none()),
    TK_FIELD(rendering, gpu_keep_warm, Bool, none()),
    TK_FIELD(rendering, shadow_render_resolution, Bool, none()),
    TK_FIELD(rendering, shadow_widescreen, Bool, none()),
    TK_FIELD(rendering, shadow_any_distance, Bool, none()),
    TK_FIELD(ghost_lights, enabled, Bool, none()),
    TK_FIELD(ghost_lights, intensity, Float, range(0, 4)),
    TK_FIELD(ghost_lights, radius_scale, Float, range(0.25, 3)),
    TK_FIELD(ghost_lights, dramatic, Bool, none()),
    TK_FIELD(ghost_lights, max_lights_64, Int, range(1, 64)),
    TK_FIELD(ghost_lights, shadows, Bool, none()),
    TK_FIELD(world_lights, enabled, Bool, none()),
    TK_FIELD_AT(world_lights, intensity, kind_intensity[kWorldLightKinds], Float, range(0, 3)),
    TK_FIELD(world_lights, flicker, Bool, none()),
    TK_FIELD(world_lights, merge_nearby, Bool, none()),
    TK_FIELD_AT(world_lights, candles, kind_on[kCandles], Bool, none()),
    TK_FIELD_AT(world_lights, candles_intensity, kind_intensity[kCandles], Float, range(0, 3)),
    TK_FIELD_AT(world_lights, fires, kind_on[kFires], Bool, none()),
    TK_FIELD_AT(world_lights, fires_intensity, kind_intensity[kFires], Float, range(0, 3)),
    TK_FIELD_AT(world_lights, lamps, kind_on[kLamps], Bool, none()),
    TK_FIELD_AT(world_lights, lamps_intensity, kind_intensity[kLamps], Float, range(0, 3)),
    TK_FIELD_AT(world_lights, sprays, kind_on[kSprays], Bool, none()),
    TK_FIELD_AT(world_lights, sprays_intensity, kind_intensity[kSprays], Float, range(0, 3)),
    TK_FIELD_AT(world_lights, fire_effects, kind_on[kFireEffects], Bool, none()),
    TK_FIELD_AT(world_lights, fire_effects_intensity, kind_intensity[kFireEffects], Float, range(0, 3)),
    TK_FIELD_AT(world_lights, lightning, kind_on[kLightning], Bool, none()),
    TK_FIELD_AT(world_lights, lightning_intensity, kind_intensity[kLightning], Float, range(0, 3)),
    TK_FIELD_AT(world_lights, sparkles, kind_on[kSparkles], Bool, none()),
    TK_FIELD_AT(world_lights, sparkles_intensity, kind_intensity[kSparkles], Float, range(0, 3)),
    TK_FIELD(enhanced_lighting, enabled, Bool, none()),
    TK_FIELD(enhanced_lighting, preset, Enum, choice(5, 2)),
    TK_FIELD(enhanced_lighting, per_pixel_lighting, Bool, none()),
    TK_FIELD(enhanced_lighting, flashlight_quality, Bool, none()),
    TK_FIELD(enhanced_lighting, flashlight_softness, Float, range(0, 1)),
    TK_FIELD(enhanced_lighting, flashlight_specular, Float, range(0, 2)),
    TK_FIELD(enhanced_lighting, soft_shadows, Bool, none()),
    TK_FIELD(enhanced_lighting, soft_shadow_quality, Int, range(0, 3)),
    TK_FIELD(enhanced_lighting, soft_shadow_radius, Float, range(0.25, 6)),
    TK_FIELD(enhanced_lighting, soft_shadow_penumbra, Float, range(0, 20)),
    TK_FIELD(enhanced_lighting, shadow_darkness, Float, range(0, 1.5)),
    TK_FIELD(enhanced_lighting, shadow_ambient_keep, Float, range(0, 1)),
    TK_FIELD(enhanced_lighting, shadow_map_size, Int, range(0, 2)),
    TK_FIELD(enhanced_lighting, extra_lights, Bool, none()),
    TK_FIELD(enhanced_lighting, extra_light_intensity, Float, range(0, 3)),
    TK_FIELD(enhanced_lighting, extra_light_saturation, Float, range(0, 2.5)),
    TK_FIELD(enhanced_lighting, extra_light_shadows, Bool, none()),
    TK_FIELD(enhanced_lighting, extra_shadow_quality, Int, range(0, 2)),
    TK_FIELD(enhanced_lighting, extra_shadow_mode, Int, range(0, 1)),
    TK_FIELD(enhanced_lighting, extra_shadow_lights, Int, range(0, 5)),
    TK_FIELD(enhanced_lighting, extra_shadow_map_size, Int, range(0, 3)),
    TK_FIELD(enhanced_lighting, extra_shadow_softness, Float, range(0, 60)),
    TK_FIELD(enhanced_lighting, volumetric_beam, Bool, none()),
    TK_FIELD(enhanced_lighting, volumetric_intensity, Float, range(0, 3)),
    TK_FIELD(enhanced_lighting, volumetric_quality, Int, range(0, 2)),
    TK_FIELD(enhanced_lighting, realistic_flashlight, Int, range(0, 3)),
    TK_FIELD(enhanced_lighting, beam_density, Float, range(0, 3)),
    TK_FIELD(enhanced_lighting, beam_dust, Float, range(0, 2)),
    TK_FIELD(enhanced_lighting, bloom, Bool, none()),
    TK_FIELD(enhanced_lighting, bloom_intensity, Float, range(0, 2)),
    TK_FIELD(enhanced_lighting, bloom_threshold, Float, range(0, 1)),
    TK_FIELD(enhanced_lighting, bloom_radius, Float, range(0.25, 2)),
    TK_FIELD(enhanced_lighting, bloom_flashlight_suppress, Float, range(0, 1)),
    TK_FIELD(enhanced_lighting, bloom_scene, Float, range(0, 1)),
    TK_FIELD(enhanced_lighting, bloom_emissive, Float, range(0, 2)),
    TK_FIELD(enhanced_lighting, ssao, Bool, none()),
    TK_FIELD(enhanced_lighting, ssao_intensity, Float, range(0, 2)),
    TK_FIELD(enhanced_lighting, ssao_radius, Float, range(10, 200)),
    TK_FIELD(crt, enabled, Bool, none()),
    TK_FIELD(crt, preset, Enum, choice(5, 0)),
    TK_FIELD(crt, scanlines, Enum, choice(3, 0)),
    // The tube's beam, mask, glow, convergence, gamma and geometry: the ranges the menu offers.
    TK_FIELD(crt, beam_min_sigma, Float, range(0.05, 0.6)),
    TK_FIELD(crt, beam_max_sigma, Float, range(0.05, 0.8)),
    TK_FIELD(crt, beam_spot_power, Float, range(0.1, 4)),
    TK_FIELD(crt, beam_min_shape, Float, range(2, 8)),
    TK_FIELD(crt, beam_max_shape, Float, range(2, 8)),
    TK_FIELD(crt, beam_shape_power, Float, range(0.1, 4)),
    TK_FIELD(crt, horizontal_softness, Float, range(0, 2)),
    TK_FIELD(crt, mask, Enum, choice(4, 0)),
    TK_FIELD(crt, mask_size, Float, range(1, 12)),
    TK_FIELD(crt, mask_strength, Float, range(0, 1)),
    TK_FIELD(crt, halation, Float, range(0, 0.5)),
    TK_FIELD(crt, diffusion, Float, range(0, 0.5)),
    TK_FIELD(crt, bloom, Float, range(0, 1)),
    TK_FIELD(crt, convergence_red_x, Float, range(-2, 2)),
    TK_FIELD(crt, convergence_red_y, Float, range(-2, 2)),
    TK_FIELD(crt, convergence_green_x, Float, range(-2, 2)),
    TK_FIELD(crt, convergence_green_y, Float, range(-2, 2)),
    TK_FIELD(crt, convergence_blue_x, Float, range(-2, 2)),
    TK_FIELD(crt, convergence_blue_y, Float, range(-2, 2)),
    TK_FIELD(crt, gamma_in, Float, range(1.8, 3)),
    TK_FIELD(crt, gamma_out, Float, range(1.8, 3)),
    TK_FIELD(crt, curvature, Float, range(0, 0.3)),
    TK_FIELD(crt, corner_radius, Float, range(0, 0.2)),
    TK_FIELD(crt, brightness, Float, range(0.5, 3)),
    TK_FIELD(crt, signal, Enum, choice(4, 0)),
    TK_FIELD(crt, separation, Enum, choice(3, 0)),
    TK_FIELD(crt, luma_bandwidth, Float, range(1.5, 6)),
    TK_FIELD(crt, chroma_bandwidth, Float, range(0.3, 2)),
    TK_FIELD(crt, sharpening, Float, range(0, 1)),
    TK_FIELD(crt, artifacts, Float, range(0, 1)),
    TK_FIELD(crt, saturation, Float, range(0, 1.5)),
    TK_FIELD(crt, noise, Float, range(0, 1)),
    TK_FIELD(crt, ghost, Float, range(0, 0.5)),
    TK_FIELD(crt, ghost_delay, Float, range(0.2, 4)),
    TK_FIELD(crt, jitter, Float, range(0, 2)),
    TK_FIELD(crt, hum, Float, range(0, 1)),
    TK_FIELD(crt, interference, Float, range(0, 1)),
    TK_FIELD(audio, master_volume, Float, range(0, 1)),
    TK_FIELD(audio, music_volume, Float, range(0, 1)),
    TK_FIELD(audio, sfx_volume, Float, range(0, 1)),
    TK_FIELD(audio, output, Enum, choice(5, 0)),
    TK_FIELD(audio, swap_channels, Bool, none()),
    TK_FIELD(audio, reverb, Bool, none()),
    TK_FIELD(audio, voice_filters, Bool, none()),
    TK_FIELD(audio, sinc_resampler, Bool, none()),
    TK_FIELD(enhancements, show_fps, Bool, none()),
    TK_FIELD(enhancements, pause_on_focus_loss, Bool, none()),
    TK_FIELD(enhancements, hidden_korvath_pal, Bool, none()),
    // Read as "nonzero": the menu stores 0 or 1.
    TK_FIELD(enhancements, hidden_korvath_jp, Int, (ClampRule{ClampKind::NonZeroIsOne, 0, 1, 0})),
    // Values other than 1..3 mean the running disc's own rules, which the menu stores as 0.
    TK_FIELD(enhancements, korvath_version, Int, choice(4, 0)),
    TK_FIELD(enhancements, pal_language, Int, range(1, 5)),
    TK_FIELD(enhancements, pko_camera, Bool, none()),
    TK_FIELD(enhancements, pko_tracker, Bool, none()),
    TK_FIELD(enhancements, pko_clock, Bool, none()),
    TK_FIELD(enhancements, early_ghost_lighting, Bool, none()),
    TK_FIELD(enhancements, beta_skybox, Bool, none()),
    TK_FIELD(enhancements, heart_door, Bool, none()),
    TK_FIELD(enhancements, star_door, Bool, none()),
    TK_FIELD(enhancements, beta_map_tamro, Bool, none()),
    TK_FIELD(enhancements, early_tamro, Bool, none()),
    TK_FIELD(enhancements, air_water_nozzles, Bool, none()),
    TK_FIELD(enhancements, early_draftmaw, Bool, none()),
    TK_FIELD(enhancements, early_murkvane, Bool, none()),
    TK_FIELD(enhancements, green_moply, Bool, none()),
    TK_FIELD(enhancements, two_player, Bool, none()),
    TK_FIELD(enhancements, coop_improvements, Bool, none()),
    TK_FIELD(enhancements, unused_portrait_models, Bool, none()),
    TK_FIELD(enhancements, skip_cutscenes, Bool, none()),
    TK_FIELD(enhancements, fast_forward_key, Bool, none()),
    TK_FIELD(enhancements, portal_clip_fix, Bool, none()),
    TK_FIELD(gameplay, pal_darkness_everywhere, Bool, none()),
    TK_FIELD(gameplay, ambient_scale, Float, range(0.05, 1.5)),
    TK_FIELD(gameplay, damage_scale, Float, range(0, 5)),
    TK_FIELD(gameplay, health_scale, Float, range(0.25, 5)),
    TK_FIELD(gameplay, ghost_health_scale, Float, range(0.25, 5)),
    TK_FIELD(gameplay, no_heart_drops, Bool, none()),
    TK_FIELD(gameplay, vacuum_strength, Float, range(0.25, 4)),
    TK_FIELD(gameplay, always_ride, Bool, none()),
    TK_FIELD(gameplay, mirror_world, Bool, none()),
    TK_FIELD(debug, particle_report, Bool, none()),
    TK_FIELD(debug, depth_blur, Bool, none()),
    TK_FIELD(debug, tamro_debug_flags, Bool, none()),
    TK_FIELD(debug, info_display, Bool, none()),
    TK_FIELD(debug, scan_boxes, Bool, none()),
    TK_FIELD(debug, axes, Bool, none()),
    TK_FIELD(debug, hud_test, Int, range(0, 3)),
    TK_FIELD(debug, font_test, Bool, none()),
    TK_FIELD(debug, font_test_latin, Bool, none()),
    TK_FIELD(debug, warp_skip_events, Bool, none()),
    TK_FIELD(unused2, play_as_dorvo, Bool, none()),
    TK_FIELD(unused2, dorvo_p2, Bool, none()),
    TK_FIELD(unused2, bordered_view, Bool, none()),
    TK_FIELD(unused2, poison_state, Bool, none()),
    TK_FIELD(unused2, poison_damage, Float, range(1, 100)),
    TK_FIELD(unused2, poison_seconds, Float, range(1, 20)),
    TK_FIELD(unused2, crawl_fear, Bool, none()),
    TK_FIELD(unused2, overheat, Bool, none()),
    TK_FIELD(unused2, overheat_fill_seconds, Float, range(5, 120)),
    TK_FIELD(unused2, overheat_cool_seconds, Float, range(5, 120)),
    TK_FIELD(unused2, overheat_blow_cool, Float, range(1, 10)),
    TK_FIELD(unused2, overheat_damage, Int, range(0, 50)),
    TK_FIELD(unused2, ending_pictures, Bool, none()),
    TK_FIELD(unused2, ghost_placements, Bool, none()),
    TK_FIELD(unused2, pink_mice, Bool, none()),
    TK_FIELD(unused2, blue_shroudlings, Bool, none()),
    TK_FIELD(unused2, extra_zipwraiths, Bool, none()),
    TK_FIELD(silly_world, ghost_size, Float, range(0.5, 3)),
    TK_FIELD(silly_world, ghost_size_targets, Int, range(0, 1)),
    TK_FIELD(silly_world, ghost_color_shuffle, Bool, none()),
    TK_FIELD(silly_world, disco, Bool, none()),
    TK_FIELD(silly_world, disco_speed, Float, range(0.1, 5)),
    TK_FIELD(silly_world, tamro_voice_pitch, Float, range(0.5, 2)),
    TK_FIELD(silly_world, moon_gravity, Bool, none()),
    TK_FIELD(silly_world, moon_gravity_scale, Float, range(0.05, 1)),
    TK_FIELD(silly_world, confetti_coins, Bool, none()),
    TK_FIELD(silly_tamro, head_scale, Float, range(0.25, 3)),
    TK_FIELD(silly_tamro, body_scale, Float, range(0.25, 3)),
    TK_FIELD(silly_tamro, wobble, Bool, none()),
    TK_FIELD(silly_tamro, wobble_strength, Float, range(0.25, 3)),
    TK_FIELD(silly_tamro, paper, Bool, none()),
    TK_FIELD(silly_tamro, hat_color_on, Bool, none()),
    TK_FIELD(silly_tamro, hat_color, Rgb, none()),
    TK_FIELD(silly_tamro, shirt_color_on, Bool, none()),
    TK_FIELD(silly_tamro, shirt_color, Rgb, none()),
    TK_FIELD(silly_tamro, overalls_color_on, Bool, none()),
    TK_FIELD(silly_tamro, overalls_color, Rgb, none()),
    TK_FIELD(silly_tamro, shoes_color_on, Bool, none()),
    TK_FIELD(silly_tamro, shoes_color, Rgb, none()),
    TK_FIELD(silly_tamro, draftmaw_color_on, Bool, none()),
    TK_FIELD(silly_tamro, draftmaw_color, Rgb, none()),
    TK_FIELD(updates, check_at_startup, Bool, none()),
    TK_FIELD(updates, skip_version, Str, none()),
};

#undef TK_FIELD
#undef TK_FIELD_AT

// Adding or removing a row means changing this number too. It checks the count alone, not that a
// row names the right member or type.
static_assert(sizeof(kFields) / sizeof(kFields[0]) == 224, "one entry per settings.ini key");

// Brings one field of the record within its rule. Float fields are handled first and use lo and hi
// as a plain range whatever the kind; the kinds in the switch apply to fields held as integers.
void clampField(const FieldDesc& d, Settings& s) {
    const ClampRule& r = d.rule;
    if (r.kind == ClampKind::None)
        return;
    if (d.type == FieldType::Float) {
        // Value and limits are compared as floats. The float nearest to 0.6 is slightly above the
        // double 0.6, so in double a field standing exactly at its upper limit would count as too
        // large.
        float v = float(d.get(s));
        // NaN compares false with everything and would pass both range tests, so it is tested by
        // name and becomes the lower limit.
        if (std::isnan(v) || v < float(r.lo))
            d.set(s, float(r.lo));
        else if (v > float(r.hi))
            d.set(s, float(r.hi));
        return;
    }
    int32_t v = int32_t(d.get(s)), was = v;
    switch (r.kind) {
    case ClampKind::Range:
        // Both ends are allowed values. For video.target_fps, 10 becomes 30 and 500 becomes 320.
        v = v < int32_t(r.lo) ? int32_t(r.lo) : v > int32_t(r.hi) ? int32_t(r.hi) : v;
        break;
    case ClampKind::MenuScale:
        // Zero is kept as a value of its own outside the range. Other values are moved to the
        // nearest end: 50 and -1 become 75, 400 becomes 300.
        if (v != 0)
            v = v < int32_t(r.lo) ? int32_t(r.lo) : v > int32_t(r.hi) ? int32_t(r.hi) : v;
        break;
    case ClampKind::Msaa:
        // Rounds down to 1, 2, 4 or 8 without using lo and hi: 3 becomes 2, 6 becomes 4, 16
        // becomes 8, and zero or a negative number becomes 1.
        v = v > 7 ? 8 : v >= 4 ? 4 : v >= 2 ? 2 : 1;
        break;
    // For video.vrr, with hi 2 and fallback 2, the value 7 becomes 2. So does -1, which is
    // 4294967295 in the comparison.
    case ClampKind::Choice:
        // Compared unsigned, so negative values count as too large.
        if (uint32_t(v) > uint32_t(r.hi))
            v = r.fallback;
        break;
    case ClampKind::NonZeroIsOne:
        v = v != 0 ? 1 : 0;
        break;
    case ClampKind::None:
        break;
    }
    // Only a value that changes is written back, so a clamp pass never undoes another thread's valid write.
    if (v != was)
        d.set(s, v);
}

} // namespace

std::span<const FieldDesc> fieldTable() { return kFields; }

} // namespace detail

// The one record of the running game, built on the first call; the language guarantees that this
// happens once even when threads arrive together. resetSettings assigns into it and does not
// replace it, so pointers held by Field closures stay valid.
Settings& settings() {
    static Settings instance;
    return instance;
}

void clampSettings() { clampSettings(settings()); }

// Each rule looks at its own field only, so the order of the table does not matter here. Every
// result already satisfies its rule, so a second pass changes nothing.
void clampSettings(Settings& record) {
    for (const auto& d : detail::fieldTable())
        detail::clampField(d, record);
}

std::vector<Field> buildSettingsFields() { return buildSettingsFields(settings()); }

// Makes a pair of text functions for each table row, bound to the given record. They hold plain
// pointers, so the record must outlive the returned fields. The set functions store what they
// parse without applying the clamp rule; loadSettings and setSetting run clampSettings after them
// for that reason.
std::vector<Field> buildSettingsFields(Settings& record) {
    using namespace detail;
    std::vector<Field> out;
    auto table = fieldTable();
    out.reserve(table.size());
    // The closures copy this pointer, not the record, so get returns what the field holds when it
    // is called and set changes the caller's record.
    Settings* s = &record;
    for (const FieldDesc& desc : table) {
        // desc is a reference to the row inside the static table, so its address stays valid after
        // the loop and after this function returns.
        const FieldDesc* d = &desc;
        Field f{d->section, d->key, {}, {}};
        switch (d->type) {
        case FieldType::Int:
        case FieldType::Enum:
            f.get = [d, s] { return std::to_string(int32_t(d->get(*s))); };
            // Int and Enum are written alike but treat bad text differently: "abc" leaves an Int
            // field as it was, while an Enum field becomes 0.
            if (d->type == FieldType::Int)
                f.set = [d, s](const std::string& t) {
                    int32_t v;
                    if (parseInt(t, v))
                        d->set(*s, v);
                };
            else
                f.set = [d, s](const std::string& t) { d->set(*s, parseEnum(t)); };
            break;
        case FieldType::Float:
            f.get = [d, s] { return formatFloat(float(d->get(*s))); };
            // Text that parseFloat refuses, such as "inf" or an empty value, leaves the field
            // unchanged.
            f.set = [d, s](const std::string& t) {
                float v;
                if (parseFloat(t, v))
                    d->set(*s, v);
            };
            break;
        case FieldType::Bool:
            f.get = [d, s] { return std::string(d->get(*s) != 0 ? "true" : "false"); };
            f.set = [d, s](const std::string& t) { d->set(*s, parseFlag(t) ? 1 : 0); };
            break;
        case FieldType::Rgb:
            f.get = [d, s] { return formatRgb(uint32_t(d->get(*s))); };
            f.set = [d, s](const std::string& t) {
                uint32_t v;
                if (parseRgb(t, v))
                    d->set(*s, v);
            };
            break;
        case FieldType::Str:
            // A text from outside (a release tag) must not break the file into extra lines.
            f.get = [d, s] { return singleLine(*d->text(*s)); };
            // The text is cleaned on the way in as well as on the way out, because the member is
            // an ordinary string that code can also assign without going through this function.
            f.set = [d, s](const std::string& t) { *d->text(*s) = singleLine(t); };
            break;
        }
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace port
