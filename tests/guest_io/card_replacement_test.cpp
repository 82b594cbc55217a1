// The game's CARD calls: mount rule, guest records, posted callbacks, guest buffers, the start-up
// self test, and failed writes seen by the game.
#include "recomp/hle/hle_card.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "card/card_fixtures.h"
#include "easel/card/card_format.h"
#include "io_env.h"
#include "support/captured_output.h"
#include "support/temp_dir.h"

namespace {

using namespace iotest;
using recomp::hostp;
using recomp::rd32;
using recomp::wr32;

constexpr u32 kNoCard = static_cast<u32>(-3);
constexpr u32 kNoFile = static_cast<u32>(-4);
constexpr u32 kFatal = static_cast<u32>(-128);

class GuestCard : public ::testing::Test {
protected:
  void SetUp() override {
    setUpGuest();
    clearEvents();
    recomp::testing::resetCardReplacements();
    std::memcpy(hostp(0x80000000), "GTKE52", 6);
    openDisc(tmp_.path().string(), {{"/a.bin", {1}}});
    cardtest::stdfs::create_directories(cards());
    setenv("TK_CARD_DIR", cards().c_str(), 1);
    unsetenv("TK_CARD_SELFTEST");
  }
  void TearDown() override { unsetenv("TK_CARD_DIR"); }

  std::string cards() const { return (tmp_ / "cards").string(); }
  cardtest::stdfs::path slotA() const { return tmp_ / "cards" / "USA" / "Card A"; }
  void init() {
    tktest::captureStdout();
    callHle("CARDInit", {});
    initOut_ = tktest::capturedStdout();
  }
  void initAndMount() {
    init();
    ASSERT_EQ(callHle("CARDMount", {0, 0, 0}), 0u);
  }
  u32 name(const std::string& text) {
    putString(0x80020000, text);
    return 0x80020000;
  }
  // A guest file record with every field set to a marker.
  u32 markedRecord() {
    const u32 r = recordAddr(0);
    for (u32 i = 0; i < 16; i += 4) wr32(r + i, 0xA0A0A0A0 + i);
    recomp::wr16(r + 16, 0xB0B0);
    return r;
  }

  tktest::TempDir tmp_{"tk-guest-card"};
  std::string initOut_;
};

TEST_F(GuestCard, SlotNumbersAndTheMountRule) {
  wr32(recordAddr(1), 0x77777777);
  wr32(recordAddr(1) + 4, 0x77777777);
  EXPECT_EQ(callHle("CARDProbe", {2}), 0u);
  EXPECT_EQ(callHle("CARDProbeEx", {2, recordAddr(1), recordAddr(1) + 4}), kFatal);
  EXPECT_EQ(rd32(recordAddr(1)), 0x77777777u);
  EXPECT_EQ(callHle("CARDUnmount", {0}), kNoCard);
  EXPECT_EQ(callHle("CARDUnmount", {7}), kFatal);
  init();
  EXPECT_NE(initOut_.find("[card] slot A: " + slotA().string()), std::string::npos) << initOut_;
  EXPECT_EQ(initOut_.find("[card] slot B"), std::string::npos);
  EXPECT_EQ(callHle("CARDProbe", {0}), 1u);
  EXPECT_EQ(callHle("CARDProbe", {1}), 0u);
  EXPECT_EQ(callHle("CARDProbeEx", {0, recordAddr(1), recordAddr(1) + 4}), 0u);
  EXPECT_EQ(rd32(recordAddr(1)), 128u);
  EXPECT_EQ(rd32(recordAddr(1) + 4), 8192u);
  EXPECT_EQ(callHle("CARDCheck", {0}), kNoCard);  // not mounted yet
  EXPECT_EQ(callHle("CARDMount", {1, 0, 0}), kNoCard);
  ASSERT_EQ(callHle("CARDMount", {0, 0, 0}), 0u);

  // A mounted card is not read again by a second mount; an unmount and a mount do read it.
  cardtest::writeBytes(slotA() / "52-GTKE-late.gci", cardtest::makeGci("GTKE", "52", "late", 1));
  const u32 rec = recordAddr(0);
  EXPECT_EQ(callHle("CARDMount", {0, 0, 0}), 0u);
  // Not listed: the card holds a file at that save's place that it does not know.
  EXPECT_EQ(callHle("CARDOpen", {0, name("late"), rec}), static_cast<u32>(-5));
  EXPECT_EQ(callHle("CARDUnmount", {0}), 0u);
  EXPECT_EQ(callHle("CARDUnmount", {0}), kNoCard);
  EXPECT_EQ(callHle("CARDMount", {0, 0, 0}), 0u);
  EXPECT_EQ(callHle("CARDOpen", {0, name("late"), rec}), 0u);
  EXPECT_EQ(rd32(rec + 12), 8192u);
}

TEST_F(GuestCard, AsynchronousFormsPostTheirCallbacks) {
  initAndMount();
  EXPECT_EQ(callHle("CARDCheckAsync", {0, ioguest::kCallbackFn}), 0u);
  EXPECT_EQ(callHle("CARDCheckAsync", {1, ioguest::kCallbackFn}), kNoCard);
  EXPECT_EQ(callHle("CARDCheckAsync", {0, 0}), 0u);
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(events(), (std::vector<std::pair<u32, u32>>{{0, 0}, {1, kNoCard}}));

  // The transferred-bytes word is cleared whatever the check gave, and only when it is given.
  wr32(recordAddr(1), 0x55);
  EXPECT_EQ(callHle("CARDCheckExAsync", {1, recordAddr(1), 0}), kNoCard);
  EXPECT_EQ(rd32(recordAddr(1)), 0u);
  EXPECT_EQ(callHle("CARDCheckExAsync", {0, 0, 0}), 0u);

  const u32 rec = recordAddr(0);
  EXPECT_EQ(callHle("CARDCreateAsync", {0, name("save"), 8192, rec, ioguest::kCallbackFn}), 0u);
  EXPECT_EQ(callHle("CARDWriteAsync", {rec, bufferAddr(0), 512, 0, ioguest::kCallbackFn}), 0u);
  EXPECT_EQ(callHle("CARDMountAsync", {0, 0, 0, ioguest::kCallbackFn}), 0u);
  ASSERT_TRUE(waitForEvents(5));
  EXPECT_EQ(events()[2], (std::pair<u32, u32>{0, 0}));
  EXPECT_EQ(events()[3], (std::pair<u32, u32>{0, 0}));
  EXPECT_EQ(events().size(), 5u);
}

TEST_F(GuestCard, RecordsOfOpenReadAndClose) {
  initAndMount();
  u32 rec = markedRecord();
  EXPECT_EQ(callHle("CARDOpen", {0, name("missing"), rec}), kNoFile);
  EXPECT_EQ(rd32(rec + 4), 0xFFFFFFFFu);
  EXPECT_EQ(rd32(rec), 0xA0A0A0A0u);
  EXPECT_EQ(rd32(rec + 8), 0xA0A0A0A8u);

  // A 40-character name is cut to its first 32 characters, for create and open alike.
  const std::string longName(40, 'q');
  ASSERT_EQ(callHle("CARDCreate", {0, name(longName), 16384, rec}), 0u);
  EXPECT_EQ(rd32(rec), 0u);
  EXPECT_EQ(rd32(rec + 12), 16384u);
  EXPECT_EQ(recomp::rd16(rec + 16), 0u);
  EXPECT_TRUE(cardtest::stdfs::exists(slotA() / ("52-GTKE-" + std::string(32, 'q') + ".gci")));
  rec = markedRecord();
  ASSERT_EQ(callHle("CARDOpen", {0, name(std::string(32, 'q') + "zzzzzzzz"), rec}), 0u);
  EXPECT_EQ(rd32(rec + 12), 16384u);
  EXPECT_EQ(rd32(rec + 8), 0u);

  for (u32 i = 0; i < 100; ++i) hostp(bufferAddr(0))[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(callHle("CARDWrite", {rec, bufferAddr(0), 100, 8192}), 0u);
  wr32(rec + 8, 12345);
  ASSERT_EQ(callHle("CARDRead", {rec, bufferAddr(1), 100, 8192}), 0u);
  EXPECT_EQ(rd32(rec + 8), 8292u);
  EXPECT_EQ(guestBytes(bufferAddr(1), 100), guestBytes(bufferAddr(0), 100));

  // Guest buffers must lie in guest memory; a negative length is out of the file's range.
  EXPECT_EQ(callHle("CARDRead", {rec, 0x83FFFF80, 0x100, 0}), kFatal);
  EXPECT_EQ(callHle("CARDWrite", {rec, 0xCC000000, 0x20, 0}), kFatal);
  EXPECT_EQ(callHle("CARDRead", {rec, bufferAddr(1), static_cast<u32>(-5), 0}), static_cast<u32>(-11));
  EXPECT_EQ(rd32(rec + 8), 8292u);

  EXPECT_EQ(callHle("CARDUnmount", {0}), 0u);
  EXPECT_EQ(callHle("CARDClose", {rec}), kNoCard);
  EXPECT_EQ(rd32(rec), 0xFFFFFFFFu);
}

TEST_F(GuestCard, StatusRecordsAreBigEndianInGuestMemory) {
  initAndMount();
  const u32 rec = recordAddr(0);
  ASSERT_EQ(callHle("CARDCreate", {0, name("save"), 8192, rec}), 0u);
  const u32 stat = recordAddr(1);
  ASSERT_EQ(callHle("CARDGetStatus", {0, rd32(rec + 4), stat}), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(hostp(stat)), "save");
  EXPECT_EQ(rd32(stat + 32), 8192u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hostp(stat + 40)), 6), "GTKE52");
  EXPECT_EQ(rd32(stat + 48), 0xFFFFFFFFu);
  EXPECT_EQ(recomp::rd16(stat + 54), 1u);
  EXPECT_EQ(rd32(stat + 104), 0xFFFFFFFFu + 64);  // no image: data after the comment address
  wr32(stat + 48, 0);        // icon address
  recomp::wr8(stat + 46, 1); // CI8 banner
  recomp::wr16(stat + 52, 1);
  wr32(stat + 56, 0x1C00);
  ASSERT_EQ(callHle("CARDSetStatus", {0, rd32(rec + 4), stat}), 0u);
  std::memset(hostp(stat), 0, 108);
  ASSERT_EQ(callHle("CARDGetStatus", {0, rd32(rec + 4), stat}), 0u);
  EXPECT_EQ(rd32(stat + 60), 0u);           // banner
  EXPECT_EQ(rd32(stat + 64), 3072u);        // its palette
  EXPECT_EQ(rd32(stat + 68), 3584u);        // icon frame 0
  EXPECT_EQ(rd32(stat + 72), 0xFFFFFFFFu);  // frame 1 does not exist
  EXPECT_EQ(rd32(stat + 100), 4608u);       // the frames' palette
  EXPECT_EQ(rd32(stat + 104), 5120u);
  EXPECT_EQ(callHle("CARDGetStatus", {0, 99, stat}), kNoFile);
}

TEST_F(GuestCard, ASecondInitWithACardFolderSetIsHarmless) {
  init();
  ASSERT_EQ(callHle("CARDMount", {0, 0, 0}), 0u);
  callHle("CARDInit", {});
  EXPECT_EQ(callHle("CARDCheck", {0}), 0u);
}

// The start-up makes the folder TK_CARD_DIR names; one that is gone by the game's first card call (or
// never was) is still where the cards go, never the folder above it.
TEST_F(GuestCard, ACardFolderThatIsNotThereIsNotTakenForAFileName) {
  const cardtest::stdfs::path named = tmp_ / "saves" / "gc";
  setenv("TK_CARD_DIR", named.c_str(), 1);
  initAndMount();
  EXPECT_NE(initOut_.find("[card] slot A: " + (named / "USA" / "Card A").string() + "\n"), std::string::npos)
      << initOut_;
  const u32 rec = recordAddr(0);
  ASSERT_EQ(callHle("CARDCreate", {0, name("save"), 8192, rec}), 0u);
  ASSERT_EQ(callHle("CARDWrite", {rec, bufferAddr(0), 8192, 0}), 0u);
  EXPECT_TRUE(cardtest::stdfs::exists(named / "USA" / "Card A" / "52-GTKE-save.gci"));
  EXPECT_FALSE(cardtest::stdfs::exists(tmp_ / "saves" / "USA"));
}

TEST_F(GuestCard, SelfTestPassesOnATemporaryFolder) {
  setenv("TK_CARD_SELFTEST", "1", 1);
  init();
  unsetenv("TK_CARD_SELFTEST");
  EXPECT_NE(initOut_.find("[card] selftest PASSED"), std::string::npos) << initOut_;
  EXPECT_NE(initOut_.find("[card] selftest: 16719872 bytes / 126 files free"), std::string::npos) << initOut_;
  EXPECT_EQ(callHle("CARDCheck", {0}), kNoCard);  // left unmounted
  EXPECT_TRUE(cardtest::stdfs::exists(slotA() / "_deleted" / "52-GTKE-tkrecomp card selftest.gci"));
}

// A save that cannot be written (the disk is full) keeps the previous save and tells the game.
TEST_F(GuestCard, AFailedWriteKeepsThePreviousSaveAndReturnsAnError) {
  initAndMount();
  const u32 rec = recordAddr(0);
  ASSERT_EQ(callHle("CARDCreate", {0, name("save"), 16384, rec}), 0u);
  std::memset(hostp(bufferAddr(0)), 0x11, 16384);
  ASSERT_EQ(callHle("CARDWrite", {rec, bufferAddr(0), 16384, 0}), 0u);
  const auto before = cardtest::readBytes(slotA() / "52-GTKE-save.gci");
  std::memset(hostp(bufferAddr(0)), 0x22, 16384);
  {
    cardtest::FileSizeLimit full(8192);
    EXPECT_EQ(callHle("CARDWrite", {rec, bufferAddr(0), 16384, 0}), static_cast<u32>(-5));
    EXPECT_EQ(callHle("CARDCreate", {0, name("second"), 8192, recordAddr(1)}), static_cast<u32>(-5));
  }
  EXPECT_EQ(cardtest::readBytes(slotA() / "52-GTKE-save.gci"), before);
  ASSERT_EQ(callHle("CARDRead", {rec, bufferAddr(1), 16384, 0}), 0u);
  EXPECT_EQ(guestBytes(bufferAddr(1), 16384), std::vector<uint8_t>(16384, 0x11));
}

} // namespace
