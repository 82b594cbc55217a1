// The judge of the present record on records made here: each fault it must say, at the present that
// completes it, and the pictures it must let pass (a caret's blink, black before the first picture, a
// change of window size or of what the window shows).
#include "present_record.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using tktest::Image;
using tktest::Present;
using tktest::PresentJudge;

// A picture for the judge: a thumbnail of one colour with `spot` in its first cell (0: none), so pictures
// of one colour differ where a player sees them. Its hash stands for the whole picture.
Present picture(uint32_t colour, uint64_t hash, int black = 0, uint32_t spot = 0) {
    Present p;
    p.width = 640;
    p.height = 480;
    p.hash = hash;
    p.black = black;
    p.bands = {black, black, black, black};
    p.thumb = {16, 12, std::vector<uint32_t>(16 * 12, colour)};
    if (spot) p.thumb.rgb[0] = spot;
    p.scene = "game";
    p.frame = 1;
    return p;
}

struct Case {
    const char* name;
    std::vector<Present> presents;
    uint64_t faultAt; // 0: none
    const char* says;
    PresentJudge::Rules rules{};
};

// The presents numbered in order from 1, game frames counting up unless a case set them.
std::vector<Present> numbered(std::vector<Present> ps) {
    for (size_t i = 0; i < ps.size(); i++) {
        ps[i].number = i + 1;
        if (ps[i].frame == 1) ps[i].frame = int64_t(i + 1);
    }
    return ps;
}

const Present kA = picture(0x808080, 1, 0, 0x20C040);
const Present kB = picture(0x808080, 2, 0, 0xE02020);
const Present kGrey = picture(0x424142, 3);
const Present kBlack = picture(0x000000, 4, 1000);

Present withSize(Present p, uint32_t w, uint32_t h) {
    p.width = w;
    p.height = h;
    return p;
}
Present setupWindow(Present p) {
    p.scene = "setup";
    p.frame = -1;
    return p;
}
Present moving(uint64_t hash) { return picture(0x808080, hash, 0, 0x101010 * uint32_t(hash % 15 + 1)); }
Present halfBlack(uint64_t hash) {
    Present p = moving(hash);
    p.black = 500;
    p.bands = {0, 0, 1000, 1000};
    for (size_t i = 16 * 6; i < p.thumb.rgb.size(); i++) p.thumb.rgb[i] = 0;
    return p;
}
Present caret(Present p) {
    p.hash += 100;
    p.thumb.rgb[20] += 0x010101;
    return p;
}
Present kept(Present p) {
    p.kept = true;
    return p;
}
Present at(Present p, int64_t frame, int blend) {
    p.frame = frame;
    p.blend = blend;
    return p;
}

TEST(PresentJudge, SaysEachFaultAtThePresentThatCompletesItAndLetsTheRestPass) {
    const std::vector<Case> cases = {
        {"a steady picture", numbered({kA, kA, kA, kA}), 0, ""},
        {"one flick, the first of a run (no second one is waited for)", numbered({kA, kA, kB, kA, kA, kA}), 4,
         "the window flickers: present 3"},
        {"one present in two another picture", numbered({kA, kB, kA, kB}), 3, "flickers"},
        {"a caret's blink is no flicker", numbered({kA, caret(kA), kA, caret(kA), kA}), 0, ""},
        {"a picture that changes for good", numbered({kA, kA, kB, kB, kB}), 0, ""},
        {"black in a moving scene", numbered({moving(11), moving(12), kBlack, moving(13)}), 4, "black present: present 3"},
        {"the bottom half black", numbered({moving(11), moving(12), halfBlack(20), moving(13)}), 4, "black present: present 3"},
        {"two black presents", numbered({moving(11), kBlack, picture(0, 5, 1000), moving(13)}), 4, "and the 1 after it"},
        {"the grey clear: blank, not black", numbered({moving(11), moving(12), kGrey, moving(13)}), 4,
         "blank present: present 3"},
        {"black before the first picture", numbered({kBlack, kBlack, moving(11), moving(12)}), 0, ""},
        {"the clear colour before the first picture", numbered({kGrey, kGrey, moving(11), moving(12)}), 0, ""},
        {"black when the window's size changes",
         numbered({kA, withSize(kBlack, 800, 600), withSize(kA, 800, 600), withSize(kA, 800, 600)}), 0, ""},
        {"black between the setup window and the game's pictures",
         numbered({setupWindow(kA), setupWindow(kA), kBlack, moving(11), moving(12)}), 0, ""},
        {"black in the setup window", numbered({setupWindow(kA), setupWindow(kBlack), setupWindow(kA)}), 3, "flickers"},
        {"a picture kept over frames that have none", numbered({moving(11), kept(moving(11)), moving(12)}), 0, ""},
        {"a repeated moment of a moving scene", numbered({at(moving(11), 5, 500), at(moving(11), 5, 1000), moving(12)}), 2,
         "a repeated picture: present 2", {.moving = true}},
        {"one moment said two ways in a moving scene",
         numbered({at(moving(11), 420, 1000), at(moving(11), 421, 0), moving(12)}), 0, "", {.moving = true}},
        {"the same picture kept in a moving scene", numbered({at(moving(11), 5, 500), kept(at(moving(11), 5, 500))}), 0, "",
         {.moving = true}},
        {"a repeat where the scene may stand still", numbered({at(moving(11), 5, 500), at(moving(11), 5, 1000)}), 0, ""},
        {"pictures a game leaves unfinished", numbered({moving(11), kGrey, moving(12)}), 0, "", {.wholePictures = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresentJudge judge(c.rules);
        uint64_t faultAt = 0;
        std::string said;
        for (const Present& p : c.presents) {
            if (auto fault = judge.add(p)) {
                faultAt = p.number;
                said = *fault;
                break;
            }
        }
        EXPECT_EQ(faultAt, c.faultAt) << said;
        if (c.faultAt) EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

// A present missing from the record is a fault of its own, and so is one whose picture was not read.
TEST(PresentJudge, APresentMissingOrUnreadIsAFault) {
    PresentJudge judge;
    std::vector<Present> ps = numbered({kA, kA, kA});
    ps[2].number = 4;
    EXPECT_FALSE(judge.add(ps[0]));
    EXPECT_FALSE(judge.add(ps[1]));
    const auto gap = judge.add(ps[2]);
    ASSERT_TRUE(gap);
    EXPECT_NE(gap->find("present 3 is missing from the record"), std::string::npos) << *gap;

    PresentJudge other;
    Present unread;
    unread.number = 1;
    unread.unread = "the readback failed";
    const auto fault = other.add(unread);
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find("could not be read back: the readback failed"), std::string::npos) << *fault;
}

// The pictures of a fault are written where the test keeps its screenshots and named in what it says.
TEST(PresentJudge, AFaultNamesThePicturesItWrote) {
    tktest::TempDir dir{"tk-judge"};
    PresentJudge judge({}, dir.path());
    std::optional<std::string> fault;
    for (const Present& p : numbered({kA, kB, kA}))
        if (!fault) fault = judge.add(p);
    ASSERT_TRUE(fault);
    const std::string thumb = "present-2-thumbnail.png";
    const size_t at = fault->find(thumb);
    ASSERT_NE(at, std::string::npos) << *fault;
    const size_t start = fault->rfind(' ', at) + 1;
    Image img;
    ASSERT_TRUE(tktest::readPng(fault->substr(start, at + thumb.size() - start), img)) << *fault;
    EXPECT_EQ(img.width, 128u);
    EXPECT_EQ(img.at(0, 0), 0xE02020u);
}

std::string line(uint64_t n, const std::string& rest) {
    return "present=" + std::to_string(n) + " scene=game frame=3 blend=1000 kept=0 " + rest;
}
std::string fingerprint(uint32_t colour, const std::string& more = "") {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06x", colour);
    std::string thumb;
    for (int i = 0; i < 16 * 12; i++) thumb += hex;
    return "size=640x480 hash=00000000000000" + std::string(hex).substr(4) + " black=0 bands=0,0,0,0 clear=424142:0 thumb=" + thumb + more;
}

// The record as the program writes it, read while it grows: a line is taken once it is whole, each
// present is judged as it comes, and a line that is no present's is a fault.
TEST(PresentRecord, ReadsWholeLinesAsTheyComeAndJudgesEach) {
    tktest::TempDir dir{"tk-record"};
    tktest::PresentRecord record(dir.path());
    record.update(); // no record yet
    std::ofstream out(dir.path() / "presents.txt", std::ios::binary);
    const std::string first = line(1, fingerprint(0x808080)) + "\n";
    out << first << first.substr(0, 40) << std::flush;
    record.update();
    ASSERT_EQ(record.presents().size(), 1u);
    EXPECT_EQ(record.presents()[0].thumb.at(3, 3), 0x808080u);
    EXPECT_EQ(record.presents()[0].clearColour, 0x424142u);
    out << first.substr(40) << std::flush; // present 1 again: a number out of turn
    EXPECT_THROW(record.update(), tktest::PictureFault);

    // A present whose picture was not read says why in the rest of its line.
    tktest::Present unread;
    ASSERT_TRUE(tktest::parsePresent("present=7 scene=setup frame=-1 blend=1000 kept=0 unread=the surface cannot be copied from", unread));
    EXPECT_EQ(unread.scene, "setup");
    EXPECT_EQ(unread.unread, "the surface cannot be copied from");

    tktest::TempDir other{"tk-record"};
    tktest::PresentRecord damaged(other.path());
    std::ofstream bad(other.path() / "presents.txt", std::ios::binary);
    bad << line(1, "size=640x480 hash=zz") << "\n" << std::flush;
    try {
        damaged.update();
        ADD_FAILURE() << "a damaged line was read";
    } catch (const tktest::PictureFault& e) {
        EXPECT_NE(std::string(e.what()).find("no present's"), std::string::npos) << e.what();
    }
}

// A test asks for the next present's whole picture through the record's folder, as a player's screenshot
// would: the program saves the picture of its next present and names it in that present's line.
TEST(PresentRecord, TheNextPictureIsAskedForAndRead) {
    tktest::TempDir dir{"tk-record"};
    tktest::PresentRecord record(dir.path());
    std::atomic<bool> stop{false};
    // The program's side: a present every 10 ms, its picture saved when asked for.
    std::thread program([&] {
        std::ofstream out(dir.path() / "presents.txt", std::ios::binary);
        for (uint64_t n = 1; !stop && n < 2000; n++) {
            std::string saved;
            if (std::filesystem::exists(dir.path() / "ask")) {
                saved = "present-" + std::to_string(n) + ".png";
                EXPECT_TRUE(tktest::writePng({2, 2, {0x123456, 0x123456, 0x123456, 0x123456}}, dir.path() / saved));
                std::filesystem::remove(dir.path() / "ask");
            }
            out << line(n, fingerprint(0x808080, saved.empty() ? "" : " picture=" + saved)) << "\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const Image img = record.nextPicture(60);
    stop = true;
    program.join();
    ASSERT_EQ(img.width, 2u);
    EXPECT_EQ(img.at(1, 1), 0x123456u);
    // Nothing comes from a program that has ended.
    EXPECT_TRUE(record.nextPicture(60, [] { return false; }).empty());
}

} // namespace
