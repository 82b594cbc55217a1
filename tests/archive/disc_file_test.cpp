// Reading whole disc files for host code through the disc layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "archive_fixtures.h"
#include "easel/dvd/dvd.h"
#include "gcm_writer.h"
#include "recomp/archives/rarc.h"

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
