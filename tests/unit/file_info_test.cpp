// fltInfo over byte fixtures: the header checks, bits per pixel by colour
// mode, the image size, the section walk, the image resources with their
// ResolutionInfo, and which members a failure leaves written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Format/PsdHeader.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/InfoProbe.h"
#include "tests/support/PsdBuilder.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::Bytes;
using psdtest::compressionText;
using psdtest::FileParts;
using psdtest::HeaderFields;
using psdtest::UNTOUCHED;
using Probe = psdtest::InfoRun;

// The compression text the host's record holds before the call.
const std::u16string HOST_COMPRESSION = u"host";

// The starting state for the calls below. A member that still equals UNTOUCHED, or a text that
// still reads "host", afterwards shows that fltInfo did not write it.
FileInfo hostFileInfo() { return psdtest::hostFileInfo(HOST_COMPRESSION); }

// Runs fltInfo on the bytes through a file the test opens, as a host does;
// checks that the call leaves the file open, then closes it and checks that
// nothing is left.
Probe probe(const std::vector<uint8_t>& bytes, LoadRequest* loadOptions = nullptr) {
  const Probe result =
      psdtest::probeAsHost(psdtest::writeTempFile(bytes), "the fixture", loadOptions, HOST_COMPRESSION);
  psdtest::expectNothingLeft("after fltInfo");
  // Checked here rather than in the tests, so it holds for failing files as well as for good ones.
  for (int32_t word : result.info.hostReserved) EXPECT_EQ(word, UNTOUCHED) << "host member written";
  return result;
}

Probe probe(const FileParts& parts) { return probe(psdtest::psdFile(parts).data()); }

FileParts withHeader(const HeaderFields& header) {
  FileParts parts;
  parts.header = header;
  return parts;
}

// ---------------------------------------------------------------------------
// Header checks
// ---------------------------------------------------------------------------

struct HeaderCase {
  const char* what;
  std::vector<uint8_t> bytes;
  int32_t status;
};

// Builds a complete file and then keeps its first bytes, so the fields stay where a real file has
// them. keep must not exceed the file's size, or resize would append zeros instead of cutting.
std::vector<uint8_t> headerBytes(const HeaderFields& h, size_t keep) {
  std::vector<uint8_t> bytes = psdtest::psdFile(withHeader(h)).data();
  bytes.resize(keep);
  return bytes;
}

// Changes the signature and the version, leaving the other fields at their defaults, so a refusal
// can be traced to these two.
HeaderFields signature(const std::string& s, uint32_t version = 1) {
  HeaderFields h;
  h.signature = s;
  h.version = version;
  return h;
}

TEST(FileInfoHeader, RefusesWhatIsNotAVersionOnePsd) {
  HeaderFields multichannel;
  multichannel.colorMode = 7;
  HeaderFields multichannelBadSignature = multichannel;
  multichannelBadSignature.signature = "8BPB";
  // 29 bytes are one short of the header with its colour-mode length and give a read failure. From
  // 30 bytes on the content decides, and a wrong signature or version gives a format error
  // instead.
  const HeaderCase cases[] = {
      {"empty file", {}, STATUS_READ_FAILED},
      {"29 bytes of a good header", headerBytes(HeaderFields{}, 29), STATUS_READ_FAILED},
      {"first signature byte", headerBytes(signature("9BPS"), 30), STATUS_BAD_FORMAT},
      {"second signature byte", headerBytes(signature("8CPS"), 30), STATUS_BAD_FORMAT},
      {"third signature byte", headerBytes(signature("8BQS"), 30), STATUS_BAD_FORMAT},
      {"fourth signature byte", headerBytes(signature("8BPB"), 30), STATUS_BAD_FORMAT},
      {"lower-case signature", headerBytes(signature("8bps"), 30), STATUS_BAD_FORMAT},
      {"wrong signature, version 2", headerBytes(signature("PSD8", 2), 30), STATUS_BAD_FORMAT},
      {"version 3", headerBytes(signature("8BPS", 3), 30), STATUS_BAD_FORMAT},
      {"version 0", headerBytes(signature("8BPS", 0), 30), STATUS_BAD_FORMAT},
      {"version 0x0101", headerBytes(signature("8BPS", 0x0101), 30), STATUS_BAD_FORMAT},
      // The signature is looked at before the colour mode.
      {"multichannel with a wrong signature", headerBytes(multichannelBadSignature, 30), STATUS_BAD_FORMAT},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Probe p = probe(c.bytes);
    EXPECT_EQ(p.status, c.status);
    // A file refused on its header gets nothing written.
    EXPECT_EQ(p.info.format, UNTOUCHED);
    // Sampled along with the format, the bits per pixel and the text: the members written at
    // different steps must all keep the host's values.
    EXPECT_EQ(p.info.width, UNTOUCHED);
    EXPECT_EQ(p.info.bitsPerPixel, UNTOUCHED);
    EXPECT_EQ(compressionText(p.info), HOST_COMPRESSION);
  }
}

TEST(FileInfoHeader, ThirtyGoodBytesAloneEndInAShortRead) {
  // The header is valid and 10 x 3 pixels in size, but the file ends where the length of the
  // resources section should begin. The test thereby fixes which members are written before the
  // walk and which after it.
  HeaderFields h;
  h.width = 10;
  h.height = 3;
  const Probe p = probe(headerBytes(h, 30));
  EXPECT_EQ(p.status, STATUS_READ_FAILED);
  // Steps before the section walk have written their members.
  EXPECT_EQ(p.info.format, 76);
  EXPECT_EQ(p.info.width, 10);
  EXPECT_EQ(p.info.height, 3);
  EXPECT_EQ(p.info.bitsPerPixel, 24);
  // A row has 24 * 10 = 240 bits; (240 + 31) >> 3 is 33, rounded down to a multiple of four 32,
  // and three rows give 96.
  EXPECT_EQ(p.info.imageSize, 96u);
  EXPECT_EQ(p.info.firstFixedValue, 1);
  EXPECT_EQ(p.info.sixteenBitCode, 0);
  EXPECT_EQ(p.info.colorSpace, 0);
  // The members behind the walk are not.
  EXPECT_EQ(p.info.secondFixedValue, UNTOUCHED);
  EXPECT_EQ(p.info.xResolution, UNTOUCHED);
  EXPECT_EQ(p.info.yResolution, UNTOUCHED);
  EXPECT_EQ(p.info.layerCount, UNTOUCHED);
  EXPECT_EQ(compressionText(p.info), HOST_COMPRESSION);
}

TEST(FileInfoHeader, MissingRecordsAndClosedFiles) {
  EXPECT_EQ(fltInfo(nullptr), STATUS_BAD_PARAMETER);
  // The handle is invalid and the record is missing. The expected status shows that the missing
  // record is noticed before the file is read.
  InfoRequest request{INVALID_HOST_FILE, nullptr, nullptr};
  EXPECT_EQ(fltInfo(&request), STATUS_BAD_PARAMETER);
  // A handle that is not open reads nothing.
  FileInfo info = hostFileInfo();
  // The same invalid handle with a record in place now gets as far as reading, which changes the
  // status from a bad parameter to a failed read.
  request.fileInfo = &info;
  EXPECT_EQ(fltInfo(&request), STATUS_READ_FAILED);
  EXPECT_EQ(info.format, UNTOUCHED);
  psdtest::expectNothingLeft("null records");
}

// ---------------------------------------------------------------------------
// Bits per pixel, image size and the fixed members, by colour mode
// ---------------------------------------------------------------------------

struct ModeCase {
  // One header and what fltInfo should report for it. Where status is not STATUS_OK the last four
  // members are not compared, so the zeros in those rows of the table carry no meaning.
  const char* what;
  uint32_t colorMode;
  int32_t channels;
  uint32_t depth;
  uint32_t width;
  uint32_t height;
  int32_t status;
  int32_t bitsPerPixel;
  uint32_t imageSize;
  // In the table this is 2 exactly where the reported depth is 16 bits per pixel, which includes
  // 32-bit grey, and 0 for the wider RGB formats with 48 or 64 bits.
  int32_t sixteenBitCode;
  int32_t colorSpace;
};

// One pass over the colour modes. Extra channels stop adding bits at a point: RGB at 8 bits gives
// 32 for four channels and for five, while CMYK stays at 24 whatever its depth of 8 or 16 and its
// extra channels.
TEST(FileInfoModes, BitsPerPixelImageSizeAndFixedMembers) {
  // Image sizes: ((bpp * width + 31) >> 3 & ~3) * height, worked out by hand.
  const ModeCase cases[] = {
      {"bitmap 1-bit 10x3", 0, 1, 1, 10, 3, STATUS_OK, 1, 12, 0, 0},
      {"grayscale 8", 1, 1, 8, 10, 3, STATUS_OK, 8, 36, 0, 0},
      {"grayscale 16 with a second channel", 1, 2, 16, 10, 3, STATUS_OK, 16, 60, 2, 0},
      {"grayscale 32", 1, 1, 32, 10, 3, STATUS_OK, 16, 60, 2, 0},
      {"grayscale 1", 1, 1, 1, 10, 3, STATUS_OK, 8, 36, 0, 0},
      {"indexed 8", 2, 1, 8, 10, 3, STATUS_OK, 8, 36, 0, 0},
      {"RGB 8", 3, 3, 8, 10, 3, STATUS_OK, 24, 96, 0, 0},
      {"RGB 8 with transparency", 3, 4, 8, 10, 3, STATUS_OK, 32, 120, 0, 0},
      {"RGB 8 with 5 channels", 3, 5, 8, 10, 3, STATUS_OK, 32, 120, 0, 0},
      {"RGB 16 with 5 channels", 3, 5, 16, 10, 3, STATUS_OK, 64, 240, 0, 0},
      {"RGB 16 with 9 channels", 3, 9, 16, 10, 3, STATUS_OK, 64, 240, 0, 0},
      {"RGB 32", 3, 3, 32, 10, 3, STATUS_OK, 48, 180, 0, 0},
      {"RGB 8 with one channel", 3, 1, 8, 10, 3, STATUS_OK, 8, 36, 0, 0},
      {"CMYK 8", 4, 4, 8, 10, 3, STATUS_OK, 24, 96, 0, 2},
      {"CMYK 8 with 5 channels", 4, 5, 8, 10, 3, STATUS_OK, 24, 96, 0, 2},
      {"CMYK 16", 4, 4, 16, 10, 3, STATUS_OK, 24, 96, 0, 2},
      {"CMYK 8 with 6 channels (a spot plate)", 4, 6, 8, 10, 3, STATUS_OK, 24, 96, 0, 2},
      {"CMYK 8 with 3 channels", 4, 3, 8, 10, 3, STATUS_UNSUPPORTED_FORMAT, 0, 0, 0, 0},
      {"CMYK 1", 4, 4, 1, 10, 3, STATUS_UNSUPPORTED_FORMAT, 0, 0, 0, 0},
      {"CMYK 32", 4, 4, 32, 10, 3, STATUS_UNSUPPORTED_FORMAT, 0, 0, 0, 0},
      {"duotone 8", 8, 1, 8, 10, 3, STATUS_OK, 8, 36, 0, 0},
      {"duotone 16", 8, 1, 16, 10, 3, STATUS_OK, 16, 60, 2, 0},
      {"Lab 8", 9, 3, 8, 10, 3, STATUS_OK, 24, 96, 0, 3},
      {"Lab 16", 9, 3, 16, 10, 3, STATUS_OK, 24, 96, 0, 3},
      {"Lab 16 with transparency", 9, 4, 16, 10, 3, STATUS_OK, 32, 120, 0, 3},
      // Large documents: the true size fits 32 bits exactly here ...
      {"8-bit 65536 x 65535", 1, 1, 8, 65536, 65535, STATUS_OK, 8, 4294901760u, 0, 0},
      // ... and not here: the largest value, never a wrapped small one.
      {"8-bit 65536 x 65536", 1, 1, 8, 65536, 65536, STATUS_OK, 8, 0xFFFFFFFFu, 0, 0},
      {"RGB 16 30000 x 30000", 3, 3, 16, 30000, 30000, STATUS_OK, 48, 0xFFFFFFFFu, 0, 0},
      {"RGB 16 at the widest width", 3, 4, 16, 0xFFFFFFFFu, 1, STATUS_OK, 64, 0xFFFFFFFFu, 0, 0},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderFields h;
    h.colorMode = c.colorMode;
    h.channels = c.channels;
    h.depth = c.depth;
    h.width = c.width;
    h.height = c.height;
    const Probe p = probe(withHeader(h));
    ASSERT_EQ(p.status, c.status);
    EXPECT_EQ(p.info.format, 76);
    // The record's width is signed. The widest case, 0xFFFFFFFF, is therefore expected as -1
    // there, while the image size is still worked out from the unsigned width.
    EXPECT_EQ(p.info.width, static_cast<int32_t>(c.width));
    EXPECT_EQ(p.info.height, static_cast<int32_t>(c.height));
    if (c.status != STATUS_OK) {
      // A refused CMYK file has only format, width and height written.
      EXPECT_EQ(p.info.bitsPerPixel, UNTOUCHED);
      // The cast is needed because imageSize is unsigned and UNTOUCHED is compared with the signed
      // members elsewhere.
      EXPECT_EQ(p.info.imageSize, static_cast<uint32_t>(UNTOUCHED));
      EXPECT_EQ(p.info.firstFixedValue, UNTOUCHED);
      EXPECT_EQ(p.info.sixteenBitCode, UNTOUCHED);
      EXPECT_EQ(p.info.colorSpace, UNTOUCHED);
      EXPECT_EQ(p.info.secondFixedValue, UNTOUCHED);
      EXPECT_EQ(p.info.layerCount, UNTOUCHED);
      // Skips the checks for a successful call, which would contradict the untouched members just
      // verified.
      continue;
    }
    EXPECT_EQ(p.info.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(p.info.imageSize, c.imageSize);
    EXPECT_EQ(p.info.firstFixedValue, 1);
    EXPECT_EQ(p.info.secondFixedValue, 1);
    EXPECT_EQ(p.info.sixteenBitCode, c.sixteenBitCode);
    EXPECT_EQ(p.info.colorSpace, c.colorSpace);
    EXPECT_EQ(p.info.layerCount, 0);
    // No resources: the resolutions stay the host's; compression 0 leaves
    // the host's text.
    EXPECT_EQ(p.info.xResolution, UNTOUCHED);
    EXPECT_EQ(p.info.yResolution, UNTOUCHED);
    EXPECT_EQ(compressionText(p.info), HOST_COMPRESSION);
  }
}

// Calls the helper directly to reach inputs no valid header gives, such as a negative depth.
TEST(FileInfoModes, ImageSizeHelperMatchesTheFormula) {
  struct SizeCase {
    int32_t bitsPerPixel;
    uint32_t width;
    uint32_t height;
    uint32_t size;
  };
  // Rows are padded to four bytes: 33 single bits give (33 + 31) >> 3 = 8 bytes, while 32 bits
  // still fit in 4. A zero or negative factor gives 0. The product 32 * 0x40000000 bits is 2^32
  // bytes, one more than fits, and so becomes 0xFFFFFFFF.
  const SizeCase cases[] = {
      {1, 10, 3, 12},
      {1, 32, 1, 4},
      {1, 33, 1, 8},
      {24, 1, 1, 4},
      {24, 3, 2, 24},
      {8, 0, 100, 0},
      {8, 100, 0, 0},
      {0, 100, 100, 0},
      {-24, 100, 1, 0},
      {32, 0x40000000u, 1, 0xFFFFFFFFu},
      {48, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(psd::imageSizeFor(c.bitsPerPixel, c.width, c.height), c.size)
        << c.bitsPerPixel << " bpp, " << c.width << " x " << c.height;
  }
}

// ---------------------------------------------------------------------------
// Compression word
// ---------------------------------------------------------------------------

TEST(FileInfoCompression, AnyWordButZeroIsRunLength) {
  // Zero is the one word here that leaves the host's text in place, so its expected text is the
  // one the record held before the call.
  const struct {
    uint32_t word;
    std::u16string text;
  } cases[] = {{0, HOST_COMPRESSION}, {1, u"Run Length"}, {2, u"Run Length"}, {0xFFFF, u"Run Length"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    FileParts parts;
    parts.compression = c.word;
    const Probe p = probe(parts);
    ASSERT_EQ(p.status, STATUS_OK);
    EXPECT_EQ(compressionText(p.info), c.text);
    // Written behind the compression word, so it shows that the walk reached the end for each of
    // the words.
    EXPECT_EQ(p.info.secondFixedValue, 1);
  }
}

// Without image data the compression word is the last thing in the file, so dropping one byte cuts
// the word itself.
TEST(FileInfoCompression, MissingCompressionWordIsAShortRead) {
  std::vector<uint8_t> bytes = psdtest::psdFile(FileParts{}).data();
  bytes.pop_back();  // one byte of the compression word left
  const Probe p = probe(bytes);
  EXPECT_EQ(p.status, STATUS_READ_FAILED);
  EXPECT_EQ(p.info.secondFixedValue, UNTOUCHED);
  EXPECT_EQ(compressionText(p.info), HOST_COMPRESSION);
}

// ---------------------------------------------------------------------------
// Image resources and ResolutionInfo
// ---------------------------------------------------------------------------

Bytes resolution(uint32_t h, uint32_t hUnit, uint32_t v, uint32_t vUnit, const std::string& name = "") {
  // The arguments come in the order of the data, horizontal value and unit, then vertical value
  // and unit. Unit 1 is per inch and 2 per centimetre.
  return psdtest::resource(psd::RESOURCE_ID_RESOLUTION_INFO, psdtest::resolutionInfo(h, hUnit, v, vUnit),
                           name);
}

// Puts the resources back to back without separators. Any pad bytes have to be part of the pieces
// already, or the next signature would not be found.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& b : parts) all.raw(b);
  return all;
}

// The expected resolutions are UNTOUCHED wherever the walk finds nothing usable, both for a
// successful status and for a failed one.
struct ResourceCase {
  const char* what;
  Bytes resources;
  int32_t status;
  int32_t xResolution;
  int32_t yResolution;
};

TEST(FileInfoResources, ResolutionInfoWalk) {
  const Bytes other3 = psdtest::resource(1036, {1, 2, 3});  // odd data size: 3 bytes and a pad byte
  // The length byte and the two characters make three bytes, so the name takes a fourth to reach
  // an even size. A walk that missed this pad byte would look for the size field one byte too
  // early.
  const Bytes named2 = psdtest::resource(1060, {9, 9, 9, 9}, "ab");
  const Bytes longer =
      psdtest::resource(psd::RESOURCE_ID_RESOLUTION_INFO,
                        Bytes().raw(psdtest::resolutionInfo(96, 1, 120, 1)).u16(0x4444).data());
  // Two kinds of oddity are kept apart here. A foreign signature, another id or too little data is
  // passed over with STATUS_OK; a size or name that leaves the section, or a rest shorter than the
  // 12 bytes of the smallest resource header, fails the read.
  const ResourceCase cases[] = {
      {"72 pixels per inch both ways", resolution(72, 1, 72, 1), STATUS_OK, 72, 72},
      {"28 and 50 pixels per centimetre", resolution(28, 2, 50, 2), STATUS_OK, 71, 126},
      {"100 and 300 pixels per centimetre", resolution(100, 2, 300, 2), STATUS_OK, 253, 761},
      {"65535 pixels per inch", resolution(65535, 1, 1, 1), STATUS_OK, 65535, 1},
      {"units 3 leave both alone", resolution(300, 3, 300, 3), STATUS_OK, UNTOUCHED, UNTOUCHED},
      {"unit 0 leaves one alone", resolution(300, 1, 150, 0), STATUS_OK, 300, UNTOUCHED},
      {"only the first ResolutionInfo", join({resolution(72, 1, 72, 1), resolution(300, 1, 300, 1)}),
       STATUS_OK, 72, 72},
      {"behind a resource of odd size", join({other3, resolution(144, 1, 96, 1)}), STATUS_OK, 144, 96},
      {"behind a resource with a 2-byte name", join({named2, resolution(144, 1, 96, 1)}), STATUS_OK, 144, 96},
      {"named itself", resolution(150, 1, 75, 1, "res"), STATUS_OK, 150, 75},
      {"18 data bytes", join({longer, other3}), STATUS_OK, 96, 120},
      {"data of 14 bytes is not a ResolutionInfo",
       psdtest::resource(psd::RESOURCE_ID_RESOLUTION_INFO, {0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1}),
       STATUS_OK, UNTOUCHED, UNTOUCHED},
      {"another signature",
       psdtest::resource(psd::RESOURCE_ID_RESOLUTION_INFO, psdtest::resolutionInfo(72, 1, 72, 1), "", "MeSa"),
       STATUS_OK, UNTOUCHED, UNTOUCHED},
      {"another id", psdtest::resource(1006, psdtest::resolutionInfo(72, 1, 72, 1)), STATUS_OK, UNTOUCHED,
       UNTOUCHED},
      {"11 bytes left behind a resource", join({other3, Bytes().zeros(11)}), STATUS_READ_FAILED, UNTOUCHED,
       UNTOUCHED},
      {"11 bytes in all", Bytes().text("8BIM").u16(1005).zeros(5), STATUS_READ_FAILED, UNTOUCHED, UNTOUCHED},
      {"data size 0xFFFFFFFF", Bytes().text("8BIM").u16(1005).u16(0).u32(0xFFFFFFFF).zeros(16),
       STATUS_READ_FAILED, UNTOUCHED, UNTOUCHED},
      {"data beyond the section", Bytes().text("8BIM").u16(1005).u16(0).u32(18).zeros(16), STATUS_READ_FAILED,
       UNTOUCHED, UNTOUCHED},
      {"name beyond the section", Bytes().text("8BIM").u16(1005).u8(255).zeros(5), STATUS_READ_FAILED,
       UNTOUCHED, UNTOUCHED},
  };
  for (const ResourceCase& c : cases) {
    SCOPED_TRACE(c.what);
    FileParts parts;
    parts.resources = c.resources.data();
    // The compression word is found only when the walk ends where the
    // resources section does.
    parts.compression = 1;
    const Probe p = probe(parts);
    ASSERT_EQ(p.status, c.status);
    EXPECT_EQ(p.info.xResolution, c.xResolution);
    EXPECT_EQ(p.info.yResolution, c.yResolution);
    // A failed walk stops before the compression word, so the host's text has to survive although
    // the file says 1.
    EXPECT_EQ(compressionText(p.info), c.status == STATUS_OK ? u"Run Length" : HOST_COMPRESSION);
  }
}

// The file as built, with the resources length field replaced.
std::vector<uint8_t> withResourcesLength(const FileParts& parts, uint32_t length) {
  // The header constant already includes the length of the colour-mode data, so the resources
  // length stands right behind those data: with 6 bytes of them at 30 + 6 = 36.
  Bytes b = psdtest::psdFile(parts);
  b.patchU32(psd::FILE_HEADER_BYTES + parts.colorModeData.size(), length);
  return b.data();
}

TEST(FileInfoResources, LengthsThatDoNotFit) {
  FileParts parts;
  // The section itself is sound, so a failure can come from the replaced length alone. The first
  // two lengths are negative when read as signed, and the third is positive but larger than the
  // file.
  parts.resources = resolution(72, 1, 72, 1).data();
  const struct {
    const char* what;
    uint32_t length;
  } cases[] = {
      {"negative length", 0xFFFFFFF0u},
      {"smallest negative length", 0x80000000u},
      {"length beyond the file", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Probe p = probe(withResourcesLength(parts, c.length));
    EXPECT_EQ(p.status, STATUS_READ_FAILED);
  }
}

TEST(FileInfoResources, FileEndingInsideTheResolutionKeepsTheHorizontalValue) {
  FileParts parts;
  // The two directions have different values, 300 and 150, so a mix-up of them would show as well.
  parts.resources = resolution(300, 1, 150, 1).data();
  std::vector<uint8_t> bytes = psdtest::psdFile(parts).data();
  // Cut the file 8 bytes into the resolution data: the horizontal direction
  // is complete, the vertical one is not.
  const size_t dataStart = psd::FILE_HEADER_BYTES + 4 + 12;
  // Keeps 11 of the 16 data bytes: the 8 of the horizontal direction and 3 of the 4 that hold the
  // vertical value. The section and resource lengths still promise the full data, so the failure
  // arises while reading them.
  bytes.resize(dataStart + 8 + 3);
  const Probe p = probe(bytes);
  EXPECT_EQ(p.status, STATUS_READ_FAILED);
  EXPECT_EQ(p.info.xResolution, 300);
  EXPECT_EQ(p.info.yResolution, UNTOUCHED);
}

// ---------------------------------------------------------------------------
// The section walk
// ---------------------------------------------------------------------------

// A section length that, taken as a signed seek offset, would move the file
// position backwards must not be followed: it cannot lie inside the file.
TEST(FileInfoWalk, SectionLengthsBeyondTheLargestPositionAreShortReads) {
  // 16 bytes back from offset 30 lands on the height field: with height and
  // width 0 and depth 8, a backward seek would read "no resources, no
  // layers, compression 8" out of the header and report success.
  HeaderFields h;
  h.width = 0;
  h.height = 0;
  Bytes header = psdtest::fileHeader(h);
  // The header built here stops before the colour-mode length, and the bad length is appended as
  // its last field. Nothing follows it, so the file is exactly 30 bytes long.
  const std::vector<uint8_t> colorModeBack = Bytes().raw(header).u32(0xFFFFFFF0u).data();

  FileParts layersBack;
  layersBack.layerSection = {};
  Bytes layersBytes = psdtest::psdFile(layersBack);
  // The layer section length sits 6 bytes before the end (length, compression).
  layersBytes.patchU32(layersBytes.size() - 6, 0xFFFFFFFEu);

  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"colour-mode data length 0xFFFFFFF0", colorModeBack},
      {"colour-mode data length 0x80000000", Bytes().raw(header).u32(0x80000000u).zeros(10).data()},
      {"layer section length 0xFFFFFFFE", layersBytes.data()},
      {"layer section length 0x7FFFFFFF",
       Bytes(layersBytes).patchU32(layersBytes.size() - 6, 0x7FFFFFFF).data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Probe p = probe(c.bytes);
    EXPECT_EQ(p.status, STATUS_READ_FAILED);
    // This member is written after the walk, so finding it untouched rules out that some wrong
    // position was accepted as the compression word.
    EXPECT_EQ(p.info.secondFixedValue, UNTOUCHED);
    EXPECT_EQ(compressionText(p.info), HOST_COMPRESSION);
  }
}

TEST(FileInfoWalk, ColourModeDataAndLayerSectionAreSkippedByLength) {
  FileParts parts;
  parts.header.colorMode = 2;
  parts.header.channels = 1;
  // The fill bytes differ from zero here and in the layer section. A skip that ended too early
  // would read them as a length or a compression word instead of passing unnoticed.
  parts.colorModeData.assign(768, 0xEE);
  parts.resources = resolution(200, 1, 100, 1).data();
  // An odd length, to check that the section is skipped by exactly its length, with no rounding to
  // an even position.
  parts.layerSection.assign(37, 0xCC);
  parts.compression = 1;
  const Probe p = probe(parts);
  ASSERT_EQ(p.status, STATUS_OK);
  EXPECT_EQ(p.info.bitsPerPixel, 8);
  EXPECT_EQ(p.info.xResolution, 200);
  EXPECT_EQ(p.info.yResolution, 100);
  // Reaching this text needs three correct steps: past the 768 colour bytes, through the resources
  // and past the 37 layer bytes.
  EXPECT_EQ(compressionText(p.info), u"Run Length");
}

// The loader's walk (no FileInfo) skips the resources by their length and
// reports the position behind the compression word.
TEST(FileInfoWalk, LoaderWalkReportsTheImageDataPosition) {
  FileParts parts;
  parts.colorModeData.assign(6, 1);
  parts.resources = join({resolution(72, 1, 72, 1), psdtest::resource(1036, {1, 2, 3})}).data();
  parts.layerSection.assign(10, 2);
  parts.compression = 1;
  parts.imageData.assign(5, 3);
  const std::vector<uint8_t> bytes = psdtest::psdFile(parts).data();
  // The image data come last, so they begin at the file size less their own length. Here that is
  // 30 + 6 + 4 + 44 + 4 + 10 + 2 = 100 in a file of 105 bytes; the 44 are resources of 28 and 16
  // bytes.
  const int32_t expectedPosition = static_cast<int32_t>(bytes.size() - parts.imageData.size());

  struct WalkCase {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t status;
  };
  // The loader's walk does not look into the resources, so the length needs its own check there:
  // skipping by it unchecked would move backwards.
  std::vector<uint8_t> negativeResources = withResourcesLength(parts, 0x80000000u);
  const WalkCase cases[] = {
      {"whole file", bytes, STATUS_OK},
      {"resources length 0x80000000", negativeResources, STATUS_READ_FAILED},
      {"cut in the compression word",
       std::vector<uint8_t>(bytes.begin(), bytes.begin() + expectedPosition - 1), STATUS_READ_FAILED},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = psdtest::writeTempFile(c.bytes);
    const HostFile file = psdtest::openForReading(path);
    ASSERT_NE(file, INVALID_HOST_FILE);
    psd::PsdHeader header{};
    // Leaves the file behind the colour-mode length, which is where walkSections takes over. The
    // walk also needs the decoded header for the length of the colour-mode data.
    ASSERT_EQ(psd::readFileHeader(file, &header), STATUS_OK);
    // Starts with values that the successful case does not expect, so that a walk returning
    // STATUS_OK without filling the result is noticed.
    psd::ImageDataStart start{0xABCD, -1};
    const int32_t status = psd::walkSections(file, header, nullptr, &start);
    EXPECT_EQ(status, c.status);
    if (c.status == STATUS_OK) {
      EXPECT_EQ(start.compression, 1);
      EXPECT_EQ(start.position, expectedPosition);
      // The file itself must stand at the reported position too, so that a caller can go on
      // reading the image data without another seek.
      EXPECT_EQ(hostFileSeek(file, 0, HOST_SEEK_CURRENT), expectedPosition);
    }
    // Closed before the check that follows, which would otherwise count the test's own file as
    // left over.
    hostFileClose(file);
    psdtest::expectNothingLeft(c.what);
  }
}

TEST(FileInfoWalk, HeaderDecodingAndChannelClamp) {
  struct ClampCase {
    // The count as the file stores it. The header keeps it in storedChannels as well, while
    // channels holds the limited count.
    int32_t stored;
    uint32_t colorMode;
    int16_t channels;
  };
  // RGB and Lab stop at 4. For CMYK five stored channels give 4, and six or seven give 5. Zero and
  // negative counts pass through unchanged, since the limit works from above and does not reject a
  // file.
  const ClampCase cases[] = {
      {1, 3, 1}, {4, 3, 4}, {5, 3, 4}, {56, 3, 4}, {5, 4, 4},   {6, 4, 5},
      {7, 4, 5}, {4, 4, 4}, {5, 9, 4}, {0, 3, 0},  {-3, 4, -3}, {-32768, 3, -32768},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " channels, mode " << c.colorMode);
    HeaderFields h;
    h.channels = c.stored;
    h.colorMode = c.colorMode;
    // Four different bytes, so a wrong byte order cannot give the same number. The height in the
    // next line has its top bit set and must still come out as a positive unsigned value.
    h.width = 0x01020304;
    h.height = 0xA0B0C0D0;
    h.depth = 16;
    FileParts parts = withHeader(h);
    parts.colorModeData.assign(3, 0);
    const std::string path = psdtest::writeTempFile(psdtest::psdFile(parts).data());
    const HostFile file = psdtest::openForReading(path);
    ASSERT_NE(file, INVALID_HOST_FILE);
    // The header is read from offset 0 wherever the file stands.
    hostFileSeek(file, 7, HOST_SEEK_SET);
    psd::PsdHeader header{};
    ASSERT_EQ(psd::readFileHeader(file, &header), STATUS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.signature), 4), "8BPS");
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.storedChannels, static_cast<int16_t>(c.stored));
    EXPECT_EQ(header.channels, c.channels);
    EXPECT_EQ(header.width, 0x01020304u);
    EXPECT_EQ(header.height, 0xA0B0C0D0u);
    EXPECT_EQ(header.depth, 16);
    EXPECT_EQ(header.colorMode, static_cast<int16_t>(c.colorMode));
    // The length is decoded as part of the header, but its three bytes are not consumed: the file
    // then stands at the end of the header, in front of the colour-mode data.
    EXPECT_EQ(header.colorModeDataLength, 3u);
    EXPECT_EQ(hostFileSeek(file, 0, HOST_SEEK_CURRENT), psd::FILE_HEADER_BYTES);
    hostFileClose(file);
  }
  psdtest::expectNothingLeft("readFileHeader");
}

// fltInfo leaves the host's file open and usable.
TEST(FileInfoWalk, HostFileStaysOpenAndUsable) {
  const std::vector<uint8_t> bytes = psdtest::psdFile(FileParts{}).data();
  const HostFile file = psdtest::openForReading(psdtest::writeTempFile(bytes));
  ASSERT_NE(file, INVALID_HOST_FILE);
  FileInfo info = hostFileInfo();
  InfoRequest request{file, &info, nullptr};
  ASSERT_EQ(fltInfo(&request), STATUS_OK);
  // Counts the one file opened by this test; fltInfo must neither close it nor leave a second one
  // open.
  EXPECT_EQ(hostkit::openFileCount(), 1);
  // fltInfo makes no promise about where it leaves the position, so the test goes back to the
  // start before it reads the signature.
  ASSERT_EQ(hostFileSeek(file, 0, HOST_SEEK_SET), 0);
  uint8_t signature[4] = {};
  EXPECT_EQ(hostFileRead(file, signature, 4), 4);
  EXPECT_EQ(std::memcmp(signature, "8BPS", 4), 0);
  // A second call on the same open file gives the same answer.
  FileInfo again = hostFileInfo();
  // Uses a fresh record for the second call. The file now stands behind the four signature bytes,
  // so an equal result also shows that the call does not depend on the starting position.
  request.fileInfo = &again;
  ASSERT_EQ(fltInfo(&request), STATUS_OK);
  // Compares the whole records byte for byte, which takes in the members fltInfo leaves alone.
  EXPECT_EQ(std::memcmp(&info, &again, sizeof info), 0);
  hostFileClose(file);
  psdtest::expectNothingLeft("two calls");
}

}  // namespace
