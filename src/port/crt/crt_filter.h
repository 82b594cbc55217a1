// The CRT and TV-signal filter's CPU side: presets, signal defaults, the per-frame uniform block with
// its FIR kernels, and the pass list it hands to the graphics layer's post-process chain.
#pragma once

#include "port/settings/settings.h"

#include <cstdint>

namespace port {

// The filter's uniform block as the shaders read it (group 0, binding 1): 32-bit floats,
// vec4 rows, then seven 33-tap kernels (tap n at float n + 16 of 36).
struct Crt {
    float beam[4];    // min sigma, max sigma, spot power, horizontal softness
    float shape[4];   // min shape, max shape, shape power, 0
    float mask[4];    // kind, size, strength (0 for kind 3), 1 when 480i
    float glow[4];    // halation, diffusion, bloom, brightness
    float conv_rg[4]; // red x, y, green x, y
    float conv_b[4];  // blue x, y, 1 when any offset is non-zero
    float gamma[4];   // tube gamma, display gamma, curvature, corner radius
    float dcopy[4];   // above, here, below
    float dcopy2[4];  // display gamma, EFB lines
    float sig0[4];    // signal kind, crosstalk, saturation, comb line step
    float sig1[4];    // field mod 4, separation, 480-line timing, field mod 65536
    float sig2[4];    // noise sigma, ghost gain, ghost delay (samples), line jitter
    float sig3[4];    // hum depth, hum phase, interference amplitude, interference phase
    float sig4[4];    // black level, gain, field parity
    float sigr[4];    // kernel radii: encoder, Y/C separation, chroma low-pass, luma filter
    float k_y[36];    // encoder (and tuner) luma
    float k_ca[36];   // encoder chroma, in phase
    float k_cb[36];   // tuner chroma, quadrature
    float k_sep[36];  // TV chroma band-pass
    float k_trap[36]; // TV luma trap
    float k_dc[36];   // TV chroma low-pass after demodulation
    float k_dy[36];   // TV luma low-pass with peaking
};
static_assert(sizeof(Crt) == 1248, "the shaders' uniform block");

inline constexpr int kCrtKernelTaps = 33;

// The display-copy state the game's GX calls leave: vertical filter weights (6 bits each), the
// display gamma code (0 gamma 1.0, 1 gamma 1.7, 2 gamma 2.2) and the copy's source height in EFB lines.
struct DisplayCopyState {
    uint8_t weights[7] = {0, 0, 21, 22, 21, 0, 0};
    uint8_t gammaCode = 0;
    uint16_t efbLines = 480;
};
// The reader of that state; the GX replacements install theirs. Until then the console's start state
// is read, which is an identity copy.
using DisplayCopyReader = DisplayCopyState (*)();
void setDisplayCopyReader(DisplayCopyReader reader);

// The per-display-frame driver: TK_CRT on the first frame, TK_CRT_CYCLE, the uniform block and the
// chain. Main thread; the settings menu's frame calls it (as its CRT update hook) before it draws.
void crtFilterUpdate();
// The filter's section of the settings menu (Visuals > General): true when a setting changed. Main
// thread, inside the menu window; the menu calls it through its CRT page hook.
bool crtFilterSettingsUi();
// Writes a tube preset (0..3) over the tube values and stores it as the preset.
void crtApplyPreset(CrtSettings& crt, int preset);
// Writes a signal's defaults (0..3) over the signal values.
void crtApplySignal(CrtSettings& crt, int signal);
// 240 for double-strike scanlines, else 480.
int crtLineCount(const CrtSettings& crt);
// Fills the block's tube fields (offsets 0 to 143) from the settings and the display copy.
void crtTubeParams(Crt& block, const CrtSettings& crt, const DisplayCopyState& copy);
// Fills the signal fields and kernels (offsets 144 to 1247) for this frame.
void crtFrameParams(Crt& block, const CrtSettings& crt, int lineCount);
// Installs, replaces or removes the chain when its key changed (line count -1: no CRT passes).
void crtBuildChain(int lineCount, bool displayCopy, bool signalPath);
// The filter's WGSL: the shared functions and one fragment entry point per pass.
const char* crtShaderSource();

namespace detail {
// The display-copy factors: above, here, below and the display gamma.
struct DisplayCopyFactors {
    float above, here, below, gamma;
    bool identity() const { return above == 0 && below == 0 && here == 1 && gamma == 1; }
};
DisplayCopyFactors displayCopyFactors(const DisplayCopyState& copy);
// A windowed-sinc low-pass of cutoff `mhz` at four times the colour subcarrier, normalised to sum 1
// (taps -16..16 at index n + 16).
void lowPass(double mhz, double out[kCrtKernelTaps]);
// The chain key that crtBuildChain last installed (-1: none).
int chainKey();
// Replaces the clock (nanoseconds, monotonic) and forgets every once-read environment value and
// start time, as at process start.
void resetForTest(int64_t (*nowNs)());
} // namespace detail

} // namespace port
