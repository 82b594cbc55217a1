// The whole-picture judge on an X window of the test's own, whose presents the test makes: a steady
// window gives its picture, one late copy is let pass, a flicker and one bad present in ten fail with
// what the pictures were, and a window that changes without flickering is no flicker.
#include "whole_picture.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

namespace {

constexpr int kWidth = 160, kHeight = 120;
constexpr uint32_t kScene = 0x20C040, kClear = 0x808080, kOther = 0x2040F0;

// A picture of one colour; `torn` leaves its lower half black, as a copy caught half way does.
tktest::Image picture(uint32_t colour, bool torn = false) {
    tktest::Image img;
    img.width = kWidth;
    img.height = kHeight;
    img.rgb.assign(size_t{kWidth} * kHeight, colour);
    if (torn) std::fill(img.rgb.begin() + img.rgb.size() / 2, img.rgb.end(), 0u);
    return img;
}

// A window of its own that shows frame(i) at its i-th present, one present every `interval`, from a
// thread of its own on a connection of its own.
class Presenter {
public:
    Presenter(std::function<tktest::Image(int)> frame, std::chrono::milliseconds interval)
        : frame_(std::move(frame)), interval_(interval) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 10, 10, kWidth, kHeight, 0, 0, 0);
        XSelectInput(display_, window_, StructureNotifyMask);
        XMapRaised(display_, window_);
        for (XEvent ev;;) {
            XNextEvent(display_, &ev);
            if (ev.type == MapNotify) break;
        }
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~Presenter() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    uint64_t window() const { return window_; }
    bool up() const { return thread_.joinable(); }
    int presents() const { return presents_.load(); }

private:
    void run() {
        Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
        std::vector<char> data(size_t{kWidth} * kHeight * 4);
        XImage* xi = XCreateImage(display_, visual, unsigned(DefaultDepth(display_, DefaultScreen(display_))), ZPixmap, 0,
                                  data.data(), kWidth, kHeight, 32, 0);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0;; i++) {
            const tktest::Image img = frame_(i);
            for (int y = 0; y < kHeight; y++)
                for (int x = 0; x < kWidth; x++) XPutPixel(xi, x, y, img.at(uint32_t(x), uint32_t(y)));
            XPutImage(display_, window_, gc_, xi, 0, 0, 0, 0, kWidth, kHeight);
            XSync(display_, False);
            presents_++;
            next += interval_;
            std::unique_lock lock(mu_);
            if (wake_.wait_until(lock, next, [this] { return stop_; })) break;
        }
        xi->data = nullptr; // the vector owns it
        XDestroyImage(xi);
        XFreeGC(display_, gc_);
    }

    std::function<tktest::Image(int)> frame_;
    std::chrono::milliseconds interval_;
    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<int> presents_{0};
};

class WholePicture : public ::testing::Test {
protected:
    // An X server whose last client leaves starts anew, refusing connections meanwhile: one stays.
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY")) keep = XOpenDisplay(nullptr);
    }
    static void TearDownTestSuite() {
        if (keep) XCloseDisplay(keep);
        keep = nullptr;
    }
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
        ASSERT_NE(keep, nullptr) << "no connection to the X server";
    }
    static inline Display* keep = nullptr;
    tktest::TempDir shots{"tk-whole-picture"};
};

bool allOf(const tktest::Image& img, uint32_t colour) {
    return !img.empty() && std::all_of(img.rgb.begin(), img.rgb.end(), [&](uint32_t px) { return px == colour; });
}

// At 100 ms a present (a loaded machine's window), a look ends once it has lasted its time, well before
// 60 presents: a test whose program quits after a few seconds still gets its picture.
TEST_F(WholePicture, ASteadyWindowGivesItsPicture) {
    for (const int ms : {16, 33, 100}) {
        SCOPED_TRACE(ms);
        Presenter p([](int) { return picture(kScene); }, std::chrono::milliseconds(ms));
        ASSERT_TRUE(p.up());
        tktest::WholePictures judge(p.window(), shots.path());
        for (int look = 0; look < 2; look++) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(allOf(judge.next(), kScene)) << look;
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0) << look;
        }
    }
}

// What the judge exists for: the copy of one present caught half way, once, at a steady picture and
// where the picture changes; on a loaded machine, copies caught with nothing drawn yet or half drawn
// (black, wholly or in bands) at any rate.
TEST_F(WholePicture, LateCopiesAreLetPass) {
    Presenter steady([](int i) { return picture(kScene, i == 20); }, std::chrono::milliseconds(16));
    ASSERT_TRUE(steady.up());
    tktest::WholePictures judge(steady.window(), shots.path());
    EXPECT_TRUE(allOf(judge.next(), kScene));
    EXPECT_GT(steady.presents(), 20);

    Presenter changing([](int i) { return i < 20 ? picture(kScene) : i == 20 ? picture(kOther, true) : picture(kOther); },
                       std::chrono::milliseconds(16));
    ASSERT_TRUE(changing.up());
    tktest::WholePictures second(changing.window(), shots.path());
    EXPECT_TRUE(allOf(second.next(), kOther));
    EXPECT_GT(changing.presents(), 20);

    Presenter loaded([](int i) { return i % 3 == 1 ? picture(0) : picture(kScene, i % 3 == 2 && i % 2); },
                     std::chrono::milliseconds(16));
    ASSERT_TRUE(loaded.up());
    tktest::WholePictures third(loaded.window(), shots.path());
    for (int look = 0; look < 2; look++) {
        const tktest::Image img = third.next();
        EXPECT_TRUE(allOf(img, kScene)) << look;
    }

    // More late copies than whole pictures: no flicker, though the picture given may be a black one.
    Presenter worse([](int i) { return i % 3 ? picture(0) : picture(kScene); }, std::chrono::milliseconds(16));
    ASSERT_TRUE(worse.up());
    tktest::WholePictures fourth(worse.window(), shots.path());
    EXPECT_NO_THROW(fourth.next());
}

// Each flicker fails the look within a second or two, naming both pictures and where they were saved.
TEST_F(WholePicture, AFlickerFailsWithItsPictures) {
    struct Case {
        const char* name;
        std::function<tktest::Image(int)> frame;
    };
    const Case cases[] = {
        {"every other present blank", [](int i) { return picture(i % 2 ? kClear : kScene); }},
        {"one bad present in ten", [](int i) { return picture(i % 10 == 9 ? kClear : kScene); }},
        {"one present in ten torn apart", [](int i) { return i % 10 == 9 ? picture(kOther, true) : picture(kScene); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Presenter p(c.frame, std::chrono::milliseconds(16));
        ASSERT_TRUE(p.up());
        tktest::WholePictures judge(p.window(), shots.path());
        const auto start = std::chrono::steady_clock::now();
        std::string what;
        try {
            // A look can end before it saw two bad presents only at a picture two presents agreed on.
            for (int look = 0; look < 3; look++) judge.next(2);
        } catch (const tktest::Flickering& e) {
            what = e.what();
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_NE(what, "") << "no flicker reported in 3 looks";
        EXPECT_LT(took, 5.0);
        EXPECT_NE(what.find("the window flickers"), std::string::npos) << what;
        EXPECT_NE(what.find("0x20C040 (100%)"), std::string::npos) << what;
        // Each picture saved where the message says, as the window showed it.
        const std::regex saved("saved as (\\S+\\.png)");
        int files = 0;
        for (auto m = std::sregex_iterator(what.begin(), what.end(), saved); m != std::sregex_iterator(); ++m) {
            tktest::Image img;
            std::string error;
            ASSERT_TRUE(tktest::readPng((*m)[1].str(), img, &error)) << error << "\n" << what;
            EXPECT_EQ(img.width, uint32_t(kWidth));
            EXPECT_TRUE(img.at(0, 0) == kScene || img.at(0, 0) == kClear || img.at(0, 0) == kOther) << std::hex << img.at(0, 0);
            files++;
        }
        EXPECT_EQ(files, 2) << what;
    }
}

// A window whose picture changes for good, or now and then for many presents, is no flicker: a
// moving scene gives no picture, a blinking one gives one of its two.
TEST_F(WholePicture, AWindowThatChangesWithoutFlickeringIsNoFlicker) {
    Presenter moving([](int i) { return picture(uint32_t(i) * 0x010203u); }, std::chrono::milliseconds(16));
    ASSERT_TRUE(moving.up());
    tktest::WholePictures judgeMoving(moving.window(), shots.path());
    EXPECT_TRUE(judgeMoving.next(1).empty());

    Presenter blinking([](int i) { return picture(i / 20 % 2 ? kOther : kScene); }, std::chrono::milliseconds(16));
    ASSERT_TRUE(blinking.up());
    tktest::WholePictures judgeBlinking(blinking.window(), shots.path());
    for (int look = 0; look < 3; look++) {
        const tktest::Image img = judgeBlinking.next();
        EXPECT_TRUE(allOf(img, kScene) || allOf(img, kOther)) << look;
    }

    Presenter still([](int) { return picture(kScene); }, std::chrono::hours(1));
    ASSERT_TRUE(still.up());
    tktest::WholePictures judgeStill(still.window(), shots.path());
    EXPECT_TRUE(judgeStill.next(0.5).empty()) << "no present, no picture";
}

} // namespace
