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

// A file-system table's length is a claim, held to the image and to the budget before anything of its
// size is allocated: lengths past the image (0x7FFFFFC0 bytes, or 16 MiB in an image of 2 MiB) and a
// length inside an image of 34 MiB but over the budget give nothing; files that end exactly at the
// image's end, or claim exactly the budget, are read.
TEST(DiscFile, ClaimedLengthsBeyondTheImageOrTheBudgetAreRefusedBeforeAllocating) {
    char tmpl[] = "/tmp/tk-discfile-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl;
    Bytes small(64);
    for (size_t i = 0; i < small.size(); ++i) small[i] = uint8_t(i + 1);
    struct Claim {
        const char* path;
        uint32_t length; // 0: to the image's end
        bool read;
    };
    constexpr uint32_t kBudget = 32u << 20; // the longest file host code reads whole
    struct Image {
        uint64_t size;
        std::vector<Claim> claims;
    } images[] = {
        {2u << 20, {{"/Map/huge.szp", 0x7FFFFFC0u, false}, {"/Map/long.szp", 16u << 20, false}, {"/Map/fits.szp", 0, true}}},
        {34u << 20, {{"/Map/over.szp", kBudget + (1u << 20), false}, {"/Map/most.szp", kBudget, true}}},
    };
    for (const Image& im : images) {
        SCOPED_TRACE(std::to_string(im.size >> 20) + " MiB image");
        tktest::GcmOptions opt;
        opt.junk = false;
        opt.imageSize = im.size;
        for (const Claim& c : im.claims) opt.files.push_back({c.path, small});
        tktest::GcmLayout layout;
        Bytes image = tktest::buildGcm(opt, &layout);
        ASSERT_EQ(image.size(), im.size);
        for (size_t f = 0; f < im.claims.size(); ++f) {
            const uint32_t length = im.claims[f].length ? im.claims[f].length
                                                        : static_cast<uint32_t>(image.size() - layout.fileOffsets[f]);
            tktest::setFileEntry(image, layout, f, layout.fileOffsets[f], length);
        }
        {
            std::ofstream out(dir / "disc.iso", std::ios::binary);
            out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
            ASSERT_TRUE(out.good());
        }
        image = {};
        ASSERT_TRUE(easel_dvd_open_image((dir / "disc.iso").c_str()));
        for (size_t f = 0; f < im.claims.size(); ++f) {
            const Claim& c = im.claims[f];
            const uint64_t end = uint64_t(layout.fileOffsets[f]) + (c.length ? c.length : im.size - layout.fileOffsets[f]);
            const char* where = end > im.size ? "past the image" : "inside the image";
            Bytes got;
            const uint64_t grew = tktest::peakGrowth([&] { got = recomp::rarc::readDiscFile(c.path); });
            if (!c.read) {
                EXPECT_TRUE(got.empty()) << c.path << " claims " << c.length << " bytes " << where
                                         << " (the budget is 32 MiB), yet " << got.size() << " bytes were read";
                EXPECT_LT(grew, uint64_t(4) << 20) << c.path << ": the peak grew by " << grew << " bytes";
                continue;
            }
            ASSERT_EQ(got.size(), end - layout.fileOffsets[f]) << c.path << " claims a length " << where;
            EXPECT_TRUE(std::equal(small.begin(), small.end(), got.begin())) << c.path;
        }
        easel_dvd_close_image();
    }
    fs::remove_all(dir);
}
