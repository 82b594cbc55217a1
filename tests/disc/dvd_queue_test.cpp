// The DVD command queue: strict order on one worker, cancellation, close and stop while commands wait.
#include <gtest/gtest.h>

#include <thread>

#include "disc_fixture.h"
#include "easel/dvd/dvd.h"
#include "easel/dvd/dvd_state.h"
#include "overlay_files.h"

namespace {

using disctest::OverlayStore;

// Records what each DVD callback received and on which thread, so the tests can judge order,
// results and where commands ran. The fixture registers one gated overlay file; a read of it holds
// the worker, which keeps later commands waiting while a test inspects, cancels or closes them.
// Opening the gate lets the queue move again. Calls that block on the held read are made from a
// second thread, since the test's own thread must open the gate.
struct Record {
  int32_t result;
  DVDFileInfo* file;
  std::thread::id thread;
};

// Guards both result lists, since callbacks arrive on the worker as well as on the test's threads.
std::mutex g_mutex;
std::vector<Record> g_records;

void record(int32_t result, DVDFileInfo* file) {
  std::lock_guard lock(g_mutex);
  g_records.push_back({result, file, std::this_thread::get_id()});
}

// Returns a copy, so a test can examine it without holding the lock against callbacks.
std::vector<Record> records() {
  std::lock_guard lock(g_mutex);
  return g_records;
}

class DvdQueue : public ::testing::Test {
protected:
  void SetUp() override {
    g_records.clear();
    path_ = disctest::standardImage(dir_);
    ASSERT_TRUE(easel_dvd_open_image(path_.c_str()));
    OverlayStore& s = OverlayStore::get();
    s.files = {{disctest::pattern(256, 9), true}};
    OverlayStore::install();
    EaselDvdOverlayFile item{"/gate.bin", 0, 256};
    ASSERT_TRUE(easel_dvd_overlay_files(&item, 1, nullptr));
    ASSERT_TRUE(DVDOpen("/gate.bin", &gate_));
  }
  void TearDown() override {
    // The gate opens first: a test that stopped early may have left the worker inside the held
    // read, and closing the file would then wait on it.
    OverlayStore::get().openGate();
    DVDClose(&gate_);
    easel_dvd_overlay_files(nullptr, 0, nullptr);
    easel_dvd_close_image();
  }
  // Holds the worker inside a read of the gated file.
  void holdWorker() {
    // The gate must be shut before the read is queued, or the worker could run straight through
    // it. Waiting for the held read then ensures it is executing, so whatever is queued next
    // really waits.
    OverlayStore::get().closeGate();
    ASSERT_TRUE(DVDReadAsyncPrio(&gate_, gateBuf_, 256, 0, record, 0));
    OverlayStore::get().waitForHeldRead();
  }
  // Waits (without sleeping) until the queue has marked `block` for cancellation.
  static void waitForCancelRequest(const DVDCommandBlock* block) {
    auto& q = easel::dvd::queue();
    for (;;) {
      {
        std::lock_guard lock(q.mutex);
        // Closing the image may show up as the stop flag instead of a request for this block, so
        // either ends the wait. The lock is dropped before each yield so that the other threads
        // can get in.
        if (q.cancelRequested == block || q.stop) {
          return;
        }
      }
      std::this_thread::yield();
    }
  }

  tktest::TempDir dir_{"disc-queue"};
  std::string path_;
  // The record and its buffer are members so that they outlive a test body that returns while the
  // read is still held.
  DVDFileInfo gate_{};
  uint8_t gateBuf_[256];
};

TEST_F(DvdQueue, CommandsRunStrictlyInOrderOnTheWorker) {
  holdWorker();
  constexpr int kCount = 16;
  // Sized once and never grown, because the queue and the records keep pointers to these elements.
  std::vector<DVDFileInfo> files(kCount);
  std::vector<std::vector<uint8_t>> bufs(kCount, std::vector<uint8_t>(64));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(DVDOpen(i % 2 ? "/zeta.bin" : "/dir/inner.bin", &files[i]));
    // Priorities fall from 16 to 1, yet the expected order is the order of issue, so priority must
    // not reorder the queue.
    ASSERT_TRUE(DVDReadAsyncPrio(&files[i], bufs[i].data(), 64, i * 64, record, kCount - i));
    EXPECT_EQ(DVDGetFileInfoStatus(&files[i]), DVD_STATE_WAITING);
  }
  EXPECT_EQ(DVDGetFileInfoStatus(&gate_), DVD_STATE_BUSY);
  OverlayStore::get().openGate();
  // A synchronous read waits behind everything queued before it.
  DVDFileInfo last{};
  ASSERT_TRUE(DVDOpen("/beta.bin", &last));
  uint8_t buf[32];
  EXPECT_EQ(DVDReadPrio(&last, buf, 32, 0, 0), 32);

  std::vector<Record> got = records();
  // The held read and the 16 queued ones; the synchronous read has no callback and adds no record.
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount + 1));
  EXPECT_EQ(got[0].file, &gate_);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i + 1].file, &files[i]) << "position " << i + 1;
    EXPECT_EQ(got[i + 1].result, 64);
    EXPECT_EQ(got[i + 1].thread, got[0].thread);
  }
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  auto inner = disctest::standardFiles()[2].data;
  // Read 2 has an even index, so it came from /dir/inner.bin at offset 2 * 64 = 128.
  EXPECT_EQ(std::memcmp(bufs[2].data(), inner.data() + 128, 64), 0);
  for (auto& f : files) {
    EXPECT_TRUE(DVDClose(&f));
  }
  DVDClose(&last);
}

TEST_F(DvdQueue, ClosingAQueuedReadGivesItsCallbackCanceled) {
  holdWorker();
  DVDFileInfo queued{};
  ASSERT_TRUE(DVDOpen("/beta.bin", &queued));
  uint8_t buf[64];
  ASSERT_TRUE(DVDReadAsyncPrio(&queued, buf, 64, 0, record, 0));
  // Reopening a record whose command is queued must not wipe it out of the queue.
  EXPECT_FALSE(DVDFastOpen(DVDConvertPathToEntrynum("/zeta.bin"), &queued));
  EXPECT_NE(queued.cb.source, nullptr);

  EXPECT_TRUE(DVDClose(&queued));
  std::vector<Record> got = records();
  // The gate is still shut, so the held read has not reported yet. The canceled callback has
  // already run, on the closing thread, before DVDClose returned.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].file, &queued);
  EXPECT_EQ(got[0].result, DVD_RESULT_CANCELED);
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(DVDGetFileInfoStatus(&queued), DVD_STATE_END);
  EXPECT_EQ(queued.cb.source, nullptr);
  EXPECT_EQ(DVDGetTransferredSize(&queued.cb), 0);

  OverlayStore::get().openGate();
  DVDFileInfo sync{};
  ASSERT_TRUE(DVDOpen("/zeta.bin", &sync));
  // Waits behind the held read, so that read's callback has been recorded by the time the list is
  // fetched again.
  EXPECT_EQ(DVDReadPrio(&sync, buf, 16, 0, 0), 16);
  DVDClose(&sync);
  got = records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].file, &gate_);
  EXPECT_EQ(got[1].result, 256);
}

TEST_F(DvdQueue, CancellingTheExecutingReadEndsItCanceled) {
  holdWorker();
  // DVDCancel does not return until the executing read ends. Called on the test's thread it would
  // never let the gate open.
  std::thread canceller([&] { EXPECT_EQ(DVDCancel(&gate_.cb), 0); });
  // Without this wait the gate could open before the cancel is requested, and the read would
  // finish normally with 256.
  waitForCancelRequest(&gate_.cb);
  OverlayStore::get().openGate();
  canceller.join();
  std::vector<Record> got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, DVD_RESULT_CANCELED);
  EXPECT_EQ(DVDGetFileInfoStatus(&gate_), DVD_STATE_CANCELED);
  // The store still copies its 256 bytes once the gate opens, but a canceled read counts none of
  // them.
  EXPECT_EQ(DVDGetTransferredSize(&gate_.cb), 0);
}

TEST_F(DvdQueue, ClosingTheImageCancelsWhatWaitsAndThenRunsInline) {
  holdWorker();
  DVDFileInfo queued{};
  ASSERT_TRUE(DVDOpen("/beta.bin", &queued));
  uint8_t buf[64];
  ASSERT_TRUE(DVDReadAsyncPrio(&queued, buf, 64, 0, record, 0));
  // Closing waits for the worker to leave its read, so it too needs a thread of its own.
  std::thread closer([] { easel_dvd_close_image(); });
  waitForCancelRequest(&gate_.cb);
  OverlayStore::get().openGate();
  closer.join();

  std::vector<Record> got = records();
  ASSERT_EQ(got.size(), 2u);
  // The waiting read is canceled ahead of the executing one, although it was issued later.
  EXPECT_EQ(got[0].file, &queued);
  EXPECT_EQ(got[0].result, DVD_RESULT_CANCELED);
  EXPECT_EQ(got[1].file, &gate_);
  EXPECT_EQ(got[1].result, DVD_RESULT_CANCELED);

  // Without a worker a command runs on the caller's thread; the file's own source still reads.
  g_records.clear();
  ASSERT_TRUE(DVDReadAsyncPrio(&queued, buf, 64, 0, record, 0));
  // No wait is needed: the callback has run before the request returned.
  got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(got[0].result, 64);
  DVDClose(&queued);

  // Commands without a file read the whole disc, which is gone now.
  DVDCommandBlock block{};
  // The request itself is accepted; the failure shows only in the block's status.
  ASSERT_TRUE(DVDReadAbsAsyncPrio(&block, buf, 32, 0, nullptr, 0));
  EXPECT_EQ(DVDGetCommandBlockStatus(&block), DVD_STATE_FATAL_ERROR);
}

TEST_F(DvdQueue, RequestsWithoutADriveEndAtOnce) {
  DVDCommandBlock block{};
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain pointer, which gives calls with different
    // arguments one shape.
    bool (*call)(DVDCommandBlock*);
    int32_t state;
  };
  const Case cases[] = {
      {"prepare stream", [](DVDCommandBlock* b) { return DVDPrepareStreamAbsAsync(b, 0, 0, nullptr); },
       DVD_STATE_IGNORED},
      {"stream error", [](DVDCommandBlock* b) { return DVDGetStreamErrorStatusAsync(b, nullptr); }, DVD_STATE_IGNORED},
      {"cancel stream", [](DVDCommandBlock* b) { return DVDCancelStreamAsync(b, nullptr); }, DVD_STATE_CANCELED},
      {"stop motor", [](DVDCommandBlock* b) { return DVDStopMotorAsync(b, nullptr); }, DVD_STATE_END},
  };
  for (const Case& c : cases) {
    // One block serves all four cases, which works because each request has ended before the next
    // begins.
    EXPECT_TRUE(c.call(&block)) << c.name;
    EXPECT_EQ(DVDGetCommandBlockStatus(&block), c.state) << c.name;
  }
  // A busy block refuses a new request.
  holdWorker();
  EXPECT_FALSE(DVDPrepareStreamAbsAsync(&gate_.cb, 0, 0, nullptr));

  // A whole-disc read returns the image's first bytes: the game ID.
  DVDCommandBlock abs{};
  // Two bytes more than are read and zeroed, so the six characters stay terminated for the string
  // comparison.
  char id[8] = {};
  ASSERT_TRUE(DVDReadAbsAsyncPrio(&abs, id, 6, 0, nullptr, 0));
  OverlayStore::get().openGate();
  DVDFileInfo sync{};
  ASSERT_TRUE(DVDOpen("/beta.bin", &sync));
  uint8_t b[4];
  // Queued after the whole-disc read, so once it returns the ID has been filled in.
  EXPECT_EQ(DVDReadPrio(&sync, b, 4, 0, 0), 4);
  EXPECT_STREQ(id, "GTKE52");
  DVDClose(&sync);
}

std::vector<uint32_t> g_low;

void recordLow(uint32_t result) {
  std::lock_guard lock(g_mutex);
  g_low.push_back(result);
}

size_t lowCount() {
  std::lock_guard lock(g_mutex);
  return g_low.size();
}

// The low-level read and seek use the whole-disc source that queued reads use: they wait their
// turn on the worker instead of running beside it, and find nothing once the image is closed.
TEST_F(DvdQueue, LowLevelReadAndSeekWaitTheirTurn) {
  g_low.clear();
  holdWorker();
  char id[8] = {};
  // DVDLowRead blocks while the worker is held, so it is called from another thread. The seek is
  // issued only once the read is done.
  std::thread caller([&] {
    DVDLowRead(id, 6, 0, recordLow);
    DVDLowSeek(0x20, recordLow);
  });
  auto& q = easel::dvd::queue();
  for (;;) {
    {
      std::lock_guard lock(q.mutex);
      if (!q.queue.empty()) {
        break;
      }
    }
    // A read that ran out of turn would never appear in the queue. Leaving on its result lets the
    // check below report it instead of looping forever.
    if (lowCount() > 0) {
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(lowCount(), 0u) << "DVDLowRead ran while the worker was reading";
  OverlayStore::get().openGate();
  caller.join();
  // One zero for the read and one for the seek; zero means success here.
  EXPECT_EQ(g_low, (std::vector<uint32_t>{0, 0}));
  EXPECT_STREQ(id, "GTKE52");
  ASSERT_FALSE(records().empty());
  EXPECT_EQ(records()[0].file, &gate_);

  // From a callback on the worker they run at once instead of waiting behind themselves.
  g_low.clear();
  DVDFileInfo file{};
  ASSERT_TRUE(DVDOpen("/beta.bin", &file));
  uint8_t buf[4];
  // Static because the callback lambda cannot capture, which also leaves it zeroed and therefore
  // terminated after six bytes.
  static char fromWorker[8];
  ASSERT_TRUE(DVDReadAsyncPrio(&file, buf, 4, 0, [](int32_t, DVDFileInfo*) { DVDLowRead(fromWorker, 6, 0, recordLow); }, 0));
  DVDFileInfo after{};
  ASSERT_TRUE(DVDOpen("/beta.bin", &after));
  EXPECT_EQ(DVDReadPrio(&after, buf, 4, 0, 0), 4); // waits behind the read and its callback
  EXPECT_EQ(g_low, std::vector<uint32_t>{0});
  EXPECT_STREQ(fromWorker, "GTKE52");
  DVDClose(&after);
  DVDClose(&file);

  g_low.clear();
  easel_dvd_close_image();
  DVDLowRead(id, 6, 0, recordLow);
  DVDLowSeek(0, recordLow);
  // With the image closed both calls still report, with all bits set, before they return.
  EXPECT_EQ(g_low, (std::vector<uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu}));
}

} // namespace
