// Reading whole disc files for host code through the disc layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "archive_fixtures.h"
#include "easel/dvd/dvd.h"
#include "gcm_writer.h"
#include "recomp/archives/rarc.h"
#include "peak_memory.h"

using namespace archive_test;
namespace fs = std::filesystem;

TEST(DiscFile, ReadsWholeFilesAndReportsMissingOnesAsEmpty) {
    char tmpl[] = "/tmp/tk-discfile-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl;
    Bytes odd(1000);  // not a multiple of 32: the read is rounded up, the result is not
    for (size_t i = 0; i < odd.size(); ++i) odd[i] = uint8_t(i * 13 + 1);
    Bytes packed = recomp::rarc::encodeYaz0(odd);
    tktest::GcmOptions opt;
    opt.junk = false;
    for (auto [path, data] : {std::pair<std::string, Bytes>{"/Event/event08.szp", packed},
                              {"/Map/odd.bin", odd},
                              {"/empty.bin", {}}}) {
        tktest::GcmFile f;
        f.path = path;
        f.data = data;
        opt.files.push_back(f);
    }
    std::string error;
    ASSERT_TRUE(tktest::writeGcm((dir / "disc.iso").string(), opt, &error)) << error;
    ASSERT_TRUE(easel_dvd_open_image((dir / "disc.iso").c_str()));

    EXPECT_EQ(recomp::rarc::readDiscFile("/Map/odd.bin"), odd);
    EXPECT_EQ(recomp::rarc::decompress(recomp::rarc::readDiscFile("/Event/event08.szp")), odd);
    EXPECT_TRUE(recomp::rarc::readDiscFile("/Map/missing.bin").empty());
    EXPECT_TRUE(recomp::rarc::readDiscFile("/empty.bin").empty());

    easel_dvd_close_image();
    fs::remove_all(dir);
}

// A file-system table's length is a claim: one of 0x7FFFFFC0 bytes, or of 16 MiB in an image of 2 MiB,
// gives nothing and allocates nothing of that size; a file that ends exactly at the image's end is read.
TEST(DiscFile, ClaimedLengthsBeyondTheImageOrTheBudgetAreRefusedBeforeAllocating) {
    char tmpl[] = "/tmp/tk-discfile-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl;
    Bytes small(64);
    for (size_t i = 0; i < small.size(); ++i) small[i] = uint8_t(i + 1);
    tktest::GcmOptions opt;
    opt.junk = false;
    for (const char* path : {"/Map/huge.szp", "/Map/long.szp", "/Map/fits.szp"}) opt.files.push_back({path, small});
    tktest::GcmLayout layout;
    Bytes image = tktest::buildGcm(opt, &layout);
    ASSERT_EQ(image.size(), size_t(2) << 20);
    auto be32 = [&](size_t at) {
        return uint32_t(image[at]) << 24 | uint32_t(image[at + 1]) << 16 | uint32_t(image[at + 2]) << 8 | image[at + 3];
    };
    // Each file's table entry, found by its offset, gets a new length.
    auto claim = [&](size_t file, uint32_t length) {
        const uint32_t entries = be32(layout.fstOffset + 8);
        for (uint32_t e = 1; e < entries; ++e) {
            const size_t at = layout.fstOffset + 12 * e;
            if (image[at] == 0 && be32(at + 4) == layout.fileOffsets[file]) {
                for (int i = 0; i < 4; ++i) image[at + 8 + i] = uint8_t(length >> (24 - 8 * i));
                return;
            }
        }
        FAIL() << "no table entry for file " << file;
    };
    claim(0, 0x7FFFFFC0u);
    claim(1, 16u << 20);
    claim(2, static_cast<uint32_t>(image.size() - layout.fileOffsets[2]));
    {
        std::ofstream out(dir / "disc.iso", std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        ASSERT_TRUE(out.good());
    }
    ASSERT_TRUE(easel_dvd_open_image((dir / "disc.iso").c_str()));

    Bytes huge, longer;
    const uint64_t grew = tktest::peakGrowth([&] {
        huge = recomp::rarc::readDiscFile("/Map/huge.szp");
        longer = recomp::rarc::readDiscFile("/Map/long.szp");
    });
    EXPECT_TRUE(huge.empty());
    EXPECT_TRUE(longer.empty());
    EXPECT_LT(grew, uint64_t(4) << 20) << "the peak grew by " << grew << " bytes";
    const Bytes fits = recomp::rarc::readDiscFile("/Map/fits.szp");
    ASSERT_EQ(fits.size(), image.size() - layout.fileOffsets[2]);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), fits.begin()));

    easel_dvd_close_image();
    fs::remove_all(dir);
}
