// The CRT filter's per-frame driver: presets, signal defaults, the environment switches, the tube half
// of the uniform block and the pass list handed to the post-process chain.
#include "port/crt/crt_filter.h"

#include "easel/frame/postfx.h"
#include "port/crt/crt_internal.h"
#include "port/log_line.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace port {

namespace {

using easel::postfx::make_pass;
using easel::postfx::PassDesc;
using easel::postfx::SizeMode;

// The tube values of one preset, in settings order.
struct TubePreset {
    // kTubePresets fills these members by position, so a new or moved member needs the same change
    // in all four rows.
    float beamMinSigma, beamMaxSigma, beamSpotPower, beamMinShape, beamMaxShape, beamShapePower;
    float horizontalSoftness;
    CrtMask mask;
    float maskSize, maskStrength, halation, diffusion, bloom;
    float convRx, convRy, convGx, convGy, convBx, convBy;
    float gammaIn, gammaOut, curvature, cornerRadius, brightness;
};

// The index is the CrtPreset value, which crtApplyPreset casts straight to the enum, so the row
// order is fixed. Consumer TV is the one row with nonzero convergence offsets.
constexpr TubePreset kTubePresets[4] = {
    // Aperture grille
    {0.2f, 0.36f, 0.6f, 2, 3, 0.5f, 0.45f, CrtMask::ApertureGrille, 3, 0.75f, 0.04f, 0.06f, 0.15f, 0, 0, 0, 0, 0, 0,
     2.4f, 2.2f, 0, 0.02f, 1.2f},
    // Slot mask
    {0.22f, 0.4f, 0.6f, 2, 3.5f, 0.5f, 0.45f, CrtMask::SlotMask, 4, 0.7f, 0.05f, 0.07f, 0.15f, 0, 0, 0, 0, 0, 0, 2.4f,
     2.2f, 0.03f, 0.03f, 1.3f},
    // Shadow mask
    {0.26f, 0.44f, 0.6f, 2, 2.6f, 0.5f, 0.6f, CrtMask::ShadowMask, 4, 0.6f, 0.06f, 0.08f, 0.2f, 0, 0, 0, 0, 0, 0, 2.4f,
     2.2f, 0.04f, 0.04f, 1.3f},
    // Consumer TV
    {0.3f, 0.48f, 0.6f, 2, 2.4f, 0.5f, 0.9f, CrtMask::ShadowMask, 5, 0.45f, 0.1f, 0.12f, 0.25f, 0.35f, 0.1f, 0, 0,
     -0.35f, -0.05f, 2.4f, 2.2f, 0.08f, 0.06f, 1.25f},
};

struct SignalDefaults {
    float lumaBandwidth, chromaBandwidth, sharpening, saturation, noise, ghost, ghostDelay, jitter, hum;
};

// Indexed by the CrtSignal value, so the rows must keep its order. The RGB and S-Video rows are
// equal; what sets RGB apart is that crtFilterUpdate builds its chain without the signal passes.
constexpr SignalDefaults kSignalDefaults[4] = {
    {5.0f, 1.3f, 0.1f, 1.0f, 0, 0, 1.0f, 0, 0},          // RGB
    {5.0f, 1.3f, 0.1f, 1.0f, 0, 0, 1.0f, 0, 0},          // S-Video
    {4.2f, 1.0f, 0.25f, 0.92f, 0, 0, 1.0f, 0, 0},        // composite
    {3.4f, 0.8f, 0.3f, 0.85f, 0.2f, 0.08f, 1.2f, 0.2f, 0.25f}, // RF
};

// A 640-pixel line of 47.4 us sampled at 4 fsc, per line of the chosen count.
constexpr double kEncoderSamplesPerLine = 509.09090909090907;

struct CycleSwitch {
    bool set = false;
    double period = 0;
    double offset = 0;
};

struct State {
    // -1 while no chain is installed. The keys crtBuildChain computes are 0 or more, so they
    // cannot be mistaken for it.
    int key = -1;
    bool firstFrameDone = false;
    bool cycleRead = false;
    CycleSwitch cycle;
    bool cycleStarted = false;
    int64_t cycleStart = 0;
    int lastCycled = -1;
    int64_t (*now)() = nullptr;
    crt_internal::FieldClock field;
};

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

State& state() {
    static State s;
    if (s.now == nullptr) s.now = steadyNs;
    return s;
}

DisplayCopyState startState() { return {}; }
DisplayCopyReader gDisplayCopyReader = startState;

// "a,b,c": the numbers after the first and second comma, each only when its comma is there.
void applyCrtSwitch(CrtSettings& crt, const char* text) {
    // The filter goes on whatever the text holds; atoi gives 0 for text without a number, which
    // picks preset 0. 1,2,3 means preset 1, scan-line mode 2 and signal 3, while 1 alone leaves
    // scan lines and signal as they were.
    crt.enabled = true;
    crtApplyPreset(crt, std::clamp(std::atoi(text), 0, 3));
    const char* comma = std::strchr(text, ',');
    if (comma == nullptr) return;
    crt.scanlines = static_cast<CrtScanlines>(std::clamp(std::atoi(comma + 1), 0, 2));
    comma = std::strchr(comma + 1, ',');
    if (comma == nullptr) return;
    crtApplySignal(crt, std::clamp(std::atoi(comma + 1), 0, 3));
}

const CycleSwitch& cycleSwitch() {
    State& s = state();
    // The flag is set even when the variable is absent, so the environment is read once and not
    // per frame.
    if (!s.cycleRead) {
        s.cycleRead = true;
        if (const char* v = std::getenv("TK_CRT_CYCLE")) {
            s.cycle.set = true;
            s.cycle.period = std::atof(v);
            if (const char* comma = std::strchr(v, ',')) s.cycle.offset = std::atof(comma + 1);
        }
    }
    return s.cycle;
}

void runCycle() {
    const CycleSwitch& c = cycleSwitch();
    if (!c.set) return;
    State& s = state();
    const int64_t now = crt_internal::nowNs();
    if (!s.cycleStarted) {
        s.cycleStarted = true;
        s.cycleStart = now;
    }
    const double t = static_cast<double>(now - s.cycleStart) / 1e9 - c.offset;
    // With 5,2 signal 0 lasts until 7 s (2 s of offset, then 5 s), signal 1 until 12 s, and after
    // signal 3 it returns to 0 at 22 s. The 0.1 s floor covers a zero or negative period, which
    // would break the division.
    const int signal = t < 0 ? 0 : static_cast<int>(static_cast<int64_t>(t / std::max(0.1, c.period)) % 4);
    // Most frames end here, so the override and its log line come once per step.
    if (signal == s.lastCycled) return;
    s.lastCycled = signal;
    // A test switch: the settings file keeps the player's signal.
    overrideSettings([signal](Settings& s) { crtApplySignal(s.crt, signal); });
    detail::logLinef("[crt] signal %d at %.2f s", signal, c.offset + t);
}

} // namespace

namespace crt_internal {
int64_t nowNs() { return state().now(); }
FieldClock& fieldClock() { return state().field; }
} // namespace crt_internal

void setDisplayCopyReader(DisplayCopyReader reader) { gDisplayCopyReader = reader != nullptr ? reader : startState; }

// Leaves enabled, the scan-line mode and the signal values alone, so a preset and a signal can be
// applied in either order.
void crtApplyPreset(CrtSettings& crt, int preset) {
    preset = std::clamp(preset, 0, 3);
    const TubePreset& p = kTubePresets[preset];
    crt.beam_min_sigma = p.beamMinSigma;
    crt.beam_max_sigma = p.beamMaxSigma;
    crt.beam_spot_power = p.beamSpotPower;
    crt.beam_min_shape = p.beamMinShape;
    crt.beam_max_shape = p.beamMaxShape;
    crt.beam_shape_power = p.beamShapePower;
    crt.horizontal_softness = p.horizontalSoftness;
    crt.mask = p.mask;
    crt.mask_size = p.maskSize;
    crt.mask_strength = p.maskStrength;
    crt.halation = p.halation;
    crt.diffusion = p.diffusion;
    crt.bloom = p.bloom;
    crt.convergence_red_x = p.convRx;
    crt.convergence_red_y = p.convRy;
    crt.convergence_green_x = p.convGx;
    crt.convergence_green_y = p.convGy;
    crt.convergence_blue_x = p.convBx;
    crt.convergence_blue_y = p.convBy;
    crt.gamma_in = p.gammaIn;
    crt.gamma_out = p.gammaOut;
    crt.curvature = p.curvature;
    crt.corner_radius = p.cornerRadius;
    crt.brightness = p.brightness;
    crt.preset = static_cast<CrtPreset>(preset);
}

// Separation, artifacts and interference get the same start values for each signal; the rest comes
// from the table. Tube values stay as they are.
void crtApplySignal(CrtSettings& crt, int signal) {
    signal = std::clamp(signal, 0, 3);
    const SignalDefaults& d = kSignalDefaults[signal];
    crt.signal = static_cast<CrtSignal>(signal);
    crt.separation = CrtSeparation::Notch;
    crt.artifacts = 1.0f;
    crt.interference = 0.0f;
    crt.luma_bandwidth = d.lumaBandwidth;
    crt.chroma_bandwidth = d.chromaBandwidth;
    crt.sharpening = d.sharpening;
    crt.saturation = d.saturation;
    crt.noise = d.noise;
    crt.ghost = d.ghost;
    crt.ghost_delay = d.ghostDelay;
    crt.jitter = d.jitter;
    crt.hum = d.hum;
}

int crtLineCount(const CrtSettings& crt) { return crt.scanlines == CrtScanlines::DoubleStrike240 ? 240 : 480; }

namespace detail {

// Sums seven weights in 64ths into three lines. Weights 8, 8, 10, 12, 10, 8, 8 give 0.25 above,
// 0.5 here and 0.25 below. Gamma codes other than 1 and 2 give 1.0.
DisplayCopyFactors displayCopyFactors(const DisplayCopyState& copy) {
    const uint8_t* w = copy.weights;
    DisplayCopyFactors f;
    f.above = static_cast<float>(w[0] + w[1]) / 64.0f;
    f.here = static_cast<float>(w[2] + w[3] + w[4]) / 64.0f;
    f.below = static_cast<float>(w[5] + w[6]) / 64.0f;
    f.gamma = copy.gammaCode == 1 ? 1.7f : copy.gammaCode == 2 ? 2.2f : 1.0f;
    return f;
}

int chainKey() { return state().key; }

// The new State has a null clock, so it is set right after. Clearing the flags makes the
// environment switches be read again on the next update.
void resetForTest(int64_t (*nowNs)()) {
    State& s = state();
    s = State{};
    s.now = nowNs != nullptr ? nowNs : steadyNs;
}

} // namespace detail

// Fills the block up to sig0 and leaves the rest as it was; crtFilterUpdate runs crtFrameParams
// afterwards.
void crtTubeParams(Crt& b, const CrtSettings& crt, const DisplayCopyState& copy) {
    const float minSigma = crt.beam_min_sigma, minShape = crt.beam_min_shape;
    const int kind = static_cast<int>(static_cast<CrtMask>(crt.mask));
    const float conv[6] = {crt.convergence_red_x,   crt.convergence_red_y,  crt.convergence_green_x,
                           crt.convergence_green_y, crt.convergence_blue_x, crt.convergence_blue_y};
    const bool converged = std::all_of(std::begin(conv), std::end(conv), [](float v) { return v == 0.0f; });
    const detail::DisplayCopyFactors f = detail::displayCopyFactors(copy);
    // The order must match the members of Crt, as the rows are copied as raw bytes. Maxima are
    // raised to their minima, so a minimum of 0.5 with a maximum of 0.4 sends 0.5 for both. Mask
    // kind 3 sends strength 0 whatever the setting says.
    const float rows[9][4] = {
        {minSigma, std::max(minSigma, static_cast<float>(crt.beam_max_sigma)), crt.beam_spot_power,
         crt.horizontal_softness},
        {minShape, std::max(minShape, static_cast<float>(crt.beam_max_shape)), crt.beam_shape_power, 0},
        {static_cast<float>(kind), crt.mask_size, kind == 3 ? 0.0f : static_cast<float>(crt.mask_strength),
         crt.scanlines == CrtScanlines::Interlaced480 ? 1.0f : 0.0f},
        {crt.halation, crt.diffusion, crt.bloom, crt.brightness},
        {conv[0], conv[1], conv[2], conv[3]},
        {conv[4], conv[5], converged ? 0.0f : 1.0f, 0},
        {crt.gamma_in, crt.gamma_out, crt.curvature, crt.corner_radius},
        {f.above, f.here, f.below, 0},
        {f.gamma, static_cast<float>(copy.efbLines), 0, 0},
    };
    // Nine rows of four floats are 144 bytes. This catches a changed size but not two swapped
    // members.
    static_assert(sizeof rows == offsetof(Crt, sig0));
    std::memcpy(&b, rows, sizeof rows);
}

// A negative lineCount means no tube passes. Input 0 is the source picture and input n the output
// of the nth pass in the list, so each number depends on the passes before it.
void crtBuildChain(int lineCount, bool displayCopy, bool signalPath) {
    State& s = state();
    if (lineCount < 0 && !displayCopy) {
        // Clears the chain once; later frames in the same state make no call.
        if (s.key != -1) {
            s.key = -1;
            easel::postfx::set_chain(nullptr, nullptr, 0);
        }
        return;
    }
    // The factor 4 leaves the two low bits for the flags: 480 lines with copy and signal give
    // 1923, the copy alone gives 2. An equal key means the same list, so the installed chain
    // stays.
    const int key = 4 * std::max(lineCount, 0) + (displayCopy ? 2 : 0) + (signalPath ? 1 : 0);
    if (key == s.key) return;
    s.key = key;

    const uint32_t d = displayCopy ? 1 : 0;
    // d is the input of the signal passes and b that of crt_linearize. With both parts on, d is 1
    // and b is 5; the 4 must follow the number of ntsc passes.
    const uint32_t b = d + (signalPath ? 4 : 0);
    const float lines = static_cast<float>(lineCount);
    std::vector<PassDesc> list;
    if (displayCopy) list.push_back(make_pass("dcopy_filter", SizeMode::Source, 1, SizeMode::Source, 1, false, {0}));
    if (lineCount >= 0 && signalPath) {
        // About 2.12 at 240 lines and 1.06 at 480.
        const float encodeScale = static_cast<float>(kEncoderSamplesPerLine / lineCount);
        list.push_back(make_pass("ntsc_encode", SizeMode::Aspect, encodeScale, SizeMode::Absolute, lines, true, {d}));
        list.push_back(make_pass("ntsc_filter", SizeMode::Input, 1, SizeMode::Input, 1, true, {d + 1}));
        list.push_back(make_pass("ntsc_separate", SizeMode::Input, 1, SizeMode::Input, 1, true, {d + 2}));
        list.push_back(make_pass("ntsc_decode", SizeMode::Input, 1, SizeMode::Input, 1, true, {d + 3}));
    }
    if (lineCount >= 0) {
        list.push_back(make_pass("crt_linearize", SizeMode::Aspect, 1, SizeMode::Absolute, lines, true, {b}));
        list.push_back(make_pass("crt_hsoft", SizeMode::Input, 1, SizeMode::Input, 1, true, {b + 1}));
        // Each level halves its input, giving 1/2, 1/4 and 1/8 of the crt_hsoft size. Level 0
        // reads b + 2, and the next ones read the crt_blur_v output before them.
        for (uint32_t level = 0; level < 3; ++level) {
            list.push_back(make_pass("crt_blur_h", SizeMode::Input, 0.5f, SizeMode::Input, 0.5f, true, {b + 2 + 2 * level}));
            list.push_back(make_pass("crt_blur_v", SizeMode::Input, 1, SizeMode::Input, 1, true, {b + 3 + 2 * level}));
        }
        // Reads the crt_hsoft picture (b + 2) and the first and third blur levels (b + 4, b + 8);
        // the second serves only as input to the third.
        list.push_back(make_pass("crt_final", SizeMode::Output, 0, SizeMode::Output, 0, false, {b + 2, b + 4, b + 8}));
    }
    easel::postfx::set_chain(crtShaderSource(), list.data(), static_cast<uint32_t>(list.size()));
}

// The switches run first, then the display copy is read, the uniforms are sent and the chain is
// rebuilt if its shape changed.
void crtFilterUpdate() {
    State& s = state();
    CrtSettings& crt = settings().crt;
    if (!s.firstFrameDone) {
        s.firstFrameDone = true;
        // For this run only: the settings file keeps the player's filter.
        if (const char* v = std::getenv("TK_CRT")) overrideSettings([v](Settings& st) { applyCrtSwitch(st.crt, v); });
    }
    runCycle();
    // The display copy's filter only where it changes the picture.
    const DisplayCopyState copy = gDisplayCopyReader();
    const bool copyWanted = settings().rendering.display_copy_filter && !detail::displayCopyFactors(copy).identity();
    Crt block{};
    // Without the tube, at most the display copy.
    if (!crt.enabled) {
        if (copyWanted) {
            crtTubeParams(block, crt, copy);
            // Only the two copy rows carry over, so the tube values keep their Crt defaults while
            // the tube is off.
            Crt copyOnly{};
            std::memcpy(copyOnly.dcopy, block.dcopy, sizeof block.dcopy);
            std::memcpy(copyOnly.dcopy2, block.dcopy2, sizeof block.dcopy2);
            easel::postfx::set_user_uniforms(&copyOnly, sizeof copyOnly);
            crtBuildChain(-1, true, false);
        } else {
            crtBuildChain(-1, false, false);
        }
        return;
    }
    // One line count feeds both the uniforms and the chain, which must agree on it.
    const int lines = crtLineCount(crt);
    crtTubeParams(block, crt, copy);
    crtFrameParams(block, crt, lines);
    easel::postfx::set_user_uniforms(&block, sizeof block);
    crtBuildChain(lines, copyWanted, crt.signal != CrtSignal::Rgb);
}

} // namespace port
