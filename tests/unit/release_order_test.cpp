// The order in which fltLoad releases what it opened, exit by exit, as the
// host's release journal records it. Each expected order is written out from
// the load's specified steps; the blocks a step uses and frees on its own
// (count tables, planes) are left out of the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Compose/ComposeLayers.h"
#include "Common/Layer/LayerDirectory.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "hostkit/ReleaseJournal.h"
#include "tests/support/CompositeFixtures.h"
#include "tests/support/LayerLoadFixtures.h"
#include "tests/support/TestFiles.h"

namespace {

using Journal = std::vector<std::string>;
using psdtest::LayerSection;
using psdtest::Packing;

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The entries of what the load holds across its steps.
Journal heldReleases(const Journal& all) {
  Journal kept;
  for (const std::string& e : all) {
    if (endsWith(e, " unnamed") || endsWith(e, " Common/Psd") || endsWith(e, " Common/Layer")) continue;
    kept.push_back(e);
  }
  return kept;
}

class ReleaseOrder : public ::testing::Test {
 protected:
  void TearDown() override {
    hostkit::journalStop();
    hostkit::resetFaults();
    psdtest::expectNothingLeft("after the load");
  }

  // Loads the composite (or, with layer, layer layerIndex) of the file into
  // a width x height x bitsPerPixel destination; the row callback fails at
  // row failAtRow. Returns the releases of what the load held.
  Journal load(const std::vector<uint8_t>& bytes, int32_t width, int32_t height, int32_t bitsPerPixel,
               bool layer = false, int32_t layerIndex = 0, int32_t failAtRow = -1) {
    const std::string path = psdtest::writeTempFile(bytes);
    hostkit::LoadSession session(width, height, bitsPerPixel);
    session.setSink([failAtRow](const BitmapHandle&, const uint8_t* row, int32_t index, int32_t) {
      hostkit::journalName(row, "row buffer");
      return index == failAtRow ? STATUS_FAILURE : STATUS_OK;
    });
    LayerInfo info = psdtest::freshLayerInfo();
    hostkit::journalStart();
    hostkit::journalName(session.bitmap(), "destination");
    hostkit::journalNameBlocks([](uint64_t size, const std::u16string& tag) -> std::string {
      if (tag != u"Common/Layer") return "";
      if (size == sizeof(BitmapHandle)) return "working";
      if (size == sizeof(psd::LayerRecord)) return "records";
      // Of a five-layer file composed from its layers.
      if (size == 5 * sizeof(psd::ComposeRecord)) return "compose records";
      if (size == 5 * sizeof(psd::ComposeChannel) * psd::COMPOSE_CHANNEL_SLOTS) return "compose channels";
      return "";
    });
    const std::u16string name = psdtest::toU16(path);
    status_ = session.run(&fltLoad, name.c_str(), layerIndex, layer ? &info : nullptr);
    hostkit::journalStop();
    return heldReleases(hostkit::journalEntries());
  }

  static std::vector<uint8_t> cmykComposite() {
    return psdtest::compositeFile(psdtest::patternImage(psdtest::MODE_CMYK, 8, 4, 4, 2), 1);
  }

  // A CMYK document with one 3 x 2 layer; compression replaces the word of
  // its first colour channel.
  static std::vector<uint8_t> cmykLayers(uint16_t compression = 1) {
    LayerSection section;
    section.layers.push_back(psdtest::patternLayer(0, 0, 0, 2, 3, {-1, 0, 1, 2, 3}, Packing::Packed));
    section.layers[0].channels[1].data[1] = static_cast<uint8_t>(compression);
    return psdtest::layerDocument(psdtest::DOC_CMYK, section, 4, 4);
  }

  int32_t status_ = 0;
};

TEST_F(ReleaseOrder, HeaderFailsAfterTheOpen) {
  EXPECT_EQ(load({'8', 'B', 'P', 'S', 0, 1}, 4, 2, 24), (Journal{"close file"}));
  EXPECT_EQ(status_, STATUS_READ_FAILED);
}

TEST_F(ReleaseOrder, PaletteFails) {
  // An indexed file whose colour-mode data is too short for the 768 palette
  // bytes.
  const auto bytes = psdtest::compositeFile(psdtest::patternImage(psdtest::MODE_INDEXED, 8, 1, 4, 2), 0);
  EXPECT_EQ(load(bytes, 4, 2, 8), (Journal{"close file", "free bitmap destination"}));
  EXPECT_EQ(status_, STATUS_BAD_FORMAT);
}

TEST_F(ReleaseOrder, ConverterFails) {
  hostkit::failNthCall(hostkit::Service::ConverterCreate, 1, STATUS_NO_MEMORY);
  EXPECT_EQ(load(cmykComposite(), 4, 2, 24),
            (Journal{"free block converter source", "free block converter CMYK", "close file"}));
  EXPECT_EQ(status_, STATUS_NO_MEMORY);
}

TEST_F(ReleaseOrder, CompositeEndsDeliveredOrNot) {
  const Journal end{
      "free block converter source", "free block converter CMYK", "free converter", "close file",
      "free bitmap destination",     "free block row buffer"};
  EXPECT_EQ(load(cmykComposite(), 4, 2, 24), end);
  EXPECT_EQ(status_, STATUS_OK);
  EXPECT_EQ(load(cmykComposite(), 4, 2, 24, false, 0, 1), end);
  EXPECT_EQ(status_, STATUS_FAILURE);
}

// A file without a real composite: the composed picture's blocks go last,
// delivered or not, and also where its layer section cannot be read.
TEST_F(ReleaseOrder, ComposedPictureEnds) {
  LayerSection section;
  for (int i = 0; i < 5; ++i)
    section.layers.push_back(
        psdtest::patternLayer(i, 0, i % 4, 2, i % 4 + 1, {-1, 0, 1, 2}, Packing::Packed));
  psdtest::FileParts parts = psdtest::layerDocumentParts(psdtest::DOC_RGB, section, 4, 2);
  parts.resources = psdtest::resource(1057, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).data();
  const auto bytes = psdtest::psdFile(parts).data();
  const Journal end{"close file", "free bitmap destination", "free block row buffer",
                    "free block compose records", "free block compose channels"};
  // The compositor's own blocks can have the sizes the layer path's
  // records and working handle have; the composite path holds neither.
  auto composed = [](Journal j) {
    j.erase(std::remove_if(
                j.begin(), j.end(),
                [](const std::string& e) { return e == "free block records" || e == "free block working"; }),
            j.end());
    return j;
  };
  EXPECT_EQ(composed(load(bytes, 4, 2, 24)), end);
  EXPECT_EQ(status_, STATUS_OK);
  EXPECT_EQ(composed(load(bytes, 4, 2, 24, false, 0, 1)), end);
  EXPECT_EQ(status_, STATUS_FAILURE);
  // A compression word no layer channel has: refused before the first row.
  section.layers[4].channels[1].data[1] = 7;
  parts.layerSection = psdtest::layerSection(section).data();
  EXPECT_EQ(composed(load(psdtest::psdFile(parts).data(), 4, 2, 24)),
            (Journal{"close file", "free bitmap destination", "free block compose records",
                     "free block compose channels"}));
  EXPECT_EQ(status_, STATUS_BAD_FORMAT);
}

TEST_F(ReleaseOrder, LayerExitBeforeThePicture) {
  // Before the records are read: a layer index out of range.
  EXPECT_EQ(load(cmykLayers(), 4, 4, 24, true, 3),
            (Journal{"close file", "free block converter source", "free block converter CMYK",
                     "free converter", "free block working"}));
  EXPECT_EQ(status_, STATUS_LAYER_OUT_OF_RANGE);
  // With the records read: a destination lower than the layer.
  EXPECT_EQ(load(cmykLayers(), 4, 1, 24, true, 0),
            (Journal{"close file", "free block converter source", "free block converter CMYK",
                     "free converter", "free block records", "free block working"}));
  EXPECT_EQ(status_, STATUS_DESTINATION_TOO_SMALL);
}

TEST_F(ReleaseOrder, LayerPictureFails) {
  EXPECT_EQ(load(cmykLayers(7), 4, 4, 24, true, 0),
            (Journal{"close file", "free bitmap destination", "free block records", "release bitmap working",
                     "free bitmap working", "free block working", "free block converter source",
                     "free block converter CMYK", "free converter"}));
  EXPECT_EQ(status_, STATUS_BAD_COMPRESSION);
}

TEST_F(ReleaseOrder, LayerRowFails) {
  EXPECT_EQ(load(cmykLayers(), 4, 4, 24, true, 0, 1),
            (Journal{"free block records", "release bitmap working", "free bitmap working",
                     "free block working", "free block converter source", "free block converter CMYK",
                     "free converter", "close file", "free bitmap destination", "free block row buffer"}));
  EXPECT_EQ(status_, STATUS_FAILURE);
}

TEST_F(ReleaseOrder, LayerDelivered) {
  EXPECT_EQ(load(cmykLayers(), 4, 4, 24, true, 0),
            (Journal{"free block records", "release bitmap working", "free bitmap working",
                     "free block working", "close file", "free block row buffer",
                     "free block converter source", "free block converter CMYK", "free converter"}));
  EXPECT_EQ(status_, STATUS_OK);
}

}  // namespace
