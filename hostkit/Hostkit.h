// The stand-in host's own API, beyond the services the module calls: making
// and disposing of bitmaps and bitmap lists, accounting and fault injection.
// The command-line tool, the tests, the benchmarks and the fuzz targets use it.
//
// The library's exports take and return only fixed-width integers, plain
// records and pointers: no C++ standard-library type crosses the library
// boundary, so a host built with another standard library (or another
// compiler's) can use it. The few conveniences that return containers are
// inline functions below, compiled into the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostColor.h"
#include "host/HostKernel.h"

namespace hostkit {

// ---------------------------------------------------------------------------
// Bitmaps
// ---------------------------------------------------------------------------

// Row length of a bitmap row in bytes: rows are padded to a multiple of 4.
HOSTKIT_API int32_t bytesPerLineFor(int32_t width, int32_t bitsPerPixel);

// Describes a destination for fltLoad: structSize 168, the size and depth,
// bytesPerLine, no storage.
HOSTKIT_API void describeBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel);

// Initialises and allocates a bitmap with storage (zero-filled); 1 or a status.
HOSTKIT_API int32_t createBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel);

// Frees storage and palette: the end of a bitmap's life. Harmless on a
// zero-filled handle or one already disposed of.
HOSTKIT_API void disposeBitmap(BitmapHandle* bitmap);

// The limit on the pixel storage of all live bitmaps together, in bytes: a
// bitmap whose storage would pass it is refused with STATUS_NO_MEMORY (by
// createBitmap, hostBitmapAllocate and every service that makes storage).
// 2 GiB unless the environment variable HOSTKIT_BITMAP_LIMIT (bytes) says
// otherwise; 0: no limit. Bitmaps made before a change keep their storage.
HOSTKIT_API void setBitmapLimit(uint64_t bytes);
HOSTKIT_API uint64_t bitmapLimit();
// Pixel storage of live bitmaps, in bytes.
HOSTKIT_API uint64_t bitmapBytesInUse();

// Direct access for hosts and tests: the row's bytes, or null.
HOSTKIT_API uint8_t* bitmapRow(const BitmapHandle* bitmap, int32_t row);
// The palette (256 entries), or null when the bitmap has none.
HOSTKIT_API const PaletteEntry* bitmapPalette(const BitmapHandle* bitmap);

// ---------------------------------------------------------------------------
// Bitmap lists: the list keeps its own copies of the bitmaps appended.
// ---------------------------------------------------------------------------
HOSTKIT_API BitmapList bitmapListCreate();
HOSTKIT_API int32_t bitmapListAppend(BitmapList list, const BitmapHandle* bitmap);
HOSTKIT_API void bitmapListDestroy(BitmapList list);

// ---------------------------------------------------------------------------
// Accounting
// ---------------------------------------------------------------------------
// One live block as the library reports it; the tag text stays valid for the
// life of the process.
struct LiveBlockEntry {
  const void* address;
  uint64_t bytes;
  int32_t line;
  const char16_t* tag;
};

// Copies up to capacity records of live blocks into entries; returns how
// many blocks are live (more than capacity when entries was too short).
HOSTKIT_API uint64_t copyLiveBlocks(LiveBlockEntry* entries, uint64_t capacity);
HOSTKIT_API uint64_t liveBlockCount();
HOSTKIT_API int32_t openFileCount();
// Accesses begun with hostBitmapAccess and not yet ended with hostBitmapRelease.
HOSTKIT_API int32_t openBitmapAccessCount();
// Converters created and not yet freed.
HOSTKIT_API int32_t liveConverterCount();

// Counts the calls of hostBitmapFree on one handle (for instance a load's
// destination). Watching a new handle replaces the old one.
HOSTKIT_API void watchBitmapFree(const BitmapHandle* bitmap);
HOSTKIT_API int32_t watchedBitmapFreeCount();

// ---------------------------------------------------------------------------
// Fault injection. Calls are counted per service from 1 after reset(); a fault
// armed for call N of a service makes that call fail:
// - Alloc: hostAlloc returns null;
// - Read / Write: the call moves one byte fewer than asked (0 for 1 byte);
// - Seek: hostFileSeek returns -1 and the handle's reads and writes fail until
//   a later seek succeeds;
// - every status-returning service: the call returns the armed value and does
//   nothing else.
// ---------------------------------------------------------------------------
enum class Service : int {
  Alloc,
  Read,
  Write,
  Seek,
  Open,
  ConverterCreate,
  BitmapInit,
  BitmapAllocate,
  BitmapFill,
  BitmapPutRowPart,
  BitmapGetRowPart,
  BitmapCopy,
  PlanesSplit,
  ListCount,
  ListGet,
  Count_  // number of services
};

HOSTKIT_API const char* serviceName(Service service);

// Clears every counter and every armed fault (not the live-block records).
HOSTKIT_API void resetFaults();
HOSTKIT_API void failNthCall(Service service, uint64_t n, int32_t value = STATUS_FAILURE);
HOSTKIT_API uint64_t callCount(Service service);
// How many armed faults have fired since the last reset.
HOSTKIT_API uint64_t faultsFired();

// ---------------------------------------------------------------------------
// Converter recording, for tests: when set, converters created afterwards copy
// their input to their output unchanged (an identity converter) and append
// every input row to the record.
// ---------------------------------------------------------------------------
HOSTKIT_API void setRecordingConverters(bool on);
// Copies up to capacity bytes of the record into buffer; returns the
// record's length.
HOSTKIT_API uint64_t copyRecordedConverterInput(uint8_t* buffer, uint64_t capacity);
HOSTKIT_API int32_t lastConverterKind();

// ---------------------------------------------------------------------------
// Conveniences over the copies above, compiled into the caller.
// ---------------------------------------------------------------------------
struct LiveBlock {
  const void* address;
  uint64_t bytes;
  int32_t line;
  std::u16string tag;
};

inline std::vector<LiveBlock> liveBlocks() {
  std::vector<LiveBlockEntry> entries;
  // Other threads may allocate between the two calls: retry until it fits.
  for (uint64_t live = copyLiveBlocks(nullptr, 0);;) {
    entries.resize(static_cast<size_t>(live) + 16);
    live = copyLiveBlocks(entries.data(), entries.size());
    if (live <= entries.size()) {
      entries.resize(static_cast<size_t>(live));
      break;
    }
  }
  std::vector<LiveBlock> out;
  out.reserve(entries.size());
  for (const LiveBlockEntry& entry : entries) {
    out.push_back(LiveBlock{entry.address, entry.bytes, entry.line, std::u16string(entry.tag)});
  }
  return out;
}

inline std::vector<uint8_t> recordedConverterInput() {
  std::vector<uint8_t> bytes;
  for (uint64_t length = copyRecordedConverterInput(nullptr, 0);;) {
    bytes.resize(static_cast<size_t>(length));
    length = copyRecordedConverterInput(bytes.data(), bytes.size());
    if (length <= bytes.size()) {
      bytes.resize(static_cast<size_t>(length));
      return bytes;
    }
  }
}

}  // namespace hostkit
