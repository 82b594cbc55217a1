// PNG decoding and encoding: colour types to RGBA8, damaged and oversized files, and the encoder.
#include "easel/textures/png.h"
#include "easel/textures/png_codec.h"
#include "log_capture.h"
#include "peak_memory.h"
#include "png_header.h"
#include "temp_dir.h"

#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

using namespace easel::gfx;

namespace {

// An independent encoder for the fixtures: libpng's simplified writer.
std::vector<uint8_t> write_png(uint32_t width, uint32_t height, uint32_t format, const void* pixels,
                               const void* colormap = nullptr, uint32_t colormap_entries = 0) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  image.colormap_entries = colormap_entries;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, colormap));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap));
  out.resize(size);
  return out;
}

std::array<uint8_t, 4> px(const ConvertResult& r, uint32_t i) {
  return {r.data.data()[4 * i], r.data.data()[4 * i + 1], r.data.data()[4 * i + 2], r.data.data()[4 * i + 3]};
}

TEST(Png, ColourTypesDecodeToRgba8) {
  // 16-bit grey: the high byte survives, alpha is filled in.
  const uint16_t grey16[2] = {0x1234, 0xFFFF};
  const auto grey = png::decode_png(write_png(2, 1, PNG_FORMAT_LINEAR_Y, grey16));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(grey->mips, 1u);
  EXPECT_EQ(px(*grey, 1), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(*grey, 0)[3], 255);
  EXPECT_EQ(px(*grey, 0)[0], px(*grey, 0)[2]);

  // A palette with transparency keeps each entry's alpha.
  const uint8_t colormap[2 * 4] = {255, 0, 0, 128, 0, 0, 255, 255};
  const uint8_t indices[3] = {0, 1, 0};
  const auto pal = png::decode_png(write_png(3, 1, PNG_FORMAT_RGBA | PNG_FORMAT_FLAG_COLORMAP, indices, colormap, 2));
  ASSERT_TRUE(pal);
  EXPECT_EQ(px(*pal, 0), (std::array<uint8_t, 4>{255, 0, 0, 128}));
  EXPECT_EQ(px(*pal, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));

  // RGB without alpha.
  const uint8_t rgb[3] = {10, 20, 30};
  const auto opaque = png::decode_png(write_png(1, 1, PNG_FORMAT_RGB, rgb));
  ASSERT_TRUE(opaque);
  EXPECT_EQ(px(*opaque, 0), (std::array<uint8_t, 4>{10, 20, 30, 255}));
}

TEST(Png, EncodeDecodeRoundTrip) {
  std::vector<uint8_t> pixels(5 * 3 * 4);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> file;
  ASSERT_TRUE(png::encode_png(5, 3, pixels, file));
  const auto back = png::decode_png(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 5u);
  EXPECT_EQ(back->height, 3u);
  EXPECT_EQ(std::vector<uint8_t>(back->data.data(), back->data.data() + back->data.size()), pixels);

  tktest::TempDir dir{"tex-png"};
  ASSERT_TRUE(png::save_png(dir / "a.png", 5, 3, pixels));
  const auto loaded = png::load_png_file(dir / "a.png");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->data.size(), pixels.size());
}

TEST(Png, EncoderRefusesShortOrEmptyInput) {
  const std::vector<uint8_t> pixels(2 * 2 * 4 - 1);
  std::vector<uint8_t> out = {1, 2, 3};
  EXPECT_FALSE(png::encode_png(2, 2, pixels, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(png::encode_png(0, 2, pixels, out));
  EXPECT_FALSE(png::encode_png(0x40000000, 0x40000000, pixels, out)) << "the size check cannot wrap";
}

TEST(Png, DamagedFilesAreRefusedWithALogLine) {
  std::vector<uint8_t> pixels(64 * 64 * 4, 0x5A);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 31 + i / 7);
  std::vector<uint8_t> file;
  ASSERT_TRUE(png::encode_png(64, 64, pixels, file));
  {
    textest::LogCapture log;
    EXPECT_FALSE(png::decode_png(std::span(file).first(file.size() / 2)));
    EXPECT_TRUE(log.contains("easel::gfx::png: libpng encountered an error"));
  }
  {
    textest::LogCapture log;
    const std::vector<uint8_t> junk(100, 0x42);
    EXPECT_FALSE(png::decode_png(junk));
    EXPECT_FALSE(png::decode_png({}));
    EXPECT_TRUE(log.contains("libpng encountered an error"));
  }
  {
    textest::LogCapture log;
    tktest::TempDir dir{"tex-png"};
    EXPECT_FALSE(png::load_png_file(dir / "missing.png"));
    EXPECT_TRUE(log.contains("failed to open file: " + (dir / "missing.png").string()));
  }
}

// The width and height limits stop a file that claims a huge image before anything is allocated for it.
TEST(Png, OversizedImagesAreRefused) {
  std::vector<uint8_t> row(9000 * 4, 0);
  std::vector<uint8_t> file;
  ASSERT_TRUE(png::encode_png(9000, 1, row, file));
  textest::LogCapture log;
  EXPECT_FALSE(png::decode_png(file));
  EXPECT_TRUE(log.contains("libpng encountered an error"));
}

// A decoded image is held once: the decoder writes into the result's own buffer, so a 32 MiB image does
// not cost 64 MiB on the way.
TEST(Png, ADecodedImageIsHeldOnce) {
  constexpr uint32_t w = 4096, h = 2048;
  constexpr uint64_t bytes = uint64_t{w} * h * 4;
  std::vector<uint8_t> file;
  {
    std::vector<uint8_t> pixels(bytes);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i / 4096 + i % 3);
    ASSERT_TRUE(png::encode_png(w, h, pixels, file));
  }
  std::optional<ConvertResult> r;
  const uint64_t grew = tktest::peakGrowth([&] { r = png::decode_png(file); });
  ASSERT_TRUE(r);
  ASSERT_EQ(r->data.size(), bytes);
  EXPECT_EQ(px(*r, w * 5 + 7), (std::array<uint8_t, 4>{20, 21, 22, 20})) << "the pixel at (7, 5)";
  EXPECT_LT(grew, bytes * 3 / 2) << "peak grew by " << grew << " bytes for an image of " << bytes;
}

// A chunk beside the image data is held whole while libpng reads it, and libpng itself only warns about a
// long one, so the decoder refuses a chunk that claims more than the cap from its header: a text chunk of
// exactly the cap is read and the image decodes, one byte more refuses the file. A compressed chunk is held
// to the cap when it inflates: 64 MiB of text from a few kilobytes costs a fraction of that, and the image
// still decodes. Removing or raising the cap fails one of them.
TEST(Png, ChunksBesideTheImageAreCapped) {
  std::vector<uint8_t> image;
  ASSERT_TRUE(png::encode_png(4, 4, std::vector<uint8_t>(4 * 4 * 4, 0x33), image));
  constexpr size_t kAfterIhdr = 8 + 25;
  auto with_chunk = [&](const std::vector<uint8_t>& chunk) {
    std::vector<uint8_t> file(image.begin(), image.begin() + kAfterIhdr);
    file.insert(file.end(), chunk.begin(), chunk.end());
    file.insert(file.end(), image.begin() + kAfterIhdr, image.end());
    return file;
  };
  auto text = [&](size_t length) {
    std::vector<uint8_t> data(length, 'x');
    const char keyword[] = "Comment";
    std::copy(keyword, keyword + sizeof keyword, data.begin()); // its NUL ends the keyword
    return with_chunk(tktest::pngChunk("tEXt", data));
  };
  textest::LogCapture log;
  const auto at_cap = png::decode_png(text(TK_PNG_CHUNK_MAX));
  ASSERT_TRUE(at_cap) << "a chunk of exactly the cap (" << TK_PNG_CHUNK_MAX << " bytes) was refused";
  EXPECT_EQ(px(*at_cap, 15), (std::array<uint8_t, 4>{0x33, 0x33, 0x33, 0x33}));
  EXPECT_FALSE(png::decode_png(text(TK_PNG_CHUNK_MAX + 1)))
      << "a chunk one byte over the cap (" << TK_PNG_CHUNK_MAX + 1 << " bytes) was read";
  EXPECT_TRUE(log.contains(fmt::format("PNG file refused: a chunk beside the image data claims more than {} bytes",
                                       TK_PNG_CHUNK_MAX)));

  std::vector<uint8_t> ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0}; // keyword, NUL, deflate
  {
    const std::vector<uint8_t> inflated(size_t{64} << 20, 'x');
    uLongf size = compressBound(inflated.size());
    std::vector<uint8_t> deflated(size);
    ASSERT_EQ(compress2(deflated.data(), &size, inflated.data(), inflated.size(), 9), Z_OK);
    ztxt.insert(ztxt.end(), deflated.begin(), deflated.begin() + size);
  }
  const std::vector<uint8_t> bomb = with_chunk(tktest::pngChunk("zTXt", ztxt));
  std::optional<ConvertResult> r;
  const uint64_t grew = tktest::peakGrowth([&] { r = png::decode_png(bomb); });
  ASSERT_TRUE(r) << "a text chunk that inflates too far is dropped, not the image";
  EXPECT_LT(grew, uint64_t{TK_PNG_CHUNK_MAX} * 2) << "peak grew by " << grew << " bytes for " << bomb.size();
}

} // namespace
