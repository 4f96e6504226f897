// Headers no file has, large documents (8-byte layer section length, 4-byte
// row byte counts) and the palette's length, through fltInfo and fltLoad.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/CompositeFixtures.h"
#include "tests/support/LoadRun.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/ReferencePackBits.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::Bytes;
using psdtest::CompositeImage;

// The file of compositeFile as a large document: the layer and mask section
// length in 8 bytes (layerSection its bytes), row byte counts in 4.
std::vector<uint8_t> largeDocument(const CompositeImage& image, uint32_t compression,
                                   const std::vector<uint8_t>& layerSection = {}) {
  psdtest::HeaderFields h;
  // Version 2 is what marks a large document; the wider length fields written below are only right
  // together with it.
  h.version = 2;
  h.channels = image.storedChannels;
  h.height = image.height;
  h.width = image.width;
  h.depth = image.depth;
  h.colorMode = image.mode;
  Bytes b = psdtest::fileHeader(h);
  b.u32(0).u32(0);  // colour-mode data, resources
  // The 8-byte length goes out as two big-endian halves with the high half 0, so a 40-byte section
  // is written as 00000000 00000028.
  b.u32(0).u32(static_cast<uint32_t>(layerSection.size())).raw(layerSection);
  b.u16(compression);
  if (compression == 0) return b.raw(psdtest::imageDataOf(image, 0)).data();
  // Rows are packed before anything is written because the byte counts of all rows, channel after
  // channel, stand ahead of the first packed row.
  std::vector<std::vector<uint8_t>> packed;
  for (const auto& channel : image.channels) {
    for (uint32_t r = 0; r < image.height; ++r) {
      packed.push_back(psdtest::packRow(channel.data() + size_t{r} * image.rowBytes(), image.rowBytes()));
    }
  }
  for (const auto& row : packed) b.u32(static_cast<uint32_t>(row.size()));
  for (const auto& row : packed) b.raw(row);
  return b.data();
}

// Keeps just the pixel bytes, in delivery order, so that two loads can be compared without the
// other fields recorded for a row.
std::vector<std::vector<uint8_t>> rowsOf(const psdtest::LoadOutcome& outcome) {
  std::vector<std::vector<uint8_t>> rows;
  for (const auto& row : outcome.rows) rows.push_back(row.bytes);
  return rows;
}

TEST(NonsenseHeader, RefusedByInfoAndLoadBeforeAnythingElse) {
  struct Case {
    const char* what;
    int32_t channels;
    uint32_t depth, mode;
  };
  const Case cases[] = {
      {"0 channels", 0, 8, 3},    {"57 channels", 57, 8, 3},    {"0xBEEF channels", 0xBEEF, 8, 3},
      {"depth 0", 3, 0, 3},       {"depth 2", 3, 2, 3},         {"depth 24", 3, 24, 3},
      {"colour mode 5", 3, 8, 5}, {"colour mode 10", 3, 8, 10}, {"colour mode 0xBEEF", 3, 8, 0xBEEF},
      {"-1 channels", -1, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    psdtest::FileParts parts;
    parts.header.channels = c.channels;
    parts.header.depth = c.depth;
    parts.header.colorMode = c.mode;
    parts.header.width = 2;
    parts.header.height = 2;
    parts.imageData.assign(64, 0x55);
    const std::string path = psdtest::writeTempFile(psdtest::psdFile(parts).data());
    // The zeroed info lets the check below tell that a refused header left bitsPerPixel untouched.
    FileInfo info{};
    EXPECT_EQ(psdtest::probe(path, &info), STATUS_BAD_FORMAT);
    EXPECT_EQ(info.bitsPerPixel, 0) << "nothing reported";
    const psdtest::LoadOutcome outcome = psdtest::loadComposite(path, 2, 2, 32);
    EXPECT_EQ(outcome.status, STATUS_BAD_FORMAT);
    EXPECT_EQ(outcome.callbacks, 0);
    psdtest::expectNothingLeft(c.what);
  }
}

TEST(LargeDocument, CompositeRowsAsTheOrdinaryDocumentGivesThem) {
  struct Case {
    uint32_t mode, depth;
    int32_t channels;
    int32_t bitsPerPixel;
  };
  const Case cases[] = {
      {psdtest::MODE_RGB, 8, 3, 24},  {psdtest::MODE_RGB, 8, 4, 32},   {psdtest::MODE_GRAYSCALE, 16, 1, 16},
      {psdtest::MODE_RGB, 16, 3, 48}, {psdtest::MODE_BITMAP, 1, 1, 1},
  };
  // A layer section that must be skipped by its 8-byte length.
  const std::vector<uint8_t> layerSection(40, 0xA5);
  for (const Case& c : cases) {
    // A width of 37 leaves a partly used last byte at 1 bit per pixel: 37 bits take 5 bytes, 3
    // bits of them unused.
    const CompositeImage image = psdtest::patternImage(c.mode, c.depth, c.channels, 37, 5);
    for (uint32_t compression : {0u, 1u}) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth) +
                   (compression ? " packed" : " raw"));
      const std::string ordinary = psdtest::writeTempFile(psdtest::compositeFile(image, compression));
      const std::string large =
          psdtest::writeTempFile(largeDocument(image, compression, layerSection), "psb");
      FileInfo ordinaryInfo{}, largeInfo{};
      ASSERT_EQ(psdtest::probe(ordinary, &ordinaryInfo), STATUS_OK);
      ASSERT_EQ(psdtest::probe(large, &largeInfo), STATUS_OK);
      EXPECT_EQ(largeInfo.bitsPerPixel, ordinaryInfo.bitsPerPixel);
      EXPECT_EQ(largeInfo.width, 37);
      EXPECT_EQ(largeInfo.height, 5);
      const psdtest::LoadOutcome want = psdtest::loadComposite(ordinary, 37, 5, c.bitsPerPixel);
      const psdtest::LoadOutcome got = psdtest::loadComposite(large, 37, 5, c.bitsPerPixel);
      // Without this assertion two failed loads would compare as equal, both having no rows.
      ASSERT_EQ(want.status, STATUS_OK);
      EXPECT_EQ(got.status, STATUS_OK);
      EXPECT_EQ(rowsOf(got), rowsOf(want));
      psdtest::expectNothingLeft("large document");
    }
  }
}

TEST(LargeDocument, DamagedLengthsAndSizesAreRefused) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_RGB, 8, 3, 8, 4);
  // Each of the first two blocks damages its own copy of this file, so one kind of damage can't
  // hide the other.
  std::vector<uint8_t> packed = largeDocument(image, 1);
  // imageDataOffset() is the place in an ordinary document; the layer section length is 4 bytes
  // longer here, which moves the row counts back by 4.
  const size_t countsAt = psdtest::imageDataOffset() + 4;  // the 8-byte layer section length
  {
    // A row byte count past the end of the file.
    std::vector<uint8_t> bytes = packed;
    // These are the top two bytes of the first row's count, which becomes at least 0x7F0000, over
    // 8 million bytes. As it is the first row that is damaged, no callback may have happened.
    bytes[countsAt + 0] = 0x00;
    bytes[countsAt + 1] = 0x7F;
    const psdtest::LoadOutcome outcome = psdtest::loadComposite(psdtest::writeTempFile(bytes), 8, 4, 24);
    EXPECT_LT(outcome.status, 0);
    EXPECT_EQ(outcome.callbacks, 0);
  }
  {
    // A layer section length whose high half carries it beyond any file.
    std::vector<uint8_t> bytes = packed;
    // Sets a byte in the upper half of the 8-byte length. A reader that looked at the low 4 bytes
    // alone would still see 0 and load the file.
    bytes[psdtest::imageDataOffset() - 6] = 0x01;
    FileInfo info{};
    EXPECT_EQ(psdtest::probe(psdtest::writeTempFile(bytes), &info), STATUS_READ_FAILED);
    EXPECT_EQ(psdtest::loadComposite(psdtest::writeTempFile(bytes), 8, 4, 24).status, STATUS_READ_FAILED);
  }
  // Width and height are tried separately, one past the limit of 300,000 with the other side at 1,
  // so neither the pixel count nor the other side can cause the refusal.
  for (const auto& size : {std::pair<uint32_t, uint32_t>{300001, 1}, {1, 300001}}) {
    // Beyond the largest side of a large document: refused before a buffer
    // is sized.
    psdtest::HeaderFields h;
    h.version = 2;
    h.width = size.first;
    h.height = size.second;
    Bytes b = psdtest::fileHeader(h);
    // Colour-mode data, resources and the 8-byte layer length are all zero, then comes compression
    // 1 with no row counts behind it. The expected status therefore depends on the size being
    // checked before the counts are read.
    b.u32(0).u32(0).u32(0).u32(0).u16(1);
    const psdtest::LoadOutcome outcome = psdtest::loadComposite(psdtest::writeTempFile(b.data()), 8, 4, 24);
    EXPECT_EQ(outcome.status, STATUS_IMAGE_TOO_LARGE);
    EXPECT_EQ(outcome.callbacks, 0);
  }
  psdtest::expectNothingLeft("damaged large documents");
}

TEST(IndexedPalette, ColourModeDataShorterThanAPaletteIsRefused) {
  const CompositeImage image = psdtest::patternImage(psdtest::MODE_INDEXED, 8, 1, 4, 2);
  const std::vector<uint8_t> palette = psdtest::testPalette();
  struct Case {
    size_t length;
    int32_t status;
  };
  // The lengths lie around 768, which is 256 entries of 3 bytes: 767 is one short, 768 is exact
  // and 800 has 32 bytes to spare.
  for (const Case& c : {Case{0, STATUS_BAD_FORMAT}, Case{12, STATUS_BAD_FORMAT}, Case{767, STATUS_BAD_FORMAT},
                        Case{768, STATUS_OK}, Case{800, STATUS_OK}}) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> data = palette;
    // Shorter lengths cut the palette off; 800 appends 32 bytes of 0xEE, which must not turn up in
    // the loaded entries.
    data.resize(c.length, 0xEE);
    // The image data behind short colour-mode data would pass for a palette
    // if the length were not looked at.
    const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, 0, data));
    const psdtest::LoadOutcome outcome = psdtest::loadComposite(path, 4, 2, 8);
    EXPECT_EQ(outcome.status, c.status);
    if (c.status != STATUS_OK) {
      EXPECT_EQ(outcome.callbacks, 0);
      continue;
    }
    // The palette is the first 768 bytes whatever follows them.
    ASSERT_EQ(outcome.palette.size(), 256u);
    for (int i = 0; i < 256; ++i) {
      // The file stores the palette by component, 256 reds, then 256 greens, then 256 blues, so
      // entry 1 has its red in byte 1 and its blue in byte 513.
      EXPECT_EQ(outcome.palette[static_cast<size_t>(i)].red, palette[static_cast<size_t>(i)]);
      EXPECT_EQ(outcome.palette[static_cast<size_t>(i)].blue, palette[static_cast<size_t>(512 + i)]);
    }
  }
  psdtest::expectNothingLeft("palettes");
}

}  // namespace
