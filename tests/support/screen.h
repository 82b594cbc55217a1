// Screenshots of X windows for tests that look at what a window shows: capture through xwd, PNG
// files for the test log, and regions of a colour (buttons, fields) found the way a player sees them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tktest {

// An RGB image, 0xRRGGBB per pixel, rows top first.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> rgb;
    uint32_t at(uint32_t x, uint32_t y) const { return rgb[size_t{y} * width + x]; }
    bool empty() const { return rgb.empty(); }
};

// A screenshot of one X window (0: the whole screen) through xwd; empty when it cannot be taken.
Image screenshotX11(uint64_t window);
// Writes the image as an 8-bit RGB PNG; false with the reason.
bool writePng(const Image& image, const std::filesystem::path& path, std::string* error = nullptr);
// Reads a PNG of any kind as RGB (alpha dropped); false with the reason.
bool readPng(const std::filesystem::path& path, Image& image, std::string* error = nullptr);

// An axis-aligned rectangle in pixels.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};
// Bounding boxes of the 4-connected regions whose pixels match, at least minW x minH, sorted top to
// bottom, then left to right.
std::vector<Rect> findRegions(const Image& image, const std::function<bool(uint32_t)>& match, int minW, int minH);
// Each channel within tolerance of the reference colour.
bool nearColor(uint32_t color, uint32_t reference, int tolerance);

} // namespace tktest
