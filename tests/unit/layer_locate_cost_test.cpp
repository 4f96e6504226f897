// The cost of finding a layer: a load reads the layer directory in a few
// large reads and jumps to its layer's channels by their stored lengths, so
// the host reads and seeks of one layer load do not grow with the number of
// layers in front of it (or behind it). Host calls are counted, not timed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/LayerBuilder.h"
#include "tests/support/LayerLoadFixtures.h"
#include "tests/support/TestFiles.h"

namespace {

using hostkit::Service;

// `count` one-pixel RGB layers with transparency, packed.
std::string onePixelLayers(uint32_t count) {
  psdtest::LayerSection section;
  for (uint32_t i = 0; i < count; ++i) {
    section.layers.push_back(psdtest::patternLayer(static_cast<int>(i % 200), 0, 0, 1, 1, {-1, 0, 1, 2},
                                                   psdtest::Packing::Packed));
  }
  return psdtest::writeTempFile(psdtest::layerDocument(psdtest::DOC_RGB, section, 1, 1));
}

struct Calls {
  uint64_t reads;
  uint64_t seeks;
};

Calls callsOfLoading(const std::string& path, int32_t index) {
  hostkit::resetFaults();
  const psdtest::LayerLoad load =
      psdtest::loadLayerOf(path, index, 1, 1, 24, true, psdtest::freshLayerInfo());
  EXPECT_EQ(load.status, STATUS_OK) << "layer " << index;
  EXPECT_EQ(load.rows.size(), 1u) << "layer " << index;
  return Calls{hostkit::callCount(Service::Read), hostkit::callCount(Service::Seek)};
}

// The reads of the smallest document, with room for the window's refills
// that a directory larger than one window needs.
constexpr uint64_t MOST_READS_A_LOAD = 48;

TEST(LayerLocateCost, HostReadsOfALayerLoadDoNotGrowWithTheLayerCount) {
  const std::string few = onePixelLayers(3);
  const std::string many = onePixelLayers(4000);
  const Calls small = callsOfLoading(few, 2);
  std::printf("one layer load: %llu host reads, %llu seeks\n", static_cast<unsigned long long>(small.reads),
              static_cast<unsigned long long>(small.seeks));
  EXPECT_LE(small.reads, MOST_READS_A_LOAD);
  for (const int32_t index : {0, 1999, 3999}) {
    SCOPED_TRACE(index);
    const Calls large = callsOfLoading(many, index);
    // The same reads and seeks as in a document of three layers: nothing is
    // read or walked per earlier (or later) layer.
    EXPECT_EQ(large.reads, small.reads);
    EXPECT_EQ(large.seeks, small.seeks);
  }
  psdtest::expectNothingLeft();
}

}  // namespace
