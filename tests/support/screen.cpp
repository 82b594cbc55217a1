// Screenshots through xwd, PNG output with libpng, and colour regions.
#include "screen.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tktest {

namespace {

// Most significant byte first, whatever the host's order: bytes 12 34 56 78 give 0x12345678.
// Serves the xwd header words and also pixels stored in that order.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The zero mask is answered apart because __builtin_ctz is undefined for 0. A mask of 0xFF00 gives
// 8.
int shiftOf(uint32_t mask) { return mask ? __builtin_ctz(mask) : 0; }

} // namespace

Image screenshotX11(uint64_t window) {
    Image img;
    const std::string cmd = window ? "xwd -silent -id " + std::to_string(window) : std::string("xwd -silent -root");
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return img;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.insert(data.end(), buf, buf + n);
    pclose(f);
    // The last header word read below ends at byte 79, so this length covers all of them. An xwd
    // that printed nothing ends here with the empty image.
    if (data.size() < 100) return img;
    const uint32_t headerSize = be32(&data[0]);
    const uint32_t width = be32(&data[16]), height = be32(&data[20]);
    const uint32_t byteOrder = be32(&data[28]), bpp = be32(&data[44]), bytesPerLine = be32(&data[48]);
    const uint32_t red = be32(&data[56]), green = be32(&data[60]), blue = be32(&data[64]);
    const uint32_t ncolors = be32(&data[76]);
    // The pixels follow the header and a colour table of 12-byte entries: a 108-byte header and
    // 256 colours put them at 108 + 3072 = 3180.
    const size_t pixels = headerSize + size_t{ncolors} * 12;
    // Rows may be padded, so bytesPerLine can exceed width * 4. The loops below index data
    // unchecked and rely on every row being present.
    if (bpp != 32 || width == 0 || bytesPerLine < width * 4 ||
        data.size() < pixels + size_t{bytesPerLine} * height)
        return img;
    img.width = width;
    img.height = height;
    img.rgb.resize(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &data[pixels + size_t{y} * bytesPerLine + size_t{x} * 4];
            // Byte order 0 means least significant first: bytes 33 22 11 00 give 0x00112233, from
            // which the red mask 0xFF0000 and a shift by 16 take 0x11.
            const uint32_t v = byteOrder == 0 ? (p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24) : be32(p);
            const uint32_t r = (v & red) >> shiftOf(red), g = (v & green) >> shiftOf(green),
                           b = (v & blue) >> shiftOf(blue);
            img.rgb[size_t{y} * width + x] = r << 16 | g << 8 | b;
        }
    }
    return img;
}

bool readPng(const std::filesystem::path& path, Image& image, std::string* error) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        if (error) *error = png.message;
        return false;
    }
    // Set after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which then counts three bytes per pixel.
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(png));
    // With no background colour given, libpng composites transparency onto the buffer, which
    // starts zeroed, so fully transparent pixels come out black. The call releases libpng's state
    // on failure too.
    if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) {
        if (error) *error = png.message;
        return false;
    }
    // The caller's image is first touched here, so a failed read leaves it as it was.
    image.width = png.width;
    image.height = png.height;
    image.rgb.resize(size_t{png.width} * png.height);
    for (size_t i = 0; i < image.rgb.size(); ++i)
        image.rgb[i] = uint32_t{rgb[3 * i]} << 16 | uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
    return true;
}

bool writePng(const Image& image, const std::filesystem::path& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (image.empty()) return fail("empty image");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(std::string("cannot create the file: ") + std::strerror(errno));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // With no error handlers given, libpng reports a failure in the later calls by jumping back to
    // this setjmp, which then returns nonzero and enters the cleanup branch.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return fail("libpng failed");
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t{image.width} * 3);
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint32_t c = image.at(x, y);
            row[x * 3] = uint8_t(c >> 16);
            row[x * 3 + 1] = uint8_t(c >> 8);
            row[x * 3 + 2] = uint8_t(c);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose writes out what stdio still buffers, so a full disk may show only here.
    return std::fclose(f) == 0 || fail(std::string("closing the file failed: ") + std::strerror(errno));
}

// A flood fill from each unseen matching pixel, with an explicit stack so that a large region
// cannot exhaust the call stack.
std::vector<Rect> findRegions(const Image& image, const std::function<bool(uint32_t)>& match, int minW, int minH) {
    std::vector<Rect> out;
    const int w = int(image.width), h = int(image.height);
    std::vector<uint8_t> seen(image.rgb.size(), 0);
    std::vector<int> stack;
    for (int start = 0; start < w * h; ++start) {
        if (seen[size_t(start)] || !match(image.rgb[size_t(start)])) continue;
        // The box starts inside out, so the first pixel popped sets all four sides.
        int x0 = w, y0 = h, x1 = -1, y1 = -1;
        stack.push_back(start);
        seen[size_t(start)] = 1;
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            const int x = i % w, y = i / w;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            // The x tests keep a region from wrapping between rows: at width 10, pixel 19 has x =
            // 9, so 20 is no neighbour.
            const int next[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1};
            for (int n : next) {
                if (n < 0 || seen[size_t(n)] || !match(image.rgb[size_t(n)])) continue;
                // Marked when pushed, not when popped, so a pixel enters the stack once.
                seen[size_t(n)] = 1;
                stack.push_back(n);
            }
        }
        // Both ends are inclusive: x0 = 3 and x1 = 7 make a width of 5.
        if (x1 - x0 + 1 >= minW && y1 - y0 + 1 >= minH) out.push_back({x0, y0, x1 - x0 + 1, y1 - y0 + 1});
    }
    std::sort(out.begin(), out.end(), [](const Rect& a, const Rect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return out;
}

// The tolerance is inclusive and applies per channel: 0x102030 and 0x122030 match at 2, not at 1.
bool nearColor(uint32_t c, uint32_t ref, int tol) {
    for (int shift : {16, 8, 0}) {
        if (std::abs(int((c >> shift) & 0xFF) - int((ref >> shift) & 0xFF)) > tol) return false;
    }
    return true;
}

} // namespace tktest
