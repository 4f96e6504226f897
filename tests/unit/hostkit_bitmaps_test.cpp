// The stand-in host's bitmap services: descriptors and storage, accesses and
// frees, copies, fills, palettes, row transfers with their clipping, depth
// conversion, orientation, bitmap lists, planes and fault injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A bitmap handle that the test owns: disposed of at the end of the scope.
struct TestBitmap {
  // Zeroed so that the destructor can dispose of a handle that was never initialised, as happens
  // with the default constructor.
  BitmapHandle h{};
  TestBitmap() = default;
  TestBitmap(int32_t width, int32_t height, int32_t bpp) {
    // EXPECT rather than ASSERT, because ASSERT returns from the function on failure and a
    // constructor does not allow that.
    EXPECT_EQ(hostkit::createBitmap(&h, width, height, bpp), STATUS_OK);
  }
  // A copy would hold the same storage pointers, and both destructors would then dispose of them.
  TestBitmap(const TestBitmap&) = delete;
  TestBitmap& operator=(const TestBitmap&) = delete;
  ~TestBitmap() { hostkit::disposeBitmap(&h); }
  // Overloading the address operator lets tests pass &b straight to the host functions. It also
  // means that &b is the handle inside, so a memset through it must use sizeof(BitmapHandle).
  BitmapHandle* operator&() { return &h; }
  BitmapHandle* operator->() { return &h; }
};

// Bytes beyond those given keep their old value. A failed ASSERT in here ends this helper but not
// the calling test, which goes on with the row unset.
void setRow(BitmapHandle* b, int32_t row, const Bytes& bytes) {
  uint8_t* p = hostkit::bitmapRow(b, row);
  ASSERT_NE(p, nullptr);
  ASSERT_LE(bytes.size(), static_cast<size_t>(b->bytesPerLine));
  std::memcpy(p, bytes.data(), bytes.size());
}

// Without a row the result is empty, so a comparison with expected bytes fails instead of reading
// through null. The count n is not checked against the row, so callers must keep it within
// bytesPerLine.
Bytes getRow(const BitmapHandle* b, int32_t row, size_t n) {
  const uint8_t* p = hostkit::bitmapRow(b, row);
  if (p == nullptr) return {};
  return Bytes(p, p + n);
}

class HostkitBitmaps : public ::testing::Test {
 protected:
  // Armed faults are global state; clearing them on both sides of a test keeps one test's faults
  // out of the next.
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override {
    hostkit::resetFaults();
    // Runs after the test body has returned and its TestBitmaps are gone, so what is still held at
    // this point was leaked by the test or by the host code.
    psdtest::expectNothingLeft("hostkit bitmaps");
  }
};

// ---------------------------------------------------------------------------
// Descriptors and storage
// ---------------------------------------------------------------------------

TEST_F(HostkitBitmaps, InitChecksSizesAndDepthsAndPadsRowsToFourBytes) {
  struct Case {
    int32_t structSize, width, height, bpp, status, bytesPerLine;
  };
  // A row is width * bpp bits, rounded up to whole bytes and then to a multiple of 4: 9 pixels of
  // 4 bits are 36 bits, 5 bytes, 8 with padding. For refused cases the last column is a filler,
  // since the loop goes on to the next case before comparing it.
  const Case cases[] = {
      {168, 3, 2, 8, STATUS_OK, 4},    // 3 bytes padded to 4
      {168, 3, 2, 24, STATUS_OK, 12},  // 9 -> 12
      {168, 4, 1, 24, STATUS_OK, 12},  // exactly 12
      {168, 5, 1, 1, STATUS_OK, 4},    // 5 bits -> 1 byte -> 4
      {168, 33, 1, 1, STATUS_OK, 8},   // 33 bits -> 5 bytes -> 8
      {168, 9, 1, 4, STATUS_OK, 8},    // 36 bits -> 5 bytes -> 8
      {168, 3, 1, 16, STATUS_OK, 8},   // 6 -> 8
      {168, 3, 1, 32, STATUS_OK, 12},
      {168, 3, 1, 48, STATUS_OK, 20},  // 18 -> 20
      {168, 0, 0, 8, STATUS_OK, 0},
      {168, 0, 7, 24, STATUS_OK, 0},
      {167, 3, 2, 8, STATUS_BAD_PARAMETER, 0},
      {168, -1, 2, 8, STATUS_BAD_PARAMETER, 0},
      {168, 3, -2, 8, STATUS_BAD_PARAMETER, 0},
      {168, 3, 2, 0, STATUS_BAD_PARAMETER, 0},
      {168, 3, 2, 2, STATUS_BAD_PARAMETER, 0},
      {168, 3, 2, 64, STATUS_BAD_PARAMETER, 0},
      {168, 1 << 20, 1 << 20, 8, STATUS_NO_MEMORY, 0},  // 1 TiB
      {168, INT32_MAX, 1, 48, STATUS_NO_MEMORY, 0},     // the row alone overflows 32 bits
      {168, 65536, 65536, 32, STATUS_NO_MEMORY, 0},     // 16 GiB: the product overflows 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.width << "x" << c.height << "x" << c.bpp << " size " << c.structSize);
    TestBitmap b;
    EXPECT_EQ(hostBitmapInit(&b, c.structSize, c.width, c.height, c.bpp), c.status);
    if (c.status != STATUS_OK) continue;
    EXPECT_EQ(b->structSize, 168);
    EXPECT_EQ(b->width, c.width);
    EXPECT_EQ(b->height, c.height);
    EXPECT_EQ(b->bitsPerPixel, c.bpp);
    EXPECT_EQ(b->bytesPerLine, c.bytesPerLine);
    // The helper must agree with the descriptor, because the orientation test further down takes
    // its expected row lengths from it.
    EXPECT_EQ(hostkit::bytesPerLineFor(c.width, c.bpp), c.bytesPerLine);
    EXPECT_EQ(b->orientation, 1);
    EXPECT_EQ(b->flags, 0);
    EXPECT_EQ(b->colorCount, 0);
    EXPECT_EQ(hostkit::bitmapRow(&b, 0), nullptr) << "no storage before hostBitmapAllocate";
  }
}

TEST_F(HostkitBitmaps, AllocateGivesZeroedOwnedStorageAndInitAgainDropsIt) {
  TestBitmap b;
  ASSERT_EQ(hostBitmapInit(&b, 168, 5, 3, 24), STATUS_OK);
  // A refused allocation must leave the descriptor usable: the next call allocates on the same
  // handle.
  EXPECT_EQ(hostBitmapAllocate(&b, 0), STATUS_BAD_PARAMETER);
  ASSERT_EQ(hostBitmapAllocate(&b, 1), STATUS_OK);
  EXPECT_EQ(b->flags & BITMAP_FLAG_OWNS_STORAGE, 1);
  // Five pixels of 24 bits are 15 bytes, padded to 16, so the comparison takes in the padding byte
  // as well.
  for (int32_t r = 0; r < 3; ++r) EXPECT_EQ(getRow(&b, r, 16), Bytes(16, 0)) << "row " << r;
  EXPECT_EQ(hostkit::bitmapRow(&b, 3), nullptr);
  EXPECT_EQ(hostkit::bitmapRow(&b, -1), nullptr);

  // Initialising again frees the storage and palette it had (the sanitizer
  // build reports a leak otherwise) and starts a fresh descriptor.
  ASSERT_EQ(hostBitmapGrayPalette(&b), STATUS_OK);
  // A value other than the default of 1, so that the check after the second init proves a reset.
  b->orientation = 4;
  ASSERT_EQ(hostBitmapInit(&b, 168, 2, 2, 8), STATUS_OK);
  EXPECT_EQ(hostkit::bitmapRow(&b, 0), nullptr);
  EXPECT_EQ(hostkit::bitmapPalette(&b), nullptr);
  EXPECT_EQ(b->flags, 0);
  EXPECT_EQ(b->orientation, 1);
}

TEST_F(HostkitBitmaps, DescribeBitmapHasNoStorageAndCanBeAllocated) {
  TestBitmap b;
  hostkit::describeBitmap(&b, 7, 2, 24);
  EXPECT_EQ(b->structSize, 168);
  EXPECT_EQ(b->bytesPerLine, 24);  // 21 -> 24
  EXPECT_EQ(b->orientation, 1);
  EXPECT_EQ(hostkit::bitmapRow(&b, 0), nullptr);
  ASSERT_EQ(hostBitmapAllocate(&b, 1), STATUS_OK);
  EXPECT_NE(hostkit::bitmapRow(&b, 1), nullptr);
}

TEST_F(HostkitBitmaps, UninitialisedPrivateMembersAreIgnored) {
  // A handle whose host members hold garbage is treated as empty: nothing is
  // read through or freed from its stray pointers.
  BitmapHandle b;
  // The fill puts non-null garbage into every pointer of the handle; the lines after it then set
  // just the public fields, as a caller does who knows nothing of the host's private ones.
  std::memset(&b, 0xA5, sizeof b);
  b.structSize = 168;
  b.width = 2, b.height = 2, b.bitsPerPixel = 8, b.bytesPerLine = 4;
  uint8_t buffer[4] = {};
  EXPECT_EQ(hostBitmapGetRowPart(&b, buffer, 0, 0, 4), 0);
  EXPECT_EQ(hostkit::bitmapRow(&b, 0), nullptr);
  // Freeing must succeed without passing a garbage pointer to the allocator, and init on the next
  // line must not try to release the old contents either.
  EXPECT_EQ(hostBitmapFree(&b), STATUS_OK);
  ASSERT_EQ(hostBitmapInit(&b, 168, 2, 2, 8), STATUS_OK);
  ASSERT_EQ(hostBitmapAllocate(&b, 1), STATUS_OK);
  EXPECT_EQ(getRow(&b, 1, 4), Bytes(4, 0));
  // This is a plain BitmapHandle with no destructor to release it, so it has to be disposed of by
  // hand or the fixture's final check would find it.
  hostkit::disposeBitmap(&b);
}

// ---------------------------------------------------------------------------
// Accesses and frees
// ---------------------------------------------------------------------------

TEST_F(HostkitBitmaps, AccessCountNeverGoesNegative) {
  // The counter covers all bitmaps, so the test compares against its starting value instead of 0.
  const int32_t before = hostkit::openBitmapAccessCount();
  TestBitmap a(2, 2, 8), b(2, 2, 8);
  EXPECT_EQ(hostBitmapRelease(&a), STATUS_OK);  // never accessed: harmless
  EXPECT_EQ(hostkit::openBitmapAccessCount(), before);
  hostBitmapAccess(&a);
  hostBitmapAccess(&a);
  hostBitmapAccess(&b);
  EXPECT_EQ(hostkit::openBitmapAccessCount(), before + 3);
  hostBitmapRelease(&a);
  hostBitmapRelease(&a);
  // The surplus release must not be charged to another bitmap: a has gone from 2 to 0 and stays
  // there, and the one access of b remains, hence before + 1.
  hostBitmapRelease(&a);  // one more than begun
  EXPECT_EQ(hostkit::openBitmapAccessCount(), before + 1);
  hostBitmapRelease(&b);
  EXPECT_EQ(hostkit::openBitmapAccessCount(), before);
}

TEST_F(HostkitBitmaps, FreeReleasesStorageKeepsPaletteAndIsCounted) {
  TestBitmap b(4, 2, 8);
  ASSERT_EQ(hostBitmapGrayPalette(&b), STATUS_OK);
  // The watch is set after creation and on this handle alone. Both later frees of b count,
  // including the one that finds no storage, while the free of other does not, which gives 2.
  hostkit::watchBitmapFree(&b);
  EXPECT_EQ(hostBitmapFree(&b), STATUS_OK);
  EXPECT_EQ(hostkit::bitmapRow(&b, 0), nullptr);
  EXPECT_EQ(b->flags & BITMAP_FLAG_OWNS_STORAGE, 0);
  ASSERT_NE(hostkit::bitmapPalette(&b), nullptr) << "the host reads the palette after a load";
  // An 8-bit grey palette maps index i to level i, so entry 200 still reading 200 shows that the
  // contents survived and not just the pointer.
  EXPECT_EQ(hostkit::bitmapPalette(&b)[200].red, 200);
  EXPECT_EQ(hostBitmapFree(&b), STATUS_OK);  // no storage: harmless
  TestBitmap other(1, 1, 8);
  hostBitmapFree(&other);
  EXPECT_EQ(hostkit::watchedBitmapFreeCount(), 2) << "only the watched handle's calls count";

  BitmapHandle zeroed{};
  EXPECT_EQ(hostBitmapFree(&zeroed), STATUS_OK);
}

TEST_F(HostkitBitmaps, FreeOfAHandleInAModuleBlockAlsoReleasesItsPalette) {
  // The module keeps its working handles in its own blocks and frees the
  // block after hostBitmapFree: the palette must not outlive the handle.
  auto* plane = static_cast<BitmapHandle*>(hostAlloc(1, sizeof(BitmapHandle), __LINE__, u"Common/Layer"));
  ASSERT_NE(plane, nullptr);
  ASSERT_EQ(hostBitmapInit(plane, 168, 3, 3, 8), STATUS_OK);
  ASSERT_EQ(hostBitmapAllocate(plane, 1), STATUS_OK);
  ASSERT_EQ(hostBitmapGrayPalette(plane), STATUS_OK);
  EXPECT_EQ(hostBitmapFree(plane), STATUS_OK);
  // For a handle inside a block from hostAlloc, hostBitmapFree drops the palette too, unlike for
  // the test's own handle above. Once the block is freed nobody could reach the palette any more.
  EXPECT_EQ(hostkit::bitmapPalette(plane), nullptr);
  EXPECT_EQ(hostkit::bitmapRow(plane, 0), nullptr);
  hostFree(plane, __LINE__, u"Common/Layer");
}

// ---------------------------------------------------------------------------
// Copies, fills and palettes
// ---------------------------------------------------------------------------

TEST_F(HostkitBitmaps, CopyIsIndependentOfItsSource) {
  TestBitmap src(3, 2, 8);
  setRow(&src, 0, {1, 2, 3});
  setRow(&src, 1, {4, 5, 6});
  const PaletteEntry entries[2] = {{10, 20, 30, 0}, {40, 50, 60, 0}};
  ASSERT_EQ(hostBitmapSetPalette(&src, entries, 2), STATUS_OK);
  // Orientation and resolution get values that a fresh descriptor would not have, so finding them
  // in the copy proves they were carried over.
  src->orientation = 4;
  src->xResolution = 300;

  TestBitmap dst(9, 9, 24);  // its old storage is freed by the copy
  ASSERT_EQ(hostBitmapCopy(&dst, &src, 168), STATUS_OK);
  EXPECT_EQ(dst->width, 3);
  EXPECT_EQ(dst->height, 2);
  EXPECT_EQ(dst->bitsPerPixel, 8);
  EXPECT_EQ(dst->bytesPerLine, 4);
  EXPECT_EQ(dst->orientation, 4);
  EXPECT_EQ(dst->xResolution, 300);
  EXPECT_EQ(dst->colorCount, 2);
  EXPECT_EQ(dst->flags & BITMAP_FLAG_OWNS_STORAGE, 1);
  // Different pointers for pixels and palette show a deep copy; sharing either would let a change
  // or a disposal of the source reach the copy.
  EXPECT_NE(hostkit::bitmapRow(&dst, 0), hostkit::bitmapRow(&src, 0));
  EXPECT_NE(hostkit::bitmapPalette(&dst), hostkit::bitmapPalette(&src));

  // Changing or disposing of the source leaves the copy as it was.
  setRow(&src, 0, {9, 9, 9});
  const PaletteEntry other = {0, 0, 0, 0};
  hostBitmapSetPalette(&src, &other, 1);
  // The destructor of src disposes of it once more at the end of the scope, so disposing twice has
  // to be harmless.
  hostkit::disposeBitmap(&src);
  EXPECT_EQ(getRow(&dst, 0, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(getRow(&dst, 1, 3), (Bytes{4, 5, 6}));
  ASSERT_NE(hostkit::bitmapPalette(&dst), nullptr);
  // PaletteEntry is ordered blue, green, red, zero, so the red of {40, 50, 60, 0} is 60.
  EXPECT_EQ(hostkit::bitmapPalette(&dst)[1].red, 60);

  EXPECT_EQ(hostBitmapCopy(&dst, &src, 167), STATUS_BAD_PARAMETER);
  // Copying a handle onto itself must not free the storage before it has been read; the row
  // checked next would be lost otherwise.
  EXPECT_EQ(hostBitmapCopy(&dst, &dst, 168), STATUS_OK);
  EXPECT_EQ(getRow(&dst, 1, 3), (Bytes{4, 5, 6}));
}

TEST_F(HostkitBitmaps, CopyOfABitmapWithoutStorageHasNone) {
  TestBitmap src;
  hostkit::describeBitmap(&src, 4, 4, 8);
  // The target starts with storage of its own, so the null row below shows that the copy dropped
  // it and did not leave old pixels behind under the new size.
  TestBitmap dst(2, 2, 8);
  ASSERT_EQ(hostBitmapCopy(&dst, &src, 168), STATUS_OK);
  EXPECT_EQ(dst->width, 4);
  EXPECT_EQ(dst->flags & BITMAP_FLAG_OWNS_STORAGE, 0);
  EXPECT_EQ(hostkit::bitmapRow(&dst, 0), nullptr);
}

TEST_F(HostkitBitmaps, FillWhiteSetsEveryPixelOfEveryDepth) {
  // The two palettes swap black and white, so filling 1-bit pixels has to look up which index is
  // white: 0 gives bytes of 0x00, 1 gives 0xFF.
  const PaletteEntry whiteFirst[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
  const PaletteEntry blackFirst[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  struct Case {
    int32_t bpp;
    int32_t width;
    const PaletteEntry* palette;  // two entries, or null
    Bytes row;                    // the pixel bytes of each row
  };
  const Case cases[] = {
      {1, 8, nullptr, {0xFF}},
      {1, 8, whiteFirst, {0x00}},  // white is index 0
      {1, 8, blackFirst, {0xFF}},
      {1, 16, blackFirst, {0xFF, 0xFF}},
      {4, 4, nullptr, {0xFF, 0xFF}},
      {8, 3, nullptr, {255, 255, 255}},
      {16, 2, nullptr, {255, 255, 255, 255}},
      {24, 2, nullptr, Bytes(6, 255)},
      {32, 2, nullptr, Bytes(8, 255)},
      {48, 2, nullptr, Bytes(12, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bpp << " bits, width " << c.width);
    TestBitmap b(c.width, 2, c.bpp);
    if (c.palette != nullptr) {
      ASSERT_EQ(hostBitmapSetPalette(&b, c.palette, 2), STATUS_OK);
    }
    ASSERT_EQ(hostBitmapFill(&b, 0xFFFFFF), STATUS_OK);
    for (int32_t r = 0; r < 2; ++r) EXPECT_EQ(getRow(&b, r, c.row.size()), c.row) << "row " << r;
  }
  TestBitmap grey(2, 1, 8);
  ASSERT_EQ(hostBitmapGrayPalette(&grey), STATUS_OK);
  ASSERT_EQ(hostBitmapFill(&grey, 0xFFFFFF), STATUS_OK);
  EXPECT_EQ(getRow(&grey, 0, 2), (Bytes{255, 255}));

  TestBitmap empty;
  hostkit::describeBitmap(&empty, 2, 2, 8);
  // A described bitmap claims two rows but has none to write, and fill reports that as an error
  // rather than as nothing to do.
  EXPECT_EQ(hostBitmapFill(&empty, 0xFFFFFF), STATUS_BAD_PARAMETER) << "rows but no storage";
}

TEST_F(HostkitBitmaps, PalettesHoldTheirEntries) {
  TestBitmap b(2, 2, 8);
  ASSERT_EQ(hostBitmapGrayPalette(&b), STATUS_OK);
  EXPECT_EQ(b->colorCount, 256);
  const PaletteEntry* p = hostkit::bitmapPalette(&b);
  ASSERT_NE(p, nullptr);
  for (int i : {0, 1, 127, 255}) {
    EXPECT_EQ(p[i].blue, i);
    EXPECT_EQ(p[i].green, i);
    EXPECT_EQ(p[i].red, i);
    EXPECT_EQ(p[i].zero, 0);
  }
  const PaletteEntry two[2] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
  ASSERT_EQ(hostBitmapSetPalette(&b, two, 2), STATUS_OK);
  EXPECT_EQ(b->colorCount, 2);
  // The pointer is fetched again because setting a palette may replace the old one.
  p = hostkit::bitmapPalette(&b);
  EXPECT_EQ(p[1].blue, 4);
  EXPECT_EQ(p[1].red, 6);
  EXPECT_EQ(p[2].red, 0) << "entries beyond the count are cleared";
  // An 8-bit index reaches 256 entries at most, so 257 is refused, as are a negative count and a
  // null source with a count of 2. The count checked last is still 2, so refused calls leave the
  // palette alone.
  EXPECT_EQ(hostBitmapSetPalette(&b, two, 257), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostBitmapSetPalette(&b, two, -1), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostBitmapSetPalette(&b, nullptr, 2), STATUS_BAD_PARAMETER);
  EXPECT_EQ(b->colorCount, 2);
}

// ---------------------------------------------------------------------------
// Row transfers
// ---------------------------------------------------------------------------

TEST_F(HostkitBitmaps, RowTransfersClipAtTheRowAndColumnEdges) {
  // 5 pixels of 24 bits: 15 bytes of pixels, rows of 16 bytes.
  struct Case {
    // The column counts pixels while bytes, moved and offset count bytes. Here column 4 is byte
    // 12, and 16 - 12 leaves 4 bytes to move however many are asked for. Padding is part of a row
    // and can be transferred.
    int32_t row, column, bytes, moved, offset;
  };
  const Case cases[] = {
      {0, 0, 15, 15, 0},  {1, 0, 100, 16, 0},  // the whole row with its padding, no more
      {2, 4, 100, 4, 12},                      // from pixel 4 (byte 12) to the end of the row
      {1, 5, 10, 1, 15},                       // only the padding byte is left
      {1, 6, 1, 0, 0},                         // starts behind the row
      {1, 2, 3, 3, 6},    {-1, 0, 4, 0, 0},   {3, 0, 4, 0, 0},  // below the last row
      {0, -1, 3, 0, 0},   {0, 0, 0, 0, 0},    {0, 0, -5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row << " column " << c.column << " bytes " << c.bytes);
    // A fresh zeroed bitmap for each case, as the check below expects every byte outside the moved
    // range to be 0.
    TestBitmap b(5, 3, 24);
    Bytes source(200);
    // The source starts at 1, so a byte that was moved can't be mistaken for the zeroed storage.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(hostBitmapPutRowPart(&b, source.data(), c.row, c.column, c.bytes), c.moved);
    // The bytes land at their offset; nothing else in the storage changes.
    for (int32_t r = 0; r < 3; ++r) {
      Bytes expected(16, 0);
      if (r == c.row) {
        for (int32_t i = 0; i < c.moved; ++i)
          expected[static_cast<size_t>(c.offset) + static_cast<size_t>(i)] = source[static_cast<size_t>(i)];
      }
      EXPECT_EQ(getRow(&b, r, 16), expected) << "row " << r;
    }
    Bytes back(200, 0xEE);
    EXPECT_EQ(hostBitmapGetRowPart(&b, back.data(), c.row, c.column, c.bytes), c.moved);
    for (int32_t i = 0; i < c.moved; ++i)
      EXPECT_EQ(back[static_cast<size_t>(i)], source[static_cast<size_t>(i)]);
    // The byte just past the moved ones must still hold the 0xEE filling. With nothing moved this
    // is back[0], so a refused read has to leave the buffer alone.
    EXPECT_EQ(back[static_cast<size_t>(std::max(c.moved, 0))], 0xEE) << "nothing written past the count";
  }
}

TEST_F(HostkitBitmaps, RowTransfersOfSmallDepthsAndWithoutStorage) {
  TestBitmap bits(40, 2, 1);  // 5 bytes of pixels, rows of 8
  const uint8_t data[3] = {0xAB, 0xCD, 0xEF};
  // Below 8 bits the column is turned into a byte position, 16 * 1 / 8 = 2, and the bytes are
  // copied there whole without any shifting.
  EXPECT_EQ(hostBitmapPutRowPart(&bits, data, 1, 16, 3), 3) << "column 16 is byte 2";
  EXPECT_EQ(getRow(&bits, 1, 8), (Bytes{0, 0, 0xAB, 0xCD, 0xEF, 0, 0, 0}));
  uint8_t row[8] = {};
  EXPECT_EQ(hostBitmapGetRow(&bits, row, 1, 8), 8);
  EXPECT_EQ(row[4], 0xEF);
  // Reading a whole row is clipped to its padded length of 8, and row 2 is past the last row, so
  // it yields 0 bytes.
  EXPECT_EQ(hostBitmapGetRow(&bits, row, 1, 100), 8);
  EXPECT_EQ(hostBitmapGetRow(&bits, row, 2, 8), 0);

  TestBitmap described;
  hostkit::describeBitmap(&described, 4, 4, 8);
  EXPECT_EQ(hostBitmapPutRowPart(&described, data, 0, 0, 3), 0);
  EXPECT_EQ(hostBitmapGetRowPart(&described, row, 0, 0, 3), 0);
}

TEST_F(HostkitBitmaps, RowTransfersStayInsideTheStorageWhenTheDescriptorLies) {
  TestBitmap b(4, 2, 8);  // 8 bytes of storage
  // The public fields now claim far more than was allocated. Transfers have to be bounded by the
  // real storage of 8 bytes, whatever height and bytesPerLine say.
  b->height = 1000;
  b->bytesPerLine = 64;
  Bytes source(64, 7);
  EXPECT_EQ(hostBitmapPutRowPart(&b, source.data(), 0, 0, 64), 8) << "clipped to the storage";
  // With the false row length, row 1 would begin at byte 64, behind all 8 bytes of storage, so
  // nothing moves.
  EXPECT_EQ(hostBitmapPutRowPart(&b, source.data(), 1, 0, 64), 0);
  EXPECT_EQ(hostBitmapPutRowPart(&b, source.data(), 999, 0, 64), 0);
  EXPECT_EQ(hostkit::bitmapRow(&b, 0), nullptr) << "a row that does not fit is not handed out";
  Bytes back(64);
  // Column 2 of row 0 starts at byte 2, which leaves 8 - 2 = 6 bytes.
  EXPECT_EQ(hostBitmapGetRowPart(&b, back.data(), 0, 2, 64), 6);
  // Filling and converting work on entire rows, so they refuse a descriptor that does not fit its
  // storage, whereas a row transfer moves the part that exists.
  EXPECT_EQ(hostBitmapFill(&b, 0xFFFFFF), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostBitmapConvert(&b, &b, 168, 24, 6, 0, 0, 0, 0, 0), STATUS_BAD_PARAMETER);
}

// ---------------------------------------------------------------------------
// Depth conversion
// ---------------------------------------------------------------------------

enum class Pal { None, Grey, Colour, BlackWhite, WhiteBlack };

// Pal::None leaves the bitmap without a palette, which is a case of its own: conversion then has
// to treat the indices as grey levels.
void applyPalette(BitmapHandle* b, Pal pal) {
  switch (pal) {
    case Pal::None:
      break;
    case Pal::Grey:
      ASSERT_EQ(hostBitmapGrayPalette(b), STATUS_OK);
      break;
    case Pal::Colour: {
      // index 0 red, 1 green, 2 blue, 3 white
      const PaletteEntry entries[4] = {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {255, 255, 255, 0}};
      ASSERT_EQ(hostBitmapSetPalette(b, entries, 4), STATUS_OK);
      break;
    }
    case Pal::BlackWhite: {
      const PaletteEntry entries[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
      ASSERT_EQ(hostBitmapSetPalette(b, entries, 2), STATUS_OK);
      break;
    }
    case Pal::WhiteBlack: {
      const PaletteEntry entries[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
      ASSERT_EQ(hostBitmapSetPalette(b, entries, 2), STATUS_OK);
      break;
    }
  }
}

TEST_F(HostkitBitmaps, ConvertBetweenDepthsGivesKnownPixels) {
  // Four pixels per row. Grey levels of colours are the luma
  // 0.299 R + 0.587 G + 0.114 B: red 76.2 -> 76, green 149.7 -> 150,
  // blue 29.1 -> 29. Four-bit levels are round(v * 15 / 255); one bit is
  // v >= 128. Samples of 16 bits are v * 257, most significant byte first.
  const Bytes colour24 = {255, 255, 255, 0, 0, 0, 255, 0, 0, 128, 128, 128};  // white black red grey128
  const Bytes grey8 = {255, 0, 76, 128};
  struct Case {
    int32_t from;
    Pal pal;
    Bytes row;
    int32_t to;
    Bytes expected;
    int32_t bytesPerLine;
    int32_t colorCount;
  };
  // The colour24 pixels have luma 255, 0, 76 and 128. In four bits these are 15, 0, round(4.47) =
  // 4 and round(7.53) = 8, packed as F0 48; in one bit 1, 0, 0, 1, which is 0x90. Going to 32 bits
  // sets the fourth byte to 255. From 16-bit samples the high byte is taken without rounding, so
  // 0x80FF gives 128. Four-bit levels go up by a factor of 17: 4 gives 68.
  const Case cases[] = {
      // 24-bit colour to every depth
      {24,
       Pal::None,
       colour24,
       32,
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0, 255, 128, 128, 128, 255},
       16,
       0},
      {24,
       Pal::None,
       colour24,
       48,
       {255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 128, 128, 128, 128, 128, 128},
       24,
       0},
      {24, Pal::None, colour24, 16, {0xFF, 0xFF, 0x00, 0x00, 0x4C, 0x4C, 0x80, 0x80}, 8, 0},
      {24, Pal::None, colour24, 8, {255, 0, 76, 128}, 4, 256},
      {24, Pal::None, colour24, 4, {0xF0, 0x48}, 4, 16},
      {24, Pal::None, colour24, 1, {0x90}, 4, 2},
      {24, Pal::None, colour24, 24, colour24, 12, 0},
      // 8-bit grey (grey palette) to every depth
      {8, Pal::Grey, grey8, 24, {255, 255, 255, 0, 0, 0, 76, 76, 76, 128, 128, 128}, 12, 0},
      {8,
       Pal::Grey,
       grey8,
       32,
       {255, 255, 255, 255, 0, 0, 0, 255, 76, 76, 76, 255, 128, 128, 128, 255},
       16,
       0},
      {8,
       Pal::Grey,
       grey8,
       48,
       {255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 76, 76, 76, 76, 76, 76, 128, 128, 128, 128, 128, 128},
       24,
       0},
      {8, Pal::Grey, grey8, 16, {0xFF, 0xFF, 0x00, 0x00, 0x4C, 0x4C, 0x80, 0x80}, 8, 0},
      {8, Pal::Grey, grey8, 4, {0xF0, 0x48}, 4, 16},
      {8, Pal::Grey, grey8, 1, {0x90}, 4, 2},
      {8, Pal::Grey, grey8, 8, grey8, 4, 256},
      // 8-bit with a colour palette: the palette's colours
      {8, Pal::Colour, {0, 1, 2, 3}, 24, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}, 12, 0},
      {8, Pal::Colour, {0, 1, 2, 3}, 8, {0, 1, 2, 3}, 4, 4},  // same depth: unchanged
      // 32 and 48 bits down
      {32,
       Pal::None,
       {10, 20, 30, 40, 255, 0, 0, 7, 1, 2, 3, 4, 0, 0, 255, 9},
       24,
       {10, 20, 30, 255, 0, 0, 1, 2, 3, 0, 0, 255},
       12,
       0},
      {48,
       Pal::None,
       {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF, 0,    0, 0,    0,
        0,    0,    0,    0,    0,    0,    0x80, 0,    0x80, 0, 0x80, 0},
       24,
       {0x12, 0x56, 0x9A, 0xFF, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80},
       12,
       0},
      // 48-bit red 65535 -> luma 0.299 * 65535 = 19594.97 -> 19595 = 0x4C8B
      {48,
       Pal::None,
       Bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       16,
       {0x4C, 0x8B, 0, 0, 0, 0, 0, 0},
       8,
       0},
      // 16-bit grey
      {16, Pal::None, {0xFF, 0xFF, 0x00, 0x00, 0x4C, 0x10, 0x80, 0xFF}, 8, {255, 0, 76, 128}, 4, 256},
      {16,
       Pal::None,
       {0xFF, 0xFF, 0x00, 0x00, 0x4C, 0x10, 0x80, 0xFF},
       24,
       {255, 255, 255, 0, 0, 0, 76, 76, 76, 128, 128, 128},
       12,
       0},
      // 1 and 4 bits up: indices and palette are kept, colours resolved for colour depths
      {1, Pal::WhiteBlack, {0xA0}, 8, {1, 0, 1, 0}, 4, 2},
      {1, Pal::WhiteBlack, {0xA0}, 4, {0x10, 0x10}, 4, 2},
      {1, Pal::WhiteBlack, {0xA0}, 24, {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}, 12, 0},
      {1, Pal::None, {0xA0}, 24, {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0}, 12, 0},
      {4, Pal::Colour, {0x01, 0x23}, 8, {0, 1, 2, 3}, 4, 4},
      {4, Pal::None, {0xF0, 0x48}, 24, {255, 255, 255, 0, 0, 0, 68, 68, 68, 136, 136, 136}, 12, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << index++ << ": " << c.from << " -> " << c.to << " bits");
    TestBitmap b(4, 2, c.from);
    applyPalette(&b, c.pal);
    setRow(&b, 0, c.row);
    setRow(&b, 1, c.row);
    // A value other than 1, so that a conversion which rebuilt the descriptor with its defaults
    // would be noticed.
    b->orientation = 4;
    // Source and target are the same handle, so the old pixels must stay readable until the new
    // ones are made.
    ASSERT_EQ(hostBitmapConvert(&b, &b, 168, c.to, 6, 0, 0, 0, 0, 0), STATUS_OK);
    EXPECT_EQ(b->bitsPerPixel, c.to);
    EXPECT_EQ(b->bytesPerLine, c.bytesPerLine);
    EXPECT_EQ(b->width, 4);
    EXPECT_EQ(b->height, 2);
    EXPECT_EQ(b->orientation, 4) << "conversion keeps the row order";
    EXPECT_EQ(b->colorCount, c.colorCount);
    EXPECT_EQ(b->flags & BITMAP_FLAG_OWNS_STORAGE, 1);
    // Two equal rows check that the new row length is used for stepping; a wrong step would leave
    // row 1 displaced.
    for (int32_t r = 0; r < 2; ++r) EXPECT_EQ(getRow(&b, r, c.expected.size()), c.expected) << "row " << r;
    const PaletteEntry* p = hostkit::bitmapPalette(&b);
    // Colours above 8 bits are held in the pixels, so a palette left over from the source must be
    // gone.
    if (c.to > 8) {
      // Picks out the conversions that make a new grey ramp or a black and white pair. Palettes
      // kept from the source have 2 or 4 entries and are judged by colorCount alone.
      EXPECT_EQ(p, nullptr);
    } else if (c.colorCount == 256 || c.colorCount == 16 || (c.to == 1 && c.pal == Pal::None)) {
      // A grey ramp of colorCount levels, or black and white for one bit.
      ASSERT_NE(p, nullptr);
      const int top = c.colorCount - 1;
      EXPECT_EQ(p[0].red, 0);
      EXPECT_EQ(p[top].red, 255);
      EXPECT_EQ(p[top].green, 255);
      EXPECT_EQ(p[top].blue, 255);
      if (c.colorCount == 16) {
        // Sixteen levels are spread over 0 to 255 in steps of 17, so entry 5 is 85.
        EXPECT_EQ(p[5].green, 85);
      }
    }
  }
}

TEST_F(HostkitBitmaps, ConvertToOneBitGivesBlackThenWhite) {
  TestBitmap b(2, 1, 24);
  setRow(&b, 0, {0, 0, 0, 255, 255, 255});
  ASSERT_EQ(hostBitmapConvert(&b, &b, 168, 1, 6, 0, 0, 0, 0, 0), STATUS_OK);
  // Black then white are the bits 0 and 1 from the top of the byte, 01000000, which is 0x40. It
  // agrees with the palette checked below, where index 1 is white.
  EXPECT_EQ(getRow(&b, 0, 1), (Bytes{0x40}));
  const PaletteEntry* p = hostkit::bitmapPalette(&b);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0].red + p[0].green + p[0].blue, 0);
  EXPECT_EQ(p[1].red + p[1].green + p[1].blue, 3 * 255);
}

TEST_F(HostkitBitmaps, ConvertRefusesBadRequestsAndConvertsDescriptorsAndCopies) {
  TestBitmap b(2, 2, 24);
  for (int32_t bpp : {0, 2, 12, 64})
    EXPECT_EQ(hostBitmapConvert(&b, &b, 168, bpp, 6, 0, 0, 0, 0, 0), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostBitmapConvert(&b, &b, 167, 8, 6, 0, 0, 0, 0, 0), STATUS_BAD_PARAMETER);
  // The tests pass 6 for this argument wherever they convert; 5 must be refused before the bitmap
  // is touched, as the depth check below confirms.
  EXPECT_EQ(hostBitmapConvert(&b, &b, 168, 8, 5, 0, 0, 0, 0, 0), STATUS_BAD_PARAMETER);
  EXPECT_EQ(b->bitsPerPixel, 24);

  TestBitmap described;
  hostkit::describeBitmap(&described, 5, 2, 24);
  // Without storage there are no pixels to convert, so the descriptor alone changes: 5 pixels of 8
  // bits make 5 bytes, padded to 8.
  ASSERT_EQ(hostBitmapConvert(&described, &described, 168, 8, 6, 0, 0, 0, 0, 0), STATUS_OK);
  EXPECT_EQ(described->bitsPerPixel, 8);
  EXPECT_EQ(described->bytesPerLine, 8);
  EXPECT_EQ(hostkit::bitmapRow(&described, 0), nullptr);

  // Into another handle: the source stays as it was.
  setRow(&b, 0, {255, 0, 0, 0, 0, 255});
  TestBitmap out;
  ASSERT_EQ(hostBitmapConvert(&out, &b, 168, 8, 6, 0, 0, 0, 0, 0), STATUS_OK);
  // Pure red has luma 76 and pure blue 29, so the two values also show that the first byte of a
  // pixel is taken as red.
  EXPECT_EQ(getRow(&out, 0, 2), (Bytes{76, 29}));
  EXPECT_EQ(b->bitsPerPixel, 24);
  EXPECT_EQ(getRow(&b, 0, 6), (Bytes{255, 0, 0, 0, 0, 255}));
}

// ---------------------------------------------------------------------------
// Orientation
// ---------------------------------------------------------------------------

// Writes label v (1..6) as a pixel of the given depth: 1 bit v & 1, 4 and 8
// bits v, 24 bits v, v + 100, v + 200, 48 bits each of those times 257.
void putLabel(uint8_t* row, int32_t x, int32_t bpp, int v) {
  // Depths of 1 and 4 bits are OR-ed into a shared byte, so the row must start out zeroed and a
  // pixel may be written once only. Labels up to 6 fit into four bits, and v + 200 stays within a
  // byte.
  switch (bpp) {
    case 1:
      // The leftmost pixel is the top bit of its byte. A bit can hold no more than the parity of
      // the label, so at this depth some misplaced pixels look alike and the deeper ones tell them
      // apart.
      if ((v & 1) != 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      break;
    case 4:
      // An even column takes the high half of the byte: labels 1 and 2 side by side give 0x12.
      row[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? v << 4 : v);
      break;
    case 8:
      row[x] = static_cast<uint8_t>(v);
      break;
    case 24:
      for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<uint8_t>(v + 100 * c);
      break;
    case 48:
      for (int c = 0; c < 3; ++c)
        row[6 * x + 2 * c] = row[6 * x + 2 * c + 1] = static_cast<uint8_t>(v + 100 * c);
      break;
  }
}

TEST_F(HostkitBitmaps, OrientBringsAllEightOrientationsTopFirst) {
  // The stored 3 x 2 image
  //   1 2 3
  //   4 5 6
  // and what each orientation shows, read top row first.
  struct Case {
    int32_t orientation;
    int32_t width, height;
    std::vector<int> picture;
  };
  // Orientations 5 to 8 turn the picture on its side, so their width and height are swapped. In
  // number 6 the stored row 1 2 3 becomes the right column read downwards, which gives the rows 4
  // 1, 5 2 and 6 3.
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}},  // mirrored: column 0 on the right
      {3, 3, 2, {6, 5, 4, 3, 2, 1}},                                 // rotated by 180 degrees
      {4, 3, 2, {4, 5, 6, 1, 2, 3}},                                 // row 0 at the bottom
      {5, 2, 3, {1, 4, 2, 5, 3, 6}},  // row 0 is the left column, column 0 the top
      {6, 2, 3, {4, 1, 5, 2, 6, 3}},  // row 0 is the right column, column 0 the top
      {7, 2, 3, {6, 3, 5, 2, 4, 1}},  // row 0 is the right column, column 0 the bottom
      {8, 2, 3, {3, 6, 2, 5, 1, 4}},  // row 0 is the left column, column 0 the bottom
  };
  for (int32_t bpp : {1, 4, 8, 24, 48}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << bpp << " bits, orientation " << c.orientation);
      TestBitmap b(3, 2, bpp);
      for (int32_t y = 0; y < 2; ++y) {
        // Labels count along the stored rows: column 0 of row 1 is 1 + 3 + 0 = 4.
        for (int32_t x = 0; x < 3; ++x) putLabel(hostkit::bitmapRow(&b, y), x, bpp, 1 + 3 * y + x);
      }
      b->orientation = c.orientation;
      b->xResolution = 72;
      b->yResolution = 300;
      ASSERT_EQ(hostBitmapOrient(&b, &b, 168, 1), STATUS_OK);
      EXPECT_EQ(b->orientation, 1);
      EXPECT_EQ(b->width, c.width);
      EXPECT_EQ(b->height, c.height);
      EXPECT_EQ(b->bytesPerLine, hostkit::bytesPerLineFor(c.width, bpp));
      // When the axes swap, the resolutions have to swap with them. Two different values, 72 and
      // 300, make a missed swap visible.
      EXPECT_EQ(b->xResolution, c.orientation >= 5 ? 300 : 72);
      // The expected picture is drawn by the same putLabel into a fresh zeroed bitmap, so the
      // packing of small depths is the same on both sides and just the positions are compared.
      TestBitmap expected(c.width, c.height, bpp);
      for (int32_t y = 0; y < c.height; ++y) {
        for (int32_t x = 0; x < c.width; ++x) {
          putLabel(hostkit::bitmapRow(&expected, y), x, bpp,
                   c.picture[static_cast<size_t>(y) * static_cast<size_t>(c.width) + static_cast<size_t>(x)]);
        }
      }
      // Covers the pixel bytes without the padding: 3 pixels of 4 bits are 12 bits and so 2 bytes.
      const auto rowBytes = static_cast<size_t>((c.width * bpp + 7) / 8);
      for (int32_t y = 0; y < c.height; ++y)
        EXPECT_EQ(getRow(&b, y, rowBytes), getRow(&expected, y, rowBytes)) << "row " << y;
    }
  }
}

TEST_F(HostkitBitmaps, OrientRefusesUnknownOrientations) {
  TestBitmap b(3, 2, 8);
  for (int32_t orientation : {0, 9, -1}) {
    b->orientation = orientation;
    EXPECT_EQ(hostBitmapOrient(&b, &b, 168, 1), STATUS_BAD_PARAMETER);
  }
  b->orientation = 4;
  EXPECT_EQ(hostBitmapOrient(&b, &b, 168, 4), STATUS_BAD_PARAMETER) << "only top-first is a target";
  EXPECT_EQ(hostBitmapOrient(&b, &b, 160, 1), STATUS_BAD_PARAMETER);
  // The refused calls must not have changed the orientation, since a caller would otherwise take
  // the rows to be in the new order.
  EXPECT_EQ(b->orientation, 4);
}

// ---------------------------------------------------------------------------
// Bitmap lists
// ---------------------------------------------------------------------------

TEST_F(HostkitBitmaps, ListKeepsCopiesAndGetDoesNotOwn) {
  BitmapList list = hostkit::bitmapListCreate();
  ASSERT_NE(list, nullptr);
  {
    // Both bitmaps are destroyed at the end of this block, before the list is read, so the list
    // can't be relying on their storage.
    TestBitmap a(2, 1, 8), b(3, 2, 24);
    setRow(&a, 0, {7, 8});
    b->orientation = 6;
    ASSERT_EQ(hostkit::bitmapListAppend(list, &a), STATUS_OK);
    ASSERT_EQ(hostkit::bitmapListAppend(list, &b), STATUS_OK);
    setRow(&a, 0, {0, 0});  // the list has its own copy
  }
  int32_t count = -1;
  ASSERT_EQ(hostBitmapListCount(list, &count), STATUS_OK);
  EXPECT_EQ(count, 2);

  TestBitmap view(5, 5, 32);  // its own storage is freed when it becomes a view
  ASSERT_EQ(hostBitmapListGet(list, 0, &view, 168), STATUS_OK);
  EXPECT_EQ(view->width, 2);
  EXPECT_EQ(view->bitsPerPixel, 8);
  EXPECT_EQ(view->flags & BITMAP_FLAG_OWNS_STORAGE, 0) << "the bitmap stays the list's";
  EXPECT_EQ(getRow(&view, 0, 2), (Bytes{7, 8}));
  // Remembered so that a later get can show that it returns the same storage and not another copy.
  const uint8_t* shared = hostkit::bitmapRow(&view, 0);

  EXPECT_EQ(hostBitmapFree(&view), STATUS_OK);  // harmless to the list
  // Neither freeing nor disposing of a view may release the pixels, as the owner flag is not set;
  // the next get has to find them unharmed.
  hostkit::disposeBitmap(&view);
  TestBitmap again;
  ASSERT_EQ(hostBitmapListGet(list, 0, &again, 168), STATUS_OK);
  EXPECT_EQ(hostkit::bitmapRow(&again, 0), shared) << "the list's storage, still there";
  EXPECT_EQ(getRow(&again, 0, 2), (Bytes{7, 8}));
  // The handle is already a view of entry 0 and is pointed at entry 1 without a free in between;
  // as it owns nothing, nothing is lost.
  ASSERT_EQ(hostBitmapListGet(list, 1, &again, 168), STATUS_OK);
  EXPECT_EQ(again->width, 3);
  EXPECT_EQ(again->orientation, 6);

  EXPECT_EQ(hostBitmapListGet(list, 2, &again, 168), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostBitmapListGet(list, -1, &again, 168), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostBitmapListGet(list, 0, &again, 167), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostBitmapListGet(nullptr, 0, &again, 168), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostBitmapListCount(nullptr, &count), STATUS_BAD_PARAMETER);
  // The view again outlives the list, and its destructor still runs after this. It must not touch
  // the storage that is released here, so no test may read a view after the list is destroyed.
  hostkit::bitmapListDestroy(list);
}

// ---------------------------------------------------------------------------
// Planes
// ---------------------------------------------------------------------------

TEST_F(HostkitBitmaps, CombineRgbPlanesAndEmptySlots) {
  TestBitmap red(2, 2, 8), green(2, 2, 8), blue(2, 2, 8);
  setRow(&red, 0, {10, 11});
  setRow(&red, 1, {12, 13});
  setRow(&green, 0, {20, 21});
  setRow(&green, 1, {22, 23});
  setRow(&blue, 0, {30, 31});
  setRow(&blue, 1, {32, 33});
  // For three planes the slots run red, green, blue, and the pixels come out interleaved in that
  // order: 10, 20, 30 for the first.
  BitmapHandle* slots[3] = {&red, &green, &blue};
  TestBitmap out(7, 7, 8);
  ASSERT_EQ(hostPlanesCombine(&out, slots, 168, 0), STATUS_OK);
  EXPECT_EQ(out->bitsPerPixel, 24);
  EXPECT_EQ(out->width, 2);
  EXPECT_EQ(out->height, 2);
  EXPECT_EQ(out->bytesPerLine, 8);
  EXPECT_EQ(out->flags & BITMAP_FLAG_OWNS_STORAGE, 1);
  EXPECT_EQ(getRow(&out, 0, 6), (Bytes{10, 20, 30, 11, 21, 31}));
  EXPECT_EQ(getRow(&out, 1, 6), (Bytes{12, 22, 32, 13, 23, 33}));

  // An empty slot counts as a plane of zeros, so green is 0 while the size comes from the planes
  // that are there.
  BitmapHandle* missing[3] = {&red, nullptr, &blue};
  ASSERT_EQ(hostPlanesCombine(&out, missing, 168, 0), STATUS_OK);
  EXPECT_EQ(getRow(&out, 0, 6), (Bytes{10, 0, 30, 11, 0, 31}));

  // Planes of unequal width can't be combined, and with no plane at all there is no size to take,
  // so both are refused. The last argument selects the layout; 0 and 1 are used here, and 2 is
  // refused.
  TestBitmap wide(3, 2, 8);
  BitmapHandle* mixed[3] = {&red, &wide, &blue};
  EXPECT_EQ(hostPlanesCombine(&out, mixed, 168, 0), STATUS_BAD_PARAMETER);
  BitmapHandle* none[3] = {nullptr, nullptr, nullptr};
  EXPECT_EQ(hostPlanesCombine(&out, none, 168, 0), STATUS_BAD_PARAMETER);
  EXPECT_EQ(hostPlanesCombine(&out, slots, 168, 2), STATUS_BAD_PARAMETER);
}

TEST_F(HostkitBitmaps, CombineCmykPlanesByTheUncalibratedFormula) {
  // Ink amounts (255 full ink) in the slots yellow, magenta, cyan, black.
  struct Ink {
    uint8_t c, m, y, k;
  };
  const std::vector<Ink> inks = {{0, 0, 0, 0},   {255, 0, 0, 0},     {0, 255, 0, 0},     {0, 0, 255, 0},
                                 {0, 0, 0, 255}, {128, 64, 32, 128}, {200, 100, 50, 25}, {1, 254, 127, 3}};
  const auto width = static_cast<int32_t>(inks.size());
  TestBitmap yellow(width, 1, 8), magenta(width, 1, 8), cyan(width, 1, 8), black(width, 1, 8);
  for (int32_t x = 0; x < width; ++x) {
    hostkit::bitmapRow(&cyan, 0)[x] = inks[static_cast<size_t>(x)].c;
    hostkit::bitmapRow(&magenta, 0)[x] = inks[static_cast<size_t>(x)].m;
    hostkit::bitmapRow(&yellow, 0)[x] = inks[static_cast<size_t>(x)].y;
    hostkit::bitmapRow(&black, 0)[x] = inks[static_cast<size_t>(x)].k;
  }
  // The slots start with yellow, not cyan, although the Ink fields start with cyan. Confusing the
  // two would swap red and blue in the result.
  BitmapHandle* slots[4] = {&yellow, &magenta, &cyan, &black};
  TestBitmap out;
  ASSERT_EQ(hostPlanesCombine(&out, slots, 168, 1), STATUS_OK);
  ASSERT_EQ(out->bitsPerPixel, 24);
  const auto channel = [](uint8_t ink, uint8_t k) {
    // Ink and black each let a share of the light through and the shares multiply: cyan 128 under
    // black 128 gives 127 * 127 / 255 = 63.25, rounded to 63. With full black each channel is 0.
    return static_cast<uint8_t>(std::lround((255.0 - ink) * (255.0 - k) / 255.0));
  };
  for (int32_t x = 0; x < width; ++x) {
    const Ink& i = inks[static_cast<size_t>(x)];
    SCOPED_TRACE(::testing::Message() << "pixel " << x);
    const uint8_t* p = hostkit::bitmapRow(&out, 0) + 3 * x;
    // Cyan ink takes away red, magenta green and yellow blue, so slot 2 decides byte 0 of the
    // pixel.
    EXPECT_EQ(p[0], channel(i.c, i.k));
    EXPECT_EQ(p[1], channel(i.m, i.k));
    EXPECT_EQ(p[2], channel(i.y, i.k));
  }
  // No black plane: no black ink.
  BitmapHandle* noBlack[4] = {&yellow, &magenta, &cyan, nullptr};
  ASSERT_EQ(hostPlanesCombine(&out, noBlack, 168, 1), STATUS_OK);
  EXPECT_EQ(getRow(&out, 0, 3), (Bytes{255, 255, 255}));
  // Byte 3 is the red of pixel 1, which has full cyan: 255 - 255 = 0.
  EXPECT_EQ(hostkit::bitmapRow(&out, 0)[3], 0) << "full cyan leaves no red";
}

TEST_F(HostkitBitmaps, SplitGivesBlueGreenRedPlanesThatOwnTheirStorage) {
  for (int32_t bpp : {24, 32}) {
    SCOPED_TRACE(::testing::Message() << bpp << " bits");
    TestBitmap src(2, 2, bpp);
    // Bytes per pixel, 3 or 4; a split that always stepped by 3 would go wrong from the second
    // pixel of the 32-bit source on.
    const int s = bpp / 8;
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < 2; ++x) {
        uint8_t* p = hostkit::bitmapRow(&src, y) + s * x;
        p[0] = static_cast<uint8_t>(10 + 2 * y + x);  // red
        p[1] = static_cast<uint8_t>(20 + 2 * y + x);  // green
        p[2] = static_cast<uint8_t>(30 + 2 * y + x);  // blue
        // The fourth byte has a value that no plane is expected to contain, so one that strays
        // into a plane is noticed.
        if (s == 4) p[3] = 99;
      }
    }
    src->orientation = 4;
    TestBitmap first, second, third(4, 4, 24);  // the third's old storage is freed
    BitmapHandle* planes[3] = {&first, &second, &third};
    ASSERT_EQ(hostPlanesSplit(&src, planes, 168, 0), STATUS_OK);
    // Splitting delivers blue first, the reverse of the red, green, blue slots that combining
    // takes. Planes from a split have to be reordered before they are combined again.
    const uint8_t base[3] = {30, 20, 10};  // blue, green, red
    for (int i = 0; i < 3; ++i) {
      BitmapHandle* plane = planes[i];
      EXPECT_EQ(plane->bitsPerPixel, 8);
      EXPECT_EQ(plane->width, 2);
      EXPECT_EQ(plane->height, 2);
      EXPECT_EQ(plane->orientation, 4);
      EXPECT_EQ(plane->colorCount, 256);
      EXPECT_EQ(plane->flags & BITMAP_FLAG_OWNS_STORAGE, 1);
      ASSERT_NE(hostkit::bitmapPalette(plane), nullptr);
      EXPECT_EQ(hostkit::bitmapPalette(plane)[77].green, 77);
      // The plane samples are base + 2 * y + x: row 0 of the blue plane is 30, 31 and row 1 is 32,
      // 33.
      EXPECT_EQ(getRow(plane, 0, 2), (Bytes{base[i], static_cast<uint8_t>(base[i] + 1)})) << "plane " << i;
      EXPECT_EQ(getRow(plane, 1, 2),
                (Bytes{static_cast<uint8_t>(base[i] + 2), static_cast<uint8_t>(base[i] + 3)}));
    }
    hostkit::disposeBitmap(&src);
    EXPECT_EQ(getRow(&third, 1, 2), (Bytes{12, 13})) << "the planes outlive their source";
  }
  TestBitmap src(2, 2, 24), a, b;
  // One handle in two places would have its first plane overwritten by the third. A null target is
  // refused as well, although combining accepts null planes.
  BitmapHandle* twice[3] = {&a, &b, &a};
  EXPECT_EQ(hostPlanesSplit(&src, twice, 168, 0), STATUS_BAD_PARAMETER);
  BitmapHandle* planes[3] = {&a, &b, nullptr};
  EXPECT_EQ(hostPlanesSplit(&src, planes, 168, 0), STATUS_BAD_PARAMETER);
}

TEST_F(HostkitBitmaps, InvertReplacesEverySample) {
  TestBitmap plane(3, 2, 8);
  setRow(&plane, 0, {0, 1, 255});
  setRow(&plane, 1, {128, 127, 200});
  ASSERT_EQ(hostBitmapInvert(&plane), STATUS_OK);
  // Inverting is 255 - v for each sample: 1 becomes 254 and 200 becomes 55.
  EXPECT_EQ(getRow(&plane, 0, 3), (Bytes{255, 254, 0}));
  EXPECT_EQ(getRow(&plane, 1, 3), (Bytes{127, 128, 55}));
}

// ---------------------------------------------------------------------------
// Fault injection
// ---------------------------------------------------------------------------

TEST_F(HostkitBitmaps, ArmedFaultsReturnTheirValueAndDoNothingElse) {
  // A value that no normal call in the table returns, neither as a status nor as a byte count, so
  // meeting it proves that the fault answered.
  constexpr int32_t kArmed = -4242;
  BitmapList list = hostkit::bitmapListCreate();
  {
    TestBitmap item(2, 2, 24);
    ASSERT_EQ(hostkit::bitmapListAppend(list, &item), STATUS_OK);
  }
  TestBitmap b(2, 2, 8);
  setRow(&b, 0, {5, 6});
  TestBitmap src(3, 3, 24);
  TestBitmap p1, p2, p3;
  BitmapHandle* planes[3] = {&p1, &p2, &p3};
  uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int32_t count = -1;

  // The pair of functions makes the call under test and then checks that its target is unchanged.
  // They capture by reference and so see the state as it was restored between the two calls.
  struct Case {
    hostkit::Service service;
    std::function<int32_t()> call;
    std::function<void()> unchanged;
  };
  const std::vector<Case> cases = {
      {hostkit::Service::BitmapInit, [&] { return hostBitmapInit(&b, 168, 9, 9, 24); },
       [&] {
         EXPECT_EQ(b->width, 2);
         EXPECT_EQ(getRow(&b, 0, 2), (Bytes{5, 6}));
       }},
      {hostkit::Service::BitmapAllocate, [&] { return hostBitmapAllocate(&b, 1); },
       [&] {
         EXPECT_EQ(getRow(&b, 0, 2), (Bytes{5, 6}));
       }},
      {hostkit::Service::BitmapFill, [&] { return hostBitmapFill(&b, 0xFFFFFF); },
       [&] {
         EXPECT_EQ(getRow(&b, 0, 2), (Bytes{5, 6}));
       }},
      {hostkit::Service::BitmapPutRowPart, [&] { return hostBitmapPutRowPart(&b, buffer, 0, 0, 2); },
       [&] {
         EXPECT_EQ(getRow(&b, 0, 2), (Bytes{5, 6}));
       }},
      {hostkit::Service::BitmapGetRowPart, [&] { return hostBitmapGetRowPart(&b, buffer, 0, 0, 2); },
       [&] { EXPECT_EQ(buffer[0], 1); }},
      {hostkit::Service::BitmapCopy, [&] { return hostBitmapCopy(&b, &src, 168); },
       [&] { EXPECT_EQ(b->bitsPerPixel, 8); }},
      {hostkit::Service::PlanesSplit, [&] { return hostPlanesSplit(&src, planes, 168, 0); },
       [&] { EXPECT_EQ(hostkit::bitmapRow(&p1, 0), nullptr); }},
      {hostkit::Service::ListCount, [&] { return hostBitmapListCount(list, &count); },
       [&] { EXPECT_EQ(count, -1); }},
      {hostkit::Service::ListGet, [&] { return hostBitmapListGet(list, 0, &p2, 168); },
       [&] { EXPECT_EQ(p2->width, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hostkit::serviceName(c.service));
    hostkit::resetFaults();
    // Failing the second call rather than the first also tests the counting: the first has to go
    // through normally.
    hostkit::failNthCall(c.service, 2, kArmed);
    const int32_t first = c.call();  // call 1 runs normally
    EXPECT_NE(first, kArmed);
    // Undo what the first call did, so the second starts from the same state.
    if (c.service == hostkit::Service::BitmapInit || c.service == hostkit::Service::BitmapAllocate ||
        c.service == hostkit::Service::BitmapFill || c.service == hostkit::Service::BitmapPutRowPart ||
        c.service == hostkit::Service::BitmapCopy) {
      // Puts back the 2 x 2 bitmap with 5, 6 that the checks expect. The count of 2 tested below
      // relies on the host-side helpers createBitmap and setRow not counting as service calls.
      ASSERT_EQ(hostkit::createBitmap(&b, 2, 2, 8), STATUS_OK);
      setRow(&b, 0, {5, 6});
    }
    if (c.service == hostkit::Service::PlanesSplit) {
      // Disposing comes first, while the handles still know their storage; zeroing them then gives
      // empty targets, so a null row afterwards shows that the failed split made nothing.
      for (BitmapHandle* p : planes) hostkit::disposeBitmap(p), std::memset(p, 0, sizeof *p);
    }
    // After the first call p2 is a view that owns nothing, so it can be zeroed without a leak. Its
    // width is then 0 and has to stay 0.
    if (c.service == hostkit::Service::ListGet) std::memset(&p2, 0, sizeof(BitmapHandle));
    // The first call of the read service put 5 here and the count service set count to 2; both go
    // back to their starting values so that a write by the failing call would show.
    buffer[0] = 1;
    count = -1;
    EXPECT_EQ(c.call(), kArmed);
    // One fault fired in two calls, so it neither went off early nor hit twice.
    EXPECT_EQ(hostkit::faultsFired(), 1u);
    EXPECT_EQ(hostkit::callCount(c.service), 2u);
    c.unchanged();
  }
  hostkit::bitmapListDestroy(list);
}

}  // namespace
