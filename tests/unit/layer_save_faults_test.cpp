// fltSave with layers under injected faults: the Nth allocation failing,
// the Nth write short, the Nth seek failing, and the Nth call of every
// bitmap-list and bitmap service the layer writer uses returning a chosen
// status. Each run ends with its status, calls the end callback once and
// leaves no block allocated and no file open; each sweep proves that it
// reached every call (as many failing runs as the clean run made calls).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/SavedLayers.h"
#include "tests/support/TestFiles.h"

namespace {

using hostkit::Service;
using psdtest::defaultLayerInfo;
using psdtest::SaveRun;

// The value an injected service failure returns: the save must pass it on.
int32_t injectedValue(Service service) { return -700 - static_cast<int32_t>(service); }

struct SweepCase {
  const char* name;
  int32_t bitsPerPixel;
};

class LayerSaveFaults : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    hostkit::resetFaults();
    const int32_t bpp = GetParam().bitsPerPixel;
    const int32_t sampleBytes = bpp == 24 ? 3 : 1;
    const std::vector<PaletteEntry> palette = bpp == 8 ? psdtest::greyPalette() : std::vector<PaletteEntry>{};
    psdtest::makeSource(&source_, 6, 4, bpp, psdtest::photoLikeBytes(6, 4, sampleBytes, 1), palette);
    // A layer with an 8-bit alpha bitmap, one made opaque, one without
    // pixels, and one with a 1-bit alpha bitmap in another orientation.
    const size_t a =
        layers_.add(5, 3, bpp, psdtest::photoLikeBytes(5, 3, sampleBytes, 2), defaultLayerInfo(1, 0, u"A"));
    layers_.attachAlpha(a, 5, 3, 8, psdtest::randomBytes(15, 3));
    layers_.add(4, 2, bpp, psdtest::photoLikeBytes(4, 2, sampleBytes, 4), defaultLayerInfo(0, 1), 6);
    layers_.add(0, 2, bpp, {}, defaultLayerInfo());
    const size_t d =
        layers_.add(3, 2, bpp, psdtest::photoLikeBytes(3, 2, sampleBytes, 5), defaultLayerInfo(2, 2));
    layers_.attachAlpha(d, 3, 2, 1, {0xA0, 0x60}, ORIENTATION_BOTTOM_UP);
  }
  void TearDown() override { hostkit::resetFaults(); }

  SaveRun save() {
    return psdtest::runSave(&source_.handle, GetParam().bitsPerPixel, {},
                            [this](SaveRequest* request, hostkit::SaveSession*) { layers_.apply(request); });
  }

  SaveRun cleanRun() {
    hostkit::resetFaults();
    SaveRun run = save();
    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.record.endCalls, 1);
    const psdtest::SavedLayers parsed = psdtest::parseSavedFileLayers(run.bytes);
    EXPECT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.layers.size(), 4u);
    psdtest::expectNothingLeft("clean run");
    return run;
  }

  // Fails call n of the service; checks what every run under a fault shows.
  SaveRun faultyRun(Service service, uint64_t n) {
    hostkit::resetFaults();
    hostkit::failNthCall(service, n, injectedValue(service));
    SaveRun run = save();
    const std::string where = std::string(hostkit::serviceName(service)) + " call " + std::to_string(n);
    EXPECT_EQ(hostkit::faultsFired(), 1u) << where;
    EXPECT_EQ(run.record.startCalls, 1) << where;
    EXPECT_EQ(run.record.endCalls, 1) << where;
    psdtest::expectNothingLeft(where.c_str());
    return run;
  }

  // Every call of the service fails in turn with the expected status.
  void sweep(Service service, int32_t expected) {
    cleanRun();
    const uint64_t calls = hostkit::callCount(service);
    ASSERT_GT(calls, 0u) << hostkit::serviceName(service) << " is never called";
    uint64_t failing = 0;
    for (uint64_t n = 1; n <= calls; ++n) {
      const SaveRun run = faultyRun(service, n);
      EXPECT_EQ(run.status, expected) << hostkit::serviceName(service) << " call " << n;
      if (run.status != STATUS_OK) ++failing;
    }
    EXPECT_EQ(failing, calls);
  }

  psdtest::SourceBitmap source_;
  psdtest::LayerSet layers_;
};

TEST_P(LayerSaveFaults, EveryFailedAllocationGivesNoMemory) { sweep(Service::Alloc, STATUS_NO_MEMORY); }

TEST_P(LayerSaveFaults, EveryShortWriteGivesWriteFailed) { sweep(Service::Write, STATUS_WRITE_FAILED); }

TEST_P(LayerSaveFaults, ListCountFailureIsPassedOn) {
  sweep(Service::ListCount, injectedValue(Service::ListCount));
}

TEST_P(LayerSaveFaults, EveryListGetFailureIsPassedOn) {
  sweep(Service::ListGet, injectedValue(Service::ListGet));
}

// The copy of a layer bitmap (8-bit documents) and of an alpha bitmap.
TEST_P(LayerSaveFaults, EveryBitmapCopyFailureIsPassedOn) {
  sweep(Service::BitmapCopy, injectedValue(Service::BitmapCopy));
}

// The opaque transparency plane: a plane that could not be made would
// leave the channel without its rows.
TEST_P(LayerSaveFaults, OpaquePlaneFailuresArePassedOn) {
  for (const Service service : {Service::BitmapInit, Service::BitmapAllocate, Service::BitmapFill}) {
    SCOPED_TRACE(hostkit::serviceName(service));
    sweep(service, injectedValue(service));
  }
}

TEST_P(LayerSaveFaults, EveryPlanesSplitFailureIsPassedOn) {
  if (GetParam().bitsPerPixel == 8) {
    // An 8-bit document copies its layer bitmaps and splits none.
    cleanRun();
    EXPECT_EQ(hostkit::callCount(Service::PlanesSplit), 0u);
    return;
  }
  sweep(Service::PlanesSplit, injectedValue(Service::PlanesSplit));
}

// The writer does not examine its seeks: a seek that fails shows as the
// short write behind it, or, when the next seek repairs it, not at all. A
// save reported as successful is then the clean save byte for byte.
TEST_P(LayerSaveFaults, EveryFailedSeekEndsTheSaveOrChangesNothing) {
  const SaveRun clean = cleanRun();
  const uint64_t seeks = hostkit::callCount(Service::Seek);
  uint64_t failing = 0;
  for (uint64_t n = 1; n <= seeks; ++n) {
    const SaveRun run = faultyRun(Service::Seek, n);
    if (run.status == STATUS_OK) {
      EXPECT_EQ(run.bytes, clean.bytes) << "seek " << n;
    } else {
      ++failing;
      EXPECT_TRUE(run.status == STATUS_WRITE_FAILED || run.status == STATUS_SEEK_FAILED)
          << "seek " << n << ": " << run.status;
    }
  }
  // Most seeks lead straight to a write that depends on them.
  EXPECT_GT(failing, seeks / 2);
}

INSTANTIATE_TEST_SUITE_P(Documents, LayerSaveFaults,
                         ::testing::Values(SweepCase{"rgb24", 24}, SweepCase{"indexed8", 8}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
