// The vblank waiter thread, its DRM source and the variable-refresh rule.
#include "recomp/pacing/vblank.h"

#include <xf86drm.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace recomp::frame {

// The first blank after an open has no predecessor and adds no interval. 360 intervals are about 6
// s at 60 Hz.
void VblankClock::note(s64 t) {
    if (last != 0) {
        intervals.push_back(static_cast<double>(t - last) / 1e6);
        if (intervals.size() > 360) intervals.pop_front();
    }
    last = t;
    count++;
}

// count is kept, so the scheduler's vblank anchor stays comparable across a reopen.
void VblankClock::reopen() {
    intervals.clear();
    last = 0;
}

// Takes mu itself, so the caller must not hold it: the mutex is not recursive.
bool VblankClock::alive(s64 now) {
    std::lock_guard<std::mutex> lock(mu);
    return count != 0 && last != 0 && now - last < 200'000'000;
}

namespace {

// Vertical blanks of CRTC 0 of the first DRM card that answers a vblank query. The monitor name
// does not pick the card: a desktop with one card drives every monitor from it.
class DrmVblankSource final : public VblankSource {
public:
    explicit DrmVblankSource(std::string dir) : dir_(std::move(dir)) {}
    ~DrmVblankSource() override { close(); }
    Open open(const std::string&) override {
        close();
        for (int i = 0; i < 16; i++) {
            const std::string path = dir_ + "/card" + std::to_string(i);
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;
            drmVBlank q{};
            q.request.type = DRM_VBLANK_RELATIVE;
            // A relative wait for 0 blanks returns at once, so this only asks whether the card
            // answers; wait() uses 1 to block until the next blank.
            q.request.sequence = 0;
            if (drmWaitVBlank(fd, &q) == 0) {
                fd_ = fd;
                return Open::Opened;
            }
            ::close(fd);
        }
        // Once no card could be opened, none will be: the scheduler keeps its timed modes.
        return Open::Unavailable;
    }
    bool wait() override {
        if (fd_ < 0) return false;
        drmVBlank v{};
        v.request.type = DRM_VBLANK_RELATIVE;
        v.request.sequence = 1;
        return drmWaitVBlank(fd_, &v) == 0;
    }
    // Resetting fd_ lets open, the waiter and the destructor each call this without closing a
    // descriptor twice.
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::string dir_;
    int fd_ = -1;
};

} // namespace

std::unique_ptr<VblankSource> makeDrmVblankSource(const std::string& devDir) {
    return std::make_unique<DrmVblankSource>(devDir);
}

// The outer loop opens the source for the current monitor, the inner one counts blanks until a
// failure, a monitor change or a stop sends it back out.
void vblankWaiter(VblankClock& vb, VblankSource& source, const std::function<s64()>& now, const RetryPause& pause) {
    for (;;) {
        // Open (again) for the monitor now named.
        std::string name;
        {
            std::lock_guard<std::mutex> lock(vb.mu);
            name = vb.monitor;
            // Clearing the last time keeps the gap while the source was closed from being recorded
            // as an interval.
            vb.reopen();
        }
        if (vb.stop.load()) break;
        // With no monitor name yet the source is not opened; the waiter pauses and looks again.
        VblankSource::Open r = name.empty() ? VblankSource::Open::Retry : source.open(name);
        if (r == VblankSource::Open::Unavailable) break;
        if (r == VblankSource::Open::Retry) {
            pause(200);
            continue;
        }
        for (;;) {
            if (vb.stop.load()) break;
            if (!source.wait()) {
                source.close();
                if (!vb.stop.load()) pause(50);
                break;
            }
            // Read before taking the lock, so waiting for the scheduler to release it does not
            // make the blank look later.
            const s64 t = now();
            {
                std::lock_guard<std::mutex> lock(vb.mu);
                vb.note(t);
            }
            vb.cv.notify_all();
            // Checked after a blank, so a change takes effect once the current wait returns. The
            // exchange clears the flag, so one change causes one reopen.
            if (vb.monitorChanged.exchange(false)) {
                source.close();
                break;
            }
        }
        if (vb.stop.load()) break;
    }
    source.close();
}

VrrVerdict judgeIntervals(const std::deque<double>& intervals, float refresh) {
    VrrVerdict v;
    if (!(refresh > 0.0f) || intervals.size() < 120) return v;
    const double p = 1000.0 / refresh;
    for (double h : intervals) {
        // Longer gaps count neither way, so 120 stored intervals can still leave fewer than the
        // 100 needed.
        if (h > 60.0) continue;
        v.counted++;
        // The nearest whole number of refreshes, at least one, so missed blanks are not held
        // against a fixed display. At 144 Hz (6.94 ms) an interval of 13.9 ms fits k = 2, while
        // 8.5 ms is 1.56 ms off k = 1 and counts as off.
        const double k = std::max(1.0, std::round(h / p));
        if (std::fabs(h - k * p) > 0.8) v.off++;
    }
    v.decided = true;
    // Strictly more than a tenth: of 200 counted intervals, 20 off are not enough and 21 are.
    v.variable = v.counted >= 100 && v.counted < 10 * v.off;
    return v;
}

} // namespace recomp::frame
