// The windowed-sinc resampler: a Kaiser-windowed table of 513 phases x 64 taps, interpolated
// linearly between adjacent phases.
#include "recomp/audio/audio_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace recomp {

namespace {

// Equals besselI0(8), so the window is exactly 1 at its centre.
constexpr double kI0Of8 = 427.56411572180474;

// The modified Bessel function I0 from the first 50 terms of its power series.
double besselI0(double z) {
    double sum = 0, term = 1, half = z / 2;
    for (int k = 0; k < 50; k++) {
        // term holds half^k / k!, built up from the previous one; the series sums its square.
        if (k > 0) term *= half / k;
        sum += term * term;
    }
    return sum;
}

} // namespace

bool SincResampler::configure(double inRate, double outRate, int channels) {
    if (inRate == inRate_ && outRate == outRate_ && channels == channels_ && !table_.empty()) return false;
    inRate_ = inRate;
    outRate_ = outRate;
    channels_ = channels;
    step_ = inRate / outRate;
    // When the output rate is lower, the cutoff falls with it to prevent aliasing: 48000 to 32000
    // Hz gives 0.667 * 0.92, about 0.61.
    const double cutoff = std::min(outRate / inRate, 1.0) * 0.92;
    table_.assign(static_cast<size_t>(kPhases + 1) * kTaps, 0.0f);
    for (int j = 0; j <= kPhases; j++) {
        double row[kTaps];
        double sum = 0;
        for (int k = 0; k < kTaps; k++) {
            // Distance from tap k to the output point. Row 0 is centred on tap 31 and row 512 on
            // tap 32, so the last row continues into the next input frame.
            const double x = static_cast<double>(j) / kPhases + 31 - k;
            const double a = std::numbers::pi * cutoff * x;
            const double sinc = x == 0 ? 1.0 : std::sin(a) / a;
            const double r = x / 32;
            const double window = std::fabs(r) >= 1 ? 0.0 : besselI0(8 * std::sqrt(1 - r * r)) / kI0Of8;
            row[k] = sinc * cutoff * window;
            sum += row[k];
        }
        // Dividing by the row's sum makes each phase pass a constant signal at the same level.
        for (int k = 0; k < kTaps; k++) table_[static_cast<size_t>(j) * kTaps + k] = static_cast<float>(row[k] / sum);
    }
    reset();
    return true;
}

void SincResampler::reset() {
    history_.assign(static_cast<size_t>(31) * channels_, 0.0f);
    position_ = 31;
}

void SincResampler::process(const float* in, size_t frames, std::vector<float>& out) {
    const size_t c = static_cast<size_t>(channels_);
    history_.insert(history_.end(), in, in + frames * c);
    const size_t have = history_.size() / c;
    float coef[kTaps];
    // Room for eight channels, the widest layout; channels_ must not exceed it.
    float acc[8];
    // An output frame needs 31 input frames before k and 32 after it; what cannot be computed yet
    // waits for the next call.
    while (static_cast<size_t>(position_) + 32 < have) {
        const size_t k = static_cast<size_t>(position_);
        // The fraction picks the row: position 40.25 gives k = 40 and row 128 with weight 0.
        const double f = (position_ - static_cast<double>(k)) * kPhases;
        const int p = std::min(static_cast<int>(f), kPhases - 1);
        const float w = static_cast<float>(f - p);
        const float* r0 = &table_[static_cast<size_t>(p) * kTaps];
        const float* r1 = r0 + kTaps;
        for (int j = 0; j < kTaps; j++) coef[j] = r0[j] + (r1[j] - r0[j]) * w;
        const float* h = &history_[(k - 31) * c];
        std::fill_n(acc, c, 0.0f);
        for (int j = 0; j < kTaps; j++, h += c)
            for (size_t ch = 0; ch < c; ch++) acc[ch] += h[ch] * coef[j];
        out.insert(out.end(), acc, acc + c);
        position_ += step_;
    }
    // Keeps the 31 frames the next output still needs: position 68.4 drops 37 frames and becomes
    // 31.4.
    const size_t drop = std::min(have, static_cast<size_t>(position_) - 31);
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop * c));
    position_ -= static_cast<double>(drop);
}

} // namespace recomp
