// The camera fit from captured pictures of the drawn model, and PNG screenshots of the game's frame.
#include "recomp/viewer/viewer.h"

#include "files/fs.h"
#include "port/data_dirs.h"
#include "recomp/log.h"

#include <SDL3/SDL_error.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

namespace recomp::viewer {
namespace {

// Fits the orbit camera by measuring captured pictures of the model, and saves screenshots through
// the same capture queue. startFit freezes the animation, fitFrameStep sets the pose before a
// draw, and fitAfterDraw stages its picture and later evaluates the results. measureFitPicture
// joins the bounds under fitMutex, and refit moves the target, sets the radius and may start
// another pass. A generation number turns away pictures from an abandoned pass. stageCapture
// gathers requests until flushCaptures sends them as one.
Vec3& orbitTarget(ViewerState& s) { return s.follow ? s.followOffset : s.centre; }

// Turns the pixel box into distances on the plane through the target, using the camera's own
// projection scale, then centres the target on the box and sizes the radius to it.
void refit(ViewerState& s) {
    const FitPicture& p = s.fitPicture;
    const float R = s.radius;
    const float d = R * 2.5f * s.distance;
    // The picture is taken as 640 by 480. With d 250 the half width is about 155 units, so a right
    // edge at pixel 480 lies about 78 right of the target. The maxima are inclusive, hence the +
    // 1.
    const float xL = (p.minX / 320.0f - 1.0f) * d * 1.3333334f / 2.1445069f;
    const float xR = ((p.maxX + 1) / 320.0f - 1.0f) * d * 1.3333334f / 2.1445069f;
    const float yB = (1.0f - (p.maxY + 1) / 240.0f) * d / 2.1445069f;
    const float yT = (1.0f - p.minY / 240.0f) * d / 2.1445069f;
    const float fx = -std::sin(s.yaw) * std::cos(s.pitch), fz = -std::cos(s.yaw) * std::cos(s.pitch);
    const float m = std::max(std::sqrt(fx * fx + fz * fz), 1e-6f);
    const Vec3 sd{-fz / m, 0.0f, fx / m};
    const float sp = std::sin(s.pitch);
    const Vec3 u{sd[2] * sp, sd[2] * fx - sd[0] * fz, -sd[0] * sp};
    Vec3& target = orbitTarget(s);
    // Kept before the move so fitAfterDraw can go back if the next pass finds no model.
    s.fitUndoTarget = target;
    s.fitUndoRadius = R;
    for (int a = 0; a < 3; ++a) target[a] += sd[a] * (xL + xR) / 2 + u[a] * (yB + yT) / 2;
    // Half the box's diagonal plus five percent: half sides of 30 and 40 give 52.5. The floor
    // keeps the radius above zero.
    float N = std::max(1.05f * std::hypot((xR - xL) / 2, (yT - yB) / 2), 0.001f);
    bool again;
    const char* note = "";
    if (p.atBorder) {
        // A model touching the border may extend past it, so the measured size is a lower limit:
        // the radius never shrinks here, and it doubles while passes remain.
        N = std::max(R, N);
        again = s.fitPass <= 2;
        if (again) N *= 2;
        note = " (at the border)";
    } else {
        // A small picture measures coarsely, so the fit looks again from closer. From radius 100,
        // a result of 30 repeats and 45 ends.
        again = s.fitPass < 3 && N < 0.4f * R;
    }
    log("[viewer] fit %d: picture %d,%d-%d,%d%s, radius %.3g -> %.3g", s.fitPass, p.minX, p.minY, p.maxX, p.maxY, note,
        R, N);
    s.radius = N;
    // The new radius alone now sets the eye's distance.
    s.distance = 1.0f;
    if (again) {
        s.fitPass += 1;
        s.fitState = 1;
        s.fitStartFrame = s.frameCounter.load();
    } else {
        endFit();
    }
}

} // namespace

void startFit() {
    ViewerState& s = state();
    if (s.cameraMode == 1 || s.models.empty()) return;
    // Saved only when no fit is running; a restart would otherwise save the frozen pose and
    // stopped playback as the user's own.
    if (s.fitState == 0) {
        s.savedFrame = s.animFrame;
        s.savedPlaying = s.playing;
        s.savedSpin = s.spin;
    }
    s.fitPass = 0;
    s.fitRetries = 0;
    // Pictures still on their way from an earlier fit carry the old number and are dropped, so the
    // pending count can start again from zero.
    s.fitGeneration.fetch_add(1);
    s.fitPending.store(0);
    s.spin = false;
    s.playing = false;
    s.fitState = 1;
    s.fitStartFrame = s.frameCounter.load();
}

void endFit() {
    ViewerState& s = state();
    s.fitState = 0;
    s.animFrame = s.savedFrame;
    s.playing = s.savedPlaying;
    s.spin = s.savedSpin;
}

void fitFrameStep() {
    ViewerState& s = state();
    // The difference is signed because a retry sets the start eight frames ahead: it begins at -8
    // and the wait lasts twelve frames.
    if (s.fitState == 1 && static_cast<s32>(s.frameCounter.load() - s.fitStartFrame) >= 4) {
        s.fitState = 2;
        s.fitCaptured = 0;
        // At least one picture and at most eight, however long the animation.
        s.fitFrames = static_cast<int>(std::clamp<u32>(s.animLength, 1, 8));
        std::lock_guard lock(s.fitMutex);
        s.fitPicture = FitPicture{};
    }
    if (s.fitState == 2) {
        // Spreads the poses over the whole animation, both ends included: length 71 with eight
        // pictures gives frames 0, 10, 20 and so on to 70. A single picture uses the saved frame.
        s.animFrame = s.fitFrames >= 2 ? static_cast<float>(s.fitCaptured) * static_cast<float>(s.animLength - 1) /
                                             static_cast<float>(s.fitFrames - 1)
                                       : s.savedFrame;
    }
}

void fitAfterDraw() {
    ViewerState& s = state();
    if (s.fitState == 2) {
        // Counted before staging, so the callback's decrement cannot come first.
        s.fitPending.fetch_add(1);
        const int generation = s.fitGeneration.load();
        stageCapture("", 1, [generation](const u8*& rgb, u32& w, u32& h) {
            measureFitPicture(generation, rgb, w, h);
        });
        if (++s.fitCaptured >= s.fitFrames) {
            s.fitState = 3;
            s.fitEvalStart = s.frameCounter.load();
        }
        return;
    }
    if (s.fitState != 3) return;
    // Waits for all pictures, but no longer than 30 frames, so a capture that never arrives cannot
    // hold the fit.
    if (s.fitPending.load() > 0 && static_cast<s32>(s.frameCounter.load() - s.fitEvalStart) < 30) return;
    // From here late pictures are refused and cannot change the box while it is being used.
    s.fitGeneration.fetch_add(1);
    s.fitPending.store(0);
    std::lock_guard lock(s.fitMutex);
    if (!s.fitPicture.found && s.fitPass > 0) {
        // A later pass that sees nothing has lost the model, so the last target and radius that
        // showed it return.
        orbitTarget(s) = s.fitUndoTarget;
        s.radius = s.fitUndoRadius;
        endFit();
    } else if (s.fitPicture.found) {
        refit(s);
    } else if (s.fitRetries++ >= 3) {
        // Reached on the fourth empty result of a first pass; the three before it each try again
        // after a longer wait.
        endFit();
    } else {
        s.fitState = 1;
        s.fitStartFrame = s.frameCounter.load() + 8;
    }
}

// Finds the box of pixels that differ from the backdrop and widens the shared box with it, so the
// fit covers every measured pose.
void measureFitPicture(int generation, const u8* rgb, u32 w, u32 h) {
    ViewerState& s = state();
    if (generation != s.fitGeneration.load()) return;
    int bg[3];
    // Truncates as packColour does, so the comparison starts from the colour that was drawn.
    for (int k = 0; k < 3; ++k) bg[k] = static_cast<int>(s.backdrop[k] * 255.0f);
    std::vector<u32> cols(w, 0), rows(h, 0);
    u64 total = 0;
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            const u8* p = rgb + (size_t(y) * w + x) * 3;
            int diff = 0;
            for (int k = 0; k < 3; ++k) diff = std::max(diff, std::abs(int(p[k]) - bg[k]));
            // The largest channel difference decides: against a backdrop value of 50, 58 is still
            // backdrop and 59 is model.
            if (diff > 8) {
                ++cols[x];
                ++rows[y];
                ++total;
            }
        }
    int minX = 0, minY = 0, maxX = -1, maxY = -1;
    if (w != 0 && h != 0 && total >= 4) {
        // Half a percent of the model's pixels is ignored at each side, so strays do not stretch
        // the box: of 10000 pixels, an edge lies where the running sum passes 50.
        const u64 T = total / 200;
        auto low = [T](const std::vector<u32>& v) {
            u64 sum = 0;
            for (size_t i = 0; i < v.size(); ++i)
                if ((sum += v[i]) > T) return static_cast<int>(i);
            return 0;
        };
        auto high = [T](const std::vector<u32>& v) {
            u64 sum = 0;
            for (size_t i = v.size(); i-- > 1;)
                if ((sum += v[i]) > T) return static_cast<int>(i);
            return 0;
        };
        minX = low(cols), maxX = high(cols), minY = low(rows), maxY = high(rows);
    }
    {
        std::lock_guard lock(s.fitMutex);
        FitPicture& f = s.fitPicture;
        // maxX stays -1 when fewer than four pixels differ, and the shared box is then left alone.
        if (maxX >= 0) {
            f.found = true;
            f.minX = std::min(f.minX, minX);
            f.minY = std::min(f.minY, minY);
            f.maxX = std::max(f.maxX, maxX);
            f.maxY = std::max(f.maxY, maxY);
            if (minX < 2 || minY < 2 || maxX >= static_cast<int>(w) - 2 || maxY >= static_cast<int>(h) - 2)
                f.atBorder = true;
        }
    }
    // Comes after the merge, so a count of zero means the boxes are already in.
    s.fitPending.fetch_sub(1);
}

// Characters outside letters, digits, dash, dot and underscore become underscores, path separators
// included, so the result stays a single file name. A name of 100 characters keeps its first 64
// and last 16, which preserves its ending.
std::string screenshotFileName(const std::string& shortName, const std::string& stamp) {
    std::string name = shortName;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.' && ch != '_') ch = '_';
    if (name.size() > 80) name = name.substr(0, 64) + name.substr(name.size() - 16);
    return "viewer_" + name + "_" + stamp + ".png";
}

void requestScreenshot() {
    ViewerState& s = state();
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::filesystem::path dir = port::dataDir() / "screenshots";
    std::error_code ec;
    // An error is not reported here; it shows when writePng cannot open the file.
    std::filesystem::create_directories(dir, ec);
    const std::string path = (dir / screenshotFileName(s.shortName, stamp)).string();
    std::lock_guard lock(s.statusMutex);
    s.screenshotStatus = "Saving...";
    // Just queued, with stagedAt 0 meaning not staged yet; stepScreenshots asks for the picture.
    s.shots.push_back({path, 0, 0});
}

namespace {
constexpr u32 kShotWait = 30; // game frames to wait for a staged screenshot's picture
constexpr int kShotTries = 3;

struct Batch {
    std::string path;
    s32 downscale = 1;
    std::vector<CaptureCallback> callbacks;
    bool used = false;
};
Batch& batch() {
    static Batch b;
    return b;
}
} // namespace

// Callbacks add up, while a later non-empty path replaces an earlier one along with its downscale.
// An empty path leaves both as they were.
void stageCapture(std::string path, s32 downscale, CaptureCallback callback) {
    Batch& b = batch();
    b.used = true;
    if (!path.empty()) {
        b.path = std::move(path);
        b.downscale = downscale;
    }
    if (callback) b.callbacks.push_back(std::move(callback));
}

void flushCaptures() {
    Batch& b = batch();
    if (!b.used) return;
    std::vector<CaptureCallback> cbs = std::move(b.callbacks);
    CaptureCallback all;
    if (!cbs.empty())
        all = [cbs = std::move(cbs)](const u8*& rgb, u32& w, u32& h) {
            for (const CaptureCallback& cb : cbs) {
                // The callback takes these by reference and may change them, so each gets its own
                // copies.
                const u8* p = rgb;
                u32 pw = w, ph = h;
                cb(p, pw, ph);
            }
        };
    extensions().requestCapture(std::move(b.path), b.downscale, std::move(all));
    b = Batch{};
}

void stepScreenshots() {
    ViewerState& s = state();
    const u32 now = s.frameCounter.load();
    std::lock_guard lock(s.statusMutex);
    for (auto it = s.shots.begin(); it != s.shots.end();) {
        // Unsigned subtraction keeps the wait right when the frame counter wraps.
        if (it->stagedAt != 0 && now - it->stagedAt < kShotWait) {
            ++it;
            continue;
        }
        // Three stagings, each given 30 frames, so a shot fails after about 90 frames without a
        // picture.
        if (it->tries >= kShotTries) {
            s.screenshotStatus = "Screenshot failed: the frame was not captured";
            log("[viewer] screenshot %s: %s", "FAILED", it->path.c_str());
            it = s.shots.erase(it);
            continue;
        }
        ++it->tries;
        // Zero is reserved for a shot not yet staged, so frame 0 is stored as 1.
        it->stagedAt = now == 0 ? 1 : now;
        const std::string path = it->path;
        // The path is copied into the callback because the queue entry may be gone when the
        // picture arrives.
        stageCapture("", 1, [path](const u8*& rgb, u32& w, u32& h) { saveScreenshot(path, rgb, w, h); });
        ++it;
    }
}

// Rows are packed RGB, three bytes a pixel without padding. On failure the reason goes to error
// and the result is false.
bool writePng(const std::string& path, const u8* rgb, u32 w, u32 h, std::string& error, bool* replaced) {
    if (replaced) *replaced = false;
    if (w == 0 || h == 0 || !rgb) {
        error = "empty picture";
        return false;
    }
    // A temporary file created new beside it (never through a link), moved over it when whole.
    easel::fs::AtomicFileWriter out = easel::fs::AtomicFileWriter::open(path, easel::fs::AtomicFileWriter::Empty);
    if (!out.is_open()) {
        error = std::string("cannot open ") + path + ": " + SDL_GetError();
        return false;
    }
    struct Ctx {
        std::string* error;
        SDL_IOStream* stream;
    } ctx{&error, out.stream()};
    png_structp png = png_create_write_struct(
        PNG_LIBPNG_VER_STRING, &ctx,
        [](png_structp p, png_const_charp msg) {
            *static_cast<Ctx*>(png_get_error_ptr(p))->error = msg;
            png_longjmp(p, 1);
        },
        nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Volatile because it is changed after setjmp and read after a possible longjmp.
    volatile bool ok = false;
    if (png && info) {
        // A libpng error jumps back here with a nonzero value, skipping the rest of the writing
        // and leaving ok false.
        if (setjmp(png_jmpbuf(png)) == 0) {
            png_set_write_fn(
                png, &ctx,
                [](png_structp p, png_bytep data, png_size_t size) {
                    auto* c = static_cast<Ctx*>(png_get_io_ptr(p));
                    if (!easel::fs::write_exact(c->stream, data, size))
                        png_error(p, (std::string("cannot write: ") + SDL_GetError()).c_str());
                },
                [](png_structp) {});
            png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                         PNG_FILTER_TYPE_DEFAULT);
            png_write_info(png, info);
            for (u32 y = 0; y < h; ++y) png_write_row(png, const_cast<u8*>(rgb + size_t(y) * w * 3));
            png_write_end(png, info);
            ok = true;
        }
    } else {
        error = "out of memory";
    }
    png_destroy_write_struct(&png, &info);
    // The temporary file replaces the target only after a complete write.
    if (ok && !out.commit(replaced)) {
        error = std::string("cannot write ") + path + ": " + SDL_GetError();
        ok = false;
    }
    return ok;
}

void saveScreenshot(const std::string& path, const u8* rgb, u32 w, u32 h) {
    ViewerState& s = state();
    {
        // A picture already saved for this shot (a second staging's) is not saved again.
        std::lock_guard lock(s.statusMutex);
        auto it = std::find_if(s.shots.begin(), s.shots.end(), [&](const PendingShot& p) { return p.path == path; });
        if (it == s.shots.end()) return;
        // Removing the entry under the lock claims the shot, so a second picture for the same path
        // returns above. The file is then written without holding the lock.
        s.shots.erase(it);
    }
    std::string error;
    bool replaced = false;
    const bool ok = writePng(path, rgb, w, h, error, &replaced);
    const char* note = replaced ? " (replaced an earlier file of that name)" : "";
    {
        std::lock_guard lock(s.statusMutex);
        s.screenshotStatus = ok ? "Saved " + std::filesystem::path(path).filename().string() + note
                                : "Screenshot failed: " + error;
    }
    log("[viewer] screenshot %s: %s%s", ok ? "saved" : "FAILED", path.c_str(), ok ? note : "");
}

} // namespace recomp::viewer
