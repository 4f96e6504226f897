// fltSave: the image writer. The host hands the image over row by row; the
// writer produces a bitmap-mode (1-bit), indexed (8-bit) or RGB (24-bit)
// file with one ResolutionInfo resource and PackBits image data, and calls
// the layer section writer when the request names layers.
#include "Common/Psd/ImageWriter.h"
#include "Common/Format/FormatConstants.h"

#include <cstdint>
#include <cstring>

#include "Common/Format/PackBits.h"
#include "Common/Format/PackedRowWriter.h"
#include "Common/Format/PsdHeader.h"
#include "Common/Layer/LayerWriter.h"
#include "Common/Psd/ChannelGather.h"
#include "Common/Support/ByteOrder.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/Sizes.h"
#include "host/HostKernel.h"

namespace psd {
namespace {

constexpr int32_t PALETTE_PLANE_BYTES = 3 * PALETTE_ENTRIES;  // red, green, blue planes
constexpr int32_t PSD_VERSION = 1;
constexpr int32_t COMPRESSION_PACKBITS = 1;

// The resources section: its length, then one ResolutionInfo resource of
// 4 + 2 + 2 + 4 header bytes and 16 data bytes.
constexpr uint32_t RESOURCES_SECTION_LENGTH = 28;
constexpr uint32_t RESOLUTION_UNIT_PIXELS_PER_INCH = 1;
constexpr uint32_t DISPLAY_UNIT_INCHES = 1;

// Bytes of a palette entry and the offset of its colours (blue, green, red, 0).
constexpr int32_t PALETTE_ENTRY_BYTES = 4;
constexpr int32_t PALETTE_BLUE = 0;
constexpr int32_t PALETTE_GREEN = 1;
constexpr int32_t PALETTE_RED = 2;

const char16_t DEFAULT_LAYER_NAME[] = u"Layer";
const char DEFAULT_BLEND_KEY[4] = {'n', 'o', 'r', 'm'};
constexpr uint8_t DEFAULT_LAYER_OPACITY = 255;

// The largest end of the sections in front of the byte-count table when no
// layers are written: the 8-bit layout puts the compression word at 834.
constexpr int64_t MAX_HEADER_SECTIONS_BYTES = 836;

// Where the layer and mask section of a saved file begins: behind the
// header, the palette of an 8-bit file and the resources section.
int32_t layerSectionStart(int32_t bitsPerPixel) {
  return FILE_HEADER_BYTES + (bitsPerPixel == 8 ? PALETTE_PLANE_BYTES : 0) + LENGTH_FIELD_BYTES +
         static_cast<int32_t>(RESOURCES_SECTION_LENGTH);
}

const uint8_t* paletteEntry(const uint8_t* paletteBlock, int32_t index) {
  return paletteBlock + PALETTE_BLOCK_HEADER_BYTES + index * PALETTE_ENTRY_BYTES;
}

int32_t writeFileHeader(HostFile file, int32_t bitsPerPixel, const BitmapHandle* saveBitmap) {
  int32_t channels = 1;
  int32_t depth = 8;
  int32_t colorMode = COLOR_MODE_INDEXED;
  uint32_t colorModeDataLength = PALETTE_PLANE_BYTES;
  if (bitsPerPixel == 1) {
    depth = 1;
    colorMode = COLOR_MODE_BITMAP;
    colorModeDataLength = 0;
  } else if (bitsPerPixel == 24) {
    channels = 3;
    colorMode = COLOR_MODE_RGB;
    colorModeDataLength = 0;
  }
  uint8_t header[FILE_HEADER_BYTES] = {};
  std::memcpy(header, FILE_SIGNATURE, sizeof FILE_SIGNATURE);
  storeU16(header + 4, PSD_VERSION);
  // Bytes 6 to 11 are reserved and stay zero.
  storeU16(header + 12, static_cast<uint32_t>(channels));
  storeU32(header + 14, static_cast<uint32_t>(saveBitmap->height));
  storeU32(header + 18, static_cast<uint32_t>(saveBitmap->width));
  storeU16(header + 22, static_cast<uint32_t>(depth));
  storeU16(header + 24, static_cast<uint32_t>(colorMode));
  storeU32(header + 26, colorModeDataLength);
  return writeExact(file, header, FILE_HEADER_BYTES);
}

// The palette as the format stores it: all red values, then all green, then
// all blue, in entry order.
int32_t writePalette(HostFile file, const uint8_t* paletteBlock) {
  HostBlock<uint8_t> planes(TAG_PSD);
  if (!planes.allocate(PALETTE_PLANE_BYTES, __LINE__)) return STATUS_NO_MEMORY;
  if (hostFileSeek(file, FILE_HEADER_BYTES, HOST_SEEK_SET) == -1) {
    planes.release(__LINE__);
    return STATUS_SEEK_FAILED;
  }
  for (int32_t i = 0; i < PALETTE_ENTRIES; ++i) {
    const uint8_t* entry = paletteEntry(paletteBlock, i);
    planes[static_cast<uint32_t>(i)] = entry[PALETTE_RED];
    planes[static_cast<uint32_t>(PALETTE_ENTRIES + i)] = entry[PALETTE_GREEN];
    planes[static_cast<uint32_t>(2 * PALETTE_ENTRIES + i)] = entry[PALETTE_BLUE];
  }
  const int32_t status = writeExact(file, planes.get(), PALETTE_PLANE_BYTES);
  planes.release(__LINE__);
  return status;
}

// The image resources section with its single ResolutionInfo resource, in
// pixels per inch. The resource head goes out field by field; the 16 data
// bytes are built first and written in one call.
int32_t writeResolutionResource(HostFile file, const BitmapHandle* saveBitmap) {
  int32_t status = writeU32(file, RESOURCES_SECTION_LENGTH);
  if (status != STATUS_OK) return status;
  status = writeExact(file, RESOURCE_SIGNATURE, sizeof RESOURCE_SIGNATURE);
  if (status != STATUS_OK) return status;
  status = writeU16(file, RESOURCE_ID_RESOLUTION_INFO);
  if (status != STATUS_OK) return status;
  const uint8_t emptyName[2] = {0, 0};
  status = writeExact(file, emptyName, 2);
  if (status != STATUS_OK) return status;
  status = writeU32(file, RESOLUTION_INFO_BYTES);
  if (status != STATUS_OK) return status;

  // 16.16 fixed point: the integer part is the low 16 bits of the
  // resolution, the fraction is 0.
  uint8_t data[RESOLUTION_INFO_BYTES] = {};
  storeU16(data + 0, static_cast<uint32_t>(saveBitmap->xResolution) & 0xFFFF);
  storeU16(data + 4, RESOLUTION_UNIT_PIXELS_PER_INCH);
  storeU16(data + 6, DISPLAY_UNIT_INCHES);
  storeU16(data + 8, static_cast<uint32_t>(saveBitmap->yResolution) & 0xFFFF);
  storeU16(data + 12, RESOLUTION_UNIT_PIXELS_PER_INCH);
  storeU16(data + 14, DISPLAY_UNIT_INCHES);
  if (hostFileWriteAlt(file, data, RESOLUTION_INFO_BYTES) != static_cast<int32_t>(RESOLUTION_INFO_BYTES)) {
    return STATUS_WRITE_FAILED;
  }
  return STATUS_OK;
}

// Everything that belongs to one save once the start callback has run, and
// its release in the order the host expects: the output closed, the end
// callback, then the module's own blocks.
class SaveCall {
 public:
  explicit SaveCall(SaveRequest* request) : request_(request), flagsCopy_(request->flags) {}
  SaveCall(const SaveCall&) = delete;
  SaveCall& operator=(const SaveCall&) = delete;

  int32_t run();

 private:
  int32_t start();
  int32_t checkRowDescription(int32_t bitsPerPixel);
  int32_t buildDefaultLayerRecords();
  int32_t writeRows(int32_t channels);
  int32_t writeRow(int32_t channel, int32_t row, PackedCursors* cursors);
  int32_t closeOutput();
  int32_t finish(int32_t status);

  SaveRequest* request_;
  uint32_t flagsCopy_;
  BitmapHandle* saveBitmap_ = nullptr;
  uint8_t* rowBuffer_ = nullptr;
  uint8_t* paletteBlock_ = nullptr;
  bool invert_ = false;
  // Chosen for this call by what the processor runs.
  GatherFunction gather_ = gatherThreeFor(cpuSimdLevel());
  // The row description as checked; the rows are handled by these values
  // whatever the host does to its description later.
  int32_t bitsPerPixel_ = 0;
  int32_t width_ = 0;
  int32_t bytesPerLine_ = 0;
  int32_t rowBytes_ = 0;
  uint32_t compressionBytes_ = 0;
  HostFile output_ = INVALID_HOST_FILE;
  HostBlock<uint8_t> compression_{TAG_PSD};
  HostBlock<LayerInfo> defaultLayers_{TAG_PSD};
};

int32_t SaveCall::start() {
  SaveRequest* r = request_;
  return r->saveStartCallback(r->bitmap, &saveBitmap_, r->bitsPerPixel, &flagsCopy_, &rowBuffer_, 1,
                              r->callbackData1, r->callbackData2, &paletteBlock_);
}

// The row description the start callback handed back must be usable before
// anything is created: the rows fit a 16-bit byte count, the row buffer holds
// a whole row, the picture has as many rows as the source (the byte-count
// table is sized by the one and the rows are counted by the other), and the
// file positions of the table and the data stay within 32 bits.
int32_t SaveCall::checkRowDescription(int32_t bitsPerPixel) {
  if (saveBitmap_ == nullptr || rowBuffer_ == nullptr) return STATUS_BAD_PARAMETER;
  if (bitsPerPixel != 24 && paletteBlock_ == nullptr) return STATUS_BAD_PARAMETER;
  const int32_t width = saveBitmap_->width;
  const int32_t height = saveBitmap_->height;
  if (width < 0 || height < 0) return STATUS_BAD_PARAMETER;
  if (height != request_->bitmap->height) return STATUS_HEIGHT_MISMATCH;

  const uint64_t channelRowBytes =
      bitsPerPixel == 1 ? rowBytes(1, static_cast<uint64_t>(width)) : static_cast<uint64_t>(width);
  if (channelRowBytes > static_cast<uint64_t>(MAX_PACKED_ROW_LENGTH)) return STATUS_ROW_TOO_LONG;
  // The row as delivered: 24-bit rows hold three bytes a pixel.
  const uint64_t deliveredBytes = bitsPerPixel == 24 ? 3 * channelRowBytes : channelRowBytes;
  if (saveBitmap_->bytesPerLine < 0 || static_cast<uint64_t>(saveBitmap_->bytesPerLine) < deliveredBytes) {
    return STATUS_BAD_PARAMETER;
  }
  const int64_t channels = (bitsPerPixel + 7) / 8;
  if (MAX_HEADER_SECTIONS_BYTES + 2 * static_cast<int64_t>(height) * channels > MAX_FILE_POSITION) {
    return STATUS_IMAGE_TOO_LARGE;
  }

  bitsPerPixel_ = bitsPerPixel;
  width_ = width;
  bytesPerLine_ = saveBitmap_->bytesPerLine;
  rowBytes_ = static_cast<int32_t>(channelRowBytes);
  // Twice a channel row holds the worst case of one packed row.
  compressionBytes_ = bitsPerPixel == 1 ? static_cast<uint32_t>((2 * (static_cast<uint64_t>(width) + 7)) / 8)
                                        : static_cast<uint32_t>(2 * channelRowBytes);
  return STATUS_OK;
}

int32_t SaveCall::buildDefaultLayerRecords() {
  SaveRequest* r = request_;
  int32_t count = 0;
  const int32_t status = hostBitmapListCount(r->bitmapList, &count);
  if (status != STATUS_OK) return status;
  if (count < 0) return STATUS_BAD_PARAMETER;
  r->layerCount = count;
  if (count == 0) return STATUS_OK;  // no layers, nothing to describe
  if (!defaultLayers_.allocate(static_cast<uint32_t>(count), __LINE__)) return STATUS_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    LayerInfo& info = defaultLayers_[static_cast<uint32_t>(i)];
    info.structSize = LAYER_INFO_SIZE;
    info.opacity = DEFAULT_LAYER_OPACITY;
    hostMemCopy(info.blendKey, DEFAULT_BLEND_KEY, sizeof info.blendKey);
    hostMemCopy(info.name, DEFAULT_LAYER_NAME, sizeof DEFAULT_LAYER_NAME);
  }
  r->layerInfo = defaultLayers_.get();
  return STATUS_OK;
}

int32_t SaveCall::writeRow(int32_t channel, int32_t row, PackedCursors* cursors) {
  SaveRequest* r = request_;
  const int32_t status = r->getRowCallback(r->bitmap, saveBitmap_, rowBuffer_, row, 1, r->flags,
                                           r->callbackData1, r->callbackData2, paletteBlock_);
  if (status != STATUS_OK) return status;

  if (invert_) {
    // Bitmap-mode data has 0 for white and 1 for black.
    for (int32_t i = 0; i < bytesPerLine_; ++i) rowBuffer_[i] = static_cast<uint8_t>(~rowBuffer_[i]);
  } else if (bitsPerPixel_ == 24) {
    // Gather this channel's samples to the front of the row; every read lies
    // at or behind the write, so the row can be reused in place.
    gather_(rowBuffer_, channel, static_cast<uint32_t>(width_));
  }

  const int32_t packed = packBitsPack(rowBuffer_, rowBytes_, compression_.get());
  if (static_cast<int64_t>(cursors->data) + packed > MAX_FILE_POSITION) return STATUS_IMAGE_TOO_LARGE;
  return writePackedBytes(output_, compression_.get(), packed, cursors);
}

// The channels one after another, each from the top row of the picture down;
// the byte-count table and the packed rows each fill from front to back.
int32_t SaveCall::writeRows(int32_t channels) {
  const int32_t tableStart = currentPosition(output_);
  if (tableStart < 0) return STATUS_SEEK_FAILED;
  const int32_t height = request_->bitmap->height;
  const int64_t dataStart = static_cast<int64_t>(tableStart) + 2 * static_cast<int64_t>(height) * channels;
  if (dataStart > MAX_FILE_POSITION) return STATUS_IMAGE_TOO_LARGE;
  PackedCursors cursors{tableStart, static_cast<int32_t>(dataStart)};

  const bool bottomUp = request_->bitmap->orientation == ORIENTATION_BOTTOM_UP;
  for (int32_t channel = 0; channel < channels; ++channel) {
    for (int32_t i = 0; i < height; ++i) {
      const int32_t row = bottomUp ? height - 1 - i : i;
      const int32_t status = writeRow(channel, row, &cursors);
      if (status != STATUS_OK) return status;
    }
  }
  return STATUS_OK;
}

// The host may hold written bytes back until the file is closed, so a
// close that fails (the C runtime's -1) means the file is incomplete.
int32_t SaveCall::closeOutput() {
  if (output_ == INVALID_HOST_FILE) return STATUS_OK;
  const int32_t closed = hostFileClose(output_);
  output_ = INVALID_HOST_FILE;
  return closed == -1 ? STATUS_WRITE_FAILED : STATUS_OK;
}

int32_t SaveCall::finish(int32_t status) {
  SaveRequest* r = request_;
  const int32_t closed = closeOutput();
  if (status == STATUS_OK) status = closed;
  r->saveEndCallback(r->bitmap, &saveBitmap_, &flagsCopy_, &rowBuffer_, &paletteBlock_);
  compression_.release(__LINE__);
  if (defaultLayers_) {
    defaultLayers_.release(__LINE__);
    r->layerInfo = nullptr;
  }
  return status;
}

int32_t SaveCall::run() {
  SaveRequest* r = request_;
  const int32_t bitsPerPixel = r->bitsPerPixel;
  const int32_t channels = (bitsPerPixel + 7) / 8;

  const int32_t started = start();
  if (started < STATUS_OK) return finish(started);

  int32_t status = checkRowDescription(bitsPerPixel);
  if (status != STATUS_OK) return finish(status);

  invert_ = bitsPerPixel == 1 && paletteEntry(paletteBlock_, 0)[PALETTE_RED] != 255;

  if (r->bitmap->bitsPerPixel == 24 && bitsPerPixel == 24) r->flags |= SAVE_FLAG_SOURCE_IS_24_BIT;

  // A picture without columns still gets a (one-byte) buffer, so that its
  // save does not depend on how the host treats an empty allocation.
  if (!compression_.allocate(compressionBytes_ == 0 ? 1 : compressionBytes_, __LINE__)) {
    return finish(STATUS_NO_MEMORY);
  }

  if (r->fileName == nullptr) return finish(STATUS_CREATE_FAILED);

  // Everything that can refuse the request is checked before the output is
  // created: a refused save leaves an existing file as it was.
  if (r->layerInfo == nullptr && r->bitmapList != nullptr) {
    status = buildDefaultLayerRecords();
    if (status != STATUS_OK) return finish(status);
  }
  const int32_t sectionsEnd = layerSectionStart(bitsPerPixel);
  if (r->layerCount != 0) {
    status = checkLayerSection(r, sectionsEnd);
    if (status != STATUS_OK) return finish(status);
  }
  // The byte-count table alone, behind the smallest layer section, would
  // pass the 32-bit file range.
  const int64_t smallestTableEnd =
      int64_t{sectionsEnd} + LENGTH_FIELD_BYTES + 2 + 2 * static_cast<int64_t>(r->bitmap->height) * channels;
  if (smallestTableEnd > MAX_FILE_POSITION) return finish(STATUS_IMAGE_TOO_LARGE);

  output_ = hostFileOpen(r->fileName, HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  if (output_ == INVALID_HOST_FILE) return finish(STATUS_CREATE_FAILED);

  status = writeHeaderSections(r, bitsPerPixel, output_, saveBitmap_, r->layerCount, paletteBlock_);
  if (status != STATUS_OK) return finish(status);

  return finish(writeRows(channels));
}

}  // namespace

int32_t writeHeaderSections(SaveRequest* request, int32_t bitsPerPixel, HostFile file,
                            const BitmapHandle* saveBitmap, int32_t layerCount, const uint8_t* paletteBlock) {
  int32_t status = writeFileHeader(file, bitsPerPixel, saveBitmap);
  if (status != STATUS_OK) return status;
  if (bitsPerPixel == 8) {
    status = writePalette(file, paletteBlock);
    if (status != STATUS_OK) return status;
  }
  status = writeResolutionResource(file, saveBitmap);
  if (status != STATUS_OK) return status;
  if (layerCount == 0) {
    status = writeU32(file, 0);  // an empty layer and mask section
  } else {
    status = writeLayerSection(request, file);
  }
  if (status != STATUS_OK) return status;
  return writeU16(file, COMPRESSION_PACKBITS);
}

}  // namespace psd

extern "C" FILTER_API int32_t HOST_CALL fltSave(SaveRequest* request) {
  if (request == nullptr) return STATUS_BAD_PARAMETER;
  const int32_t bitsPerPixel = request->bitsPerPixel;
  if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) return STATUS_BAD_BITS_PER_PIXEL;
  // Without its source bitmap and its callbacks the save cannot begin.
  if (request->bitmap == nullptr || request->saveStartCallback == nullptr ||
      request->saveEndCallback == nullptr || request->getRowCallback == nullptr) {
    return STATUS_BAD_PARAMETER;
  }
  psd::SaveCall call(request);
  return call.run();
}
