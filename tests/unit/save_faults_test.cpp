// fltSave under injected faults: every failing allocation, short write and
// failing seek ends the save with its status, calls the end callback once,
// and leaves no block allocated and no file open. Each sweep proves that it
// reached every call: as many failing runs as the clean run made calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/SavedPsd.h"
#include "tests/support/TestFiles.h"

namespace {

using hostkit::Service;
using psdtest::makeSource;
using psdtest::runSave;
using psdtest::SaveRun;
using psdtest::SourceBitmap;

constexpr int32_t kWidth = 9;
constexpr int32_t kHeight = 4;

struct SaveCase {
  int32_t bitsPerPixel;
  int32_t channels;
};

class SaveFaults : public ::testing::TestWithParam<SaveCase> {
 protected:
  void SetUp() override {
    const int32_t bpp = GetParam().bitsPerPixel;
    makeSource(
        &source_, kWidth, kHeight, bpp,
        psdtest::photoLikeBytes(static_cast<int32_t>(psdtest::packedRowBytes(kWidth, bpp)), kHeight, 1, 3),
        bpp == 24 ? std::vector<PaletteEntry>{} : psdtest::distinctPalette());
  }
  void TearDown() override { hostkit::resetFaults(); }

  SaveRun cleanRun() {
    hostkit::resetFaults();
    SaveRun run = runSave(&source_.handle, GetParam().bitsPerPixel);
    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.record.endCalls, 1);
    psdtest::expectNothingLeft("clean run");
    return run;
  }

  // Fails call n of the service; checks what every failing save must show.
  SaveRun faultyRun(Service service, uint64_t n) {
    hostkit::resetFaults();
    hostkit::failNthCall(service, n);
    SaveRun run = runSave(&source_.handle, GetParam().bitsPerPixel);
    EXPECT_EQ(hostkit::faultsFired(), 1u) << hostkit::serviceName(service) << " call " << n;
    EXPECT_EQ(run.record.startCalls, 1);
    EXPECT_EQ(run.record.endCalls, 1) << hostkit::serviceName(service) << " call " << n;
    psdtest::expectNothingLeft(
        (std::string(hostkit::serviceName(service)) + " call " + std::to_string(n)).c_str());
    return run;
  }

  SourceBitmap source_;
};

TEST_P(SaveFaults, EveryShortWriteGivesWriteFailedAndKeepsTheFile) {
  hostkit::resetFaults();
  const SaveRun clean = cleanRun();
  const uint64_t writes = hostkit::callCount(Service::Write);
  // The header, the five fields of the resource head, the resource data in
  // one call, the empty layer section, the compression word, the palette of
  // an 8-bit save, and per row and channel its data and its count.
  const int32_t bpp = GetParam().bitsPerPixel;
  EXPECT_EQ(writes, uint64_t(9 + (bpp == 8 ? 1 : 0) + 2 * kHeight * GetParam().channels));
  uint64_t failing = 0;
  for (uint64_t n = 1; n <= writes; ++n) {
    const SaveRun run = faultyRun(Service::Write, n);
    EXPECT_EQ(run.status, STATUS_WRITE_FAILED) << "write " << n;
    EXPECT_TRUE(run.fileExists) << "write " << n;
    // What was written stays; a short count write lies inside the table,
    // so the file is never longer than a complete one.
    EXPECT_LE(run.bytes.size(), clean.bytes.size()) << "write " << n;
    EXPECT_GE(run.bytes.size(), n == 1 ? 29u : 30u) << "write " << n;
    if (run.status != STATUS_OK) ++failing;
  }
  EXPECT_EQ(failing, writes);
}

TEST_P(SaveFaults, EveryFailedAllocationGivesNoMemory) {
  cleanRun();
  const uint64_t allocations = hostkit::callCount(Service::Alloc);
  // The compression buffer, and the palette planes of an 8-bit save.
  EXPECT_EQ(allocations, uint64_t(GetParam().bitsPerPixel == 8 ? 2 : 1));
  uint64_t failing = 0;
  for (uint64_t n = 1; n <= allocations; ++n) {
    const SaveRun run = faultyRun(Service::Alloc, n);
    EXPECT_EQ(run.status, STATUS_NO_MEMORY) << "allocation " << n;
    // The compression buffer comes before the output is created.
    EXPECT_EQ(run.fileExists, n != 1) << "allocation " << n;
    if (run.status != STATUS_OK) ++failing;
  }
  EXPECT_EQ(failing, allocations);
}

TEST_P(SaveFaults, EveryFailedSeekEndsTheSave) {
  cleanRun();
  const uint64_t seeks = hostkit::callCount(Service::Seek);
  // The seek to the palette (8 bits), the position of the byte-count table,
  // and per row and channel the seeks to its data and to its count.
  const bool indexed = GetParam().bitsPerPixel == 8;
  EXPECT_EQ(seeks, uint64_t((indexed ? 2 : 1) + 2 * kHeight * GetParam().channels));
  uint64_t failing = 0;
  for (uint64_t n = 1; n <= seeks; ++n) {
    const SaveRun run = faultyRun(Service::Seek, n);
    // The palette seek and the position query report the seek; a row seek
    // that fails shows as the short write behind it.
    const uint64_t positionSeeks = indexed ? 2 : 1;
    EXPECT_EQ(run.status, n <= positionSeeks ? STATUS_SEEK_FAILED : STATUS_WRITE_FAILED) << "seek " << n;
    if (run.status != STATUS_OK) ++failing;
  }
  EXPECT_EQ(failing, seeks);
}

TEST_P(SaveFaults, FailedOpenGivesCreateFailed) {
  cleanRun();
  ASSERT_EQ(hostkit::callCount(Service::Open), 1u);
  const SaveRun run = faultyRun(Service::Open, 1);
  EXPECT_EQ(run.status, STATUS_CREATE_FAILED);
  EXPECT_FALSE(run.fileExists);
  EXPECT_EQ(run.record.rowCalls, 0);
}

TEST_P(SaveFaults, FailedRowRequestAtEveryRowEndsTheSave) {
  cleanRun();
  const int32_t requests = kHeight * GetParam().channels;
  int32_t failing = 0;
  for (int32_t n = 1; n <= requests; ++n) {
    hostkit::resetFaults();
    const SaveRun run =
        runSave(&source_.handle, GetParam().bitsPerPixel, {},
                [n](SaveRequest*, hostkit::SaveSession* session) { session->failRowRequest(n, -600 - n); });
    EXPECT_EQ(run.status, -600 - n);
    EXPECT_EQ(run.record.rowCalls, n);
    EXPECT_EQ(run.record.endCalls, 1);
    psdtest::expectNothingLeft(("row request " + std::to_string(n)).c_str());
    if (run.status != STATUS_OK) ++failing;
  }
  EXPECT_EQ(failing, requests);
}

INSTANTIATE_TEST_SUITE_P(Depths, SaveFaults,
                         ::testing::Values(SaveCase{1, 1}, SaveCase{8, 1}, SaveCase{24, 3}),
                         [](const auto& p) { return std::to_string(p.param.bitsPerPixel) + "bit"; });

// A bitmap list without LayerInfo: the default records are freed and
// layerInfo is null again on every path, also when the list count or an
// allocation fails.
class DefaultRecordFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    makeSource(&source_, 3, 2, 24, psdtest::randomBytes(18, 4));
    makeSource(&layer_, 2, 2, 24, psdtest::randomBytes(12, 5));
    list_ = hostkit::bitmapListCreate();
    ASSERT_NE(list_, nullptr);
    ASSERT_EQ(hostkit::bitmapListAppend(list_, &layer_.handle), STATUS_OK);
    ASSERT_EQ(hostkit::bitmapListAppend(list_, &layer_.handle), STATUS_OK);
  }
  void TearDown() override {
    hostkit::bitmapListDestroy(list_);
    hostkit::resetFaults();
  }
  SaveRun save() {
    return runSave(&source_.handle, 24, {}, [this](SaveRequest* request, hostkit::SaveSession*) {
      request->bitmapList = list_;
      request->layerInfo = nullptr;
    });
  }

  SourceBitmap source_;
  SourceBitmap layer_;
  BitmapList list_ = nullptr;
};

TEST_F(DefaultRecordFaults, FailingListCountIsPassedOn) {
  hostkit::resetFaults();
  hostkit::failNthCall(Service::ListCount, 1, -77);
  const SaveRun run = save();
  EXPECT_EQ(hostkit::faultsFired(), 1u);
  EXPECT_EQ(run.status, -77);
  EXPECT_EQ(run.request.layerInfo, nullptr);
  EXPECT_EQ(run.record.endCalls, 1);
  psdtest::expectNothingLeft("list count");
}

TEST_F(DefaultRecordFaults, EveryFailedAllocationGivesNoMemoryAndClearsLayerInfo) {
  hostkit::resetFaults();
  const SaveRun clean = save();
  EXPECT_EQ(clean.request.layerInfo, nullptr);
  EXPECT_EQ(clean.request.layerCount, 2);
  psdtest::expectNothingLeft("clean run");
  const uint64_t allocations = hostkit::callCount(Service::Alloc);
  // At least the compression buffer and the default records.
  ASSERT_GE(allocations, 2u);
  uint64_t failing = 0;
  for (uint64_t n = 1; n <= allocations; ++n) {
    hostkit::resetFaults();
    hostkit::failNthCall(Service::Alloc, n);
    const SaveRun run = save();
    EXPECT_EQ(hostkit::faultsFired(), 1u);
    EXPECT_EQ(run.status, STATUS_NO_MEMORY) << "allocation " << n;
    EXPECT_EQ(run.request.layerInfo, nullptr) << "allocation " << n;
    EXPECT_EQ(run.record.endCalls, 1) << "allocation " << n;
    psdtest::expectNothingLeft(("allocation " + std::to_string(n)).c_str());
    if (run.status != STATUS_OK) ++failing;
  }
  EXPECT_EQ(failing, allocations);
}

// The host may keep written bytes until the close; a disk that is full then
// makes the close fail, and the save must not be reported as done.
TEST(SaveFaultsAtClose, FullDeviceGivesWriteFailed) {
  if (!psdtest::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  hostkit::resetFaults();
  SourceBitmap source;
  makeSource(&source, 40, 10, 24, psdtest::randomBytes(1200, 12));
  const SaveRun run = runSave(&source.handle, 24, {}, {}, "/dev/full");
  EXPECT_EQ(run.status, STATUS_WRITE_FAILED);
  EXPECT_EQ(run.record.endCalls, 1);
  psdtest::expectNothingLeft("full device");
}

}  // namespace
