// The layer path on hostile and damaged input, and under injected faults:
// every case ends with a clear status, reads and writes nothing outside a
// buffer or plane (the sanitizer build checks that), allocates nothing sized
// by an unchecked number, and leaves no block allocated, no file open and no
// bitmap access begun.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Layer/LayerDirectory.h"
#include "Common/Layer/LayerLoader.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/LayerBuilder.h"
#include "tests/support/LayerLoadFixtures.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using hostkit::Service;
using psdtest::Bytes;
using psdtest::Channel;
using psdtest::LayerMask;
using psdtest::layerSample;
using psdtest::LayerSection;
using psdtest::LayerSpec;
using psdtest::Packing;

// A 3 x 2 RGB layer with transparency, every channel packed.
LayerSpec plainLayer(int layer) {
  return psdtest::patternLayer(layer, 0, 0, 2, 3, {-1, 0, 1, 2}, Packing::Packed);
}

LayerMask maskRect(int32_t top, int32_t left, int32_t bottom, int32_t right) {
  LayerMask m;
  m.top = top;
  m.left = left;
  m.bottom = bottom;
  m.right = right;
  return m;
}

// A packed channel whose table says `count` for its single row, followed by
// `bytes` packed bytes.
Channel oneRowPacked(int16_t id, uint32_t count, const std::vector<uint8_t>& bytes) {
  return Channel{id, Bytes().u16(1).u16(count).raw(bytes).data(), {}};
}

struct HostileCase {
  const char* name;
  LayerSection section;
  int32_t index;
  int32_t destinationWidth, destinationHeight;
  int32_t status;
};

LayerSection sectionOf(std::vector<LayerSpec> layers) {
  LayerSection s;
  s.layers = std::move(layers);
  return s;
}

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases;
  {
    // A byte count of 0x8000 is negative as a signed 16-bit count.
    LayerSpec l;
    l.rect(0, 0, 1, 2);
    l.channels = {oneRowPacked(0, 0x8000, {0x01, 7, 8})};
    cases.push_back({"PackedCountNegative", sectionOf({l}), 0, 2, 1, STATUS_PACKED_ROW_TOO_LONG});
  }
  {
    // Three times the row length of 2 is 6.
    LayerSpec l;
    l.rect(0, 0, 1, 2);
    l.channels = {oneRowPacked(0, 7, {0x01, 7, 8, 0, 0, 0, 0})};
    cases.push_back(
        {"PackedCountAboveThreeTimesTheRow", sectionOf({l}), 0, 2, 1, STATUS_PACKED_ROW_TOO_LONG});
    LayerSpec fits = l;
    fits.channels = {oneRowPacked(0, 6, {0x01, 7, 8, 0, 0, 0})};
    cases.push_back({"PackedCountOfThreeTimesTheRowIsRead", sectionOf({fits}), 0, 2, 1, STATUS_OK});
  }
  {
    // A negative count in an earlier layer: the later layer is reached by
    // the stored lengths and loads.
    LayerSpec bad;
    bad.rect(0, 0, 1, 2);
    bad.channels = {oneRowPacked(0, 0xFFFF, {0x01, 7, 8})};
    cases.push_back({"EarlierLayerCountNegative", sectionOf({bad, plainLayer(1)}), 1, 3, 2, STATUS_OK});
  }
  {
    // An inverted rectangle holds no pixels: an empty layer, and the next
    // layer is reached by the stored lengths.
    LayerSpec l = plainLayer(0);
    l.rect(0, 3, 2, 0);  // right < left
    cases.push_back({"LayerRightBeforeLeft", sectionOf({l}), 0, 8, 8, STATUS_OK});
    l.rect(2, 0, 0, 3);  // bottom < top
    cases.push_back({"LayerBottomAboveTop", sectionOf({l}), 0, 8, 8, STATUS_OK});
    LayerSpec earlier = plainLayer(0);
    earlier.rect(0, 3, 2, 0);
    cases.push_back({"EarlierLayerInverted", sectionOf({earlier, plainLayer(1)}), 1, 3, 2, STATUS_OK});
  }
  {
    // A user mask whose rectangle is inverted holds no pixels; its stored
    // length moves over it.
    LayerSpec l = plainLayer(0);
    l.mask = maskRect(0, 2, 1, 0);
    l.channels.push_back(Channel{-2, Bytes().u16(0).data(), {}});
    cases.push_back({"MaskRightBeforeLeft", sectionOf({l}), 0, 3, 2, STATUS_OK});
    cases.push_back({"EarlierMaskRightBeforeLeft", sectionOf({l, plainLayer(1)}), 1, 3, 2, STATUS_OK});
  }
  {
    LayerSpec l;
    l.rect(0, 0, 2, 3);
    l.emptyChannelCount = 0;
    cases.push_back({"NoChannels", sectionOf({l}), 0, 3, 2, STATUS_BAD_FORMAT});
    // Only channels no mode shows: no picture either.
    LayerSpec transparencyOnly = psdtest::patternLayer(0, 0, 0, 2, 3, {-1, 5}, Packing::Raw);
    cases.push_back({"NoColourChannel", sectionOf({transparencyOnly}), 0, 3, 2, STATUS_BAD_FORMAT});
  }
  {
    // 100000 x 100000 pixels in a file of a few hundred bytes.
    LayerSpec huge;
    huge.rect(0, 0, 100000, 100000);
    huge.channels = {Channel{0, Bytes().u16(1).zeros(64).data(), {}}, Channel{1, {}, {}}, Channel{2, {}, {}}};
    cases.push_back({"FarLargerThanTheFile", sectionOf({huge}), 0, 100000, 100000, STATUS_IMAGE_TOO_LARGE});
    LayerSpec wide = huge;
    wide.rect(0, -2000000000, 1, 2000000000);
    cases.push_back({"WiderThanAnyBitmap", sectionOf({wide}), 0, INT32_MAX, 1, STATUS_IMAGE_TOO_LARGE});
  }
  {
    // A mask claiming a million rows: its 18 packed bytes cannot expand to
    // them (refused before any plane is made), nor can raw rows be in the file.
    LayerSpec packed = plainLayer(0);
    packed.mask = maskRect(0, 0, 1000000, 1000000);
    packed.channels.push_back(Channel{-2, Bytes().u16(1).zeros(16).data(), {}});
    cases.push_back({"MaskTableBeyondTheFile", sectionOf({packed}), 0, 3, 2, STATUS_IMAGE_TOO_LARGE});
    LayerSpec raw = packed;
    raw.channels.back() = Channel{-2, Bytes().u16(0).zeros(16).data(), {}};
    cases.push_back({"MaskRowsBeyondTheFile", sectionOf({raw}), 0, 3, 2, STATUS_READ_FAILED});
  }
  {
    // A stored count of 30000 layers with one record in the file.
    LayerSection s = sectionOf({plainLayer(0)});
    s.storedCount = 30000;
    cases.push_back({"StoredCountTheFileCannotHold", s, 0, 3, 2, STATUS_READ_FAILED});
  }
  cases.push_back({"DestinationNarrower", sectionOf({plainLayer(0)}), 0, 2, 2, STATUS_OK});
  cases.push_back({"DestinationLower", sectionOf({plainLayer(0)}), 0, 3, 1, STATUS_DESTINATION_TOO_SMALL});
  return cases;
}

class HostileLayer : public ::testing::TestWithParam<HostileCase> {
 protected:
  void TearDown() override {
    hostkit::resetFaults();
    psdtest::expectNothingLeft(GetParam().name);
    EXPECT_EQ(hostkit::openBitmapAccessCount(), 0);
  }
};

TEST_P(HostileLayer, EndsWithAClearStatus) {
  const HostileCase& c = GetParam();
  const std::string path = psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_RGB, c.section));
  hostkit::resetFaults();
  const psdtest::LayerLoad load = psdtest::loadLayerOf(path, c.index, c.destinationWidth, c.destinationHeight,
                                                       24, true, psdtest::freshLayerInfo());
  EXPECT_EQ(load.status, c.status);
  if (c.status != STATUS_OK) {
    EXPECT_TRUE(load.rows.empty());
    EXPECT_EQ(load.info.structSize, LAYER_INFO_SIZE);
    EXPECT_EQ(load.info.left, 0);
  }
  if (c.status == STATUS_IMAGE_TOO_LARGE) {
    // Refused before any plane was made.
    EXPECT_EQ(hostkit::callCount(Service::BitmapInit), 0u);
    EXPECT_EQ(hostkit::callCount(Service::BitmapAllocate), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileLayer, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& p) {
                           return std::string(p.param.name);
                         });

// The real user mask (-3) is moved over by its stored data length, both in
// a layer passed over and in the requested one; its own rectangle (here one
// pixel larger all round) never sizes it.
TEST(RealUserMask, IsMovedOverByItsDataLength) {
  LayerMask mask = maskRect(0, 0, 1, 2);
  mask.length = 36;
  mask.real = true;
  mask.realTop = -1;
  mask.realLeft = -1;
  mask.realBottom = 3;
  mask.realRight = 4;
  const std::vector<uint8_t> realData = Bytes().u16(0).raw({1, 2, 3, 4, 5, 6, 7}).data();
  LayerSpec first = plainLayer(0);
  first.mask = mask;
  first.channels.push_back(Channel{-2, psdtest::rawChannelData(psdtest::uniformRows(2, 1, 9)), {}});
  first.channels.push_back(Channel{-3, realData, {}});
  LayerSpec second = psdtest::patternLayer(1, 0, 0, 2, 3, {-3, -1, 0, 1, 2}, Packing::Raw);
  second.mask = mask;
  second.channels[0] = Channel{-3, realData, {}};

  for (const int32_t index : {0, 1}) {
    const std::string path =
        psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_RGB, sectionOf({first, second})));
    const psdtest::LayerLoad load =
        psdtest::loadLayerOf(path, index, 3, 2, 24, true, psdtest::freshLayerInfo());
    ASSERT_EQ(load.status, STATUS_OK) << index;
    ASSERT_EQ(load.rows.size(), 2u);
    const int alphaSlot = index == 0 ? 0 : 1;
    EXPECT_EQ(load.alphaRows, psdtest::patternRows(index, alphaSlot, 3, 2));
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t x = 0; x < 3; ++x)
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ(load.rows[r].bytes[3 * x + c], layerSample(index, alphaSlot + 1 + c, r, x))
              << "layer " << index << " row " << r << " column " << x;
        }
    psdtest::expectNothingLeft();
  }
}

// A file that ends early, at each kind of data of the requested layer:
// loadLayer on the cut file gives the status of the read that came short.
struct CutCase {
  const char* name;
  Packing packing;
  int32_t index;
  size_t cutFromEnd;  // bytes removed from the end of the channel data
  int32_t status;
};

class CutLayer : public ::testing::TestWithParam<CutCase> {
 protected:
  void TearDown() override {
    psdtest::expectNothingLeft(GetParam().name);
    EXPECT_EQ(hostkit::openBitmapAccessCount(), 0);
  }
};

TEST_P(CutLayer, GivesTheStatusOfTheShortRead) {
  const CutCase& c = GetParam();
  // Requested layer 1: channels -1, 0, 1, 2 of 3 x 2, each 2 + 6 bytes raw or
  // 2 + 4 + 8 packed (two literal rows of 3).
  const LayerSection section =
      sectionOf({plainLayer(0), psdtest::patternLayer(1, 0, 0, 2, 3, {-1, 0, 1, 2}, c.packing)});
  const std::vector<uint8_t> bytes = psdtest::layerDocument(psdtest::DOC_RGB, section);
  const size_t end = psdtest::channelDataEnd(psdtest::layerDocumentParts(psdtest::DOC_RGB, section), section);
  psdtest::OpenLayers open(
      std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end - c.cutFromEnd)));
  ASSERT_TRUE(open.ready());
  LayerInfo info = psdtest::freshLayerInfo();
  BitmapHandle destination{};
  EXPECT_EQ(psd::loadLayer(&info, open.file(), &destination, open.directory(), static_cast<uint32_t>(c.index),
                           psdtest::DOC_RGB),
            c.status);
  hostkit::disposeBitmap(&destination);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutLayer,
    ::testing::Values(
        // Packed channel 2 (the last): 2 compression, 4 table, 8 packed.
        CutCase{"PackedRowBytes", Packing::Packed, 1, 1, STATUS_NO_MEMORY},
        CutCase{"PackedTable", Packing::Packed, 1, 8 + 1, STATUS_BAD_FORMAT},
        CutCase{"PackedCompressionWord", Packing::Packed, 1, 8 + 4 + 1, STATUS_READ_FAILED},
        // Raw channel 2: 2 compression, 6 row bytes.
        CutCase{"RawRow", Packing::Raw, 1, 1, STATUS_READ_FAILED},
        CutCase{"RawCompressionWord", Packing::Raw, 1, 6 + 1, STATUS_READ_FAILED},
        // Layer 0's last channel, passed over on the way to layer 1, lacks
        // its last packed byte.
        CutCase{"WalkOverCutLayer", Packing::Packed, 1, 4 * 14 + 1, STATUS_READ_FAILED}),
    [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Fault sweeps over corpus files with several layers.
// ---------------------------------------------------------------------------
struct SweepCase {
  const char* name;
  const char* file;
  int32_t index;
  int32_t width, height;
};

class LayerFaultSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  void TearDown() override { hostkit::resetFaults(); }

  psdtest::LayerLoad run() {
    const SweepCase& c = GetParam();
    return psdtest::loadLayerOf(psdtest::corpusPath(c.file), c.index, c.width, c.height, 32, true,
                                psdtest::freshLayerInfo());
  }

  // The clean run: its status, and how often it called the service.
  uint64_t cleanCalls(Service service) {
    hostkit::resetFaults();
    const psdtest::LayerLoad load = run();
    EXPECT_EQ(load.status, STATUS_OK);
    EXPECT_EQ(load.rows.size(), static_cast<size_t>(GetParam().height));
    psdtest::expectNothingLeft("clean run");
    return hostkit::callCount(service);
  }

  // Call n of the service fails with `value`; what every such load shows.
  psdtest::LayerLoad faultyRun(Service service, uint64_t n, int32_t value = STATUS_FAILURE) {
    hostkit::resetFaults();
    hostkit::failNthCall(service, n, value);
    const psdtest::LayerLoad load = run();
    const std::string where = std::string(hostkit::serviceName(service)) + " call " + std::to_string(n);
    EXPECT_EQ(hostkit::faultsFired(), 1u) << where;
    psdtest::expectNothingLeft(where.c_str());
    EXPECT_EQ(hostkit::openBitmapAccessCount(), 0) << where;
    EXPECT_LE(load.destinationFrees, 1) << where;
    EXPECT_TRUE(load.problems.empty()) << where;
    return load;
  }
};

TEST_P(LayerFaultSweep, EveryFailedAllocationGivesNoMemory) {
  const uint64_t allocations = cleanCalls(Service::Alloc);
  ASSERT_GT(allocations, 0u);
  uint64_t failing = 0;
  for (uint64_t n = 1; n <= allocations; ++n) {
    const psdtest::LayerLoad load = faultyRun(Service::Alloc, n);
    EXPECT_EQ(load.status, STATUS_NO_MEMORY) << "allocation " << n;
    if (load.status != STATUS_OK) ++failing;
  }
  EXPECT_EQ(failing, allocations);
}

TEST_P(LayerFaultSweep, EveryShortReadEndsTheLoadWithAReadStatus) {
  const uint64_t reads = cleanCalls(Service::Read);
  ASSERT_GT(reads, 0u);
  uint64_t failing = 0;
  for (uint64_t n = 1; n <= reads; ++n) {
    const psdtest::LayerLoad load = faultyRun(Service::Read, n);
    // A short read is a read failure, except the requested layer's byte-count
    // table (bad format) and its packed row bytes (reported as no memory).
    EXPECT_TRUE(load.status == STATUS_READ_FAILED || load.status == STATUS_BAD_FORMAT ||
                load.status == STATUS_NO_MEMORY)
        << "read " << n << ": status " << load.status;
    if (load.status != STATUS_OK) ++failing;
  }
  EXPECT_EQ(failing, reads);
}

// The bitmap services that return a status: a failure is passed on as it
// came (a short row fetch ends the load with 0), after loadLayer began, so
// the destination is freed once.
TEST_P(LayerFaultSweep, EveryFailingBitmapServiceIsPassedOn) {
  constexpr int32_t kFault = -77;
  const Service services[] = {Service::BitmapInit,       Service::BitmapAllocate, Service::BitmapFill,
                              Service::BitmapPutRowPart, Service::BitmapCopy,     Service::BitmapGetRowPart};
  for (const Service service : services) {
    const uint64_t calls = cleanCalls(service);
    ASSERT_GT(calls, 0u) << hostkit::serviceName(service);
    uint64_t failing = 0;
    for (uint64_t n = 1; n <= calls; ++n) {
      const psdtest::LayerLoad load = faultyRun(service, n, kFault);
      const int32_t expected = service == Service::BitmapGetRowPart ? STATUS_FAILURE : kFault;
      EXPECT_EQ(load.status, expected) << hostkit::serviceName(service) << " call " << n;
      EXPECT_EQ(load.destinationFrees, 1) << hostkit::serviceName(service) << " call " << n;
      if (load.status != STATUS_OK) ++failing;
    }
    EXPECT_EQ(failing, calls) << hostkit::serviceName(service);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, LayerFaultSweep,
    ::testing::Values(SweepCase{"HiddenLayerThird", "hidden-layer.psd", 2, 59, 17},
                      SweepCase{"MaskDataWithRealMask", "layer_mask_data.psd", 4, 176, 50}),
    [](const ::testing::TestParamInfo<SweepCase>& p) { return std::string(p.param.name); });

}  // namespace
