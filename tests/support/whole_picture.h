// Screenshots of an X window that a test may judge: only pictures that a later present put on the
// window again.
//
// The software Vulkan driver of these tests hands a swap-chain image back to the program as soon as
// it has asked the X server to copy it to the window. A loaded X server copies it later, while the
// program already draws the next frame into it, so the window can hold a frame that is partly cleared
// and partly drawn until the next present. A screenshot counts only when the screenshot after the
// next present of the window is the same picture.
#pragma once

#include "screen.h"

#include <cstdint>
#include <memory>

namespace tktest {

class WholePictures {
public:
    // Watches the presents of this X window on a connection of its own (DISPLAY).
    explicit WholePictures(uint64_t window);
    ~WholePictures();
    WholePictures(const WholePictures&) = delete;
    WholePictures& operator=(const WholePictures&) = delete;

    // The window's picture once a screenshot and the one after the next present agree; empty when none
    // does within `seconds` (the window presents nothing, or changes with every present) or when the X
    // server has no DAMAGE extension.
    Image next(double seconds = 10);

private:
    struct X;
    std::unique_ptr<X> x_;
    uint64_t window_;
};

} // namespace tktest
