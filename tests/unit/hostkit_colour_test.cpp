// The stand-in host's colour converters: creation checks, the uncalibrated
// CMYK formula, Lab through LittleCMS compared with the CIE formulas,
// recording converters, fault injection and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A parameter record as the module fills it for CMYK or Lab.
struct Parameters {
  // The blocks are members, not temporaries, because record keeps raw pointers to them. Those
  // pointers hold only while this object is alive and stays where it was built.
  ConverterSourceBlock a{50, {0, 0, 0, 0}};
  ConverterCmykBlock b{12, 250, 1};
  ConverterLabBlock c{32, 16, 0, 100, 130, 260, 130, 260};
  ColorConverterParameters record{};

  // Takes any kind, not just the two supported ones: a kind that is neither CMYK nor Lab gets
  // input space 1 and both descriptions null. The creation test relies on this to build records
  // for kinds 0, 1 and 3.
  explicit Parameters(int32_t kind) {
    record.structSize = CONVERTER_PARAMETERS_SIZE;
    record.inputSpace = kind == CONVERTER_KIND_CMYK ? 2 : 1;
    record.sourceDescription = &a;
    record.cmykDescription = kind == CONVERTER_KIND_CMYK ? &b : nullptr;
    record.labDescription = kind == CONVERTER_KIND_LAB ? &c : nullptr;
    // Copied from the field set above, so the two always agree; it has to follow that assignment.
    record.inputSpaceAgain = record.inputSpace;
    record.bitsPerSample = 8;
  }
};

// A converter freed at the end of the scope.
struct Converter {
  // Stays null when creation fails, which is how the destructor knows there is nothing to free.
  HostColorConverter handle = nullptr;
  // The parameter record is a local that is gone when the constructor returns, so every later
  // conversion depends on the host having taken what it needs during creation. The check is an
  // EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit Converter(int32_t kind) {
    Parameters p(kind);
    EXPECT_EQ(hostColorConverterCreate(&handle, kind, 0, &p.record), STATUS_OK);
  }
  ~Converter() {
    if (handle != nullptr) hostColorConverterFree(handle);
  }
  // Here stride is the number of input bytes per pixel: 4 for CMYK, 3 for Lab. The output has 3
  // bytes per pixel either way, so 8 CMYK bytes give a count of 2 and a result of 6 bytes. A
  // trailing partial pixel would be dropped by the division.
  Bytes convert(const Bytes& in, int stride) const {
    const auto count = static_cast<int32_t>(in.size() / static_cast<size_t>(stride));
    // As large as the input, which is never less than the 3 bytes per pixel needed. The 0xEE
    // filling makes output the converter failed to write show up in the comparisons.
    Bytes out(in.size(), 0xEE);
    EXPECT_EQ(hostColorConvert(handle, in.data(), out.data(), count, 1, 0, 0), STATUS_OK);
    out.resize(static_cast<size_t>(count) * 3);
    return out;
  }
};

// Gives each test a clean start and checks for leftovers at its end. Recording and armed faults
// are state of the host shared by all tests, so a test that left them set would change the next
// one.
class HostkitColour : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override {
    hostkit::setRecordingConverters(false);
    hostkit::resetFaults();
    // Runs after the test body, when its scoped Converter objects have already been destroyed; a
    // handle a test created by hand has to be freed there.
    psdtest::expectNothingLeft("hostkit colour");
  }
};

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

TEST_F(HostkitColour, CreateAcceptsCmykAndLabOnlyWithTheFullRecord) {
  struct Case {
    int32_t kind;
    int32_t structSize;
    int32_t status;
  };
  // Each refused row differs from an accepted one in a single value: the kinds 0, 1 and 3 come
  // with the full size, and the short sizes with supported kinds. Size 1623 shows that a record
  // one byte short is already refused.
  const Case cases[] = {
      {CONVERTER_KIND_CMYK, 1624, STATUS_OK},
      {CONVERTER_KIND_LAB, 1624, STATUS_OK},
      {1, 1624, STATUS_BAD_PARAMETER},
      {3, 1624, STATUS_BAD_PARAMETER},
      {0, 1624, STATUS_BAD_PARAMETER},
      {CONVERTER_KIND_CMYK, 1623, STATUS_BAD_PARAMETER},
      {CONVERTER_KIND_LAB, 0, STATUS_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " size " << c.structSize);
    Parameters p(c.kind);
    // Replaces the full size the constructor stored, so it has to come after it.
    p.record.structSize = c.structSize;
    // Starting from a non-null value lets the null check below prove that a refused call cleared
    // the handle, and not merely that nobody touched it.
    HostColorConverter converter = reinterpret_cast<HostColorConverter>(&p);  // overwritten either way
    const int32_t live = hostkit::liveConverterCount();
    EXPECT_EQ(hostColorConverterCreate(&converter, c.kind, 0, &p.record), c.status);
    // Checked for the refused kinds too: the host notes the kind asked for, whatever comes of the
    // call.
    EXPECT_EQ(hostkit::lastConverterKind(), c.kind);
    if (c.status == STATUS_OK) {
      ASSERT_NE(converter, nullptr);
      EXPECT_EQ(hostkit::liveConverterCount(), live + 1);
      EXPECT_EQ(hostColorConverterFree(converter), STATUS_OK);
    } else {
      EXPECT_EQ(converter, nullptr);
    }
    // Holds on both paths: an accepted converter was freed again, and a refused one must not have
    // been counted.
    EXPECT_EQ(hostkit::liveConverterCount(), live);
  }
  HostColorConverter converter = nullptr;
  EXPECT_EQ(hostColorConverterCreate(&converter, CONVERTER_KIND_CMYK, 0, nullptr), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostColorConverterCreate(nullptr, CONVERTER_KIND_CMYK, 0, nullptr), STATUS_BAD_PARAMETER);
}

// The handle is passed by value, so converter still holds its old value after the first free. The
// second call therefore presents a handle that was once valid, and the host has to recognise it as
// no longer live.
TEST_F(HostkitColour, FreeingTwiceIsRefused) {
  Parameters p(CONVERTER_KIND_CMYK);
  HostColorConverter converter = nullptr;
  ASSERT_EQ(hostColorConverterCreate(&converter, CONVERTER_KIND_CMYK, 0, &p.record), STATUS_OK);
  EXPECT_EQ(hostColorConverterFree(converter), STATUS_OK);
  EXPECT_EQ(hostColorConverterFree(converter), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostColorConverterFree(nullptr), STATUS_BAD_PARAMETER);
}

TEST_F(HostkitColour, ArmedCreateFaultReturnsItsValueAndCreatesNothing) {
  // The 1 selects the next creation; -555 is the value that call must hand back unchanged.
  hostkit::failNthCall(hostkit::Service::ConverterCreate, 1, -555);
  Parameters p(CONVERTER_KIND_LAB);
  int sentinel = 0;
  // Only the address matters: it is a recognisable non-null value for seeing whether the call
  // wrote to the handle. Unlike a refused creation, which sets the handle to null, an injected
  // fault must leave it alone.
  HostColorConverter converter = &sentinel;
  EXPECT_EQ(hostColorConverterCreate(&converter, CONVERTER_KIND_LAB, 0, &p.record), -555);
  EXPECT_EQ(converter, &sentinel) << "nothing else is done";
  EXPECT_EQ(hostkit::liveConverterCount(), 0);
  EXPECT_EQ(hostkit::faultsFired(), 1u);
  // The next call works again.
  Converter next(CONVERTER_KIND_LAB);
  EXPECT_NE(next.handle, nullptr);
  // The faulted call counts as well as the one that worked.
  EXPECT_EQ(hostkit::callCount(hostkit::Service::ConverterCreate), 2u);
}

// ---------------------------------------------------------------------------
// CMYK
// ---------------------------------------------------------------------------

TEST_F(HostkitColour, CmykFollowsTheUncalibratedFormula) {
  // Input bytes are ink amounts: 255 is full ink.
  const Bytes inks = {
      0,   0,   0,   0,    // no ink: white
      255, 255, 255, 255,  // everything: black
      255, 0,   0,   0,    // full cyan
      0,   255, 0,   0,    // full magenta
      0,   0,   255, 0,    // full yellow
      0,   0,   0,   255,  // full black
      128, 64,  32,  128,  //
      200, 100, 50,  25,   //
      1,   254, 127, 3,    //
  };
  Converter converter(CONVERTER_KIND_CMYK);
  const Bytes rgb = converter.convert(inks, 4);
  ASSERT_EQ(rgb.size(), inks.size() / 4 * 3);
  // The expected value, rounded to nearest. For ink 128 under black 128 it is 127 * 127 / 255 =
  // 63.25, so 63; for ink 64 under the same black it is 191 * 127 / 255 = 95.13, so 95.
  const auto channel = [](uint8_t ink, uint8_t black) {
    return static_cast<uint8_t>(std::lround((255.0 - ink) * (255.0 - black) / 255.0));
  };
  for (size_t i = 0; i < inks.size() / 4; ++i) {
    SCOPED_TRACE(::testing::Message() << "pixel " << i);
    const uint8_t c = inks[4 * i], m = inks[4 * i + 1], y = inks[4 * i + 2], k = inks[4 * i + 3];
    EXPECT_EQ(rgb[3 * i], channel(c, k));
    EXPECT_EQ(rgb[3 * i + 1], channel(m, k));
    EXPECT_EQ(rgb[3 * i + 2], channel(y, k));
  }
  // Literal values for the first three pixels, so that a mistake in the lambda above cannot hide
  // the same mistake in the converter.
  EXPECT_EQ((Bytes(rgb.begin(), rgb.begin() + 6)), (Bytes{255, 255, 255, 0, 0, 0}));
  EXPECT_EQ((Bytes(rgb.begin() + 6, rgb.begin() + 9)), (Bytes{0, 255, 255})) << "cyan";
}

TEST_F(HostkitColour, CmykMatchesTheFormulaForEveryInkUnderEveryBlack) {
  // Every (ink, black) pair in each of the three ink positions, the other two
  // inks varying, so a per-channel mix-up or an off-by-one rounding anywhere
  // in the range shows.
  const auto channel = [](uint32_t ink, uint32_t black) {
    // Adding 127 before the integer division rounds to nearest: a product of 127 gives 254 / 255 =
    // 0, and one of 128 gives 255 / 255 = 1. As 255 is odd no product falls exactly halfway, so
    // this agrees with the floating-point form in the test above.
    return static_cast<uint8_t>(((255 - ink) * (255 - black) + 127) / 255);
  };
  Converter converter(CONVERTER_KIND_CMYK);
  Bytes inks(256 * 256 * 4);
  for (uint32_t black = 0; black < 256; ++black) {
    for (uint32_t ink = 0; ink < 256; ++ink) {
      uint8_t* pixel = &inks[4 * (black * 256 + ink)];
      pixel[0] = static_cast<uint8_t>(ink);
      // For a fixed black, this value and the next each run through all 256 inks as ink does; 7 is
      // odd, so ink * 7 + black modulo 256 repeats nothing. That is what brings every pair to all
      // three positions.
      pixel[1] = static_cast<uint8_t>(255 - ink);
      pixel[2] = static_cast<uint8_t>(ink * 7 + black);
      pixel[3] = static_cast<uint8_t>(black);
    }
  }
  const Bytes rgb = converter.convert(inks, 4);
  ASSERT_EQ(rgb.size(), inks.size() / 4 * 3);
  // Mismatches are counted and reported once, since a broken formula could otherwise print a
  // failure for each of the 196608 channels.
  size_t wrong = 0;
  for (size_t i = 0; i < inks.size() / 4; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      if (rgb[3 * i + j] != channel(inks[4 * i + j], inks[4 * i + 3])) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Input and output share one buffer. Pixel i is read from bytes 4i to 4i+3 and written to 3i to
// 3i+2, so a converter going forward never overwrites a pixel it has yet to read, provided it
// reads all four inks before it writes. The 16 input bytes shrink to 12, and the last 4 are not
// checked.
TEST_F(HostkitColour, CmykConvertsInPlace) {
  Converter converter(CONVERTER_KIND_CMYK);
  Bytes row = {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0};
  ASSERT_EQ(hostColorConvert(converter.handle, row.data(), row.data(), 4, 1, 0, 0), STATUS_OK);
  EXPECT_EQ((Bytes(row.begin(), row.begin() + 12)),
            (Bytes{255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0}));
  // An empty row is a valid request, while a negative count is an error.
  EXPECT_EQ(hostColorConvert(converter.handle, row.data(), row.data(), 0, 1, 0, 0), STATUS_OK);
  EXPECT_EQ(hostColorConvert(converter.handle, row.data(), row.data(), -1, 1, 0, 0), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostColorConvert(nullptr, row.data(), row.data(), 1, 1, 0, 0), STATUS_BAD_PARAMETER);
}

// ---------------------------------------------------------------------------
// Lab
// ---------------------------------------------------------------------------

// The reference: 8-bit Lab bytes to Lab (L * 100 / 255, a - 128, b - 128),
// CIE Lab to XYZ under D50, Bradford adaptation D50 -> D65, the sRGB matrix
// and transfer curve, computed in doubles and clipped to 0..255.
std::vector<double> referenceLabToSrgb(uint8_t lByte, uint8_t aByte, uint8_t bByte) {
  const double L = lByte * 100.0 / 255.0, a = aByte - 128.0, b = bByte - 128.0;
  // For neutral colours both a and b are 0, so the three values are equal and the result is a
  // grey.
  const double fy = (L + 16.0) / 116.0, fx = fy + a / 500.0, fz = fy - b / 200.0;
  // The product kappa * epsilon is exactly 8, the L at which CIE Lab changes from the cube to the
  // straight line. L byte 20 is 7.84 and takes the line; byte 21 is 8.24 and takes the cube.
  const double epsilon = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  const auto inverse = [&](double t) { return t * t * t > epsilon ? t * t * t : (116.0 * t - 16.0) / kappa; };
  // X and Z are scaled by the D50 white point; Y needs no factor because white has Y = 1.
  const double xyz50[3] = {0.9642 * inverse(fx), L > kappa * epsilon ? fy * fy * fy : L / kappa,
                           0.8249 * inverse(fz)};
  // Has to be applied before the sRGB matrix, which expects XYZ relative to D65.
  const double bradford[3][3] = {{0.9555766, -0.0230393, 0.0631636},
                                 {-0.0282895, 1.0099416, 0.0210077},
                                 {0.0122982, -0.0204830, 1.3299098}};
  const double toSrgb[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                               {-0.9692660, 1.8760108, 0.0415560},
                               {0.0556434, -0.2040259, 1.0572252}};
  double xyz65[3], linear[3];
  for (int i = 0; i < 3; ++i)
    xyz65[i] = bradford[i][0] * xyz50[0] + bradford[i][1] * xyz50[1] + bradford[i][2] * xyz50[2];
  for (int i = 0; i < 3; ++i)
    linear[i] = toSrgb[i][0] * xyz65[0] + toSrgb[i][1] * xyz65[1] + toSrgb[i][2] * xyz65[2];
  std::vector<double> out(3);
  for (int i = 0; i < 3; ++i) {
    // Colours outside the sRGB gamut give linear values below 0 or above 1. They are clipped per
    // channel before encoding, as the last red in the test's table needs for its blue.
    const double c = std::clamp(linear[i], 0.0, 1.0);
    const double encoded = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    // Left unrounded, so the test's tolerance is measured from the exact value and not from a
    // second rounding.
    out[static_cast<size_t>(i)] = 255.0 * encoded;
  }
  return out;
}

TEST_F(HostkitColour, LabMatchesTheCieFormulas) {
  // Tolerance: 1 level of 255 per channel, for the rounding of LittleCMS's
  // pipeline and of its sRGB curve against the exact formulas in doubles.
  constexpr double kTolerance = 1.0;
  struct Case {
    uint8_t l, a, b;
  };
  // White and black have to stay the first two rows: the checks at the end of the test address
  // them by position.
  const Case cases[] = {
      {255, 128, 128},  // L 100: white
      {0, 128, 128},    // L 0: black
      {128, 128, 128},  // mid grey
      {60, 128, 128},   // dark grey
      {138, 200, 185},  // a strong red
      {150, 100, 160},  // green
      {100, 170, 110},  // magenta
      {200, 128, 200},  // yellow
      {90, 150, 70},    // blue
      {138, 208, 198},  // red just outside the gamut: blue clipped to 0
  };
  Bytes lab;
  // All colours go into one row, so a single call converts them and pixel i of the result belongs
  // to case i.
  for (const Case& c : cases) lab.insert(lab.end(), {c.l, c.a, c.b});
  Converter converter(CONVERTER_KIND_LAB);
  const Bytes rgb = converter.convert(lab, 3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "Lab bytes " << int(c.l) << "," << int(c.a) << "," << int(c.b));
    const std::vector<double> expected = referenceLabToSrgb(c.l, c.a, c.b);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(rgb[3 * i + k], expected[k], kTolerance) << "channel " << k;
  }
  // Bytes 0 to 2 are the white pixel and 3 to 5 the black one. These bounds do not depend on the
  // reference function.
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_GE(rgb[k], 254) << "white";
    EXPECT_LE(rgb[3 + k], 1) << "black";
  }
}

// ---------------------------------------------------------------------------
// Recording converters
// ---------------------------------------------------------------------------

TEST_F(HostkitColour, RecordingConvertersAreIdentityAndKeepEveryRow) {
  // Switched on before the converters are created, so that both of them record.
  hostkit::setRecordingConverters(true);
  {
    Converter cmyk(CONVERTER_KIND_CMYK);
    EXPECT_EQ(hostkit::lastConverterKind(), CONVERTER_KIND_CMYK);
    const Bytes row1 = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes row2 = {9, 10, 11, 12};
    // Needs 8 bytes for two pixels, not 6, because a recording CMYK converter writes all four
    // bytes of each pixel.
    Bytes out(8, 0);
    ASSERT_EQ(hostColorConvert(cmyk.handle, row1.data(), out.data(), 2, 1, 0, 0), STATUS_OK);
    EXPECT_EQ(out, row1) << "4 bytes per pixel copied unchanged";
    ASSERT_EQ(hostColorConvert(cmyk.handle, row2.data(), out.data(), 1, 1, 0, 0), STATUS_OK);
    EXPECT_EQ(hostkit::recordedConverterInput(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

    Converter lab(CONVERTER_KIND_LAB);
    EXPECT_EQ(hostkit::lastConverterKind(), CONVERTER_KIND_LAB);
    const Bytes row3 = {255, 128, 128, 0, 1, 2};
    Bytes labOut(6, 0);
    ASSERT_EQ(hostColorConvert(lab.handle, row3.data(), labOut.data(), 2, 1, 0, 0), STATUS_OK);
    EXPECT_EQ(labOut, row3) << "3 bytes per pixel copied unchanged";
    // One record serves converters of both kinds: 12 bytes from the two CMYK rows and 6 from the
    // Lab row.
    EXPECT_EQ(hostkit::recordedConverterInput().size(), 18u);
  }
  // Switching recording on again starts an empty record; switched off, new
  // converters convert.
  hostkit::setRecordingConverters(true);
  EXPECT_TRUE(hostkit::recordedConverterInput().empty());
  hostkit::setRecordingConverters(false);
  Converter real(CONVERTER_KIND_CMYK);
  EXPECT_EQ(real.convert({255, 0, 0, 0}, 4), (Bytes{0, 255, 255}));
  // The real conversion just made must have added nothing to the record.
  EXPECT_TRUE(hostkit::recordedConverterInput().empty());
}

// ---------------------------------------------------------------------------
// Concurrency: eight threads with their own converters and bitmaps give the
// same results as one (run under ThreadSanitizer by the TSan build).
// ---------------------------------------------------------------------------

TEST_F(HostkitColour, ConvertersAndBitmapsWorkOnEightThreadsAtOnce) {
  // 256 pixels of each kind, with the products wrapping modulo 256 to spread the values.
  Bytes lab, cmyk;
  for (int i = 0; i < 256; ++i) {
    lab.insert(lab.end(),
               {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    cmyk.insert(cmyk.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3),
                             static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i / 2)});
  }
  Bytes labExpected, cmykExpected;
  {
    // The expected rows come from a single-threaded run of the same converters, so this test is
    // about interference between threads and leaves correctness to the formula tests.
    Converter l(CONVERTER_KIND_LAB), c(CONVERTER_KIND_CMYK);
    labExpected = l.convert(lab, 3);
    cmykExpected = c.convert(cmyk, 4);
  }
  constexpr int kThreads = 8;
  // One counter per thread: each thread writes only its own element, and the main thread reads
  // them after the joins, so no lock is needed.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Parameters pl(CONVERTER_KIND_LAB), pc(CONVERTER_KIND_CMYK);
        HostColorConverter l = nullptr, c = nullptr;
        if (hostColorConverterCreate(&l, CONVERTER_KIND_LAB, 0, &pl.record) != STATUS_OK ||
            hostColorConverterCreate(&c, CONVERTER_KIND_CMYK, 0, &pc.record) != STATUS_OK) {
          ++mismatches[static_cast<size_t>(t)];
          continue;
        }
        // The CMYK buffer has room for 4 bytes per pixel and is cut to the 768 converted bytes
        // before the comparison.
        Bytes outL(lab.size()), outC(cmyk.size());
        hostColorConvert(l, lab.data(), outL.data(), 256, 1, 0, 0);
        hostColorConvert(c, cmyk.data(), outC.data(), 256, 1, 0, 0);
        outC.resize(256 * 3);
        if (outL != labExpected || outC != cmykExpected) ++mismatches[static_cast<size_t>(t)];
        hostColorConverterFree(l);
        hostColorConverterFree(c);

        BitmapHandle b{};
        if (hostkit::createBitmap(&b, 16, 16, 24) == STATUS_OK) {
          hostBitmapAccess(&b);
          hostBitmapFill(&b, 0xFFFFFF);
          // Source and destination are the same bitmap, so the conversion happens in place.
          hostBitmapConvert(&b, &b, 168, 8, 6, 0, 0, 0, 0, 0);
          // The fill was white, so a byte of the last row must still be 255 after the conversion.
          if (hostkit::bitmapRow(&b, 15)[15] != 255) ++mismatches[static_cast<size_t>(t)];
          hostBitmapRelease(&b);
        }
        hostkit::disposeBitmap(&b);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
  // Read after all threads have ended; every creation and every bitmap access must have been
  // paired with its release.
  EXPECT_EQ(hostkit::liveConverterCount(), 0);
  EXPECT_EQ(hostkit::openBitmapAccessCount(), 0);
}

}  // namespace
