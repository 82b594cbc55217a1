// Replacement image decoding: separate mip files and where their search ends, DDS levels, the device's
// formats and whole blocks, images the device cannot hold, and the names of virtual mips.
#include "easel/device/gpu.h"
#include "easel/textures/dds.h"
#include "easel/textures/texture_format.h"
#include "pack_fixture.h"
#include "support/peak_memory.h"
#include "support/png_header.h"
#include "support/special_files.h"

#include <sys/stat.h>

#include <zlib.h>

using namespace easel::texture;
using packtest::write_dds;
using packtest::write_png;

namespace {

namespace fs = std::filesystem;

class Decode : public packtest::EngineTest {};

const char* const kStem = "tex1_256x256_abc_5";

TEST_F(Decode, SeparateMipFilesUntilTheFirstMissingOne) {
  const fs::path base = tmp / (std::string(kStem) + ".png");
  const auto p0 = write_png(base, 256, 256, 1);
  const auto p1 = write_png(tmp / (std::string(kStem) + "_mip1.png"), 128, 128, 2);
  const auto p2 = write_png(tmp / (std::string(kStem) + "_mip2.png"), 64, 64, 3);
  write_png(tmp / (std::string(kStem) + "_mip4.png"), 16, 16, 4); // after the missing _mip3: never read
  packtest::write_dds(tmp / (std::string(kStem) + "_mip3.dds"), {16, 16}); // another extension: not a mip
  const std::optional<DecodedImage> image = load_replacement_file(base);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mips, 3u);
  EXPECT_EQ(image->format, static_cast<uint32_t>(WGPUTextureFormat_RGBA8Unorm));
  std::vector<uint8_t> expected = p0;
  expected.insert(expected.end(), p1.begin(), p1.end());
  expected.insert(expected.end(), p2.begin(), p2.end());
  ASSERT_EQ(image->data.size(), expected.size());
  EXPECT_EQ(std::memcmp(image->data.data(), expected.data(), expected.size()), 0);
}

// A mip file that is a link leading out of its pack, or a named pipe, is not read: the chain ends before it
// with a warning naming it, at once. A link to a mip inside the pack is read like any mip.
TEST_F(Decode, AMipLinkOutOfThePackOrAPipeEndsTheChain) {
  const fs::path pack = tmp / "pack", outside = tmp / "outside";
  write_png(outside / "mip.png", 4, 4);
  write_png(pack / "tex1_8x8_a_5.png", 8, 8);
  fs::create_symlink(outside / "mip.png", pack / "tex1_8x8_a_5_mip1.png");
  write_png(pack / "tex1_8x8_b_5.png", 8, 8);
  ASSERT_EQ(mkfifo((pack / "tex1_8x8_b_5_mip1.png").c_str(), 0600), 0);
  write_png(pack / "tex1_8x8_c_5.png", 8, 8);
  write_png(pack / "mips" / "c1.png", 4, 4);
  fs::create_symlink("mips/c1.png", pack / "tex1_8x8_c_5_mip1.png");
  WalkBounds bounds;
  bounds.within = pack;
  const std::vector<RegistrationHandle> handles = load_replacement_directory(pack, 1, bounds);
  ASSERT_EQ(handles.size(), 3u);
  struct Case {
    const char* name;
    uint32_t levels;
    std::string warning;
  } cases[] = {
      {"a link out of the pack", 1,
       "texture_replacement: " + (pack / "tex1_8x8_a_5_mip1.png").string() + " leads outside its pack (to " +
           fs::canonical(outside / "mip.png").string() + "), not loaded"},
      {"a pipe", 1,
       "texture_replacement: " + (pack / "tex1_8x8_b_5_mip1.png").string() + " is a named pipe, not a regular file"},
      {"a link inside the pack", 2, ""},
  };
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(cases[i].name);
    LoadRequest q;
    {
      std::lock_guard lock(registry().mutex);
      const Registration* r = find_registration_by_id(handles[i].key, handles[i].id);
      ASSERT_NE(r, nullptr);
      q = make_load_request(*r);
    }
    textest::LogCapture log;
    std::optional<DecodedImage> image;
    const auto took = tktest::timeUnblocked([&] { image = load_replacement_file(q.path, q.within); },
                                            (pack / "tex1_8x8_b_5_mip1.png").string(), std::chrono::seconds(5));
    ASSERT_TRUE(took.has_value()) << "the load waited on the pipe";
    ASSERT_TRUE(image);
    EXPECT_EQ(image->mips, cases[i].levels);
    if (!cases[i].warning.empty()) EXPECT_TRUE(log.contains(cases[i].warning)) << cases[i].warning;
  }
}

TEST_F(Decode, AWrongMipEndsTheChain) {
  const fs::path base = tmp / (std::string(kStem) + ".png");
  write_png(base, 256, 256);
  write_png(tmp / (std::string(kStem) + "_mip1.png"), 128, 128);
  const fs::path bad = tmp / (std::string(kStem) + "_mip2.png");
  write_png(bad, 60, 64);
  write_png(tmp / (std::string(kStem) + "_mip3.png"), 32, 32);
  textest::LogCapture log;
  std::optional<DecodedImage> image = load_replacement_file(base);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mips, 2u);
  EXPECT_TRUE(log.contains("texture_replacement: expected 64x64 for mip " + bad.string() + ", got 60x64"));
  // A mip that is no image ends it too.
  packtest::touch(bad);
  image = load_replacement_file(base);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mips, 2u);
  EXPECT_TRUE(log.contains("texture_replacement: could not load mip " + bad.string()));
}

// A mip whose header is right but whose data fails is found out only when it is decoded into the chain:
// the chain ends before it, and the levels kept hold their own pixels.
TEST_F(Decode, AMipThatFailsToDecodeEndsTheChain) {
  const fs::path base = tmp / (std::string(kStem) + ".png");
  const auto p0 = write_png(base, 256, 256, 1);
  const auto p1 = write_png(tmp / (std::string(kStem) + "_mip1.png"), 128, 128, 2);
  const fs::path cut = tmp / (std::string(kStem) + "_mip2.png");
  write_png(cut, 64, 64, 3);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  write_png(tmp / (std::string(kStem) + "_mip3.png"), 32, 32, 4);
  textest::LogCapture log;
  const std::optional<DecodedImage> image = load_replacement_file(base);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mips, 2u);
  EXPECT_TRUE(log.contains("texture_replacement: could not load mip " + cut.string()));
  std::vector<uint8_t> expected = p0;
  expected.insert(expected.end(), p1.begin(), p1.end());
  ASSERT_EQ(image->data.size(), expected.size());
  EXPECT_EQ(std::memcmp(image->data.data(), expected.data(), expected.size()), 0);
}

// A legal image with all its mip files costs one buffer of the chain's size: every level is decoded into
// its place in one allocation, never gathered, appended to a growing buffer or copied.
TEST_F(Decode, AMipChainCostsOneBufferOfItsSize) {
  constexpr uint32_t kSide = 2048;
  const fs::path base = tmp / "tex1_2048x2048_abc_6.png";
  std::vector<uint8_t> expected = write_png(base, kSide, kSide, 1);
  for (uint32_t n = 1; kSide >> n != 0; n++) {
    const auto p = write_png(tmp / fmt::format("tex1_2048x2048_abc_6_mip{}.png", n), kSide >> n, kSide >> n, n + 1);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  std::optional<DecodedImage> image;
  const uint64_t grew = tktest::peakGrowth([&] { image = load_replacement_file(base); });
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mips, 12u);
  ASSERT_EQ(image->data.size(), expected.size());
  EXPECT_EQ(std::memcmp(image->data.data(), expected.data(), expected.size()), 0);
  EXPECT_LT(grew, expected.size() + expected.size() / 8)
      << "peak grew by " << grew << " bytes for a chain of " << expected.size();
}

TEST_F(Decode, DdsLevelsAndMipFiles) {
  // RGBA8 DDS files (no compression feature needed).
  auto rgba = [](uint32_t w, uint32_t h, uint32_t mips) {
    textest::DdsSpec s;
    s.width = w;
    s.height = h;
    s.mips = mips;
    s.fourcc = nullptr;
    uint64_t n = 0;
    for (uint32_t i = 0; i < mips; i++) n += uint64_t{std::max(1u, w >> i)} * std::max(1u, h >> i) * 4;
    s.data_bytes = n;
    return s;
  };
  // Three stored levels: a mip file beside it is not looked at.
  write_dds(tmp / "tex1_16x16_a_5.dds", rgba(16, 16, 3));
  write_dds(tmp / "tex1_16x16_a_5_mip1.dds", rgba(8, 8, 1));
  std::optional<DecodedImage> image = load_replacement_file(tmp / "tex1_16x16_a_5.dds");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mips, 3u);
  // One stored level and a mip file of four levels: its first level only.
  write_dds(tmp / "tex1_16x16_b_5.dds", rgba(16, 16, 1));
  write_dds(tmp / "tex1_16x16_b_5_mip1.dds", rgba(8, 8, 4));
  image = load_replacement_file(tmp / "tex1_16x16_b_5.dds");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mips, 2u);
  EXPECT_EQ(image->data.size(), 16u * 16 * 4 + 8 * 8 * 4);
}

TEST_F(Decode, DeviceFormatsAndWholeBlocks) {
  const bool had_bc = easel::webgpu::g_has_bc_compression;
  textest::LogCapture log;
  textest::DdsSpec bc7;
  bc7.fourcc = "DX10";
  bc7.dxgi = 98;
  bc7.width = bc7.height = 8;
  bc7.data_bytes = 64;
  write_dds(tmp / "bc7.dds", bc7);
  easel::webgpu::g_has_bc_compression = false;
  EXPECT_FALSE(load_replacement_file(tmp / "bc7.dds"));
  EXPECT_TRUE(log.contains(fmt::format("texture_replacement: failed to load texture {} due to unsupported format: {}",
                                       (tmp / "bc7.dds").string(),
                                       static_cast<uint32_t>(WGPUTextureFormat_BC7RGBAUnorm))));
  easel::webgpu::g_has_bc_compression = true;
  EXPECT_TRUE(load_replacement_file(tmp / "bc7.dds"));
  textest::DdsSpec odd;
  odd.width = odd.height = 30;
  odd.data_bytes = packtest::bc1_bytes(30, 30, 1);
  write_dds(tmp / "bc1.dds", odd);
  EXPECT_FALSE(load_replacement_file(tmp / "bc1.dds"));
  EXPECT_TRUE(log.contains(fmt::format("texture_replacement: failed to load texture {} because 30x30 is not aligned "
                                       "to 4x4 texel blocks for format {}",
                                       (tmp / "bc1.dds").string(),
                                       static_cast<uint32_t>(WGPUTextureFormat_BC1RGBAUnorm))));
  easel::webgpu::g_has_bc_compression = had_bc;
}

// Bytes this process has read from files so far.
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value)
    if (name == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// On a device without BC compression a BC1 DDS is refused from its header: its 8 MiB of texels are never
// read. With the compression it loads, so the file itself is sound.
TEST_F(Decode, ACompressedFormatTheDeviceLacksIsRefusedFromTheHeader) {
  const bool had_bc = easel::webgpu::g_has_bc_compression;
  textest::DdsSpec header;
  header.width = header.height = 4096;
  header.data_bytes = packtest::bc1_bytes(4096, 4096, 1);
  const fs::path path = tmp / "tex1_4096x4096_1_14.dds";
  write_dds(path, header);
  textest::LogCapture log;
  easel::webgpu::g_has_bc_compression = false;
  const uint64_t before = bytes_read();
  EXPECT_FALSE(load_replacement_file(path));
  const uint64_t read = bytes_read() - before;
  EXPECT_LT(read, uint64_t{64} << 10) << read << " bytes read of a file of " << fs::file_size(path);
  EXPECT_TRUE(log.contains(fmt::format("texture_replacement: failed to load texture {} due to unsupported format: {}",
                                       path.string(), static_cast<uint32_t>(WGPUTextureFormat_BC1RGBAUnorm))));
  easel::webgpu::g_has_bc_compression = true;
  const std::optional<DecodedImage> image = load_replacement_file(path);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->data.size(), header.data_bytes);
  easel::webgpu::g_has_bc_compression = had_bc;
}

// A PNG whose header claims 100000 x 100000 texels (40 GB of RGBA) is refused from its header.
TEST_F(Decode, HostileSizesAreRefusedBeforeDecoding) {
  const std::vector<uint8_t> png = tktest::pngHeader(100000, 8, 0);
  const fs::path path = tmp / "tex1_100000x100000_abc_6.png";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  textest::LogCapture log;
  EXPECT_FALSE(load_replacement_file(path));
  EXPECT_TRUE(log.contains("texture_replacement: failed to load texture " + path.string()));

  // Sizes and level counts past the device are refused before a texture is made; so is an image larger
  // than the whole budget.
  EXPECT_FALSE(fits_device_and_budget("wide", WGPUTextureFormat_RGBA8Unorm, 16384, 4, 1, kDefaultBudget));
  EXPECT_FALSE(fits_device_and_budget("levels", WGPUTextureFormat_RGBA8Unorm, 16, 16, 6, kDefaultBudget));
  EXPECT_TRUE(fits_device_and_budget("chain", WGPUTextureFormat_RGBA8Unorm, 16, 16, 5, kDefaultBudget));
  EXPECT_FALSE(fits_device_and_budget("big", WGPUTextureFormat_RGBA8Unorm, 8192, 4096, 1, kBudgetFloor));
  EXPECT_TRUE(log.contains("texture_replacement: failed to load texture levels because 16x16 with 6 levels is "
                           "beyond the device's limit"));
  EXPECT_TRUE(log.contains("texture_replacement: failed to load texture big because its 128 MB exceed the whole "
                           "budget of 64 MB"));
}

// Pack files are judged by their header before they are read: 300 MB of zeros named as a texture, or a
// 4x4 PNG followed by 300 MB, are refused at once; a DDS is read only as far as the levels it names.
TEST_F(Decode, LargeFilesCostOnlyTheirHeader) {
  auto padded = [&](const std::string& name, const std::vector<uint8_t>& head) {
    const fs::path path = tmp / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), head.size());
    fs::resize_file(path, uint64_t{300} << 20); // sparse: no disk space taken
    return path;
  };
  std::vector<uint8_t> png;
  ASSERT_TRUE(easel::gfx::png::encode_png(4, 4, packtest::pixels(4, 4, 1), png));
  const std::vector<uint8_t> rgba = packtest::pixels(4, 4, 2);
  const easel::gfx::ByteBuffer dds = easel::gfx::make_rgba8_dds(4, 4, rgba);
  const fs::path zeros = padded("tex1_4x4_1_6.png", {});
  const fs::path long_png = padded("tex1_4x4_2_6.png", png);
  const fs::path long_dds = padded("tex1_4x4_3_6.dds", std::vector<uint8_t>(dds.data(), dds.data() + dds.size()));

  textest::LogCapture log;
  std::optional<DecodedImage> a, b, c;
  const uint64_t grew = tktest::peakGrowth([&] {
    a = load_replacement_file(zeros);
    b = load_replacement_file(long_png);
    c = load_replacement_file(long_dds);
  });
  EXPECT_LT(grew, uint64_t{16} << 20) << "peak grew by " << grew << " bytes";
  EXPECT_FALSE(a);
  EXPECT_TRUE(log.contains(zeros.string() + " is not a PNG file"));
  EXPECT_FALSE(b);
  EXPECT_TRUE(log.contains("PNG file " + long_png.string() + " of 314572800 bytes refused: a 4x4 image takes at most "));
  EXPECT_TRUE(log.contains("texture_replacement: failed to load texture " + long_png.string()));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->data.size(), rgba.size());
  EXPECT_EQ(std::memcmp(c->data.data(), rgba.data(), rgba.size()), 0);
}

// A PNG header of a legal size: 8192 x 8192 RGBA at 8 bits, and interlaced at 16 bits, over files as long
// as such an image may be (300 MB and 1.1 GB, sparse) that hold no image data. The file is decoded as it
// is read, so what it costs is what libpng read before it stopped, never the file; a valid file cut short
// fails the same way, and whole ones still decode.
TEST_F(Decode, ALegalHeaderOverALongFileIsDecodedAsItIsRead) {
  auto file = [&](const std::string& name, const std::vector<uint8_t>& head, uint64_t length) {
    const fs::path path = tmp / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), head.size());
    if (length) fs::resize_file(path, length); // sparse: no disk space taken
    return path;
  };
  std::vector<uint8_t> whole;
  ASSERT_TRUE(easel::gfx::png::encode_png(64, 64, packtest::pixels(64, 64, 3), whole));
  const fs::path plain = file("tex1_8192x8192_1_6.png", tktest::pngHeader(8192, 8, 0), uint64_t{300} << 20);
  const fs::path deep = file("tex1_8192x8192_2_6.png", tktest::pngHeader(8192, 16, 1), uint64_t{1100} << 20);
  const fs::path cut = file("tex1_64x64_3_6.png", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2), 0);
  const fs::path good = file("tex1_64x64_4_6.png", whole, 0);

  textest::LogCapture log;
  std::optional<DecodedImage> a, b, c;
  const uint64_t grew = tktest::peakGrowth([&] {
    a = load_replacement_file(plain);
    b = load_replacement_file(deep);
    c = load_replacement_file(cut);
  });
  EXPECT_LT(grew, uint64_t{16} << 20) << "peak grew by " << grew << " bytes";
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(c);
  for (const fs::path& p : {plain, deep, cut}) {
    EXPECT_TRUE(log.contains("texture_replacement: failed to load texture " + p.string())) << p;
  }
  EXPECT_TRUE(log.contains("libpng encountered an error"));
  const std::optional<DecodedImage> d = load_replacement_file(good);
  ASSERT_TRUE(d);
  const std::vector<uint8_t> expected = packtest::pixels(64, 64, 3);
  ASSERT_EQ(d->data.size(), expected.size());
  EXPECT_EQ(std::memcmp(d->data.data(), expected.data(), expected.size()), 0);
}

// On a device that takes 16384 x 16384 textures a DDS's header can name 1 GiB of RGBA8 texels, and a
// sparse file can hold them: its levels are held to the most an 8192 x 8192 RGBA8 chain takes, and
// refused from the header, while a 16384-wide texture within that is read.
TEST_F(Decode, ALargerDevicesDdsIsHeldToTheImageCap) {
  struct Side {
    Side() { easel::gfx::testing::set_max_texture_dimension(16384); }
    ~Side() { easel::gfx::testing::set_max_texture_dimension(0); }
  } side;
  auto file = [&](const std::string& name, uint32_t w, uint32_t h, uint64_t data) {
    textest::DdsSpec spec;
    spec.width = w;
    spec.height = h;
    spec.fourcc = nullptr;
    const fs::path path = tmp / name;
    const std::vector<uint8_t> head = textest::make_dds(spec);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), head.size());
    fs::resize_file(path, head.size() + data); // sparse
    return path;
  };
  const fs::path huge = file("tex1_16384x16384_1_6.dds", 16384, 16384, uint64_t{1} << 30);
  const fs::path wide = file("tex1_16384x16_2_6.dds", 16384, 16, uint64_t{16384} * 16 * 4);
  textest::LogCapture log;
  std::optional<DecodedImage> a;
  const uint64_t grew = tktest::peakGrowth([&] { a = load_replacement_file(huge); });
  EXPECT_LT(grew, uint64_t{16} << 20) << "peak grew by " << grew << " bytes";
  EXPECT_FALSE(a);
  EXPECT_TRUE(log.contains("texture_replacement: failed to load texture " + huge.string()));
  const std::optional<DecodedImage> b = load_replacement_file(wide);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 16384u);
  EXPECT_EQ(b->data.size(), size_t{16384} * 16 * 4);
}

TEST_F(Decode, VirtualMipNames) {
  EXPECT_EQ(virtual_mip_name("pack.old/tex", 1), "pack.old/tex_mip1");
  EXPECT_EQ(virtual_mip_name("pack/tex1_4x4_a_5.png", 2), "pack/tex1_4x4_a_5_mip2.png");
  EXPECT_EQ(virtual_mip_name("tex.DDS", 12), "tex_mip12.DDS");
}

// Virtual sources decode like files: base and mips through the callback, a missing mip ends quietly.
TEST_F(Decode, VirtualSourceWithMips) {
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(easel::gfx::png::encode_png(8, 8, packtest::pixels(8, 8, 1), bytes));
  files["v/tex1_8x8_a_5.png"] = bytes;
  ASSERT_TRUE(easel::gfx::png::encode_png(4, 4, packtest::pixels(4, 4, 2), bytes));
  files["v/tex1_8x8_a_5_mip1.png"] = bytes;
  ReadCallback read{[](void* user, const std::string& name, std::vector<uint8_t>& out) {
                      auto& map = *static_cast<std::map<std::string, std::vector<uint8_t>>*>(user);
                      const auto it = map.find(name);
                      if (it == map.end()) return false;
                      out = it->second;
                      return true;
                    },
                    &files};
  const auto state = std::make_shared<VirtualReadState>();
  std::optional<DecodedImage> image = load_replacement_virtual("v/tex1_8x8_a_5.png", read, state);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mips, 2u);
  textest::LogCapture log;
  EXPECT_FALSE(load_replacement_virtual("v/missing.png", read, state));
  EXPECT_TRUE(log.contains("texture_replacement: failed to load texture v/missing.png"));
  ReadCallback throws{[](void*, const std::string&, std::vector<uint8_t>&) -> bool { throw std::runtime_error("x"); },
                      nullptr};
  EXPECT_FALSE(load_replacement_virtual("v/t.png", throws, state));
  EXPECT_TRUE(log.contains("texture_replacement: virtual read callback threw for v/t.png"));
}

} // namespace
