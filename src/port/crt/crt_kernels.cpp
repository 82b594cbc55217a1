// The CRT filter's signal half of the uniform block: the field clock, the RF effects and the seven FIR
// kernels of the NTSC encoder, tuner and television, designed at four times the colour subcarrier.
#include "port/crt/crt_filter.h"
#include "port/crt/crt_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace port {

namespace {

constexpr int kRadius = 16;
constexpr int kTaps = kCrtKernelTaps;
constexpr double kSampleRate = 14.318181818181818; // MHz, 4 fsc
constexpr double kPi = 3.14159265358979323846;

struct Kernel {
    double tap[kTaps] = {};
    double& at(int n) { return tap[n + kRadius]; }
    double at(int n) const { return tap[n + kRadius]; }
};

Kernel lowPassKernel(double mhz) {
    Kernel k;
    detail::lowPass(mhz, k.tap);
    return k;
}

Kernel impulse() {
    Kernel k;
    k.at(0) = 1.0;
    return k;
}

// out(n) = sum a(m) b(n - m), kept at -16..16.
Kernel convolve(const Kernel& a, const Kernel& b) {
    Kernel out;
    for (int n = -kRadius; n <= kRadius; ++n) {
        double sum = 0;
        for (int m = -kRadius; m <= kRadius; ++m) {
            const int j = n - m;
            if (j >= -kRadius && j <= kRadius) sum += a.at(m) * b.at(j);
        }
        out.at(n) = sum;
    }
    return out;
}

// The subcarrier at sample n: exactly +-1 or 0, a quarter turn per sample.
double carrierCos(int n) {
    static constexpr double kCos[4] = {1, 0, -1, 0};
    return kCos[n & 3];
}
double carrierSin(int n) {
    static constexpr double kSin[4] = {0, 1, 0, -1};
    return kSin[n & 3];
}

// A causal low-pass shaped like the TV's analog colour filter: the colour bleeds to the right.
Kernel chromaLowPass(double mhz) {
    const double tau = 0.5098 / (2 * kPi * mhz) * kSampleRate;
    auto u = [tau](int j) {
        if (j < 0 || j > 63) return 0.0;
        const double x = j + 0.5;
        return x * x * std::exp(-x / tau);
    };
    const int d = static_cast<int>(std::lround(2 * tau));
    Kernel k;
    double sum = 0;
    for (int n = -kRadius; n <= kRadius; ++n) {
        k.at(n) = 0.5 * (u(n + d) + u(n + d - 1));
        sum += k.at(n);
    }
    if (sum != 0) {
        for (double& t : k.tap) t /= sum;
    }
    return k;
}

int radius(const Kernel& a, const Kernel* b = nullptr) {
    for (int r = kRadius; r >= 1; --r) {
        if (std::abs(a.at(r)) > 0.0001 || std::abs(a.at(-r)) > 0.0001) return r;
        if (b != nullptr && (std::abs(b->at(r)) > 0.0001 || std::abs(b->at(-r)) > 0.0001)) return r;
    }
    return 0;
}

void store(float out[36], const Kernel& k) {
    for (int i = 0; i < kTaps; ++i) out[i] = static_cast<float>(k.tap[i]);
    out[33] = out[34] = out[35] = 0.0f;
}

double fract(double v) { return v - std::floor(v); }

} // namespace

namespace detail {

void lowPass(double mhz, double out[kCrtKernelTaps]) {
    const double cutoff = 2 * mhz / kSampleRate;
    double sum = 0;
    for (int n = -kRadius; n <= kRadius; ++n) {
        const double window = 0.5 * (1 + std::cos(kPi * n / 17.0));
        const double sinc = n == 0 ? cutoff : std::sin(kPi * n * cutoff) / (kPi * n);
        out[n + kRadius] = window * sinc;
        sum += out[n + kRadius];
    }
    for (int i = 0; i < kTaps; ++i) out[i] /= sum;
}

} // namespace detail

void crtFrameParams(Crt& b, const CrtSettings& crt, int lineCount) {
    // The field number: 59.94 fields per second since the first frame, or TK_CRT_FIELD.
    crt_internal::FieldClock& clock = crt_internal::fieldClock();
    if (!clock.read) {
        clock.read = true;
        if (const char* v = std::getenv("TK_CRT_FIELD")) {
            clock.fixed = true;
            clock.fixedField = std::atoll(v);
        }
    }
    const int64_t now = crt_internal::nowNs();
    if (!clock.started) {
        clock.started = true;
        clock.start = now;
    }
    const double t = static_cast<double>(now - clock.start) / 1e9;
    const int64_t field = clock.fixed ? clock.fixedField : static_cast<int64_t>(60000.0 * t / 1001.0);
    auto mod = [field](int64_t m) { return static_cast<float>(((field % m) + m) % m); };
    b.sig4[2] = mod(2);

    // RGB needs no signal rows; composite and RF carry the colour inside the picture, S-video beside it.
    const CrtSignal signal = crt.signal;
    if (signal == CrtSignal::Rgb) return;
    const bool composite = signal == CrtSignal::Composite || signal == CrtSignal::Rf;
    const bool rf = signal == CrtSignal::Rf;
    const int separation = composite ? static_cast<int>(static_cast<CrtSeparation>(crt.separation)) : 0;
    b.sig0[0] = static_cast<float>(static_cast<int>(signal));
    b.sig0[1] = composite ? static_cast<float>(crt.artifacts) : 0.0f;
    b.sig0[2] = crt.saturation;
    b.sig0[3] = lineCount == 240 ? 1.0f : 2.0f;
    b.sig1[0] = mod(4);
    b.sig1[1] = static_cast<float>(separation);
    b.sig1[2] = lineCount == 240 ? 0.0f : 1.0f;
    b.sig1[3] = mod(65536);

    // RF: snow, echo, jitter, hum and interference; a little black lift and lost gain.
    if (rf) {
        b.sig2[0] = 0.08f * crt.noise;
        b.sig2[1] = crt.ghost;
        b.sig2[2] = static_cast<float>(std::lround(static_cast<double>(crt.ghost_delay) * kSampleRate));
        b.sig2[3] = crt.jitter;
        b.sig3[0] = 0.08f * crt.hum;
        // 60 Hz mains against 59.94 Hz fields: one turn in about 16.7 s.
        b.sig3[1] = static_cast<float>(fract(t * 0.05994005994006102));
        b.sig3[2] = 0.04f * crt.interference;
        b.sig3[3] = static_cast<float>(fract(static_cast<double>(field) * 0.137));
        b.sig4[0] = 0.035f;
        b.sig4[1] = 0.93f;
    } else {
        b.sig4[0] = 0.0f;
        b.sig4[1] = 1.0f;
    }

    // Kernels.
    const Kernel tuner = rf ? lowPassKernel(4.2) : impulse();
    const Kernel ky = convolve(lowPassKernel(6.0), tuner);
    Kernel a, bq;
    for (int n = -kRadius; n <= kRadius; ++n) {
        a.at(n) = carrierCos(n) * tuner.at(n);
        bq.at(n) = carrierSin(n) * tuner.at(n);
    }
    const Kernel chroma = lowPassKernel(1.5);
    const Kernel kca = convolve(chroma, a);
    const Kernel kcb = convolve(chroma, bq);
    const Kernel pass = lowPassKernel(separation == 0 ? 1.3 : 1.8);
    Kernel ksep, ktrap;
    const Kernel narrow = lowPassKernel(0.8);
    for (int n = -kRadius; n <= kRadius; ++n) {
        ksep.at(n) = 2 * carrierCos(n) * pass.at(n);
        ktrap.at(n) = separation == 0 ? 2 * carrierCos(n) * narrow.at(n) : ksep.at(n);
    }
    const Kernel l1 = lowPassKernel(crt.luma_bandwidth);
    const Kernel l2 = lowPassKernel(0.5 * crt.luma_bandwidth);
    const double sharpening = crt.sharpening;
    Kernel kdy;
    for (int i = 0; i < kTaps; ++i) kdy.tap[i] = l1.tap[i] + sharpening * (l1.tap[i] - l2.tap[i]);
    const Kernel kdc = chromaLowPass(crt.chroma_bandwidth);

    b.sigr[0] = static_cast<float>(std::max(radius(kca, &kcb), radius(ky)));
    b.sigr[1] = signal == CrtSignal::SVideo ? 0.0f : static_cast<float>(radius(ksep, &ktrap));
    b.sigr[2] = static_cast<float>(radius(kdc));
    b.sigr[3] = static_cast<float>(radius(kdy));
    store(b.k_y, ky);
    store(b.k_ca, kca);
    store(b.k_cb, kcb);
    store(b.k_sep, ksep);
    store(b.k_trap, ktrap);
    store(b.k_dc, kdc);
    store(b.k_dy, kdy);
}

} // namespace port
