// Screenshots of an X window that a test may judge: only pictures that the window keeps from one
// present to the next, and an error when its pictures keep changing back and forth (a flicker that a
// player would see at once).
//
// The software Vulkan driver of these tests hands a swap-chain image back to the program as soon as
// it has asked the X server to copy it to the window. A loaded X server copies it later, while the
// program already draws the next frame into it, so the window can hold a frame that is partly cleared
// and partly drawn (black, wholly or in bands) until the next present; on a loaded machine often. The
// window is looked at after each of its presents: a picture that lasts a single present between two
// of another and differs from them mostly in black is such a copy; of any other, one is let pass in each
// look and a second one is a flicker.
#pragma once

#include "screen.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace tktest {

// The window's pictures keep disagreeing from one present to the next; what() names the pictures
// (their main colours) and the files they were saved to.
class Flickering : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WholePictures {
public:
    // Watches the presents of this X window on a connection of its own (DISPLAY). The pictures of a
    // flicker are saved in `shots` (none: $TK_TEST_SHOTS, else a new folder in the temporary folder).
    explicit WholePictures(uint64_t window, std::filesystem::path shots = {});
    ~WholePictures();
    WholePictures(const WholePictures&) = delete;
    WholePictures& operator=(const WholePictures&) = delete;

    // The window's picture, captured after each present until the look has seen kPresents of them or
    // lasted kLookSeconds (or `seconds` have passed) and the last two agree; empty when none does in
    // time (the window presents nothing, or changes with every present), when the window is not on the
    // screen or the X server has no DAMAGE extension. Throws Flickering when a second picture that
    // lasted one present between two of another is seen.
    Image next(double seconds = 10);

    // How much a look sees before it gives its picture: at 60 presents a second, enough presents to see
    // two bad ones of one in ten; a slow window (a loaded machine's) is looked at for as long, so a
    // look ends before a test's short run does.
    static constexpr int kPresents = 60;
    static constexpr double kLookSeconds = 1.5;

private:
    struct X;
    std::unique_ptr<X> x_;
    uint64_t window_;
    std::filesystem::path shots_;
};

} // namespace tktest
