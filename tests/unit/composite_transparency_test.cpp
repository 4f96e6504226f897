// Which extra channel of a composite is its transparency at a 32-bit
// destination: merged-transparency blocks, the alpha identifiers resource
// (1053) and the first extra channel; grey with transparency as RGB.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/CompositeFixtures.h"
#include "tests/support/LoadRun.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::Bytes;
using psdtest::CompositeImage;

// Resource 1053 listing the identifiers.
std::vector<uint8_t> alphaIdentifiers(const std::vector<uint32_t>& ids) {
  // Writes four bytes per identifier in the order given. Position matters to the cases below: in
  // an RGB file entry 0 describes stored channel 3 and entry 1 channel 4, so {4, 0} puts the
  // transparency in channel 4.
  Bytes data;
  for (uint32_t id : ids) data.u32(id);
  return psdtest::resource(1053, data.data()).data();
}

// A layer and mask section without layers whose global blocks hold key.
std::vector<uint8_t> globalBlock(const std::string& key) {
  // Both leading lengths are 0, so the block follows them directly. Its own length is 0 as well,
  // which leaves the key as the sole difference between the Mtrn, Mt16 and Patt cases.
  Bytes b;
  b.u32(0).u32(0);  // layer info, global mask info
  b.text("8BIM").text(key).u32(0);
  return b.data();
}

// Takes the geometry from the image and the two optional sections as raw bytes, so a caller can
// pass damaged ones. The same compression value goes into the file's compression word and into the
// encoding of the samples; if the two differed, the rows could not be decoded.
std::vector<uint8_t> fileOf(const CompositeImage& image, uint32_t compression,
                            const std::vector<uint8_t>& resources, const std::vector<uint8_t>& layerSection) {
  psdtest::FileParts parts;
  parts.header.channels = image.storedChannels;
  parts.header.height = image.height;
  parts.header.width = image.width;
  parts.header.depth = image.depth;
  parts.header.colorMode = image.mode;
  parts.resources = resources;
  parts.layerSection = layerSection;
  parts.compression = compression;
  parts.imageData = psdtest::imageDataOf(image, compression);
  return psdtest::psdFile(parts).data();
}

TEST(CompositeTransparency, TheFourthByteComesFromTheChannelTheFileNames) {
  struct Case {
    const char* what;
    int32_t storedChannels;
    std::vector<uint8_t> resources;
    std::vector<uint8_t> layerSection;
    int32_t transparency;  // the stored channel in the fourth byte; -1: 255
  };
  // Identifier 7 alone gives 255, as the third case shows. The cases that add a global block keep
  // that identifier, so an expected 3 there can come from the block and not from the resource.
  const Case cases[] = {
      {"no resource: the first extra channel", 4, {}, {}, 3},
      {"identifier 0: transparency", 4, alphaIdentifiers({0}), {}, 3},
      {"identifiers above 0: a saved selection", 4, alphaIdentifiers({7}), {}, -1},
      {"two saved selections", 5, alphaIdentifiers({3, 9}), {}, -1},
      {"merged transparency block beats the identifiers", 4, alphaIdentifiers({7}), globalBlock("Mtrn"), 3},
      {"16-bit merged transparency block", 4, alphaIdentifiers({7}), globalBlock("Mt16"), 3},
      {"another global block decides nothing", 4, alphaIdentifiers({7}), globalBlock("Patt"), -1},
      {"the channel of identifier 0 behind a selection", 5, alphaIdentifiers({4, 0}), {}, 4},
      {"identifier 0 of the first of three extras", 6, alphaIdentifiers({0, 5, 6}), {}, 3},
  };
  for (const Case& c : cases) {
    const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, c.storedChannels, 5, 3);
    // The choice of channel must not depend on how the rows are stored, so each case runs with raw
    // and with packed data.
    for (uint32_t compression : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.what) + (compression ? " packed" : " raw"));
      const std::string path =
          psdtest::writeTempFile(fileOf(image, compression, c.resources, c.layerSection));
      const psdtest::LoadOutcome outcome = psdtest::loadComposite(path, 5, 3, 32);
      // Ends the test here on a failed load, because the loops below index rows that might not
      // have been delivered.
      ASSERT_EQ(outcome.status, STATUS_OK);
      for (uint32_t r = 0; r < 3; ++r) {
        const auto& row = outcome.rows[r].bytes;
        for (uint32_t x = 0; x < 5; ++x) {
          for (int32_t k = 0; k < 3; ++k)
            EXPECT_EQ(row[4 * x + static_cast<uint32_t>(k)], image.sample(k, r, x));
          // With transparency -1 the pixel must be opaque although the file does store an extra
          // channel; otherwise the byte equals that channel's sample unchanged.
          const uint32_t want = c.transparency < 0 ? 255 : image.sample(c.transparency, r, x);
          EXPECT_EQ(row[4 * x + 3], want) << "row " << r << " pixel " << x;
        }
      }
      psdtest::expectNothingLeft(c.what);
    }
  }
}

TEST(CompositeTransparency, GreyWithTransparencyAsRgbAtThirtyTwoBits) {
  struct Case {
    uint32_t depth;
    std::vector<uint8_t> resources;
    bool selection;
  };
  // The third case stores the same two channels as the first but names the second one with
  // identifier 2, which turns it from transparency into a selection.
  for (const Case& c : {Case{8, {}, false}, Case{16, {}, false}, Case{8, alphaIdentifiers({2}), true}}) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.selection ? " with a selection" : ""));
    const CompositeImage image = psdtest::patternImage(psdtest::MODE_GRAYSCALE, c.depth, 2, 6, 2);
    const std::string path = psdtest::writeTempFile(fileOf(image, 1, c.resources, {}));
    const psdtest::LoadOutcome outcome = psdtest::loadComposite(path, 6, 2, 32);
    ASSERT_EQ(outcome.status, STATUS_OK);
    // A 16-bit sample is expected as its high byte: 0xABCD >> 8 is 0xAB. At depth 8 the sample is
    // used as it is.
    const int shift = c.depth == 16 ? 8 : 0;
    for (uint32_t r = 0; r < 2; ++r) {
      for (uint32_t x = 0; x < 6; ++x) {
        const uint8_t* pixel = outcome.rows[r].bytes.data() + 4 * x;
        const uint32_t grey = image.sample(0, r, x) >> shift;
        EXPECT_EQ(pixel[0], grey);
        EXPECT_EQ(pixel[1], grey);
        EXPECT_EQ(pixel[2], grey);
        // The shift binds tighter than the conditional, so it applies to the sample and not to the
        // 255.
        EXPECT_EQ(pixel[3], c.selection ? 255u : image.sample(1, r, x) >> shift);
      }
    }
  }
  psdtest::expectNothingLeft("grey");
}

TEST(CompositeTransparency, CmykTransparencyAndSpotPlates) {
  struct Case {
    const char* what;
    int32_t storedChannels;
    std::vector<uint8_t> resources;
    int32_t transparency;  // -1: 255
  };
  // The second case has two extra channels, 4 and 5, but a single identifier. The expected match
  // is channel 5, so the spot plate in channel 4 must not be mistaken for transparency.
  const Case cases[] = {
      {"CMYK with transparency", 5, {}, 4},
      {"CMYK with a spot plate and then transparency", 6, alphaIdentifiers({0}), 5},
      {"CMYK with a saved selection", 5, alphaIdentifiers({3}), -1},
  };
  for (const Case& c : cases) {
    const CompositeImage image = psdtest::patternImage(psdtest::MODE_CMYK, 8, c.storedChannels, 4, 2);
    for (uint32_t compression : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.what) + (compression ? " packed" : " raw"));
      const std::string path = psdtest::writeTempFile(fileOf(image, compression, c.resources, {}));
      FileInfo info{};
      ASSERT_EQ(psdtest::probe(path, &info), STATUS_OK);
      // The probe reports 24 bits for CMYK even with an extra channel, yet the load below asks for
      // 32 and must still fill the fourth byte.
      EXPECT_EQ(info.bitsPerPixel, 24);
      const psdtest::LoadOutcome outcome = psdtest::loadComposite(path, 4, 2, 32);
      ASSERT_EQ(outcome.status, STATUS_OK);
      for (uint32_t r = 0; r < 2; ++r) {
        for (uint32_t x = 0; x < 4; ++x) {
          // Just the fourth byte is compared; the three colour bytes are no plain copies of the
          // four CMYK samples.
          const uint32_t want = c.transparency < 0 ? 255 : image.sample(c.transparency, r, x);
          EXPECT_EQ(outcome.rows[r].bytes[4 * x + 3], want) << "row " << r << " pixel " << x;
        }
      }
      psdtest::expectNothingLeft(c.what);
    }
  }
}

TEST(CompositeTransparency, DamagedSectionsLeaveTheFirstExtraChannel) {
  // A resource whose size runs past its section: the identifiers are not
  // trusted, and the load reads the channel behind the colours as before.
  Bytes bad;
  // The size field claims 400 bytes but four follow. Their value, 7, would give a fourth byte of
  // 255 if it were accepted, so finding the sample of channel 3 shows that the resource was
  // ignored.
  bad.text("8BIM").u16(1053).u16(0).u32(400).u32(7);
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 4, 3, 2);
  const std::string path = psdtest::writeTempFile(fileOf(image, 0, bad.data(), {}));
  const psdtest::LoadOutcome outcome = psdtest::loadComposite(path, 3, 2, 32);
  ASSERT_EQ(outcome.status, STATUS_OK);
  // Byte 4 * 2 + 3 = 11 is the last byte of the last pixel in the last row of this 3 x 2 image.
  EXPECT_EQ(outcome.rows[1].bytes[4 * 2 + 3], image.sample(3, 1, 2));
  psdtest::expectNothingLeft("damaged");
}

}  // namespace
