// The audio output's windowed-sinc resampler: console rate to device rate, interleaved float frames.
#pragma once

#include <cstddef>
#include <vector>

namespace recomp {

class SincResampler {
public:
    static constexpr int kTaps = 64;
    static constexpr int kPhases = 512; // the table holds kPhases + 1 rows

    // Builds the table for these rates and channel count when they differ from the last build and
    // resets the history; true when it was rebuilt.
    bool configure(double inRate, double outRate, int channels);
    // History back to 31 frames of silence at position 31.
    void reset();
    // Appends the resampled frames of in (frames x channels floats) to out.
    void process(const float* in, size_t frames, std::vector<float>& out);

    int channels() const { return channels_; }
    double inRate() const { return inRate_; }
    double outRate() const { return outRate_; }
    // Input frames per output frame.
    double step() const { return step_; }
    // Coefficient of (phase, tap); for tests.
    float coefficient(int phase, int tap) const { return table_[static_cast<size_t>(phase) * kTaps + tap]; }

private:
    double inRate_ = 0, outRate_ = 0, step_ = 1;
    int channels_ = 0;
    std::vector<float> table_;   // (kPhases + 1) x kTaps
    std::vector<float> history_; // interleaved frames
    double position_ = 31;       // in frames of history_
};

} // namespace recomp
